// Slow request bodies against the real program: clients that send their
// headers and one byte of the body they announce must not lock out the
// interface. Connections without the token are answered on their headers;
// those with it hold a connection only until someone needs it.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"

namespace {

using namespace std::chrono_literals;

// Headers announcing a 1000-byte JSON body, then its first byte.
std::string slow_body_request(const std::string& token_header) {
    std::string r = "POST /source/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!token_header.empty()) r += token_header + "\r\n";
    return r + "Content-Length: 1000\r\n\r\n{";
}

// The status line each connection received within `limit`: "" when the
// server closed it without an answer, "(open)" when it is still open.
std::vector<std::string> status_lines(const std::vector<int>& fds, std::chrono::seconds limit) {
    std::vector<std::string> got(fds.size());
    std::vector<bool> done(fds.size(), false);
    std::size_t left = fds.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!done[i]) {
                polls.push_back({.fd = fds[i], .events = POLLIN, .revents = 0});
                which.push_back(i);
            }
        ::poll(polls.data(), polls.size(), 100);
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const std::size_t i = which[k];
            char buf[512];
            const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
            if (n <= 0 || got[i].find("\r\n") != std::string::npos) {
                got[i] = got[i].substr(0, got[i].find("\r\n"));
                done[i] = true;
                --left;
            }
        }
    }
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (!done[i]) got[i] = "(open)";
    return got;
}

}  // namespace

// More slow bodies than the program keeps connections (2048): 600 without
// the token, answered 401 on their headers, and 2,100 with it, which fill the
// cap and then stall. Authenticated heartbeats, each on a new connection,
// must all be answered 200 while the stalled bodies stay open and more
// unauthenticated ones keep coming.
TEST(SlowBodies, AuthenticatedHeartbeatsAnswerWhileSlowBodiesHoldConnections) {
    constexpr int kWithoutToken = 600, kWithToken = 2100, kHeartbeats = 80;
    // Room for every client socket of this process.
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t need = 4 * (kWithoutToken + kWithToken + kHeartbeats);
    if (rl.rlim_cur < need && rl.rlim_max != rl.rlim_cur) {
        rl.rlim_cur = std::min(rl.rlim_max, need);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_GE(rl.rlim_cur, need) << "the open-file limit is too low for this test";

    quillo_test::TempDir home;
    quillo_test::Program program(home.path(), "slow-bodies");
    ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
    const auto port = static_cast<std::uint16_t>(quillo_test::test_port());

    std::vector<int> without_token, with_token;
    for (int i = 0; i < kWithoutToken; ++i) {
        const int fd = quillo_test::send_raw(port, slow_body_request(""));
        ASSERT_GE(fd, 0);
        without_token.push_back(fd);
    }
    for (int i = 0; i < kWithToken; ++i) {
        const int fd = quillo_test::send_raw(port, slow_body_request(program.auth));
        ASSERT_GE(fd, 0);
        with_token.push_back(fd);
    }
    // Past the moment a stalled body counts as slow.
    std::this_thread::sleep_for(1s);

    int ok = 0;
    std::vector<int> late;
    for (int i = 0; i < kHeartbeats; ++i) {
        quillo_test::Client c(port);
        const auto r = c.get("/heartbeat", {program.auth});
        EXPECT_EQ(r.status, 200) << "heartbeat " << i << ": " << r.error << " " << r.body;
        if (r.status == 200) ++ok;
        // Unauthenticated slow bodies keep arriving meanwhile.
        for (int k = 0; k < 5; ++k) {
            const int fd = quillo_test::send_raw(port, slow_body_request(""));
            if (fd >= 0) late.push_back(fd);
        }
    }
    EXPECT_EQ(ok, kHeartbeats);

    // Every connection without the token was ended by the server, none left
    // waiting for its body: refused on its headers, or, with the program at
    // its cap, closed unread to make room for a newcomer.
    without_token.insert(without_token.end(), late.begin(), late.end());
    int refused = 0;
    for (const auto& line : status_lines(without_token, 10s)) {
        if (line == "HTTP/1.1 401 Unauthorized") ++refused;
        else if (!line.empty()) ADD_FAILURE() << "a connection without the token: \"" << line << "\"";
    }
    EXPECT_GT(refused, 0);

    for (int fd : without_token) ::close(fd);
    for (int fd : with_token) ::close(fd);
    EXPECT_EQ(program.stop(), 0) << quillo_test::slurp(program.proc.err);
}
