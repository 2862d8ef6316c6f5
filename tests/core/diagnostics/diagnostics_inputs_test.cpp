/*
 * Checks how a permit cap is read from an optional text and how the latest panic lines are pulled
 * from a log. The inputs are rows of text and log files in a temporary folder.
 */
#include "core/diagnostics/diagnostics_inputs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace dg = quillo_core::diagnostics;

TEST(IngestPermitsCap, ReadsOnlyAPlainUnsignedNumber) {
    struct Row {
        const char* name;
        std::optional<std::string_view> value;
        std::uint64_t want;
    };
    // Text that does not parse gives 16, just as unset does, while "0" stays 0. The last two
    // numbers are 2^64 - 1, which fits, and 2^64, which must not wrap to 0.
    const Row rows[] = {
        {"unset", std::nullopt, 16},
        {"zero", "0", 0},
        {"plus", "+8", 8},
        {"minus", "-1", 16},
        {"trailing letter", "12a", 16},
        {"leading blank", " 8", 16},
        {"empty", "", 16},
        {"lone plus", "+", 16},
        {"two plus", "++8", 16},
        {"largest", "18446744073709551615", 18446744073709551615ull},
        {"overflow", "18446744073709551616", 16},
        {"not UTF-8", "\xff", 16},
    };
    for (const auto& r : rows) EXPECT_EQ(dg::ingest_permits_cap(r.value), r.want) << r.name;
}

TEST(RecentPanicLines, LastFiveOfTheLogTailInFileOrder) {
    quillo_test::TempDir tmp;
    const auto log = tmp / "quillo.log";
    {
        std::ofstream out(log, std::ios::binary);
        // An old panic beyond the last 64 KiB is not seen.
        out << "t0 PANIC at old.rs:1\n" << std::string(70'000, 'x') << "\n";
        // With the tail line this makes eight panics in reach, so the last five start at t4. The
        // carriage return must not show in the result.
        for (int i = 1; i <= 7; ++i) out << "t" << i << " [quillo] PANIC at main.rs:" << i << "\r\n" << "t ok\n";
        out << "tail PANIC at bad \xff byte";  // the last line has no line feed
    }
    const std::vector<std::string> want = {"t4 [quillo] PANIC at main.rs:4", "t5 [quillo] PANIC at main.rs:5",
                                           "t6 [quillo] PANIC at main.rs:6", "t7 [quillo] PANIC at main.rs:7",
                                           "tail PANIC at bad \xEF\xBF\xBD byte"};
    EXPECT_EQ(dg::recent_panic_lines(log), want);
}

TEST(RecentPanicLines, NoLogOrNoPanicGivesNothing) {
    quillo_test::TempDir tmp;
    EXPECT_TRUE(dg::recent_panic_lines(std::nullopt).empty());
    EXPECT_TRUE(dg::recent_panic_lines(tmp / "missing.log").empty());
    // The match is case-sensitive, so "panic" does not count.
    std::ofstream(tmp / "calm.log") << "[quillo] started\n[quillo] panic at nothing\n";
    EXPECT_TRUE(dg::recent_panic_lines(tmp / "calm.log").empty());
}

}  // namespace
