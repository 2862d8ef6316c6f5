// A stand-in for the GBIF API on 127.0.0.1: answers the occurrence search
// and the species records in the shapes the API documents, each from a
// scripted answer, and records every request it saw (path, user agent).
// Every connection is served on a thread of its own and closed after one
// answer, so concurrent look-ups really run side by side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_test {

struct StandInAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // Waits this long before answering anything (a server that stalls).
    std::chrono::milliseconds stall{0};
};

struct StandInRequest {
    std::string path;  // with its query
    std::string user_agent;
};

class GbifStandIn {
public:
    using Script = std::function<StandInAnswer(const std::string& path)>;

    explicit GbifStandIn(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~GbifStandIn() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : workers_) t.join();
    }
    GbifStandIn(const GbifStandIn&) = delete;
    GbifStandIn& operator=(const GbifStandIn&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<StandInRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // How many requests asked for a path starting with `prefix`.
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& r : seen_) n += r.path.rfind(prefix, 0) == 0;
        return n;
    }

    // The occurrence-search answer with one species-key facet of `pairs`.
    static std::string facet_answer(const std::vector<std::pair<std::int64_t, std::uint64_t>>& pairs) {
        nlohmann::json counts = nlohmann::json::array();
        for (const auto& [key, n] : pairs) counts.push_back({{"name", std::to_string(key)}, {"count", n}});
        return nlohmann::json{{"offset", 0},
                              {"limit", 0},
                              {"endOfRecords", false},
                              {"count", 123456},
                              {"results", nlohmann::json::array()},
                              {"facets", {{{"field", "SPECIES_KEY"}, {"counts", counts}}}}}
            .dump();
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
                serve(c);
                ::close(c);
            });
        }
    }

    static std::string header_value(const std::string& head, const std::string& name) {
        for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
            const auto next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next - pos - 2);
            if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                auto v = line.substr(name.size() + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
            pos = next;
        }
        return {};
    }

    void serve(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mu_);
            seen_.push_back({path, header_value(head, "User-Agent")});
        }
        const StandInAnswer a = script_(path);
        const auto until = std::chrono::steady_clock::now() + a.stall;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stop_ && a.stall.count() > 0) return;
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + a.body;
        const char* p = out.data();
        std::size_t left = out.size();
        while (left) {
            ssize_t w = ::send(c, p, left, MSG_NOSIGNAL);
            if (w <= 0) return;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<StandInRequest> seen_;
};

}  // namespace quillo_test
