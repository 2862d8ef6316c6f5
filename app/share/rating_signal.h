// The user's answer to the rating question, posted once in the background
// to the configured rating endpoint; nothing is kept locally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/cloud/http.h"

namespace quillo_tauri::server {
class BlockingPool;
}

namespace quillo_tauri::server::rating_signal {

inline constexpr std::string_view kVersion = "1.0.1";
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kPath = "/growth/e";
inline constexpr std::chrono::milliseconds kTimeout{5000};

struct Payload {
    std::string ev = "app_rating";
    std::string rating;
    std::string ver = std::string(kVersion);
    std::string os = std::string(kOs);
    std::string lang;
};

// Compact JSON with the five keys in their fixed order.
std::string payload_json(const Payload& p);

// None when the rating (trimmed) is not 1–5, "later" or "never".
std::optional<Payload> payload(std::string_view rating, std::optional<std::string_view> lang);

// Why an answer is not sent, as the log shows it; none when it may be sent.
std::optional<std::string> skip_reason(std::optional<std::uint16_t> fixed_port, std::string_view channel);

// Why a configured endpoint is not taken, as the log shows it.
inline constexpr std::string_view kRefused =
    "rating endpoint refused: only https, or plain http to this machine, is used";

// Where an answer goes: the endpoint, or why the one configured is refused;
// neither when none is configured.
struct Target {
    std::optional<std::string> url;
    std::optional<std::string> refused;
};

// The endpoint: the base (environment first, then `configured`) with the
// path appended; refused when the base is neither https nor plain http to a
// loopback host (`is_loopback_host`).
Target target(std::optional<std::string_view> configured);
// The url of `target`, if any.
std::optional<std::string> endpoint(std::optional<std::string_view> configured);
// The base address the configuration gives (`AppConfig::rating_endpoint_url`,
// the file's "rating_endpoint_url"), if any; the environment's
// QUILLO_RATING_URL overrides it in `endpoint`.
std::optional<std::string> configured_base();

// The POST of the answer to `url`.
lrcloud::HttpRequest request(const Payload& p, const std::string& url);

// Posts the request; why it failed, or none when the endpoint answered
// with a status below 400 (whatever its body, which is not read).
std::optional<std::string> deliver(const lrcloud::HttpRequest& req);

// Returns at once: logs why the answer is skipped, or posts it on `pool`.
void send(const Payload& p, const Target& to, BlockingPool& pool);

}  // namespace quillo_tauri::server::rating_signal
