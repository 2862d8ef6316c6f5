/*
 * Exercises a response cache that keeps bodies by key and generation, and the slots that let one
 * request compute while others with the same key wait. A fake clock moves entries through their
 * serving window without sleeping, and snapshots expose sizes, counters and evictions after each
 * step. Bodies read back are turned into responses to check the stale header and the error form.
 * Waiting requests write into cells the test holds, so it can see when each one is answered and
 * with what.
 */
#include "app/home_index/response_cache.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/http/exchange.h"

using namespace quillo_tauri::server;
using namespace std::chrono_literals;

namespace {

// The returned function points back at this object, so the clock must outlive the cache that uses
// it and stay where it is; tests declare it first and move time by adding to t.
struct FakeClock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
    ResponseCache::Clock clock() {
        return [this] { return t; };
    }
};

// A request whose answer the test keeps.
struct Answer {
    // The cell is shared: the deliver function holds its own reference, so an answer can arrive
    // through any copy of the responder. An empty optional means nothing has been sent yet.
    std::shared_ptr<std::optional<Response>> got = std::make_shared<std::optional<Response>>();
    Responder responder() const {
        auto x = std::make_shared<detail::Exchange>();
        x->deliver = [got = got](Response&& r) { *got = std::move(r); };
        return Responder(x);
    }
};

Body body(std::size_t n, char fill = 'x') { return std::make_shared<const std::string>(n, fill); }

// Matches the name exactly, case included, and returns the first hit; nullopt keeps an absent
// header apart from an empty one.
std::optional<std::string> header(const Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

TEST(ResponseCache, WindowsOfOtherGenerationsGrowWithTheComputeTime) {
    struct Case {
        // The window is thirty times the compute time, held between 20 and 180 seconds: 100 ms
        // would give 3 s and is raised to 20 s, 5.5 s gives 165 s, and 10 s would give 300 s and
        // is cut to 180 s.
        std::chrono::nanoseconds compute, window;
    } cases[] = {{100ms, 20s}, {200ms, 20s}, {2s, 60s}, {5500ms, 165s}, {10s, 180s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compute.count());
        EXPECT_EQ(ResponseCache::window(c.compute), c.window);
        FakeClock clock;
        ResponseCache cache(clock.clock());
        cache.put_marked("k", 1, body(10), c.compute, false);
        // The current generation: served, with its own mark, whatever the age.
        clock.t += 1000s;
        auto same = cache.get_marked("k", 1, false);
        ASSERT_TRUE(same);
        EXPECT_FALSE(same->stale);

        // Stored afresh, because the clock has moved 1000 s and the age must start from zero
        // again.
        cache.put_marked("k", 1, body(10), c.compute, false);
        clock.t += c.window;
        // The window's end is inclusive: at exactly that age the older generation is still served,
        // marked stale although it was stored unmarked. One millisecond later the lookup fails and
        // also removes the entry with its bytes.
        auto at_window = cache.get_marked("k", 2, true);
        ASSERT_TRUE(at_window);
        EXPECT_TRUE(at_window->stale);
        clock.t += 1ms;
        EXPECT_FALSE(cache.get_marked("k", 2, true));
        EXPECT_EQ(cache.snapshot().entries.size(), 0u);
        EXPECT_EQ(cache.snapshot().total_bytes, 0u);
    }
    // Another generation without leave to serve it: removed at once.
    FakeClock clock;
    ResponseCache cache(clock.clock());
    // No time passes and a 10 s computation would allow 180 s, so the removal is due to the last
    // argument of the lookup alone.
    cache.put_marked("k", 1, body(10), 10s, true);
    EXPECT_FALSE(cache.get_marked("k", 2, false));
    EXPECT_EQ(cache.snapshot().total_bytes, 0u);
}

TEST(ResponseCache, SizesEntriesAndEviction) {
    ResponseCache cache;
    EXPECT_FALSE(cache.get_marked("none", 1, true));
    // A lookup that misses advances the use counter too.
    EXPECT_EQ(cache.snapshot().use_counter, 1u);

    // 16,777,216 bytes is exactly 16 MiB, the largest body accepted. One byte more is turned away
    // without touching the entries, the bytes or the use counter.
    cache.put_marked("largest", 1, body(16'777'216), 1s, false);
    EXPECT_TRUE(cache.get_marked("largest", 1, false));
    const auto before = cache.snapshot();
    cache.put_marked("too large", 1, body(16'777'217), 1s, false);
    const auto after = cache.snapshot();
    EXPECT_EQ(after.entries.size(), before.entries.size());
    EXPECT_EQ(after.use_counter, before.use_counter);
    EXPECT_EQ(after.total_bytes, 16'777'216u);

    // Replacing a key counts only the new body.
    cache.put_marked("largest", 1, body(5), 1s, false);
    EXPECT_EQ(cache.snapshot().total_bytes, 5u);

    // The 97th key evicts the least recently used; one just read survives.
    ResponseCache many;
    for (int k = 0; k < 96; ++k) many.put_marked("k" + std::to_string(k), 1, body(1), 1s, false);
    // Reading k0 makes it the most recently used, which leaves k1 as the oldest when k96 comes in.
    ASSERT_TRUE(many.get_marked("k0", 1, false));
    many.put_marked("k96", 1, body(1), 1s, false);
    const auto m = many.snapshot();
    EXPECT_EQ(m.entries.size(), 96u);
    EXPECT_TRUE(m.entries.contains("k0"));
    EXPECT_FALSE(m.entries.contains("k1"));
    EXPECT_TRUE(m.entries.contains("k96"));

    // 64 MiB in all: four bodies of 16 MiB fill it, a fifth evicts the oldest.
    ResponseCache bytes;
    for (int k = 0; k < 4; ++k) bytes.put_marked("b" + std::to_string(k), 1, body(16'777'216), 1s, false);
    EXPECT_EQ(bytes.snapshot().total_bytes, 67'108'864u);
    // The total stood exactly at the limit, so a single byte is enough to push b0 out; 3 x 16 MiB
    // + 1 byte remain.
    bytes.put_marked("b4", 1, body(1), 1s, false);
    const auto b = bytes.snapshot();
    EXPECT_EQ(b.entries.size(), 4u);
    EXPECT_FALSE(b.entries.contains("b0"));
    EXPECT_EQ(b.total_bytes, 3u * 16'777'216u + 1u);
}

TEST(ResponseCache, KeysAreCanonicalAndNeverShared) {
    using Q = std::map<std::string, std::string, std::less<>>;
    // The same parameters inserted in a different order must give one key.
    Q a{{"b", "2"}, {"a", "1"}}, b;
    b.emplace("a", "1");
    b.emplace("b", "2");
    EXPECT_EQ(cache_key("/sessions", a, "0.5"), cache_key("/sessions", b, "0.5"));
    EXPECT_NE(cache_key("/sessions", a, "0.5"), cache_key("/sessions", a, "0.6"));
    EXPECT_NE(cache_key("/sessions", {}, ""), cache_key("/sessions2", {}, ""));
    // Values holding the separators would run together in a plainly joined
    // key: each pair of requests below would share one.
    struct Request {
        Q query;
        std::string suffix;
    };
    // Joined plainly with "=", \x01 and \x02, the first pair would both read a=1\x01b=2, the
    // second a=b=c, and the third a=x\x02s\x02. The literals are split after the escape because a
    // hex escape takes in each hex digit that follows, and "b" is one.
    const std::pair<Request, Request> tricky[] = {
        {{Q{{"a", "1\x01" "b=2"}}, ""}, {Q{{"a", "1"}, {"b", "2"}}, ""}},
        {{Q{{"a=b", "c"}}, ""}, {Q{{"a", "b=c"}}, ""}},
        {{Q{{"a", "x\x02" "s"}}, ""}, {Q{{"a", "x"}}, "s\x02"}},
    };
    for (const auto& [x, y] : tricky)
        EXPECT_NE(cache_key("/p", x.query, x.suffix), cache_key("/p", y.query, y.suffix));
}

TEST(ResponseCache, ResponsesCarryTheMarkAndErrors) {
    FakeClock clock;
    ResponseCache cache(clock.clock());
    cache.put_marked("marked", 1, body(2, '{'), 1s, true);
    cache.put_marked("plain", 1, body(2, '['), 1s, false);
    // Read twice: the stored mark belongs to the entry and is not used up by the first hit, even
    // in the entry's own generation.
    for (int k = 0; k < 2; ++k) {
        auto hit = cache.get_marked("marked", 1, false);
        ASSERT_TRUE(hit);
        EXPECT_EQ(header(json_response(hit->body, hit->stale), "x-quillo-stale"), "1");
    }
    auto plain = cache.get_marked("plain", 1, false);
    ASSERT_TRUE(plain);
    const Response r = json_response(plain->body, plain->stale);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "[[");
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(header(r, "x-quillo-stale"), std::nullopt);
    // An unmarked body of an older generation is stale all the same.
    auto older = cache.get_marked("plain", 2, true);
    ASSERT_TRUE(older);
    EXPECT_EQ(header(computed_response(MarkedBody{older->body, older->stale}), "x-quillo-stale"), "1");

    // A plain string in place of a body means failure and becomes a 500 with the text under
    // "error".
    const Response err = computed_response(std::string("it broke"));
    EXPECT_EQ(err.status, 500u);
    EXPECT_EQ(nlohmann::json::parse(err.body), (nlohmann::json{{"error", "it broke"}}));
}

TEST(ResponseCache, OneComputationPerKeyAtATime) {
    ResponseCache cache;
    Answer wait1, wait2;
    // Held in an optional so that the test chooses the moment the leader is destroyed. Its own
    // responder is empty, as the checks here look at the waiters.
    std::optional<InflightSlot> first(std::in_place, cache, "k", Responder{});
    InflightSlot second(cache, "k", wait1.responder());
    InflightSlot third(cache, "k", wait2.responder());
    EXPECT_TRUE(first->leader());
    EXPECT_FALSE(second.leader());
    EXPECT_FALSE(third.leader());
    EXPECT_FALSE(*wait1.got);  // a waiter is answered by its leader, not by itself
    // Finishing answers both waiters at once, with the same body and the stale mark.
    first->finish(MarkedBody{body(3), true});
    for (const Answer* w : {&wait1, &wait2}) {
        ASSERT_TRUE(*w->got);
        EXPECT_EQ((*w->got)->status, 200u);
        EXPECT_EQ((*w->got)->body, "xxx");
        EXPECT_EQ(header(**w->got, "x-quillo-stale"), "1");
    }
    first.reset();
    // The key is free although both waiters are still alive: waiting does not keep the entry in
    // the map.
    EXPECT_TRUE(cache.inflight.map.empty());

    // A leader's error reaches every waiter as it is.
    Answer failed;
    {
        InflightSlot leader(cache, "k", Responder{});
        InflightSlot waiter(cache, "k", failed.responder());
        leader.finish(std::string("Binder Error: no column"));
    }
    ASSERT_TRUE(*failed.got);
    EXPECT_EQ((*failed.got)->status, 500u);
    EXPECT_EQ(nlohmann::json::parse((*failed.got)->body), (nlohmann::json{{"error", "Binder Error: no column"}}));

    // A leader that goes without an answer tells its waiters so.
    Answer orphan;
    std::optional<InflightSlot> lost(std::in_place, cache, "k", Responder{});
    ASSERT_TRUE(lost->leader());
    InflightSlot waiter(cache, "k", orphan.responder());
    // Destroying a leader that never called finish() is what answers the waiter here.
    lost.reset();
    ASSERT_TRUE(*orphan.got);
    EXPECT_EQ((*orphan.got)->status, 500u);
    EXPECT_EQ(nlohmann::json::parse((*orphan.got)->body),
              (nlohmann::json{{"error", "the computation ended without an answer"}}));
    // The key can be led again after such a loss. This temporary gives it back at the end of the
    // statement, before the next block takes it.
    EXPECT_TRUE(InflightSlot(cache, "k", Responder{}).leader());

    // Waiters that can compute alone do so once the entry is gone; one whose
    // start fails is told the leader went.
    Answer takes_over, cannot;
    int alone_runs = 0;
    std::optional<InflightSlot> gone(std::in_place, cache, "k", Responder{});
    // A copy of the responder goes to the slot and another into the callback; both lead to the
    // same cell, so the test sees whichever answers.
    const Responder own = takes_over.responder();
    InflightSlot a(cache, "k", own, [&, own] {
        ++alone_runs;
        // The entry must be gone before the callback runs, otherwise a computation started here
        // would find the old leader still registered under the key.
        EXPECT_TRUE(cache.inflight.map.empty());
        own.send(Response::text(200, "alone"));
    });
    // The exception has to stay inside the release: it must not escape from the leader's
    // destruction or keep the other waiter from running.
    InflightSlot b(cache, "k", cannot.responder(), [] { throw std::runtime_error("queue gone"); });
    gone.reset();
    // The callback ran during reset(), exactly once; its captured references are still valid
    // because the locals they name are alive.
    EXPECT_EQ(alone_runs, 1);
    ASSERT_TRUE(*takes_over.got);  // answered by its own computation, not the leader's text
    EXPECT_EQ((*takes_over.got)->body, "alone");
    ASSERT_TRUE(*cannot.got);
    EXPECT_EQ((*cannot.got)->status, 500u);
}

}  // namespace
