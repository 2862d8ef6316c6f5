// Adobe sign-in: the authorization-code flow with PKCE (S256), the
// redirect received through the custom URL scheme, the token exchange and
// renewal, and the token cache the API client draws on.
//
// The refresh token lives only in the secret store; access tokens, codes
// and verifiers are kept in memory and written nowhere. None of them
// reaches a log line or an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloud/token_source.h"
#include "app/platform/secret_store.h"
#include "core/cloud/wire.h"
#include "core/support/error.h"

namespace quillo_tauri::lrcloud::oauth {

using quillo_core::lrcloud::Tokens;

// The secret store entry of the refresh token.
inline constexpr std::string_view kSecretService = "io.brel.Quillo.lightroom-cloud";
inline constexpr std::string_view kSecretAccount = "default";

// What a successful wait hands to the code exchange.
struct PendingCode {
    std::string code;
    std::string state;
    std::string verifier;
};

namespace detail {
// The one-shot channel between a waiting sign-in and the redirect.
struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    // A code, or an error text.
    std::optional<std::pair<bool, std::string>> message;
    bool sender_gone = false;
};
}  // namespace detail

// The process-wide table of waiting sign-ins, by state.
struct PendingTable {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<detail::Channel>> by_state;
};
PendingTable& PENDING();

// A started sign-in. Destroying it withdraws its state from PENDING, so a
// later redirect is no longer taken.
class AuthWait {
public:
    AuthWait(std::string url, std::string state, std::string verifier, std::string redirect_uri,
             std::shared_ptr<detail::Channel> channel);
    AuthWait(AuthWait&&) noexcept = default;
    AuthWait& operator=(AuthWait&&) noexcept = default;
    ~AuthWait();

    const std::string& url() const { return url_; }
    const std::string& state() const { return state_; }
    const std::string& redirect_uri() const { return redirect_uri_; }

    // Waits at most `limit` for the redirect; the sign-in ends with it.
    // Errors: "adobe sign-in: timed out waiting for the browser",
    // "adobe sign-in failed: " + the redirect's error, "adobe sign-in: abandoned".
    quillo_core::Result<PendingCode> wait(std::chrono::milliseconds limit) &&;

private:
    void withdraw();

    std::string url_, state_, verifier_, redirect_uri_;
    std::shared_ptr<detail::Channel> channel_;
};

// Reads the configured client id and redirect URI and starts a sign-in.
quillo_core::Result<AuthWait> begin_auth();
// Fails only when the system's random generator does.
quillo_core::Result<AuthWait> begin_auth_with(const std::string& client_id, const std::string& redirect_uri);
// A loopback redirect receiver; this build has none.
quillo_core::Result<> start_loopback(std::string state);

// True when `url` carried the state of a waiting sign-in, which it ends.
bool deliver_redirect(std::string_view url);

// The URL as a log line may show it: the values of "code" and of token
// parameters replaced by "…".
std::string loggable_url(std::string_view url);

// The current Unix time in whole seconds (0 before 1970).
std::int64_t unix_now();

// POSTs the pairs to the token endpoint. `secrets` are the values sent
// that an error text must never show.
ApiResult<Tokens> post_token(const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::vector<std::string>& secrets, std::int64_t now);
ApiResult<Tokens> exchange_code(const PendingCode& code);
ApiResult<Tokens> refresh_with(platform::SecretStore& store, const std::string& refresh_token, std::int64_t now);
ApiResult<Tokens> refresh(platform::SecretStore& store, std::optional<std::string> refresh_token, std::int64_t now);

std::optional<std::string> load_refresh_token(platform::SecretStore& store);
quillo_core::Result<> store_refresh_token(platform::SecretStore& store, std::string_view token);
void clear_refresh_token(platform::SecretStore& store);

// The token set in memory, renewed single-flight.
class TokenCache final : public TokenSource {
public:
    using Refresher = std::function<ApiResult<Tokens>(std::optional<std::string>, std::int64_t)>;

    // Renews through `refresh` over `store`.
    explicit TokenCache(std::shared_ptr<platform::SecretStore> store);
    TokenCache(std::shared_ptr<platform::SecretStore> store, Refresher refresher);

    // Stores the refresh token (a failure is logged) and keeps the set.
    void set(Tokens tokens);
    void set_in_memory(Tokens tokens);
    void clear();
    std::optional<Tokens> snapshot() const;

    // The cached access token while more than 300 s of it are left and
    // `force` is false; otherwise a renewed one.
    ApiResult<std::string> token_at(std::int64_t now, bool force);
    ApiResult<std::string> access_token(bool force) override;

private:
    std::shared_ptr<platform::SecretStore> store_;
    Refresher refresher_;
    mutable std::mutex tokens_mu_;
    std::optional<Tokens> tokens_;
    std::mutex refresh_mu_;
};

}  // namespace quillo_tauri::lrcloud::oauth
