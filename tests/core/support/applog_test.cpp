/*
 * Checks the log that survives the process: how its lines are stamped, where its file lies and
 * when it is moved aside. The tests that write files do so under an isolated home, asking log_path
 * for the location and reading the result back as text. Rotation is decided before a line is
 * written, by comparing the current size with kRotateAbove, so the line that crosses the limit
 * stays in the old file and the next one starts a new file. Several tests therefore fill the file
 * to a chosen size first.
 */
#include "core/support/applog.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/config.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace quillo_core;

namespace {

// Reads the file as one string. A file that cannot be opened gives an empty string, so a check
// that some text is absent proves little without one that other text is present.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppLog, TimestampsAreUtcAndClampBeforeEpoch) {
    EXPECT_EQ(applog::utc_timestamp_at(1714557600), "2024-05-01T10:00:00Z");
    // Five seconds before the epoch comes out as the epoch itself, not as a date in 1969.
    EXPECT_EQ(applog::utc_timestamp_at(-5), "1970-01-01T00:00:00Z");
    // Ten characters of date, the T, eight of time and the Z make 20.
    EXPECT_EQ(applog::utc_timestamp().size(), 20u);
}

TEST(AppLog, DurableLinesAreStampedAndTagged) {
    quillo_test::IsolatedHome home;
    applog::durable("hello");
    applog::durable_only("quiet");
    auto path = applog::log_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), home.path() / ".local/state/quillo");
    std::string text = slurp(*path);
    // The Z is the end of the timestamp, so the search shows that a stamp stands before the tag
    // without depending on the current time.
    EXPECT_NE(text.find("Z [quillo] hello\n"), std::string::npos);
    EXPECT_NE(text.find("Z [quillo] quiet\n"), std::string::npos);
}

TEST(AppLog, RotatesOnceJustPastTheLimit) {
    quillo_test::IsolatedHome home;
    auto path = *applog::log_path();
    // An output stream does not create directories, so the test makes this one before it writes
    // the file itself.
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes the stream, so all bytes are on disk before the log looks at the
        // size.
        std::ofstream out(path, std::ios::binary);
        out << std::string(applog::kRotateAbove, 'x');  // exactly at the limit: stays
    }
    applog::durable_only("a");
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    applog::durable_only("b");  // now past the limit: moved aside before writing
    ASSERT_TRUE(fs::exists(path.string() + ".1"));
    // The moved file holds the filler and the line "a", which is what took it past the limit.
    EXPECT_GT(fs::file_size(path.string() + ".1"), applog::kRotateAbove);
    std::string fresh = slurp(path);
    EXPECT_EQ(fresh.find("[quillo] a"), std::string::npos);
    EXPECT_NE(fresh.find("[quillo] b"), std::string::npos);
}

TEST(AppLog, ABurstOfLinesIsStampedInOrderAndRotatesAsLinesOneByOneWould) {
    quillo_test::IsolatedHome home;
    auto path = *applog::log_path();
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(applog::kRotateAbove, 'x');  // exactly at the limit
    }
    const std::vector<std::string> burst = {"first", "second", "third"};
    // The size has to be looked at again for each line of the burst. A single check before the
    // whole burst would find the file exactly at the limit and put all three lines in it.
    applog::durable_only_lines(burst);
    // "first" still fits the old file; the file is past the limit before
    // "second", which starts the fresh one.
    ASSERT_TRUE(fs::exists(path.string() + ".1"));
    const std::string old = slurp(path.string() + ".1");
    EXPECT_NE(old.find("Z [quillo] first\n"), std::string::npos);
    EXPECT_EQ(old.find("second"), std::string::npos);
    const std::string fresh = slurp(path);
    const auto second = fresh.find("Z [quillo] second\n");
    const auto third = fresh.find("Z [quillo] third\n");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(second, third);
    EXPECT_EQ(fresh.find("first"), std::string::npos);

    applog::durable_only_lines({});  // nothing to write, nothing written
    EXPECT_EQ(slurp(path), fresh);
}

TEST(AppLog, RotationKeepsSeveralGenerationsNewestFirst) {
    quillo_test::IsolatedHome home;
    auto path = *applog::log_path();
    fs::create_directories(path.parent_path());
    auto gen = [&](int n) { return fs::path(path.string() + "." + std::to_string(n)); };
    // Each round fills the live file past the limit with its own marker,
    // then one more line moves it aside.
    const int rounds = applog::kRotatedKept + 2;
    for (int i = 0; i < rounds; ++i) {
        {
            // Appending keeps the "after round" line that the previous round left in the live
            // file.
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << "marker " << i << "\n" << std::string(applog::kRotateAbove, 'x');
        }
        applog::durable_only("after round " + std::to_string(i));
    }
    // The newest generation is .1; each older one holds the round before;
    // rounds past what is kept are gone.
    for (int n = 1; n <= applog::kRotatedKept; ++n) {
        ASSERT_TRUE(fs::exists(gen(n))) << n;
        const int round = rounds - n;
        std::string text = slurp(gen(n));
        // The newline ends the number, so a search for marker 1 cannot match marker 10.
        EXPECT_NE(text.find("marker " + std::to_string(round) + "\n"), std::string::npos) << n;
        EXPECT_EQ(text.find("marker " + std::to_string(round - 1) + "\n"), std::string::npos) << n;
    }
    EXPECT_FALSE(fs::exists(gen(applog::kRotatedKept + 1)));
    // The last rotation happened before this line was written, so it is in the live file and not
    // in .1.
    EXPECT_NE(slurp(path).find("after round " + std::to_string(rounds - 1)), std::string::npos);
}

TEST(AppLog, NoHomeMeansNoFileAndNoFailure) {
    quillo_test::ScopedEnv home("HOME", nullptr);
    quillo_test::ScopedEnv state("XDG_STATE_HOME", nullptr);
    // With neither variable there is no directory to build a path from, and the result is empty.
    EXPECT_FALSE(applog::log_path());
    // Nothing is checked after this call; the test passes if it returns without a file to write
    // to.
    applog::durable("goes to stderr only");
}

}  // namespace
