/*
 * Connects and disconnects the Lightroom cloud account and reports its state, each time as a JSON
 * object that carries "ok". A sign-in goes from the browser's redirect to a code, tokens, the
 * account and its catalog, and only when all of these succeed are the account recorded and the
 * connection flag set. The shared token cache links the steps: the sign-in fills it and the
 * clients built for the configured service draw on it.
 */
#include "app/cloud/cloud_state.h"

#include <fmt/format.h>

#include "app/batch/import_switches.h"
#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "app/platform/secret_store.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::lrcloud_source {

using Json = nlohmann::json;
using Kind = api::ApiError::Kind;
namespace lc = quillo_core::lrcloud;

namespace {

Json refusal(std::string_view code) { return Json{{"error", code}, {"ok", false}}; }
Json refusal(std::string_view code, std::string_view detail) {
    return Json{{"detail", detail}, {"error", code}, {"ok", false}};
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Without batch state there is no import switch to read, so the source counts as allowed.
bool import_allowed(const CloudContext& state) {
    if (!state.batches) return true;
    BatchContext b;
    b.batches = state.batches;
    return import_on(b, SourceKindCode::lrcloud);
}

}  // namespace

std::shared_ptr<LrCloudState> LrCloudState::new_(bool connected, std::shared_ptr<platform::SecretStore> secrets) {
    auto s = std::make_shared<LrCloudState>();
    // Copied here before the pointer is moved into the token cache, so both hold the same store;
    // in the other order the state would keep a null pointer.
    s->secrets = secrets;
    s->tokens = std::make_shared<oauth::TokenCache>(std::move(secrets));
    s->connected.set(connected);
    return s;
}

bool connected_from_setting(const std::optional<std::string>& stored) { return stored && *stored == "1"; }

std::optional<api::Client> client(const CloudContext& state) {
    if (auto o = state.lrcloud->test_override.get()) {
        auto c = api::Client::new_(o->base_url, o->client_id, o->tokens);
        c.retry_delays_ms = {0, 0};
        return c;
    }
    auto id = lc::client_id();
    if (!id) return std::nullopt;
    return api::Client::new_(lc::api_base_url(), *id, state.lrcloud->tokens);
}

void set_connected(const CloudContext& state, bool connected) {
    state.lrcloud->connected.set(connected);
    if (!state.writer) return;
    auto w = state.writer->lock();
    if (auto r = quillo_core::database_migrations::set_setting(*w, "lrcloud_connected", connected ? "1" : "0"); !r)
        quillo_core::applog::durable("lrcloud: could not store the connection flag: " + r.error().to_string());
}

std::string error_code(const api::ApiError& e) {
    switch (e.kind) {
        case Kind::SignInRequired: return "lrcloud_reauth_required";
        case Kind::NotEntitled: return "lrcloud_not_entitled";
        default: return "lrcloud_network";
    }
}

Json handle_connect(const CloudContext& state, const ConnectOptions& options) {
    if (!import_allowed(state)) return forbidden_source(SourceKindCode::lrcloud);
    if (!lc::client_id() || !lc::redirect_uri()) return refusal("lrcloud_not_configured");

    auto wait = oauth::begin_auth();
    if (!wait) return refusal("lrcloud_not_configured", wait.error().to_string());

    // A browser that fails to start leaves the user the chance to open the
    // address by hand: the wait runs anyway.
    if (state.images && state.images->launcher) {
        if (auto err = platform::ouvrir_url_http(*state.images->launcher, wait->url()))
            quillo_core::applog::durable("lrcloud sign-in: the browser did not open: " + *err);
    }

    auto code = std::move(*wait).wait(options.wait_limit);
    if (!code) {
        const std::string text = code.error().to_string();
        // The timeout is recognised by its exact text, so this string must stay equal to the one
        // the waiting side produces; otherwise a timeout is reported as a denied sign-in.
        if (text == "adobe sign-in: timed out waiting for the browser") return refusal("lrcloud_auth_timeout", text);
        return refusal("lrcloud_auth_denied", text);
    }

    auto tokens = oauth::exchange_code(*code);
    if (!tokens) return refusal("lrcloud_auth_denied", tokens.error().to_string());
    // The tokens enter the shared cache before client() is called, because the client built for
    // the configured service takes its credentials from there.
    state.lrcloud->tokens->set(std::move(*tokens));

    auto c = client(state);
    if (!c) return refusal("lrcloud_not_configured");
    const auto never = api::never();
    auto account = c->account(never);
    if (!account) return refusal(error_code(account.error()), account.error().to_string());

    auto catalog = c->catalog_id(never);
    quillo_core::applog::durable(fmt::format(
        "lrcloud sign-in: entitlement={} entitled={} catalog={}",
        account->entitlement_status ? "Some(" + lc::quote_debug(*account->entitlement_status) + ")" : "None",
        account->entitled, catalog ? std::string("ok") : catalog.error().to_string()));
    if (!catalog) {
        const auto& e = catalog.error();
        // A catalog that is missing or forbidden is taken as an account without the service: a
        // status of 403 or 404 gives lrcloud_not_entitled, while a 500 of the same kind goes
        // through error_code and gives lrcloud_network.
        if (e.kind == Kind::NotFound || (e.kind == Kind::Http && (e.status == 403 || e.status == 404)))
            return refusal("lrcloud_not_entitled");
        return refusal(error_code(e), e.to_string());
    }

    // The flag is set last: handle_status reads the flag before the account, so a status that sees
    // the new connection also finds its account.
    state.lrcloud->account.set(ConnectedAccount{account->full_name, account->email});
    state.lrcloud->albums.set(AlbumsCache{});
    set_connected(state, true);
    return Json{{"account", {{"email", opt(account->email)}, {"name", opt(account->full_name)}}}, {"ok", true}};
}

// After a start with the flag stored as "1", connected is true while the account is still null,
// since new_ restores only the flag.
Json handle_status(const CloudContext& state) {
    const bool configured = lc::client_id().has_value() && lc::redirect_uri().has_value();
    const bool connected = state.lrcloud->connected.get();
    const auto account = state.lrcloud->account.get();
    Json acc = account ? Json{{"email", opt(account->email)}, {"name", opt(account->full_name)}} : Json(nullptr);
    return Json{{"account", acc}, {"configured", configured}, {"connected", connected}, {"ok", true}};
}

Json handle_disconnect(const CloudContext& state) {
    // The stored token goes before the cached ones because the cache renews from this store: in
    // the other order, a request in between could still renew from the old token.
    if (state.lrcloud->secrets) oauth::clear_refresh_token(*state.lrcloud->secrets);
    state.lrcloud->tokens->clear();
    state.lrcloud->account.set(std::nullopt);
    state.lrcloud->albums.set(AlbumsCache{});
    set_connected(state, false);
    return Json{{"ok", true}};
}

}  // namespace quillo_tauri::server::lrcloud_source
