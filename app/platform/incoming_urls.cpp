/*
 * Carries URLs from one launch of the program to another over a Unix stream socket, one URL per
 * line. The receiving side binds the socket in `listen`; one thread then accepts connections one
 * at a time, reads each to its end and calls the handler for its lines. A pipe sits beside the
 * socket in that thread's poll, so the destructor can wake and join the thread before it closes
 * the descriptors. The sending side writes its lines and leaves without waiting for an answer.
 */
#include "app/platform/incoming_urls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/support/applog.h"
#include "core/support/config.h"

namespace quillo_tauri::platform {

namespace fs = std::filesystem;
using quillo_core::fail;
using quillo_core::Result;

namespace {

// The copy into the fixed `sun_path` array includes the terminating zero, so the path must be at
// least one byte shorter than the array: of Linux's 108 bytes, 107 can be used, and a longer path
// is refused rather than cut short.
Result<sockaddr_un> address_of(const fs::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.size() >= sizeof addr.sun_path) return fail("socket path too long: {}", s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Connects to the socket at `p`: the descriptor, -1 when nothing listens
// there (no file, or a file nobody answers on).
Result<int> connect_to(const fs::path& p) {
    auto addr = TRY(address_of(p));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: {}", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // `close` may change errno, so the reason is saved first. Reasons other than the two below are
    // errors, not -1, so `listen` does not take a socket it merely may not reach for an abandoned
    // one.
    const int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED) return -1;
    return fail("connect {}: {}", p.string(), std::strerror(e));
}

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
        // default ends the process. One call may take only part of the text, so the loop drops
        // that part and sends the rest.
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

fs::path IncomingUrls::default_socket_path() { return quillo_core::config::app_support_dir() / "incoming-urls.sock"; }

Result<std::unique_ptr<IncomingUrls>> IncomingUrls::listen(const fs::path& socket_path, Handler on_url) {
    std::error_code ec;
    fs::create_directories(socket_path.parent_path(), ec);
    if (ec) return fail("create {}: {}", socket_path.parent_path().string(), ec.message());
    auto addr = TRY(address_of(socket_path));
    if (fs::exists(fs::symlink_status(socket_path, ec))) {
        const int other = TRY(connect_to(socket_path));
        if (other >= 0) {
            ::close(other);
            return fail("another program already listens on {}", socket_path.string());
        }
        // A regular file refuses connections just as an abandoned socket does, so -1 from
        // `connect_to` is not enough to delete it. `lstat` does not follow links, so a symbolic
        // link is refused here too.
        struct stat st{};
        if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return fail("{} is not a socket", socket_path.string());
        ::unlink(socket_path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: {}", std::strerror(errno));
    // Owner-only once bound; a peer of another user that connects before
    // the mode is set is refused by its credentials all the same.
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const int e = bound != 0 ? bind_errno : errno;
        ::close(fd);
        return fail("listen on {}: {}", socket_path.string(), std::strerror(e));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return fail("pipe: {}", std::strerror(errno));
    }
    return std::unique_ptr<IncomingUrls>(new IncomingUrls(fd, wake[0], wake[1], socket_path, std::move(on_url)));
}

IncomingUrls::IncomingUrls(int fd, int wake_read, int wake_write, fs::path path, Handler on_url)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)), on_url_(std::move(on_url)) {
    // Started in the body, once the other fields are set, because `run` uses them at once.
    thread_ = std::thread([this] { run(); });
}

IncomingUrls::~IncomingUrls() {
    // The byte makes the pipe readable and so ends the poll. The join also waits for a handler
    // call in progress, so the handler must not destroy this object: the thread would be joining
    // itself.
    const char x = 'x';
    (void)!::write(wake_write_, &x, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    ::unlink(path_.c_str());
}

void IncomingUrls::run() {
    pthread_setname_np(pthread_self(), "quillo-urls");
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so stopping wins over connections still waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        try {
            serve(conn);
        } catch (...) {
            quillo_core::applog::durable("incoming links: unexpected failure while reading a link");
        }
        ::close(conn);
    }
}

void IncomingUrls::serve(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        quillo_core::applog::durable("incoming links: a connection of another user was refused");
        return;
    }
    // A peer that stalls cannot hold the listener for long.
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[4096];
    // Delivers the complete lines in `buf` and leaves the unfinished rest for the next read. A
    // rest of 8192 bytes may still wait for its newline, while 8193 end the connection, which
    // bounds the buffer. Lines ahead of the long one have already been delivered.
    auto take_lines = [&]() -> bool {
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kMaxLine) return false;
            if (!line.empty()) on_url_(line);
        }
        return buf.size() <= kMaxLine;
    };
    for (;;) {
        const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        if (!take_lines()) {
            quillo_core::applog::durable("incoming links: a line longer than 8 KiB was refused");
            return;
        }
    }
    // The last line may come without a newline.
    if (!buf.empty() && buf.size() <= kMaxLine) on_url_(buf);
}

Result<bool> send_incoming_urls(const fs::path& socket_path, const std::vector<std::string>& urls) {
    const int fd = TRY(connect_to(socket_path));
    if (fd < 0) return false;
    std::string text;
    // The URLs "a" and "b" travel as "a\nb\n"; a URL that held a newline would arrive as two.
    for (const auto& u : urls) text += u + "\n";
    const bool sent = write_all(fd, text);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (!sent) return fail("send to {}: {}", socket_path.string(), std::strerror(errno));
    return true;
}

}  // namespace quillo_tauri::platform
