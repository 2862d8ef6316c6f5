/*
 * Hands out a Google access token, from memory while it is fresh and otherwise through a refresh
 * grant at the token endpoint. Both grants build their own form pairs and go through one shared
 * POST, which marks its failures as either final or worth another try. The token lookup acts on
 * that mark: a final failure also turns the account to not connected, in memory and in the
 * settings, while the other kind leaves the connection alone. The refresh token is read from the
 * secret store for each renewal and is not put in the cache.
 */
#include "app/cloud/google_token.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cloud/google_auth.h"
#include "app/cloud/http.h"
#include "app/http/reason_phrase.h"
#include "app/platform/secret_store.h"
#include "core/migrations/settings.h"
#include "core/support/config.h"

namespace quillo_tauri::server::google_source {

namespace gw = quillo_core::google;
using quillo_core::Error;
using quillo_core::fail;
using quillo_core::Result;

namespace {

// A renewal this close to the expiry keeps a call from starting with a
// token that dies on the way.
constexpr std::int64_t kEarlySeconds = 60;
// Token answers are small; anything longer is not one.
constexpr std::size_t kTokenAnswerCap = 1u << 20;

// The texts that set one grant's errors apart. `refused` is used as a format string at run time,
// so it may hold no more than two placeholders: the status first, then the endpoint's text.
struct Grant {
    const char* request;  // no answer
    const char* refused;  // "… failed ({}): {}"
    const char* parse;    // unreadable answer
};
constexpr Grant kExchange{"google token exchange request", "google token exchange failed ({}): {}",
                          "parse token response"};
constexpr Grant kRefresh{"google token refresh request", "google token refresh failed ({}): {}",
                         "parse refresh response"};

// The token endpoint turning the grant down for good: 400 or 401 with an
// OAuth error object. Anything else (a server error, a proxy's page) says
// nothing about the account.
bool oauth_refusal(long status, const std::string& body) {
    if (status != 400 && status != 401) return false;
    // With exceptions turned off, an unreadable body gives a discarded value, which is no object
    // and so no refusal. A 400 with {"error":"invalid_grant"} counts as a refusal; a 400 whose
    // "error" is itself an object does not, nor does a 403 with any body.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty();
}

// Every failure that leaves here carries one of the two token codes, which callers rely on to tell
// a lost account from a passing fault. `secrets` must list each secret value put into `pairs`,
// since the error texts are built with that list.
Result<GoogleTokenResponse> post_grant(const Grant& g, const std::vector<std::pair<std::string, std::string>>& pairs,
                                       const std::vector<std::string>& secrets) {
    lrcloud::HttpRequest req;
    req.method = "POST";
    req.url = quillo_core::config::google_token_url();
    req.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
    req.body = gw::form_body(pairs);
    req.max_body = kTokenAnswerCap;
    // A pool for this one call: its connection is closed on return and not reused by the next
    // grant.
    lrcloud::HttpPool fresh;
    auto resp = fresh.perform(req);
    if (!resp)
        return std::unexpected(Error(gw::safe_error_text(resp.error().text, secrets))
                                   .context(g.request)
                                   .with_code(std::string(kTokenUnavailable)));
    if (resp->status < 200 || resp->status > 299) {
        Error refused(fmt::format(fmt::runtime(g.refused),
                                  fmt::format("{} {}", resp->status, reason_phrase(static_cast<unsigned>(resp->status))),
                                  gw::safe_error_text(resp->body, secrets)));
        return std::unexpected(std::move(refused).with_code(
            std::string(oauth_refusal(resp->status, resp->body) ? kTokenRefused : kTokenUnavailable)));
    }
    auto parsed = gw::parse_google_token_response(resp->body);
    if (!parsed)
        return std::unexpected(std::move(parsed).error().context(g.parse).with_code(std::string(kTokenUnavailable)));
    return parsed;
}

}  // namespace

std::shared_ptr<GoogleState> GoogleState::new_(std::shared_ptr<platform::SecretStore> secrets) {
    auto s = std::make_shared<GoogleState>();
    s->secrets = std::move(secrets);
    return s;
}

std::int64_t unix_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// An error with no code at all, such as the one for a missing client, counts as final too.
bool token_retryable(const Error& e) { return e.code() == kTokenUnavailable; }

std::string outermost(const Error& e) { return e.contexts().empty() ? e.message() : e.contexts().back(); }

Result<GoogleTokenResponse> exchange_code(const std::string& code, const std::string& verifier,
                                          const std::string& redirect_uri) {
    const auto id = google::client_id();
    const auto secret = google::client_secret();
    if (!id || !secret) return fail("no Google OAuth client configured");
    // The pairs go out as the form body; the second list names the values among them that must
    // stay out of error texts.
    return post_grant(kExchange,
                      {{"client_id", *id},
                       {"client_secret", *secret},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"grant_type", "authorization_code"},
                       {"redirect_uri", redirect_uri}},
                      {code, verifier, *secret});
}

Result<GoogleTokenResponse> refresh_access_token(const std::string& refresh_token) {
    const auto id = google::client_id();
    const auto secret = google::client_secret();
    if (!id || !secret) return fail("no Google OAuth client configured");
    return post_grant(kRefresh,
                      {{"client_id", *id},
                       {"client_secret", *secret},
                       {"refresh_token", refresh_token},
                       {"grant_type", "refresh_token"}},
                      {refresh_token, *secret});
}

void set_connection(const GoogleContext& state, Connection c) {
    state.google->connection.set(c);
    // `unknown` changes memory only, so the setting keeps the last definite answer. Without a
    // writer the state is likewise held in memory alone.
    if (c == Connection::unknown || !state.writer) return;
    auto w = state.writer->lock();
    (void)quillo_core::database_migrations::set_setting(*w, "google_connected",
                                                        c == Connection::connected ? "1" : "0");
}

Result<std::string> google_access_token_at(const GoogleContext& state, std::int64_t now) {
    // The token is copied out inside the callback, so the renewal below runs after the cache has
    // been let go. With expires_at 1000, a call at 939 still gets the cached token (940 > 939),
    // and one at 940 renews.
    if (auto cached = state.google->tokens.with([&](const GoogleTokenCache& c) -> std::optional<std::string> {
            if (c.access_token && c.expires_at - kEarlySeconds > now) return c.access_token;
            return std::nullopt;
        }))
        return *cached;

    // Gathers the ways a renewal can fail into one result: no secret store, no stored token, no
    // client or a failed grant. All but the last come without a code and are therefore handled as
    // final below.
    auto renewed = [&]() -> Result<GoogleTokenResponse> {
        std::optional<std::string> refresh;
        if (state.google->secrets) refresh = google::load_refresh_token(*state.google->secrets, google::kSecretAccount);
        if (!refresh) return fail("no stored Google refresh token for {}", google::kSecretAccount);
        return refresh_access_token(*refresh);
    }();
    if (!renewed) {
        state.google->tokens.set(GoogleTokenCache{});
        // A renewal that got no usable answer says nothing about the
        // account: it stays as it was and the caller tries again later. No
        // refresh token, no client or a refusal leave no way to renew.
        Error why = std::move(renewed).error();
        if (!token_retryable(why)) {
            set_connection(state, Connection::not_connected);
            // Gives the failures that came without a code the same one as a refusal, so callers
            // have a single code to test for a lost account.
            why.with_code(std::string(kTokenRefused));
        }
        return std::unexpected(std::move(why));
    }
    // A refresh token in the answer is not stored: the one kept still serves.
    state.google->tokens.set(GoogleTokenCache{renewed->access_token, gw::token_expiry(now, renewed->expires_in)});
    // The setting is written only when the state changes, which spares a database write at each
    // ordinary renewal.
    if (state.google->connection.get() != Connection::connected) set_connection(state, Connection::connected);
    return renewed->access_token;
}

Result<std::string> google_access_token(const GoogleContext& state) { return google_access_token_at(state, unix_now()); }

}  // namespace quillo_tauri::server::google_source
