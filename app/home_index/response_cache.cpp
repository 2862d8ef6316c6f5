/*
 * Keeps finished answers in memory and lets identical requests share one running computation. The
 * cache has one mutex for its entries and another for the in-flight map. Lookups drop entries they
 * can no longer serve, and inserts evict the least recently used until the new body fits. A
 * leader's slot collects the responders of later requests and settles them in `finish`, or in its
 * destructor when no result came.
 */
#include "app/home_index/response_cache.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_tauri::server {

namespace {

// Writes "ab" as "2:ab". The length fixes where a part ends, so a value that itself contains '='
// or a separator byte cannot pass for a boundary.
void append_part(std::string& out, std::string_view v) {
    out += std::to_string(v.size());
    out += ':';
    out += v;
}

}  // namespace

std::string cache_key(std::string_view path, const std::map<std::string, std::string, std::less<>>& query,
                      std::string_view suffix) {
    // A std::map of std::string orders its keys as unsigned bytes already;
    // every key occurs once.
    std::string out;
    out.reserve(path.size() + 64);
    // Path "/x" with a=1 and an empty suffix gives "2:/x", \x01, "1:a=1:1", \x02, "0:".
    append_part(out, path);
    for (const auto& [k, v] : query) {
        out += '\x01';
        append_part(out, k);
        out += '=';
        append_part(out, v);
    }
    out += '\x02';
    append_part(out, suffix);
    return out;
}

std::chrono::nanoseconds ResponseCache::window(std::chrono::nanoseconds compute_time) {
    // Thirty times the compute time, held between 20 and 180 s: 0.1 s gives 20 s, 2 s gives 60 s,
    // 10 s gives 180 s.
    const std::chrono::nanoseconds w = compute_time * kWindowFactor;
    return std::clamp<std::chrono::nanoseconds>(w, kMinWindow, kMaxWindow);
}

std::optional<MarkedBody> ResponseCache::get_marked(const std::string& key, std::uint64_t generation,
                                                    bool allow_stale) {
    const auto now = now_();
    // Declared before the lock guard and so destroyed after it; freeing a large body does not hold
    // up other requests.
    Body released;  // freed after the lock
    std::lock_guard lock(mu_);
    const std::uint64_t t = ++inner_.use_counter;
    auto it = inner_.entries.find(key);
    if (it == inner_.entries.end()) return std::nullopt;
    CacheEntry& e = it->second;
    // An entry of the same generation is served at any age, with the mark it was stored with.
    if (e.generation == generation) {
        e.last_used = t;
        return MarkedBody{e.body, e.stale};
    }
    if (allow_stale && now - e.computed_at <= window(e.compute_time)) {
        e.last_used = t;
        // A body of an older generation is stale whatever its own mark.
        return MarkedBody{e.body, true};
    }
    // The size must be read before the body is moved out. The entry goes even when only
    // `allow_stale` being false ruled it out, so a later, more lenient request misses too.
    inner_.total_bytes -= e.body->size();
    released = std::move(e.body);
    inner_.entries.erase(it);
    return std::nullopt;
}

void ResponseCache::put_marked(std::string key, std::uint64_t generation, Body body,
                               std::chrono::nanoseconds compute_time, bool stale) {
    if (!body || body->size() > kMaxBody) return;
    const auto now = now_();
    std::vector<Body> released;
    std::lock_guard lock(mu_);
    const std::uint64_t t = ++inner_.use_counter;
    // The old entry under this key goes first, so that its size and place do not force out others.
    if (auto it = inner_.entries.find(key); it != inner_.entries.end()) {
        inner_.total_bytes -= it->second.body->size();
        released.push_back(std::move(it->second.body));
        inner_.entries.erase(it);
    }
    // Ends at the latest with an empty cache, since a body of at most 16 MiB fits into 64 MiB.
    while (!inner_.entries.empty() && (inner_.entries.size() >= kMaxEntries ||
                                       inner_.total_bytes + body->size() > kMaxBytes)) {
        auto oldest = std::min_element(inner_.entries.begin(), inner_.entries.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        inner_.total_bytes -= oldest->second.body->size();
        released.push_back(std::move(oldest->second.body));
        inner_.entries.erase(oldest);
    }
    // Must come before the next statement, which moves `body` away.
    inner_.total_bytes += body->size();
    inner_.entries.insert_or_assign(std::move(key),
                                    CacheEntry{std::move(body), now, compute_time, generation, stale, t});
}

ResponseCache::Inner ResponseCache::snapshot() const {
    std::lock_guard lock(mu_);
    return inner_;
}

InflightSlot::InflightSlot(ResponseCache& cache, std::string key, const Responder& request,
                           std::function<void()> alone)
    : cache_(cache), key_(std::move(key)) {
    // Lookup and insertion share one lock, so two simultaneous requests cannot both lead. For a
    // waiter `flight_` stays null and `leader_` false, which turns `finish` and the destructor
    // into no-ops.
    std::lock_guard lock(cache_.inflight.mu);
    if (auto it = cache_.inflight.map.find(key_); it != cache_.inflight.map.end()) {
        it->second->waiters.push_back({request, std::move(alone)});
        return;
    }
    leader_ = true;
    flight_ = std::make_shared<ResponseCache::Flight>();
    cache_.inflight.map.emplace(key_, flight_);
}

std::vector<ResponseCache::Waiter> InflightSlot::release() {
    // Set first, so that the destructor does nothing after `finish`. Only a leader may come here,
    // as `flight_` is used unchecked.
    done_ = true;
    std::vector<ResponseCache::Waiter> waiters;
    // Waiters join under this same lock, so none can be added to the flight once its entry is
    // gone.
    std::lock_guard lock(cache_.inflight.mu);
    // Only this computation's own entry goes.
    if (auto it = cache_.inflight.map.find(key_); it != cache_.inflight.map.end() && it->second == flight_)
        cache_.inflight.map.erase(it);
    waiters = std::move(flight_->waiters);
    flight_->waiters.clear();
    return waiters;
}

void InflightSlot::finish(const InflightResult& result) {
    if (!leader_ || done_) return;
    // Answered outside the lock: a reply may run middleware.
    for (const auto& w : release()) w.res.send(computed_response(result));
}

InflightSlot::~InflightSlot() {
    if (!leader_ || done_) return;
    // The entry is gone before any waiter starts, so a waiter computing
    // alone never finds it and waits on nobody.
    for (auto& w : release()) {
        // Turns true only when `alone` returns normally. Its exceptions are caught because one
        // leaving a destructor would end the process. The waiters run one after another on the
        // leader's thread.
        bool started = false;
        if (w.alone) {
            try {
                w.alone();
                started = true;
            } catch (...) {
            }
        }
        if (!started) w.res.send(computed_response(std::string(kLeaderAbandoned)));
    }
}

Response json_response(const Body& body, bool stale) {
    Response r;
    r.status = 200;
    // A null body gives an empty text, still with status 200.
    r.body = body ? *body : std::string();
    r.headers.emplace_back("content-type", "application/json");
    if (stale) r.headers.emplace_back("x-quillo-stale", "1");
    return r;
}

Response computed_response(const InflightResult& result) {
    if (const auto* b = std::get_if<MarkedBody>(&result)) return json_response(b->body, b->stale);
    return Response::json(nlohmann::json{{"error", std::get<std::string>(result)}}, 500);
}

}  // namespace quillo_tauri::server
