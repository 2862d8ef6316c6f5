/*
 * Carries out the Adobe browser sign-in and keeps its tokens fresh. Starting a sign-in registers a
 * channel under a random state; the redirect that brings this state back puts a code or an error
 * into the channel and wakes the waiting side. The code is then exchanged for tokens, which the
 * cache holds in memory and renews before they expire. Two mutexes serve the sign-in, one for the
 * table and one for each channel, and where both are held the table's is taken first.
 */
#include "app/cloud/oauth.h"

#include <fmt/format.h>

#include "app/cloud/http.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::lrcloud::oauth {

namespace lc = quillo_core::lrcloud;
using quillo_core::applog::durable;
using quillo_core::fail;
using quillo_core::Result;

namespace {

constexpr std::size_t kTokenAnswerCap = 1u << 20;
constexpr std::size_t kErrorTextCap = 1024;
constexpr auto kTokenTimeout = std::chrono::seconds(60);
constexpr auto kTokenConnectTimeout = std::chrono::seconds(15);

// The token endpoint's own words, with every secret that was sent taken
// out and cut at 1 KiB.
std::string redact(std::string_view body, const std::vector<std::string>& secrets) {
    return lc::redact_secrets(body, secrets, kErrorTextCap);
}

// Wakes a waiter without a message, so its sign-in ends as abandoned. The flag is set under the
// mutex; otherwise a waiter that has just tested it could fall asleep and miss the notification.
void close_sender(const std::shared_ptr<detail::Channel>& ch) {
    {
        std::lock_guard lock(ch->mu);
        ch->sender_gone = true;
    }
    ch->cv.notify_all();
}

}  // namespace

PendingTable& PENDING() {
    // Built at the first call, which the language makes safe between threads.
    static PendingTable table;
    return table;
}

AuthWait::AuthWait(std::string url, std::string state, std::string verifier, std::string redirect_uri,
                   std::shared_ptr<detail::Channel> channel)
    : url_(std::move(url)),
      state_(std::move(state)),
      verifier_(std::move(verifier)),
      redirect_uri_(std::move(redirect_uri)),
      channel_(std::move(channel)) {}

// A sign-in dropped without waiting takes its entry out of the table, so a late redirect finds
// nobody.
AuthWait::~AuthWait() { withdraw(); }

void AuthWait::withdraw() {
    // Empty after a move or an earlier withdrawal, which makes repeated calls harmless.
    if (!channel_) return;
    auto& table = PENDING();
    std::lock_guard lock(table.mu);
    // The channel is compared as well as the state: if a newer sign-in has taken over the slot,
    // its entry must stay.
    if (auto it = table.by_state.find(state_); it != table.by_state.end() && it->second == channel_)
        table.by_state.erase(it);
    channel_.reset();
}

Result<PendingCode> AuthWait::wait(std::chrono::milliseconds limit) && {
    // A copy of its own keeps the channel alive when `withdraw` lets go of the member.
    auto ch = channel_;
    std::optional<std::pair<bool, std::string>> message;
    bool gone = false;
    {
        std::unique_lock lock(ch->mu);
        // The condition is tested before sleeping, so a redirect that came before this call is
        // picked up at once.
        ch->cv.wait_for(lock, limit, [&] { return ch->message.has_value() || ch->sender_gone; });
        message = std::move(ch->message);
        gone = ch->sender_gone;
    }
    // Has to run before `state_` is moved into the result, as it looks up the table entry by that
    // value. It also runs after the channel's mutex is released, which keeps the lock order.
    withdraw();
    // The message is looked at first, since a delivered redirect sets `sender_gone` too and would
    // otherwise pass for an abandoned one.
    if (message) {
        if (!message->first) return fail("adobe sign-in failed: {}", message->second);
        return PendingCode{std::move(message->second), std::move(state_), std::move(verifier_)};
    }
    if (gone) return fail("adobe sign-in: abandoned");
    return fail("adobe sign-in: timed out waiting for the browser");
}

Result<AuthWait> begin_auth() {
    const auto id = lc::client_id();
    if (!id) return fail("Adobe client id not configured (QUILLO_ADOBE_CLIENT_ID)");
    const auto redirect = lc::redirect_uri();
    if (!redirect) return fail("Adobe redirect URI not configured (QUILLO_ADOBE_REDIRECT_URI)");
    auto wait = TRY(begin_auth_with(*id, *redirect));
    if (redirect->starts_with("http://127.0.0.1") || redirect->starts_with("http://localhost") ||
        redirect->starts_with("https://localhost")) {
        // Leaving this scope destroys the sign-in, which withdraws its state.
        TRY(start_loopback(wait.state()));
    }
    return wait;
}

// Registers the channel before the URL is handed out, so the redirect cannot arrive ahead of its
// entry.
Result<AuthWait> begin_auth_with(const std::string& client_id, const std::string& redirect_uri) {
    auto pkce = lc::new_pkce();
    auto state = lc::random_state();
    // A predictable state or verifier would let another page finish the sign-in.
    if (!pkce || !state) return fail("adobe sign-in: the system's random generator failed");
    auto ch = std::make_shared<detail::Channel>();
    {
        auto& table = PENDING();
        std::lock_guard lock(table.mu);
        // Creates an empty slot for a new state. If the state is already taken, the older waiter
        // is released as abandoned and the new channel replaces it.
        auto& slot = table.by_state[*state];
        if (slot) close_sender(slot);
        slot = ch;
    }
    std::string url = lc::authorize_url(client_id, redirect_uri, *state, pkce->challenge);
    return AuthWait(std::move(url), std::move(*state), std::move(pkce->verifier), redirect_uri, std::move(ch));
}

// Always fails, so `begin_auth` ends with this error for a loopback redirect URI.
Result<> start_loopback(std::string /*state*/) {
    return fail("a loopback Adobe redirect URI is for development builds only");
}

// Returns true once a waiting sign-in has been given its outcome, even when that outcome is an
// error. False means the URL belongs to no pending sign-in.
bool deliver_redirect(std::string_view url) {
    auto ref = lc::parse_url_ref(url);
    if (!ref || !ref->scheme) return false;
    std::optional<std::string> code, state, error, description;
    if (ref->query) {
        // If a key occurs twice, the later value counts.
        for (auto& [k, v] : lc::query_pairs(*ref->query)) {
            if (k == "code") code = std::move(v);
            else if (k == "state") state = std::move(v);
            else if (k == "error") error = std::move(v);
            else if (k == "error_description") description = std::move(v);
        }
    }
    if (!state) return false;
    std::shared_ptr<detail::Channel> ch;
    {
        auto& table = PENDING();
        std::lock_guard lock(table.mu);
        auto it = table.by_state.find(*state);
        if (it == table.by_state.end()) return false;
        ch = std::move(it->second);
        // Removing the entry makes each state good for one redirect; a second one with the same
        // state returns false.
        table.by_state.erase(it);
    }
    std::pair<bool, std::string> message;
    // An error wins over a code. With "error=access_denied" and a description "cancelled", the
    // waiter gets "access_denied: cancelled".
    if (error)
        message = {false, description ? *error + ": " + *description : *error};
    else if (code && !code->empty())
        message = {true, std::move(*code)};
    else
        message = {false, "no authorization code in the redirect"};
    {
        std::lock_guard lock(ch->mu);
        ch->message = std::move(message);
        ch->sender_gone = true;
    }
    ch->cv.notify_all();
    return true;
}

std::string loggable_url(std::string_view url) {
    static constexpr std::string_view kSecretKeys[] = {"code", "access_token", "refresh_token", "id_token",
                                                       "code_verifier"};
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    const auto hash = url.find('#', q);
    std::string out(url.substr(0, q + 1));
    std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
    bool first = true;
    while (true) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = piece.find('=');
        // The key is decoded for the comparison, so "c%6Fde" is recognised as "code" as well. The
        // output keeps the key as it was written.
        const std::string key = lc::form_decode(piece.substr(0, eq));
        bool secret = false;
        for (auto k : kSecretKeys) secret = secret || key == k;
        // A key without "=" has no value to hide and is copied whole.
        if (secret && eq != std::string_view::npos)
            out += std::string(piece.substr(0, eq)) + "=…";
        else
            out += piece;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (hash != std::string_view::npos) out += url.substr(hash);
    return out;
}

std::int64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Shared by both grants. A 2xx answer is parsed against `now`, a grant that is dead for good
// becomes `SignInRequired`, and any other status is passed on with the redacted text. `secrets`
// must name the secret values among `pairs`.
ApiResult<Tokens> post_token(const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::vector<std::string>& secrets, std::int64_t now) {
    std::string body;
    for (const auto& [k, v] : pairs) {
        if (!body.empty()) body += '&';
        // Keys and values are escaped one by one, so an "&" or "=" inside a token cannot split the
        // form.
        body += lc::form_escape(k) + "=" + lc::form_escape(v);
    }
    HttpRequest req;
    req.method = "POST";
    req.url = lc::ims_base_url() + "/ims/token/v3";
    req.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
    req.body = std::move(body);
    req.timeout = kTokenTimeout;
    req.connect_timeout = kTokenConnectTimeout;
    req.max_body = kTokenAnswerCap;
    HttpPool fresh;
    auto resp = fresh.perform(req);
    if (!resp) return lc::api_fail(ApiError::network(resp.error().text));
    if (resp->status >= 200 && resp->status <= 299) return lc::parse_token_response(resp->body, now);
    if (lc::is_dead_grant(resp->status, resp->body)) return lc::api_fail(ApiError::of(ApiError::Kind::SignInRequired));
    return lc::api_fail(ApiError::http(static_cast<std::uint16_t>(resp->status), std::nullopt,
                                       redact(resp->body, secrets)));
}

ApiResult<Tokens> exchange_code(const PendingCode& code) {
    const auto id = lc::client_id();
    // Without a client id no grant can be sent, which callers see as a needed sign-in.
    if (!id) return lc::api_fail(ApiError::of(ApiError::Kind::SignInRequired));
    return post_token({{"grant_type", "authorization_code"},
                       {"client_id", *id},
                       {"code", code.code},
                       {"code_verifier", code.verifier}},
                      {code.code, code.verifier}, unix_now());
}

ApiResult<Tokens> refresh_with(platform::SecretStore& store, const std::string& refresh_token, std::int64_t now) {
    const auto id = lc::client_id();
    if (!id) return lc::api_fail(ApiError::of(ApiError::Kind::SignInRequired));
    auto tokens = post_token(
        {{"grant_type", "refresh_token"}, {"client_id", *id}, {"refresh_token", refresh_token}}, {refresh_token}, now);
    if (!tokens) return tokens;
    if (!tokens->refresh_token) {
        // An answer without a refresh token means the old one remains in use. It is filled in
        // here, because the cache replaces its whole entry and would lose it.
        tokens->refresh_token = refresh_token;
    } else if (*tokens->refresh_token != refresh_token) {
        // A rotated token that cannot be stored still serves from memory.
        if (auto stored = store_refresh_token(store, *tokens->refresh_token); !stored)
            durable("lightroom cloud: could not store the refresh token: " + stored.error().to_string());
    }
    return tokens;
}

// Uses the given refresh token if there is one, else the stored one; with neither, the user has to
// sign in.
ApiResult<Tokens> refresh(platform::SecretStore& store, std::optional<std::string> refresh_token, std::int64_t now) {
    if (refresh_token) return refresh_with(store, *refresh_token, now);
    auto loaded = load_refresh_token(store);
    if (!loaded) return lc::api_fail(ApiError::of(ApiError::Kind::SignInRequired));
    return refresh_with(store, *loaded, now);
}

std::optional<std::string> load_refresh_token(platform::SecretStore& store) {
    auto v = store.read(kSecretService, kSecretAccount);
    // A failed read, a missing entry and an empty value all count as no token.
    if (!v || !*v || (*v)->empty()) return std::nullopt;
    return std::move(**v);
}

Result<> store_refresh_token(platform::SecretStore& store, std::string_view token) {
    return store.write(kSecretService, kSecretAccount, token);
}

void clear_refresh_token(platform::SecretStore& store) { (void)store.remove(kSecretService, kSecretAccount); }

TokenCache::TokenCache(std::shared_ptr<platform::SecretStore> store)
    : store_(std::move(store)),
      refresher_([s = store_](std::optional<std::string> rt, std::int64_t now) {
          return refresh(*s, std::move(rt), now);
      }) {}

TokenCache::TokenCache(std::shared_ptr<platform::SecretStore> store, Refresher refresher)
    : store_(std::move(store)), refresher_(std::move(refresher)) {}

// For tokens that may not be stored yet. A failed write is logged and the tokens still serve from
// memory, until the process ends.
void TokenCache::set(Tokens tokens) {
    if (tokens.refresh_token) {
        if (auto stored = store_refresh_token(*store_, *tokens.refresh_token); !stored)
            durable("lightroom cloud: could not store the refresh token: " + stored.error().to_string());
    }
    set_in_memory(std::move(tokens));
}

void TokenCache::set_in_memory(Tokens tokens) {
    std::lock_guard lock(tokens_mu_);
    tokens_ = std::move(tokens);
}

// Forgets the tokens in memory only; the stored refresh token is removed by `clear_refresh_token`.
void TokenCache::clear() {
    std::lock_guard lock(tokens_mu_);
    tokens_.reset();
}

std::optional<Tokens> TokenCache::snapshot() const {
    std::lock_guard lock(tokens_mu_);
    return tokens_;
}

ApiResult<std::string> TokenCache::token_at(std::int64_t now, bool force) {
    const auto first = snapshot();
    // Serves the token while more than 300 seconds remain. At now 1000 an expiry of 1301 is good
    // enough and one of 1300 leads to a renewal.
    if (first && !force && first->expires_at >= now + 301) return first->access_token;
    // Lets one renewal run at a time. `tokens_mu_` is not held meanwhile, so `snapshot` stays
    // quick during the network call.
    std::lock_guard refreshing(refresh_mu_);
    const auto second = snapshot();
    // Another caller renewed the token while this one waited for the lock.
    if (second && (!first || first->access_token != second->access_token) && second->expires_at > now + 300)
        return second->access_token;
    // With nothing cached the refresher gets no token, and the default one then reads the store.
    auto fresh = refresher_(second ? second->refresh_token : std::nullopt, now);
    // A failed renewal leaves the cached tokens as they were.
    if (!fresh) return std::unexpected(std::move(fresh).error());
    // Copied first, because the next line moves the tokens away.
    std::string access = fresh->access_token;
    set_in_memory(std::move(*fresh));
    return access;
}

ApiResult<std::string> TokenCache::access_token(bool force) { return token_at(unix_now(), force); }

}  // namespace quillo_tauri::lrcloud::oauth
