/*
 * Runs a desktop OAuth sign-in against its real loopback listener and checks how the refresh token
 * is then stored. A sign-in begins with start_auth, which binds the listener and builds the
 * authorization link, and is then moved into await_redirect, which answers connections until a
 * genuine redirect or the time limit ends it. Because that call blocks, tests that play the
 * browser run it on another thread and connect from their own. What they need from the sign-in,
 * such as its port, state and redirect address, has to be copied out before the move. The token
 * tests need no network and work on secret stores directly.
 */
#include "app/cloud/google_auth.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "core/cloud/wire.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace google = quillo_tauri::google;
namespace platform = quillo_tauri::platform;
namespace lc = quillo_core::lrcloud;
using quillo_test::ScopedEnv;
using Clock = std::chrono::steady_clock;

namespace {

int port_of(const std::string& redirect_uri) { return std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)); }

// A TCP connection to the listener, as a browser would open it; -1 when refused.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// All bytes the server sends until it closes.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    // A return of 0 (orderly close) and of -1 (error) both end the loop, so a reset connection
    // reads the same as a closed one. There is no receive timeout: if the server kept the
    // connection open, the test would hang here.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A status still at 0 means the transfer itself failed, since no HTTP answer has that status.
struct BrowserAnswer {
    long status = 0;
    std::string content_length;
    std::string content_type;
    std::string body;
};

// The redirect as the browser follows it, read with libcurl.
BrowserAnswer browse(const std::string& url) {
    BrowserAnswer a;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
    // and cannot convert a closure by itself. Returning anything other than s * n would make
    // libcurl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        // libcurl hands over one header line per call, without a terminating zero and with its
        // line ending still attached, hence the explicit length and the trimming. The comparisons
        // below are case-sensitive, so a differently spelled header name leaves the field empty.
        std::string_view line(p, s * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        auto* ans = static_cast<BrowserAnswer*>(u);
        if (line.starts_with("Content-Length: ")) ans->content_length = line.substr(16);
        if (line.starts_with("Content-Type: ")) ans->content_type = line.substr(14);
        return s * n;
    });
    // Also bounds how long a browser may queue behind another client: the silent-client test
    // passes only while kRedirectReadSeconds stays below these 20 seconds.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(c);
    return a;
}

// Gives each test a client id and an authorization address, so start_auth succeeds without a
// configuration file.
struct GoogleSignIn : ::testing::Test {
    quillo_test::IsolatedHome home;
    ScopedEnv id{"QUILLO_GOOGLE_CLIENT_ID", " client id.apps "};
    ScopedEnv auth{"QUILLO_GOOGLE_AUTH_URL", "https://auth.example.test/"};
};

}  // namespace

TEST_F(GoogleSignIn, AuthorizationUrlCarriesTheNinePairsInOrder) {
    auto p = google::start_auth();
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_TRUE(std::regex_match(p->redirect_uri(), std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*)")))
        << p->redirect_uri();
    // The fixture's address ends in a slash, yet a single one is expected before "o", so joining
    // must not double it.
    const std::string prefix = "https://auth.example.test/o/oauth2/v2/auth?";
    ASSERT_TRUE(p->auth_url().starts_with(prefix)) << p->auth_url();
    // The client id is used exactly as set, spaces included.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"client_id", " client id.apps "},
        {"redirect_uri", p->redirect_uri()},
        {"response_type", "code"},
        {"scope", "https://www.googleapis.com/auth/photospicker.mediaitems.readonly"},
        {"code_challenge", p->pkce().challenge},
        {"code_challenge_method", "S256"},
        {"state", p->state()},
        {"access_type", "offline"},
        {"prompt", "consent"},
    };
    // Comparing whole vectors checks the order and the number of pairs as well as their values; an
    // extra or repeated parameter fails too.
    EXPECT_EQ(lc::query_pairs(std::string_view(p->auth_url()).substr(prefix.size())), want);
    EXPECT_EQ(p->pkce().challenge, lc::pkce_challenge(p->pkce().verifier));
    // 43 characters is the shortest verifier PKCE permits, so any reduction here would break the
    // exchange.
    EXPECT_EQ(p->pkce().verifier.size(), 43u);
    EXPECT_EQ(p->state().size(), 22u);

    // The listener is bound to the loopback address only.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Asks the kernel where the socket is really bound, so the advertised port is checked against
    // the real one. Address and port come back in network byte order, while INADDR_LOOPBACK is in
    // host order.
    ASSERT_EQ(::getsockname(p->listener(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(a.sin_port), port_of(p->redirect_uri()));

    // A second sign-in gets its own port, verifier and state.
    auto q = google::start_auth();
    ASSERT_TRUE(q);
    // The first sign-in is still alive and holds its port, so the second cannot be given the same
    // one.
    EXPECT_NE(q->redirect_uri(), p->redirect_uri());
    EXPECT_NE(q->state(), p->state());
    EXPECT_NE(q->pkce().verifier, p->pkce().verifier);
}

TEST(GoogleSignInClient, ComesFromTheEnvironmentThenTheConfigurationFile) {
    quillo_test::IsolatedHome home;
    ScopedEnv no_id{"QUILLO_GOOGLE_CLIENT_ID", nullptr};
    ScopedEnv no_secret{"QUILLO_GOOGLE_CLIENT_SECRET", nullptr};
    // Cleared as well so that the built-in authorization address is used, which the file case
    // below checks.
    ScopedEnv no_auth{"QUILLO_GOOGLE_AUTH_URL", nullptr};
    {
        auto p = google::start_auth();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().to_string(), "no Google OAuth client configured");
        EXPECT_EQ(google::client_secret(), std::nullopt);
    }
    // Written after a failed start in the same process: the next call has to find the client, so
    // the earlier failure must not be remembered.
    ASSERT_TRUE(quillo_core::write_file_atomic(home.path() / ".quillo-config.json",
                                               R"({"google_client_id": "from-file", "google_client_secret": "file-secret"})"));
    {
        auto p = google::start_auth();
        ASSERT_TRUE(p) << p.error().to_string();
        EXPECT_TRUE(p->auth_url().starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=from-file&"))
            << p->auth_url();
        EXPECT_EQ(google::client_secret(), "file-secret");
    }
    // The file is still in place, so these values show that the environment takes precedence. The
    // leading space in the secret shows that it is returned untrimmed.
    ScopedEnv id{"QUILLO_GOOGLE_CLIENT_ID", "from-env"};
    ScopedEnv secret{"QUILLO_GOOGLE_CLIENT_SECRET", " env-secret"};
    EXPECT_EQ(google::client_id(), "from-env");
    EXPECT_EQ(google::client_secret(), " env-secret");
}

// The browser's return, as libcurl follows it: status, length and page,
// and what the sign-in returns.
TEST_F(GoogleSignIn, BrowserGetsThePageAndTheSignInItsResult) {
    struct Case {
        std::string query;  // "{S}" stands for the sign-in's state
        long status;
        // Counted in bytes, because it is compared with both the Content-Length header and
        // body.size().
        std::size_t length;
        std::string_view page_start;
        std::optional<std::string> code;
        std::string error;  // empty with no code: the sign-in goes on
    };
    // The accepted rows fix the parsing rules: "4%2F0Ab" is percent-decoded to "4/0Ab", the last
    // of two codes wins, and a query directly after the port works like one after a slash. With
    // the right state, an error ends the sign-in even when a code stands beside it.
    const Case cases[] = {
        {"?code=4%2F0Ab&scope=x&state={S}", 200, 101, "<h2>Quillo \xE2\x80\x94 connected", "4/0Ab", ""},
        {"/?code=one&code=two&state={S}", 200, 101, "<h2>Quillo \xE2\x80\x94 connected", "two", ""},
        {"/?error=access_denied&state={S}", 400, 74, "<h2>Quillo \xE2\x80\x94 authorization failed", std::nullopt,
         "google oauth error: access_denied"},
        {"/?error=access_denied&code=c&state={S}", 400, 74, "<h2>Quillo \xE2\x80\x94 authorization failed",
         std::nullopt, "google oauth error: access_denied"},
        // Without this sign-in's state the redirect is not the browser's:
        // it gets its page and the genuine one is still taken.
        {"/?code=c&state=forged", 400, 68, "<h2>Quillo \xE2\x80\x94 state mismatch", std::nullopt, ""},
        {"/?error=access_denied", 400, 74, "<h2>Quillo \xE2\x80\x94 authorization failed", std::nullopt, ""},
        {"/?state={S}", 400, 74, "<h2>Quillo \xE2\x80\x94 authorization failed", std::nullopt,
         "no authorization code in redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto p = google::start_auth();
        ASSERT_TRUE(p);
        std::string query = c.query;
        if (auto at = query.find("{S}"); at != std::string::npos) query.replace(at, 3, p->state());
        // Both addresses are built before the sign-in is moved into the thread below; afterwards p
        // no longer holds a usable state or address.
        const std::string url = p->redirect_uri() + query;
        const std::string genuine = p->redirect_uri() + "/?code=genuine&state=" + p->state();
        // The listener exists since start_auth, so a browser that connects before this thread runs
        // is queued, not refused. The lambda is mutable because a captured value is otherwise
        // const and could not be moved on into await_redirect.
        auto waiting = std::async(std::launch::async, [pa = std::move(*p)]() mutable {
            return google::await_redirect(std::move(pa), 10);
        });
        const BrowserAnswer a = browse(url);
        // True for the rows with neither code nor error. For "state=forged" the first answer is
        // 400, the genuine redirect then gets 200, and the result is "genuine". Without that
        // second request the wait would run to its ten-second limit and return the timeout error.
        const bool goes_on = !c.code && c.error.empty();
        if (goes_on) EXPECT_EQ(browse(genuine).status, 200);
        auto result = waiting.get();
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.content_length, std::to_string(c.length));
        EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(a.body.size(), c.length);
        EXPECT_TRUE(a.body.starts_with(c.page_start)) << a.body;
        if (c.code || goes_on) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(*result, c.code.value_or("genuine"));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

// Any local process can reach the listener before the browser does: none
// of these ends the sign-in, and the genuine redirect after them is taken.
TEST_F(GoogleSignIn, OtherLocalRequestsLeaveTheSignInWaiting) {
    // Requests are raw text sent over a socket, since an HTTP client would not produce the
    // malformed ones.
    struct Row {
        std::string name;
        std::string request;  // "{S}" stands for the sign-in's state
        std::string status_line;  // empty: closed without an answer
    };
    // The path is judged before the state: "/callback" gets 404 although it carries the right
    // state, whereas "/" with a wrong or absent state gets 400.
    const Row rows[] = {
        {"favicon", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"other path with the state", "GET /callback?code=c&state={S} HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"forged state", "GET /?code=c&state=forged HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no state", "GET /?code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"error without state", "GET /?error=access_denied HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"malformed", "GET\r\n\r\n", ""},
        {"unparsable target", "GET nohost/?code=c HTTP/1.1\r\n\r\n", ""},
    };
    // One sign-in serves all rows, so its wait has to survive them one after another; the
    // 60-second limit covers the whole sequence.
    auto p = google::start_auth();
    ASSERT_TRUE(p);
    const int port = port_of(p->redirect_uri());
    const std::string state = p->state();
    const std::string genuine = p->redirect_uri() + "/?code=4%2Freal&state=" + state;
    auto waiting = std::async(std::launch::async, [pa = std::move(*p)]() mutable {
        return google::await_redirect(std::move(pa), 60);
    });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string request = row.request;
        if (auto at = request.find("{S}"); at != std::string::npos) request.replace(at, 3, state);
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        // Returns only once the server closes, so each row also shows that the connection is not
        // kept open after the answer.
        const std::string answer = read_to_end(fd);
        ::close(fd);
        if (row.status_line.empty()) EXPECT_EQ(answer, "");
        else EXPECT_TRUE(answer.starts_with(row.status_line + "\r\n")) << answer;
    }
    const BrowserAnswer a = browse(genuine);
    EXPECT_EQ(a.status, 200);
    auto result = waiting.get();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, "4/real");
    // The sign-in is over: its listener is gone.
    EXPECT_EQ(connect_to(port), -1);
}

// Without the genuine redirect, other requests leave the sign-in to end at
// its time limit.
TEST_F(GoogleSignIn, OtherRequestsAloneEndAtTheTimeLimit) {
    auto p = google::start_auth();
    ASSERT_TRUE(p);
    const std::string favicon = p->redirect_uri() + "/favicon.ico";
    auto waiting = std::async(std::launch::async, [pa = std::move(*p)]() mutable {
        return google::await_redirect(std::move(pa), 1);
    });
    // The 404 proves that the request was taken and answered, so the timeout below is not merely
    // that of an untouched listener.
    EXPECT_EQ(browse(favicon).status, 404);
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "google oauth: timed out waiting for browser sign-in");
}

TEST_F(GoogleSignIn, UnreadableRequestIsClosedWithoutAnswer) {
    // Each request gets a fresh sign-in, so a failure points at one kind of input and not at what
    // several leave behind.
    for (const std::string request : {"GET\r\n\r\n", "\r\n", "GET nohost/?code=c HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        auto p = google::start_auth();
        ASSERT_TRUE(p);
        const int port = port_of(p->redirect_uri());
        const std::string genuine = p->redirect_uri() + "/?code=c&state=" + p->state();
        auto waiting = std::async(std::launch::async, [pa = std::move(*p)]() mutable {
            return google::await_redirect(std::move(pa), 10);
        });
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(read_to_end(fd), "");
        ::close(fd);
        // The unreadable request did not end the sign-in.
        EXPECT_EQ(browse(genuine).status, 200);
        auto result = waiting.get();
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(*result, "c");
        EXPECT_EQ(connect_to(port), -1);
    }
}

TEST_F(GoogleSignIn, NoBrowserEndsAtTheTimeLimit) {
    // A limit of 0 has to give the timeout error as well, not mean waiting without end.
    for (int limit : {0, 1}) {
        auto p = google::start_auth();
        ASSERT_TRUE(p);
        const auto t0 = Clock::now();
        auto result = google::await_redirect(std::move(*p), limit);
        const auto waited = Clock::now() - t0;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "google oauth: timed out waiting for browser sign-in");
        // Only a lower bound, as a busy machine may take longer. The steady clock keeps
        // adjustments of the system time out of the measurement.
        EXPECT_GE(waited, std::chrono::seconds(limit));
    }
}

// A client that connects and stays silent is dropped after its wait
// instead of holding the sign-in until it goes away; the browser that comes
// after it is served.
TEST_F(GoogleSignIn, SilentClientDoesNotHoldTheSignIn) {
    auto p = google::start_auth();
    ASSERT_TRUE(p);
    // Connected before await_redirect starts, so the silent client is first in the queue and the
    // browser has to come after it.
    const int fd = connect_to(port_of(p->redirect_uri()));
    ASSERT_GE(fd, 0);
    const std::string genuine = p->redirect_uri() + "/?code=after&state=" + p->state();
    const auto t0 = Clock::now();
    auto waiting = std::async(std::launch::async, [pa = std::move(*p)]() mutable {
        // Far longer than the wait for a single client, so it is the dropping of the silent one,
        // not this limit, that lets the browser through.
        return google::await_redirect(std::move(pa), 300);
    });
    EXPECT_EQ(browse(genuine).status, 200);
    auto result = waiting.get();
    const auto waited = Clock::now() - t0;
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, "after");
    // The browser's result cannot come before the silent client's wait has passed, which shows
    // that connections are served one at a time.
    EXPECT_GE(waited, std::chrono::seconds(google::kRedirectReadSeconds));
}

TEST_F(GoogleSignIn, DroppingTheSignInClosesItsListener) {
    int port;
    {
        auto p = google::start_auth();
        ASSERT_TRUE(p);
        port = port_of(p->redirect_uri());
        const int fd = connect_to(port);
        // Shows that the port accepted connections while the sign-in lived; without this, the
        // refusal below would prove nothing.
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(connect_to(port), -1);
}

// The legacy entry is moved when the current one can take it, and kept
// (its token still returned) when it cannot.
TEST(GoogleRefreshToken, LegacyEntryIsMigratedOnce) {
    quillo_test::TempDir dir;
    platform::FileSecretStore store(dir / "secrets");
    ASSERT_TRUE(store.write("app.quillo.google-photos", "default", "1//legacy"));
    ::testing::internal::CaptureStderr();
    // One call does the whole move: it returns the token, writes it under the current name and
    // removes the legacy entry.
    EXPECT_EQ(google::load_refresh_token(store, "default"), "1//legacy");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[quillo] migrated the Google refresh token to io.brel.Quillo.google-photos\n");
    EXPECT_EQ(store.read("io.brel.Quillo.google-photos", "default").value(), "1//legacy");
    // The outer value() asserts that the read succeeded; the nullopt inside means that no entry
    // exists.
    EXPECT_EQ(store.read("app.quillo.google-photos", "default").value(), std::nullopt);

    // The current entry wins over a legacy one, which is left alone.
    ASSERT_TRUE(store.write("app.quillo.google-photos", "default", "1//older"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(google::load_refresh_token(store, "default"), "1//legacy");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Both names have to be cleared. If "1//older" stayed under the legacy one, the next load
    // would migrate it and bring back a token after it was cleared.
    google::clear_refresh_token(store, "default");
    EXPECT_EQ(store.read("io.brel.Quillo.google-photos", "default").value(), std::nullopt);
    EXPECT_EQ(store.read("app.quillo.google-photos", "default").value(), std::nullopt);
    EXPECT_EQ(google::load_refresh_token(store, "default"), std::nullopt);
    // Nothing stored: clearing still succeeds.
    google::clear_refresh_token(store, "default");
}

TEST(GoogleRefreshToken, FailedMigrationKeepsTheLegacyEntry) {
    platform::FakeSecretStore store;
    ASSERT_TRUE(store.write("app.quillo.google-photos", "default", "1//legacy"));
    // With writes failing, the token cannot reach its current name, so removing the legacy entry
    // would lose the only copy.
    store.fail_writes("disk full");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(google::load_refresh_token(store, "default"), "1//legacy");
    // The migration message must appear only when the move has really happened.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store.read("app.quillo.google-photos", "default").value(), "1//legacy");

    auto stored = google::store_refresh_token(store, "default", "1//new");
    ASSERT_FALSE(stored);
    // The store's own reason, "disk full", is kept behind a prefix that names the failed step.
    EXPECT_EQ(stored.error().to_string(), "store refresh token in keychain: disk full");
    store.fail_writes(std::nullopt);
    ASSERT_TRUE(google::store_refresh_token(store, "default", "1//new"));
    EXPECT_EQ(google::load_refresh_token(store, "default"), "1//new");

    // Removal failures are swallowed.
    store.fail_removes("locked");
    // There is no result to check; the test passes if the call returns normally despite the
    // failing store.
    google::clear_refresh_token(store, "default");
}
