// The Lightroom cloud source's slice of server state: the Adobe tokens,
// whether an account is connected (mirrored in the setting
// "lrcloud_connected"), who is connected, and the album picker's cache.
//
// Lock order: `albums`, then `connected`, then the database writer. Nothing
// here is held across a network wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cloud/api.h"
#include "app/cloud/oauth.h"
#include "core/db/gate.h"
#include "core/support/guarded.h"

namespace quillo_tauri::platform {
class Launcher;
class SecretStore;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::server {
struct Batches;
namespace images {
struct ImagesState;
}
}  // namespace quillo_tauri::server

namespace quillo_tauri::server::lrcloud_source {

namespace api = quillo_tauri::lrcloud::api;
namespace oauth = quillo_tauri::lrcloud::oauth;

// The album picker's cache.
struct AlbumsCache {
    std::optional<std::uint64_t> library_total;
    std::vector<api::Album> albums;
    std::optional<std::string> error;
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t counted_at = 0;
    bool counting = false;
};

struct ConnectedAccount {
    std::optional<std::string> full_name;
    std::optional<std::string> email;
};

// What tests install in place of the configured service: the client then
// talks to `base_url` with `client_id` and these tokens, retrying twice
// without waiting.
struct ClientOverride {
    std::string base_url;
    std::string client_id;
    std::shared_ptr<lrcloud::TokenSource> tokens;
};

struct LrCloudState {
    // Where the refresh token is kept (the token cache renews from it).
    std::shared_ptr<platform::SecretStore> secrets;
    std::shared_ptr<oauth::TokenCache> tokens;
    quillo_core::Guarded<bool> connected;
    quillo_core::Guarded<std::optional<ConnectedAccount>> account;
    quillo_core::Guarded<AlbumsCache> albums;
    quillo_core::Guarded<std::optional<ClientOverride>> test_override;

    // (Named `new_`: `new` is a keyword of the language.) A new empty token
    // cache over `secrets`, the flag, no account, an empty album cache.
    static std::shared_ptr<LrCloudState> new_(bool connected, std::shared_ptr<platform::SecretStore> secrets);
};

// What the source's services reach.
struct CloudContext {
    std::shared_ptr<LrCloudState> lrcloud;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<images::ImagesState> images;

    CloudContext() = default;
    template <class State>
        requires(!std::is_same_v<State, CloudContext>)
    CloudContext(const State& s)  // NOLINT(google-explicit-constructor)
        : lrcloud(s.lrcloud), writer(s.writer), batches(s.batches), images(s.images) {}
};

// The connection flag a start-up reads from the stored setting: exactly "1".
bool connected_from_setting(const std::optional<std::string>& stored);

// A fresh API client over the state's tokens; none when no Adobe client id
// is configured.
std::optional<api::Client> client(const CloudContext& state);

// Records whether an account is connected, in memory and in the setting
// (a failed setting write is logged; the flag keeps its new value).
void set_connected(const CloudContext& state, bool connected);

// The error code of a failed Lightroom request.
std::string error_code(const api::ApiError& e);

struct ConnectOptions {
    // How long the sign-in waits for the browser to come back.
    std::chrono::milliseconds wait_limit{std::chrono::minutes(5)};
};

// POST /lrcloud/connect: the whole Adobe sign-in. Blocks for as long as the
// browser takes (up to the wait limit): run it on a thread of its own.
nlohmann::json handle_connect(const CloudContext& state, const ConnectOptions& options = {});

// GET /lrcloud/status.
nlohmann::json handle_status(const CloudContext& state);
// POST /lrcloud/disconnect: forgets the tokens (the stored refresh token
// too), the account and the album cache.
nlohmann::json handle_disconnect(const CloudContext& state);

}  // namespace quillo_tauri::server::lrcloud_source
