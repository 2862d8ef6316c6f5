// A listening socket on 127.0.0.1 with a free port for the tests' small
// HTTP servers: every connection is served by `serve(fd)` on a thread of
// its own and closed afterwards. Destroying it stops accepting, lets
// `stopping()` answer true and joins every thread, so a server that holds
// one as its last member never runs a handler over members already gone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillo_test {

class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) {
            std::perror("loopback listener");
            std::abort();
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackListener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : workers_) t.join();
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    bool stopping() const { return stop_; }

    // Writes all of `n` bytes; false once the peer has gone.
    static bool send_all(int c, const char* p, std::size_t n) {
        while (n) {
            ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    static bool send_all(int c, const std::string& s) { return send_all(c, s.data(), s.size()); }

    // A request's bytes up to the end of its head (a body sent with it may
    // follow), and its target; none when the peer closed first.
    struct Head {
        std::string text;
        std::string target;
    };
    static std::optional<Head> read_head(int c) {
        Head h;
        char buf[4096];
        while (h.text.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            h.text.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = h.text.find(' ');
        const auto sp2 = h.text.find(' ', sp1 + 1);
        h.target = h.text.substr(sp1 + 1, sp2 - sp1 - 1);
        return h;
    }

private:
    void accept_loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, c] {
                serve_(c);
                ::close(c);
            });
        }
    }

    std::function<void(int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

}  // namespace quillo_test
