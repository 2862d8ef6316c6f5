// A small HTTP/1.1 file server on 127.0.0.1 for the download tests and the
// download benchmark: serves files by path, answers "Range: bytes=N-" with
// 206 (or 416 past the end), and plays scripted faults, one per request in
// the order they were queued. Every response closes its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace quillo_test {

struct Fault {
    enum Kind {
        none,
        status,              // answer `code` with an empty body
        drop_at,             // full headers, then close after `fraction` of the body
        wrong_range,         // a 206 whose Content-Range starts one byte past the asked offset
        no_content_length,   // the body without Content-Length, ended by closing
        ignore_range,        // a 200 with the whole file although a Range was asked
        stall,               // full headers, then silence until the client leaves
    } kind = none;
    int code = 0;
    double fraction = 0;

    static Fault of_status(int c) { return {status, c, 0}; }
    static Fault drop(double f) { return {drop_at, 0, f}; }
    static Fault of(Kind k) { return {k, 0, 0}; }
};

struct SeenRequest {
    std::string path;
    std::optional<std::string> range;  // the Range header's value
};

class FileServer {
public:
    FileServer() = default;
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

    // Serves the content of `file` at "/" + `path`.
    void serve_file(const std::string& path, std::filesystem::path file) {
        std::lock_guard lock(mu_);
        bytes_.erase("/" + path);
        files_["/" + path] = std::move(file);
    }
    void serve_bytes(const std::string& path, std::string bytes) {
        std::lock_guard lock(mu_);
        files_.erase("/" + path);
        bytes_["/" + path] = std::move(bytes);
    }
    // Serves `size` bytes made by `generated_byte` at "/" + `path`: large
    // bodies without a file on disk.
    void serve_generated(const std::string& path, std::uint64_t size) {
        std::lock_guard lock(mu_);
        generated_["/" + path] = size;
    }
    // Byte `i` of a generated body: it depends on its position, so bytes
    // joined at the wrong offset change the digest.
    static char generated_byte(std::uint64_t i) {
        return static_cast<char>(((i * 2654435761u) >> 13) ^ (i >> 17));
    }
    // The next requests, in order, play these faults.
    void queue(Fault f) {
        std::lock_guard lock(mu_);
        faults_.push_back(f);
    }
    // Limits every body to about this many bytes a second (0: no limit).
    void throttle(std::uint64_t bytes_per_second) { rate_ = bytes_per_second; }
    // Appends "path<TAB>range-or-dash" of every request to this file.
    void log_requests_to(std::filesystem::path file) {
        std::lock_guard lock(mu_);
        log_file_ = std::move(file);
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    static bool send_all(int c, const char* p, std::size_t n) { return LoopbackListener::send_all(c, p, n); }
    static bool send_all(int c, const std::string& s) { return LoopbackListener::send_all(c, s); }

    // Reads `n` bytes of the body source from `from`.
    struct Source {
        std::string bytes;
        std::filesystem::path file;
        bool generated = false;
        std::uint64_t size = 0;
    };

    void serve(int c) {
        auto request = LoopbackListener::read_head(c);
        if (!request) return;
        const std::string& req = request->text;
        const std::string& path = request->target;
        std::optional<std::string> range;
        for (std::size_t pos = req.find("\r\n"); pos != std::string::npos && pos + 2 < req.size();) {
            const auto next = req.find("\r\n", pos + 2);
            const std::string line = req.substr(pos + 2, next - pos - 2);
            if (line.size() > 6 && (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0)) {
                auto v = line.substr(6);
                v.erase(0, v.find_first_not_of(' '));
                range = v;
            }
            pos = next;
        }
        Fault fault;
        Source src;
        bool found = false;
        {
            std::lock_guard lock(mu_);
            seen_.push_back({path, range});
            if (!log_file_.empty()) {
                std::ofstream(log_file_, std::ios::app) << path << '\t' << range.value_or("-") << '\n';
            }
            if (!faults_.empty()) {
                fault = faults_.front();
                faults_.pop_front();
            }
            if (auto it = bytes_.find(path); it != bytes_.end()) {
                src.bytes = it->second;
                src.size = src.bytes.size();
                found = true;
            } else if (auto g = generated_.find(path); g != generated_.end()) {
                src.generated = true;
                src.size = g->second;
                found = true;
            } else if (auto f = files_.find(path); f != files_.end()) {
                src.file = f->second;
                std::error_code ec;
                src.size = std::filesystem::file_size(src.file, ec);
                found = !ec;
            }
        }
        if (fault.kind == Fault::status) {
            send_all(c, "HTTP/1.1 " + std::to_string(fault.code) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (!found) {
            send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::uint64_t from = 0;
        if (range && range->rfind("bytes=", 0) == 0) from = std::strtoull(range->c_str() + 6, nullptr, 10);
        const bool partial = range && fault.kind != Fault::ignore_range;
        if (partial && from >= src.size) {
            send_all(c, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(src.size) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (!partial) from = 0;
        std::uint64_t body_from = from;
        std::string head;
        if (partial) {
            if (fault.kind == Fault::wrong_range && from + 1 < src.size) body_from = from + 1;
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(body_from) + "-" +
                   std::to_string(src.size - 1) + "/" + std::to_string(src.size) + "\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\n";
        }
        const std::uint64_t length = src.size - body_from;
        if (fault.kind != Fault::no_content_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!send_all(c, head)) return;
        if (fault.kind == Fault::stall) {
            wait_for_close(c);
            return;
        }
        std::uint64_t limit = length;
        if (fault.kind == Fault::drop_at) limit = static_cast<std::uint64_t>(static_cast<double>(src.size) * fault.fraction);
        if (limit > length) limit = length;
        send_body(c, src, body_from, limit);
    }

    // Sends nothing more until the client closes or the server stops.
    void wait_for_close(int c) {
        while (!listener_.stopping()) {
            pollfd p{c, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r < 0) return;
            if (r == 0) continue;
            char b;
            if (::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void send_body(int c, const Source& src, std::uint64_t from, std::uint64_t n) {
        std::ifstream in;
        if (src.bytes.empty() && !src.generated && src.size) {
            in.open(src.file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(from));
        }
        std::vector<char> chunk(64 * 1024);
        const auto t0 = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        while (sent < n && !listener_.stopping()) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n - sent));
            if (src.generated) {
                for (std::size_t j = 0; j < k; ++j) chunk[j] = generated_byte(from + sent + j);
            } else if (!src.bytes.empty()) {
                std::copy_n(src.bytes.data() + from + sent, k, chunk.data());
            } else {
                in.read(chunk.data(), static_cast<std::streamsize>(k));
                if (in.gcount() != static_cast<std::streamsize>(k)) return;
            }
            if (!send_all(c, chunk.data(), k)) return;
            sent += k;
            if (const std::uint64_t rate = rate_; rate) {
                const auto due = t0 + std::chrono::microseconds(sent * 1'000'000 / rate);
                std::this_thread::sleep_until(due);
            }
        }
    }

    std::atomic<std::uint64_t> rate_{0};
    mutable std::mutex mu_;
    std::map<std::string, std::filesystem::path> files_;
    std::map<std::string, std::string> bytes_;
    std::map<std::string, std::uint64_t> generated_;
    std::deque<Fault> faults_;
    std::vector<SeenRequest> seen_;
    std::filesystem::path log_file_;
    // Last: it starts serving once every member above exists, and stops
    // (joining its threads) before any of them goes.
    LoopbackListener listener_{[this](int c) { serve(c); }};
};

}  // namespace quillo_test
