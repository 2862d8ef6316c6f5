/*
 * Exercises the local socket that carries URLs to a running program. The listener passes accepted
 * lines to a callback that stores them in a Received, and the tests compare the whole stored list,
 * so a line that should have been dropped shows up as a mismatch. Well-formed URLs go through
 * send_incoming_urls, odd byte sequences through send_raw, and a forked child plays the foreign
 * user.
 */
#include "app/platform/incoming_urls.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "support/eventually.h"
#include "support/test_support.h"

namespace platform = quillo_tauri::platform;

namespace {

struct Received {
    std::mutex mu;
    std::vector<std::string> urls;
    // Returns a copy made under the lock, so a test can inspect it while the handler is still
    // appending.
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return urls;
    }
};

// Connects as this process and writes raw bytes.
void send_raw(const std::filesystem::path& sock, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

}  // namespace

TEST(IncomingUrls, LinesReachTheHandler) {
    quillo_test::IsolatedHome home;  // the refusals are logged
    quillo_test::TempDir dir;
    const auto sock = dir / "incoming-urls.sock";
    // Nothing listens yet.
    EXPECT_EQ(platform::send_incoming_urls(sock, {"a:b"}).value(), false);
    // Declared outside the listener's block because the handler holds a reference to it and must
    // not outlive it.
    Received got;
    {
        auto listener = platform::IncomingUrls::listen(sock, [&](const std::string& u) {
            std::lock_guard lock(got.mu);
            got.urls.push_back(u);
        });
        ASSERT_TRUE(listener) << listener.error().to_string();
        struct stat st{};
        ASSERT_EQ(::stat(sock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A second listener on the same socket is refused.
        EXPECT_FALSE(platform::IncomingUrls::listen(sock, [](const std::string&) {}));

        ASSERT_TRUE(platform::send_incoming_urls(sock, {"adobe+x://adobeid/x?code=c&state=s", "quillo://open?ids=1"})
                        .value());
        // Four cases in one connection: "first" loses its carriage return, the empty line yields
        // nothing, the 9000-byte line is dropped, and "never" after it is not delivered either.
        send_raw(sock, "first\r\n\n" + std::string(9000, 'y') + "\nnever\n");
        // On a new connection, closing the socket ends the unfinished line, which still counts.
        send_raw(sock, "tail-without-newline");
        EXPECT_TRUE(quillo_test::eventually([&] { return got.get().size() >= 4; }));
    }
    EXPECT_EQ(got.get(), (std::vector<std::string>{"adobe+x://adobeid/x?code=c&state=s", "quillo://open?ids=1",
                                                   "first", "tail-without-newline"}));
    // The socket goes with its listener; a file left behind by a killed
    // program is replaced by the next one.
    EXPECT_FALSE(std::filesystem::exists(sock));
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        // Closing a bound socket does not unlink its path, so this leaves a file that nobody
        // listens on.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_TRUE(platform::IncomingUrls::listen(sock, [](const std::string&) {}));
}

// A peer whose credentials name another user is dropped unread.
TEST(IncomingUrls, PeersOfAnotherUserAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const auto sock = dir / "incoming-urls.sock";
    Received got;
    auto listener = platform::IncomingUrls::listen(sock, [&](const std::string& u) {
        std::lock_guard lock(got.mu);
        got.urls.push_back(u);
    });
    ASSERT_TRUE(listener);
    // The other user may reach the socket only through a widened mode.
    ::chmod(sock.c_str(), 0666);
    ::chmod(dir.path().c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        auto r = platform::send_incoming_urls(sock, {"from-nobody"});
        // _exit keeps the child from running the parent's test teardown. Status 2 means the switch
        // of user failed, 3 that the send did.
        _exit(r && *r ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child has already exited, so its connection was made before this one.
    ASSERT_TRUE(platform::send_incoming_urls(sock, {"from-owner"}).value());
    EXPECT_TRUE(quillo_test::eventually([&] { return !got.get().empty(); }));
    EXPECT_EQ(got.get(), std::vector<std::string>{"from-owner"});
}
