// The Lightroom cloud's HTTP transport over libcurl: one request read
// whole, under a size cap, stopped by a cancellation check, redirects never
// followed. Easy handles are kept between requests so that their
// connections are reused.
//
// https only, plain http to a loopback host alone; TLS checks stay on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillo_tauri::lrcloud {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Whole header lines ("Name: value").
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // The whole exchange, connection to end of body.
    std::chrono::milliseconds timeout{60'000};
    std::chrono::milliseconds connect_timeout{15'000};
    // A longer answer ends the transfer with `too_large`.
    std::size_t max_body = 64u << 20;
    // Only the status is wanted: the transfer ends at the first body byte
    // and the answer carries an empty body.
    bool drop_body = false;
    // Asked while the transfer runs; true stops it with `cancelled`.
    std::function<bool()> cancel;
};

struct HttpResponse {
    long status = 0;
    std::optional<std::string> retry_after;
    std::string body;
};

struct TransportError {
    enum class Kind {
        // A time-out, a failed connection, a failure while sending or
        // while reading the body: worth another attempt.
        retryable,
        // Anything else (a refused address, a TLS failure, …).
        fatal,
        cancelled,
        too_large,
    };
    Kind kind = Kind::fatal;
    std::string text;
};

class HttpPool {
public:
    HttpPool();
    ~HttpPool();
    HttpPool(const HttpPool&) = delete;
    HttpPool& operator=(const HttpPool&) = delete;

    std::expected<HttpResponse, TransportError> perform(const HttpRequest& req);

private:
    void* take();
    void give_back(void* handle);

    std::mutex mu_;
    std::vector<void*> idle_;
};

}  // namespace quillo_tauri::lrcloud
