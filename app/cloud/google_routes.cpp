/*
 * Signs a Google account in and out, reports whether one is connected, and opens a picked photo's
 * page in the browser. Connecting runs from the browser redirect through the code exchange to
 * storing the refresh token, caching the access token and marking the connection, in that order,
 * so a failed step leaves the connection as it was. Disconnecting resets the same three things.
 * Status asks the in-memory connection first and falls back to slower sources. These three share
 * `state.google`.
 */
#include "app/cloud/google_routes.h"

#include <thread>

#include "app/batch/import_switches.h"
#include "app/cloud/google_auth.h"
#include "app/cloud/google_token.h"
#include "app/http/extract.h"
#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "app/platform/secret_store.h"
#include "core/cloud/google_wire.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "core/support/config.h"

namespace quillo_tauri::server::google_source {

namespace ex = extract;
namespace gw = quillo_core::google;
using Json = nlohmann::json;

namespace {

Json failure(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

// Best effort: without a launcher nothing happens, and a failed launch is logged but not returned,
// so callers go on either way. During a connect the wait for the redirect still runs.
void open_in_browser(const SourcesContext& state, const std::string& url, const char* what) {
    if (!state.images || !state.images->launcher) return;
    if (auto err = platform::ouvrir_url_http(*state.images->launcher, url))
        quillo_core::applog::durable(std::string(what) + ": the browser did not open: " + *err);
}

}  // namespace

Json handle_google_connect(const SourcesContext& state, const ConnectOptions& options) {
    if (!import_on(state, SourceKindCode::google)) return forbidden_source(SourceKindCode::google);
    // Without both halves of the client the exchange can only fail: say so
    // before a listener is bound and the browser opened for nothing.
    if (!google::client_id() || !google::client_secret()) return failure("no Google OAuth client configured");
    auto pending = google::start_auth();
    if (!pending) return failure(outermost(pending.error()));
    // Copied out now because `pending` is moved into the wait below. The exchange must present the
    // verifier behind the challenge sent with the sign-in, and the same redirect address.
    const std::string verifier = pending->pkce().verifier;
    const std::string redirect_uri = pending->redirect_uri();
    open_in_browser(state, pending->auth_url(), "google connect");
    auto code = google::await_redirect(std::move(*pending), options.wait_seconds);
    if (!code) return failure(outermost(code.error()));

    // Read before the exchange, so the expiry counts from no later than the moment the token was
    // issued; a slow answer makes it early, not late.
    const std::int64_t now = unix_now();
    auto tokens = exchange_code(*code, verifier, redirect_uri);
    if (!tokens) return failure(outermost(tokens.error()));
    // An answer without a refresh token keeps the one stored before.
    if (tokens->refresh_token) {
        // The secret store is required just when there is a new token to keep. Returning here
        // leaves the cached access token and the connection unchanged.
        if (!state.google->secrets) return failure("no secret store");
        if (auto stored = google::store_refresh_token(*state.google->secrets, google::kSecretAccount,
                                                      *tokens->refresh_token);
            !stored)
            return failure(outermost(stored.error()));
    }
    state.google->tokens.set(GoogleTokenCache{tokens->access_token, gw::token_expiry(now, tokens->expires_in)});
    set_connection(state, Connection::connected);
    return Json{{"ok", true}, {"connected", true}};
}

// Has no import switch check, unlike connect and status, so an account can be forgotten while
// Google import is off.
Json handle_google_disconnect(const SourcesContext& state) {
    if (state.google->secrets) google::clear_refresh_token(*state.google->secrets, google::kSecretAccount);
    // An empty cache entry replaces the access token, which would otherwise stay in memory after
    // the refresh token is cleared.
    state.google->tokens.set(GoogleTokenCache{});
    set_connection(state, Connection::not_connected);
    return Json{{"ok", true}};
}

Json handle_google_status(const SourcesContext& state) {
    if (!import_on(state, SourceKindCode::google)) return forbidden_source(SourceKindCode::google);
    const Connection known = state.google->connection.get();
    // Once the state is known, the answer needs neither the database nor the secret store.
    if (known != Connection::unknown) return Json{{"ok", true}, {"connected", known == Connection::connected}};
    std::optional<std::string> stored;
    {
        // The scope releases the writer before the secret store is consulted, so that lookup does
        // not hold up other database work.
        auto w = state.writer->lock();
        stored = quillo_core::database_migrations::get_setting(*w, "google_connected");
    }
    // A missing setting, or one with other text, falls through to the secret store.
    if (stored == "1" || stored == "0") {
        const bool connected = *stored == "1";
        // Just the memory is updated, since the setting already holds this value.
        state.google->connection.set(connected ? Connection::connected : Connection::not_connected);
        return Json{{"ok", true}, {"connected", connected}};
    }
    // A stored refresh token counts as connected without being tried here; having no secret store
    // counts as not connected.
    const bool has_token = state.google->secrets &&
                           google::load_refresh_token(*state.google->secrets, google::kSecretAccount).has_value();
    set_connection(state, has_token ? Connection::connected : Connection::not_connected);
    return Json{{"ok", true}, {"connected", has_token}};
}

quillo_core::Result<RevealBody> decode_reveal_body(const Json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    RevealBody b;
    b.lr_id = TRY(ex::field<std::string>(body, "lr_id"));
    return b;
}

Json handle_google_reveal(const SourcesContext& state, const RevealBody& body) {
    // Must come before the `substr(3)` below, which drops a three-character prefix and would throw
    // on a shorter id.
    if (!gw::is_google_lr_id(body.lr_id)) return Json{{"ok", false}, {"error", "not_google"}};
    const std::string url = quillo_core::config::google_photos_web_base() + "/lr/photo/" + body.lr_id.substr(3);
    open_in_browser(state, url, "google reveal");
    // The address is returned even when no browser opened, so the client still has it.
    return Json{{"ok", true}, {"url", url}};
}

void register_routes(Router& router, const SourcesContext& state) {
    router.post("/google/connect", [state](Request&, Responder res) {
        // With the default options the sign-in can wait 300 seconds for the browser, so it gets
        // its own thread and the handler returns at once. `state` and `res` are captured by value
        // because the detached thread outlives this call.
        std::thread([state, res] {
            // Whatever ends the sign-in, the request gets its answer.
            Json answer;
            // An exception leaving a thread's function would end the whole process, so this block
            // and the sending below each catch everything.
            try {
                answer = handle_google_connect(state);
            } catch (const std::exception& e) {
                quillo_core::applog::durable(std::string("google connect failed: ") + e.what());
                answer = failure("google connect failed");
            } catch (...) {
                quillo_core::applog::durable("google connect failed");
                answer = failure("google connect failed");
            }
            // Kept apart from the sign-in's handlers: when sending itself fails, logging is all
            // that is left to do.
            try {
                res.send(Response::json(answer));
            } catch (const std::exception& e) {
                quillo_core::applog::durable(std::string("google connect: answer not sent: ") + e.what());
            } catch (...) {
                quillo_core::applog::durable("google connect: answer not sent");
            }
        }).detach();
    }, RouteOptions().light());
    router.post("/google/disconnect",
                [state](Request&, Responder res) { res.send(Response::json(handle_google_disconnect(state))); });
    router.get("/google/status",
               [state](Request&, Responder res) { res.send(Response::json(handle_google_status(state))); });
    router.post("/source/google/reveal",
                ex::with_json<RevealBody>(decode_reveal_body,
                                          [state](Request&, RevealBody body, Responder res) {
                                              res.send(Response::json(handle_google_reveal(state, body)));
                                          }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::google_source
