// Google sign-in for an installed application: an authorization request
// with PKCE (S256) and a random state, redirected to a one-shot listener
// on 127.0.0.1, and the refresh token kept in the secret store.
//
// The refresh token lives only in the secret store; access tokens, codes,
// verifiers and the client secret are kept in memory and appear in no log
// line or error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/platform/secret_store.h"
#include "core/cloud/wire.h"
#include "core/support/error.h"

namespace quillo_tauri::google {

// The secret store entries of the refresh token. The legacy service is
// read only to move its token to the current one, and cleared on sign-out.
inline constexpr std::string_view kSecretService = "io.brel.Quillo.google-photos";
inline constexpr std::string_view kLegacySecretService = "app.quillo.google-photos";
inline constexpr std::string_view kSecretAccount = "default";

// The read-only scope of the Photos Picker's media items.
inline constexpr std::string_view kPickerScope = "https://www.googleapis.com/auth/photospicker.mediaitems.readonly";

// How long a connection that sends no request is waited for.
inline constexpr int kRedirectReadSeconds = 10;

// One started sign-in: the listener is closed when this is destroyed,
// whatever the outcome.
class PendingAuth {
public:
    PendingAuth(std::string auth_url, std::string redirect_uri, quillo_core::lrcloud::Pkce pkce, std::string state,
                int listener);
    PendingAuth(PendingAuth&& other) noexcept;
    PendingAuth& operator=(PendingAuth&& other) noexcept;
    PendingAuth(const PendingAuth&) = delete;
    PendingAuth& operator=(const PendingAuth&) = delete;
    ~PendingAuth();

    const std::string& auth_url() const { return auth_url_; }
    // "http://127.0.0.1:{port}", no path.
    const std::string& redirect_uri() const { return redirect_uri_; }
    const quillo_core::lrcloud::Pkce& pkce() const { return pkce_; }
    const std::string& state() const { return state_; }
    int listener() const { return listener_; }

private:
    std::string auth_url_, redirect_uri_;
    quillo_core::lrcloud::Pkce pkce_;
    std::string state_;
    int listener_ = -1;
};

// The configured client; none when this installation has none.
std::optional<std::string> client_id();
std::optional<std::string> client_secret();

// Binds a listener on 127.0.0.1 (port chosen by the system) and prepares
// the authorization URL. Fails with "no Google OAuth client configured"
// without a client id.
quillo_core::Result<PendingAuth> start_auth();

// Waits for the browser (polling every 200 ms, at most `limit_seconds`),
// answers it with a small page and returns the authorization code. Other
// connections (another path: 404; a redirect without this state: its error
// page; an unreadable or silent request: closed) are served one at a time
// and the wait goes on until the time limit. Blocks.
quillo_core::Result<std::string> await_redirect(PendingAuth pending, int limit_seconds);

// The stored refresh token of `account`; a token found only under the
// legacy service is moved to the current one.
std::optional<std::string> load_refresh_token(platform::SecretStore& store, std::string_view account);
quillo_core::Result<> store_refresh_token(platform::SecretStore& store, std::string_view account,
                                          std::string_view token);
// Removes the token under both services; never fails.
void clear_refresh_token(platform::SecretStore& store, std::string_view account);

}  // namespace quillo_tauri::google
