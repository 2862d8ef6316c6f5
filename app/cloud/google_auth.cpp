/*
 * Obtains a Google authorization code through the user's browser and keeps the refresh token in
 * the secret store. start_auth opens a loopback listener and builds the matching URL;
 * await_redirect then takes ownership of that pending sign-in and serves connections one by one
 * until one settles it or the time runs out. The port, the state and the PKCE pair tie the two
 * calls together, so the URL is of use only while its PendingAuth lives. The token functions work
 * apart from this and touch only the store.
 */
#include "app/cloud/google_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/cloud/oauth_redirect.h"
#include "core/support/config.h"

namespace quillo_tauri::google {

namespace lc = quillo_core::lrcloud;
using quillo_core::Error;
using quillo_core::Result;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::unexpected<Error> with_context(std::string message, std::string context) {
    return std::unexpected(Error(std::move(message)).context(std::move(context)));
}

// Leaves -1 behind, so closing the same variable again does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string authorization_url(std::string_view id, std::string_view redirect_uri, std::string_view challenge,
                              std::string_view state) {
    // Offline access asks Google for a refresh token as well as an access token. The consent
    // prompt is forced because a repeated sign-in without it may return no refresh token.
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"client_id", id},
        {"redirect_uri", redirect_uri},
        {"response_type", "code"},
        {"scope", kPickerScope},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"state", state},
        {"access_type", "offline"},
        {"prompt", "consent"},
    };
    std::string url = quillo_core::config::google_auth_base_url() + "/o/oauth2/v2/auth?";
    bool first = true;
    for (const auto& [k, v] : pairs) {
        if (!first) url += '&';
        first = false;
        // Keys and values are both escaped, so an "&" or "=" inside a value cannot start a new
        // parameter.
        url += lc::form_escape(k);
        url += '=';
        url += lc::form_escape(v);
    }
    return url;
}

}  // namespace

PendingAuth::PendingAuth(std::string auth_url, std::string redirect_uri, lc::Pkce pkce, std::string state,
                         int listener)
    : auth_url_(std::move(auth_url)),
      redirect_uri_(std::move(redirect_uri)),
      pkce_(std::move(pkce)),
      state_(std::move(state)),
      listener_(listener) {}

PendingAuth::PendingAuth(PendingAuth&& other) noexcept
    : auth_url_(std::move(other.auth_url_)),
      redirect_uri_(std::move(other.redirect_uri_)),
      pkce_(std::move(other.pkce_)),
      state_(std::move(other.state_)),
      listener_(std::exchange(other.listener_, -1)) {}

PendingAuth& PendingAuth::operator=(PendingAuth&& other) noexcept {
    if (this != &other) {
        // The listener held until now is closed first, or its descriptor would leak; the
        // self-assignment test above keeps this from closing the one being kept.
        close_fd(listener_);
        auth_url_ = std::move(other.auth_url_);
        redirect_uri_ = std::move(other.redirect_uri_);
        pkce_ = std::move(other.pkce_);
        state_ = std::move(other.state_);
        listener_ = std::exchange(other.listener_, -1);
    }
    return *this;
}

PendingAuth::~PendingAuth() { close_fd(listener_); }

std::optional<std::string> client_id() { return quillo_core::config::google_client_id(); }
std::optional<std::string> client_secret() { return quillo_core::config::google_client_secret(); }

Result<PendingAuth> start_auth() {
    const auto id = client_id();
    if (!id) return quillo_core::fail("no Google OAuth client configured");

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return with_context(errno_text(errno), "bind loopback for OAuth redirect");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // Saved before close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return with_context(errno_text(e), "bind loopback for OAuth redirect");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        return with_context(errno_text(e), "read OAuth redirect listener port");
    }
    std::string redirect_uri = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

    auto pkce = lc::new_pkce();
    auto state = lc::random_state();
    // No PendingAuth owns the descriptor yet, so each failure up to here has to close it by hand.
    if (!pkce || !state) {
        ::close(fd);
        return quillo_core::fail("the system's random generator failed");
    }
    std::string url = authorization_url(*id, redirect_uri, pkce->challenge, *state);
    return PendingAuth(std::move(url), std::move(redirect_uri), std::move(*pkce), std::move(*state), fd);
}

namespace {

using Clock = std::chrono::steady_clock;

// The whole seconds since the sign-in began have reached the limit.
bool past_limit(Clock::time_point start, int limit_seconds) {
    // The cast drops fractions: with a limit of 120, 119.9 seconds count as 119 and the wait goes
    // on.
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() >= limit_seconds;
}

// The next connection, polling every 200 ms until the time limit.
Result<int> accept_next(int lfd, Clock::time_point start, int limit_seconds) {
    for (;;) {
        // A connection is looked for before the clock, so a redirect already queued when the limit
        // is reached is still served.
        const int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) return conn;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return quillo_core::fail("accept OAuth redirect: {}", errno_text(e));
        if (past_limit(start, limit_seconds))
            return quillo_core::fail("google oauth: timed out waiting for browser sign-in");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Serves one connection: its result when it is the sign-in's redirect,
// none when it is anything else (another path, a forged or missing state,
// an unreadable or silent request), which is answered or closed and left.
std::optional<Result<std::string>> serve_one(int conn, std::string_view state) {
    // The listener is non-blocking, and whether an accepted socket inherits that depends on the
    // system. The flag is cleared so that the send loop below waits for room and does not stop at
    // a full buffer.
    if (const int flags = ::fcntl(conn, F_GETFL); flags >= 0) (void)::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
    // A client that connects and sends nothing must not hold the sign-in.
    pollfd p{conn, POLLIN, 0};
    int ready;
    do {
        // The wait is in milliseconds: 10 seconds give 10000. A signal restarts it in full.
        ready = ::poll(&p, 1, kRedirectReadSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;

    char buf[8192];
    ssize_t n;
    do {
        n = ::recv(conn, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;

    auto outcome = quillo_core::google::read_redirect(std::string_view(buf, static_cast<std::size_t>(n)), state);
    if (!outcome) return std::nullopt;
    const std::string& answer = outcome->answer;
    // send may take only part of the page, so the loop continues from what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error return where the default SIGPIPE would end the process.
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t w = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // the browser went away: the result stands
        sent += static_cast<std::size_t>(w);
    }
    // The request has been answered but is not this sign-in's redirect, so the caller goes on to
    // the next connection. A settled result may itself be an error, and that ends the wait too.
    if (!outcome->settles) return std::nullopt;
    return std::move(outcome->result);
}

}  // namespace

Result<std::string> await_redirect(PendingAuth pending, int limit_seconds) {
    const int lfd = pending.listener();
    // accept must return at once when nobody is waiting, or accept_next could not check its time
    // limit.
    if (const int flags = ::fcntl(lfd, F_GETFL); flags >= 0) (void)::fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
    const auto start = Clock::now();
    // Any local process can connect to the listener: only the redirect that
    // carries this sign-in's state ends it, so a probe, a favicon request
    // or a forged redirect cannot refuse the genuine one that follows.
    for (;;) {
        int conn = TRY(accept_next(lfd, start, limit_seconds));
        // Closes the connection at the end of each turn and also on the return below, after
        // serve_one has sent its answer.
        struct Closer {
            int& fd;
            ~Closer() { close_fd(fd); }
        } closer{conn};
        if (auto settled = serve_one(conn, pending.state())) return std::move(*settled);
    }
}

std::optional<std::string> load_refresh_token(platform::SecretStore& store, std::string_view account) {
    // A failing read counts as no entry, so the legacy entry is still tried.
    if (auto v = store.read(kSecretService, account); v && *v && !(*v)->empty()) return std::move(**v);
    auto legacy = store.read(kLegacySecretService, account);
    if (!legacy || !*legacy || (*legacy)->empty()) return std::nullopt;
    std::string token = std::move(**legacy);
    // The legacy entry is removed only once the new one is written. If the write fails, the token
    // is still returned and the next load tries the move again.
    if (store_refresh_token(store, account, token)) {
        (void)store.remove(kLegacySecretService, account);
        std::fputs(fmt::format("[quillo] migrated the Google refresh token to {}\n", kSecretService).c_str(), stderr);
    }
    return token;
}

Result<> store_refresh_token(platform::SecretStore& store, std::string_view account, std::string_view token) {
    if (auto w = store.write(kSecretService, account, token); !w)
        return std::unexpected(std::move(w.error()).context("store refresh token in keychain"));
    return {};
}

void clear_refresh_token(platform::SecretStore& store, std::string_view account) {
    (void)store.remove(kSecretService, account);
    (void)store.remove(kLegacySecretService, account);
}

}  // namespace quillo_tauri::google
