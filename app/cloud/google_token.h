// The Google account as the running server holds it: the access token in
// memory, whether an account is connected (mirrored in the setting
// "google_connected"), and the two grants of Google's token endpoint.
//
// The refresh token lives only in the secret store; access tokens, codes,
// verifiers and the client secret never reach a log line, an error text or
// an answer. Nothing here is held across a network call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/cloud/google_wire.h"
#include "core/db/gate.h"
#include "core/support/error.h"
#include "core/support/guarded.h"

namespace quillo_tauri::platform {
class SecretStore;
}

namespace quillo_tauri::server::google_source {

using quillo_core::google::GoogleTokenResponse;

// What the account is known to be; unknown until first asked.
enum class Connection { unknown, not_connected, connected };

struct GoogleTokenCache {
    std::optional<std::string> access_token;
    std::int64_t expires_at = 0;  // Unix seconds
};

// The Google source's slice of server state.
struct GoogleState {
    std::shared_ptr<platform::SecretStore> secrets;
    quillo_core::Guarded<GoogleTokenCache> tokens;
    quillo_core::Guarded<Connection> connection{Connection::unknown};

    // (Named `new_`: `new` is a keyword of the language.) An empty cache,
    // the connection unknown.
    static std::shared_ptr<GoogleState> new_(std::shared_ptr<platform::SecretStore> secrets);
};

// What the account's services reach.
struct GoogleContext {
    std::shared_ptr<GoogleState> google;
    std::shared_ptr<quillo_core::db::WriterDb> writer;

    GoogleContext() = default;
    template <class State>
        requires(!std::is_same_v<State, GoogleContext>)
    GoogleContext(const State& s)  // NOLINT(google-explicit-constructor)
        : google(s.google), writer(s.writer) {}
};

// The codes of a failed renewal. Refused: the endpoint turned the grant
// down, or there is nothing to renew with; the account is not connected
// until a new sign-in. Unavailable: no usable answer (no connection, a time-
// out, a server error, an unreadable answer); the account stays as it was
// and a later call may succeed.
inline constexpr std::string_view kTokenRefused = "google_token_refused";
inline constexpr std::string_view kTokenUnavailable = "google_token_unavailable";
// Whether a renewal failed for a reason that a later try may not meet.
bool token_retryable(const quillo_core::Error& e);

// The current Unix time in whole seconds (0 before 1970).
std::int64_t unix_now();

// The outermost text of an error: its last context, else its message.
std::string outermost(const quillo_core::Error& e);

// The authorization-code grant of a finished sign-in. Errors:
// "google token exchange request" (no answer), "google token exchange
// failed ({status}): {text}", "parse token response", and "no Google OAuth
// client configured".
quillo_core::Result<GoogleTokenResponse> exchange_code(const std::string& code, const std::string& verifier,
                                                       const std::string& redirect_uri);

// The refresh-token grant. Errors: "google token refresh request", "google
// token refresh failed ({status}): {text}", "parse refresh response", and
// "no Google OAuth client configured". A refusal by the endpoint carries
// the code `kTokenRefused`; no answer, a server error or an unreadable
// answer carry `kTokenUnavailable`.
quillo_core::Result<GoogleTokenResponse> refresh_access_token(const std::string& refresh_token);

// Records the account's state in memory and in "google_connected" ("1" or
// "0"; a failed write is ignored). Not for `unknown`.
void set_connection(const GoogleContext& state, Connection c);

// The cached access token while its expiry is more than 60 s after `now`;
// otherwise a renewal from the stored refresh token, cached, which marks
// the account connected. A failure empties the cache; a refused one (no
// refresh token, no client, a refusal by the endpoint) also marks the
// account not connected, an unavailable one leaves it as it was.
quillo_core::Result<std::string> google_access_token_at(const GoogleContext& state, std::int64_t now);
quillo_core::Result<std::string> google_access_token(const GoogleContext& state);

}  // namespace quillo_tauri::server::google_source
