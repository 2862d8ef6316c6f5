// The serialised JSON bodies of the dashboard answers, kept in memory under
// a canonical key of the route, its query and a route-specific suffix, and
// tagged with the data generation they reflect. A body of an older
// generation may be served for a while that grows with how long it took to
// compute; such an answer carries "x-quillo-stale".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/http/http.h"

namespace quillo_tauri::server {

using Body = std::shared_ptr<const std::string>;

struct CacheEntry {
    Body body;
    std::chrono::steady_clock::time_point computed_at;
    std::chrono::nanoseconds compute_time{0};
    std::uint64_t generation = 0;
    bool stale = false;
    std::uint64_t last_used = 0;
};

// A body with its stale mark.
struct MarkedBody {
    Body body;
    bool stale = false;
};

// What one in-flight computation ends with: a body, or an error message.
using InflightResult = std::variant<MarkedBody, std::string>;

class ResponseCache {
public:
    static constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxEntries = 96;
    static constexpr std::uint64_t kMaxBytes = 64ull * 1024 * 1024;
    static constexpr std::chrono::seconds kMinWindow{20}, kMaxWindow{180};
    static constexpr int kWindowFactor = 30;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ResponseCache(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}

    // A hit: the entry's body; another generation only while `allow_stale`
    // and within its window, and then always marked stale.
    std::optional<MarkedBody> get_marked(const std::string& key, std::uint64_t generation, bool allow_stale);
    void put_marked(std::string key, std::uint64_t generation, Body body, std::chrono::nanoseconds compute_time,
                    bool stale);

    // How long an entry of another generation may be served.
    static std::chrono::nanoseconds window(std::chrono::nanoseconds compute_time);

    struct Inner {
        std::unordered_map<std::string, CacheEntry> entries;
        std::uint64_t total_bytes = 0;
        std::uint64_t use_counter = 0;
    };
    // A copy of the bookkeeping, for tests and diagnostics.
    Inner snapshot() const;

    // A request waiting for another's computation: its responder, and how
    // it computes alone should that computation go without an answer.
    struct Waiter {
        Responder res;
        std::function<void()> alone;
    };
    // One entry per computation running now: later identical requests
    // leave their responders in it and are answered with its result.
    struct Flight {
        std::vector<Waiter> waiters;
    };
    struct Inflight {
        std::mutex mu;
        std::unordered_map<std::string, std::shared_ptr<Flight>> map;
    } inflight;

private:
    Clock now_;
    mutable std::mutex mu_;
    Inner inner_;
};

// What a waiter is told when its leader went without finishing and it has
// no way to compute alone.
inline constexpr std::string_view kLeaderAbandoned = "the computation ended without an answer";

// The computation of one key, registered in the cache's in-flight map while
// it lives. The first request for a key leads: it computes and must
// `finish`. A later one is a waiter: its responder stays in the leader's
// entry and is answered by the leader, so a waiter holds no thread while
// it waits. When a leader ends without finishing, its entry goes and each
// waiter runs its `alone` (which computes for that request by itself);
// a waiter without one, or whose `alone` throws, is answered 500 with
// `kLeaderAbandoned`.
class InflightSlot {
public:
    InflightSlot(ResponseCache& cache, std::string key, const Responder& request,
                 std::function<void()> alone = {});
    InflightSlot(const InflightSlot&) = delete;
    InflightSlot& operator=(const InflightSlot&) = delete;
    ~InflightSlot();

    bool leader() const { return leader_; }
    // Removes the entry, then answers every waiter with `result`.
    void finish(const InflightResult& result);

private:
    // Removes this computation's entry and hands back its waiters.
    std::vector<ResponseCache::Waiter> release();

    ResponseCache& cache_;
    std::string key_;
    bool leader_ = false;
    bool done_ = false;
    std::shared_ptr<ResponseCache::Flight> flight_;
};

// The route path, every query pair in byte order and the suffix, each part
// entered with its length, so that no two requests share a key.
std::string cache_key(std::string_view path, const std::map<std::string, std::string, std::less<>>& query,
                      std::string_view suffix);

// 200 "application/json" with the body as is; "x-quillo-stale: 1" when marked.
Response json_response(const Body& body, bool stale);
// The body's answer, or 500 {"error": message}.
Response computed_response(const InflightResult& result);

}  // namespace quillo_tauri::server
