/*
 * Checks the registry of named background passes and the rule that decides whether background
 * writing counts as going on. The registry test takes one object through begin, advance, restart
 * and end, and reads progress from snapshots. The writing tests fill a plain input struct, so both
 * clocks are values the test chooses; the last test uses the real clocks to tie the stamping
 * function to the rule that reads the stamp.
 */
#include "app/runtime/background.h"

#include <gtest/gtest.h>

using namespace quillo_tauri::server;
using background::Passes;
using namespace std::chrono_literals;

namespace {

TEST(Passes, RegistryByName) {
    Passes passes;
    EXPECT_FALSE(passes.is_running("geoPrior"));
    passes.begin("geoPrior", 100);
    // Advances add up: 30 and then 20 give the 50 checked below, while the total stays at 100.
    passes.advance("geoPrior", 30);
    passes.advance("geoPrior", 20);
    EXPECT_TRUE(passes.is_running("geoPrior"));
    auto snap = passes.snapshot();
    EXPECT_EQ(snap.at("geoPrior").total, 100u);
    EXPECT_EQ(snap.at("geoPrior").done, 50u);

    // Advancing an unknown pass registers it; begin restarts a pass.
    passes.advance("other", 5);
    EXPECT_EQ(passes.snapshot().at("other").done, 5u);
    passes.begin("other", 9);
    EXPECT_EQ(passes.snapshot().at("other").done, 0u);

    passes.end("geoPrior");
    passes.end("geoPrior");  // ending twice is harmless
    EXPECT_FALSE(passes.is_running("geoPrior"));
    EXPECT_TRUE(passes.is_running("other"));
    passes.end("other");
}

TEST(BackgroundWriting, Boundaries) {
    // Lies 1000 s past the steady clock's epoch, so subtracting an age of up to 46 s stays on the
    // positive side.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    const std::uint64_t now = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::uint64_t stamp;
        std::optional<std::uint64_t> now_ms;
        bool recalc_active;
        std::optional<std::chrono::steady_clock::duration> recalc_age;
        bool expected;
    };
    // Either source is enough: a stamp at most 15000 ms old, or an active recalculation that
    // progressed at most 45 s ago. So the last row is true although its stamp is 60 s old. A stamp
    // of 0 means no write, even when the wall clock gives no time.
    const Case cases[] = {
        {"no stamp, idle", 0, now, false, std::nullopt, false},
        {"just written", now, now, false, std::nullopt, true},
        {"15000 ms old", now - 15'000, now, false, std::nullopt, true},
        {"15001 ms old", now - 15'001, now, false, std::nullopt, false},
        {"stamp ahead of the clock", now + 5'000, now, false, std::nullopt, true},
        {"clock before 1970", now, std::nullopt, false, std::nullopt, true},
        {"clock before 1970, no stamp", 0, std::nullopt, false, std::nullopt, false},
        {"recalc progressed 45 s ago", 0, now, true, 45s, true},
        {"recalc progressed 46 s ago", 0, now, true, 46s, false},
        {"recalc inactive but recent", 0, now, false, 1s, false},
        {"recalc active, no progress yet", 0, now, true, std::nullopt, false},
        {"old stamp, recent recalc", now - 60'000, now, true, 10s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundWritingInputs in;
        in.last_background_write_ms = c.stamp;
        in.now_unix_ms = c.now_ms;
        in.recalc_active = c.recalc_active;
        // Without an age the field keeps its default, which stands for a recalculation that has
        // not progressed yet.
        if (c.recalc_age) in.recalc_last_progress = t0 - *c.recalc_age;
        in.now_steady = t0;
        EXPECT_EQ(background_writing(in), c.expected);
    }
}

TEST(BackgroundWriting, StampReadsAsRecent) {
    std::atomic<std::uint64_t> stamp{0};
    stamp_background_write(stamp);
    BackgroundWritingInputs in;
    in.last_background_write_ms = stamp.load();
    in.now_unix_ms = unix_now_ms();
    in.now_steady = std::chrono::steady_clock::now();
    EXPECT_TRUE(background_writing(in));
}

}  // namespace
