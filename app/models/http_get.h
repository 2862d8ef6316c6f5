// Outgoing GET requests of the model downloads and of the GBIF look-ups,
// over libcurl.
//
// HTTPS only: plain HTTP is accepted for a loopback host alone (the tests'
// server on 127.0.0.1), and redirects may only lead to HTTPS. No headers of
// our own are sent beyond Range and the client's user agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_tauri::server {

// Why a download cannot start when the configuration names no endpoint.
inline constexpr std::string_view kNoDownloadAddress = "no model download address configured";

// Checks that `url` may be fetched: https to any host, http to a loopback
// host (`url_http::is_loopback_host`) only.
quillo_core::Result<> check_fetch_url(std::string_view url);

struct HttpClient {
    // The endpoint's base address, ending with a slash.
    std::string base;
    // Total time of one request, connection to end of body.
    std::chrono::seconds timeout{0};
    // Sent as User-Agent when not empty.
    std::string user_agent;
    // Time to connect (0: libcurl's default).
    std::chrono::seconds connect_timeout{0};
    // A streaming request that receives nothing (headers or body) for this
    // long fails with an error coded "stalled" (0: no limit).
    std::chrono::milliseconds stall_limit{0};

    // Fails without a base address ("no model download address configured")
    // or with one that `check_fetch_url` refuses. A missing final slash is
    // added.
    static quillo_core::Result<HttpClient> build(const std::optional<std::string>& base, std::chrono::seconds timeout);
};

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_range;
};

// What to do with a response once its headers are in.
enum class BodyAction { take, stop };

// GET `url`, with "Range: bytes={range_from}-" when given. `on_head` sees
// the final response's headers before any body byte and may stop there;
// `on_chunk` gets the body piece by piece and returns false to stop. A
// stop asked by a callback is a success; a connection failure, a time-out
// or a body cut short is an error.
quillo_core::Result<> http_get_streaming(const HttpClient& client, const std::string& url,
                                         std::optional<std::uint64_t> range_from,
                                         const std::function<BodyAction(const ResponseHead&)>& on_head,
                                         const std::function<bool(std::span<const char>)>& on_chunk);

// Caps of the small texts fetched whole: a digest file holds one hex
// digest and a file name; a manifest lists a few dozen resources.
inline constexpr std::size_t kDigestTextCap = 4 * 1024;
inline constexpr std::size_t kManifestTextCap = 1024 * 1024;

// GET `url` whole as text (invalid UTF-8 replaced); a status of 400 or more
// is an error, and so is a body longer than `max_bytes` (announced or
// received), which is not read past the cap.
quillo_core::Result<std::string> http_get_text(const HttpClient& client, const std::string& url,
                                               std::size_t max_bytes);

// One answer read whole, whatever its status.
struct WholeResponse {
    long status = 0;
    std::string body;
};

// GETs every address at once (one transfer each, all driven by one thread)
// and reads each body whole. Each request ends by the client's time-out and
// by `deadline`, whichever comes first, so the whole set is bounded by one
// wait. A body longer than `max_body` bytes, a connection failure or a
// time-out is an error for that address alone. Answers are in `urls` order.
std::vector<quillo_core::Result<WholeResponse>> http_get_all(const HttpClient& client,
                                                             std::span<const std::string> urls, std::size_t max_body,
                                                             std::chrono::steady_clock::time_point deadline);

}  // namespace quillo_tauri::server
