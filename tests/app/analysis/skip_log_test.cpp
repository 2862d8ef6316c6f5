/*
 * Checks the two records kept of skipped photos: a bounded log in memory with counts per reason,
 * and the analysis_skips table. record_skip_detail writes to both, each with its own length
 * limits. They are cleared separately: clear_skip_log empties the memory log, while
 * clear_source_skips deletes one catalog's rows and leaves memory alone.
 */
#include "app/analysis/skip_log.h"

#include <gtest/gtest.h>

#include "ingest_support.h"

namespace {

using namespace quillo_tauri::server;

// The limit counts code points, not bytes: 2 keeps three bytes of "été", and 1 keeps all four
// bytes of the emoji. A cut by bytes would split a letter and leave invalid UTF-8.
TEST(CutChars, CutsOnCharacterBoundaries) {
    EXPECT_EQ(cut_chars("abcdef", 3), "abc");
    EXPECT_EQ(cut_chars("ab", 3), "ab");
    EXPECT_EQ(cut_chars("", 3), "");
    EXPECT_EQ(cut_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");  // "été" → "ét"
    EXPECT_EQ(cut_chars("\xF0\x9F\xA6\x8A\xF0\x9F\xA6\x8A", 1), "\xF0\x9F\xA6\x8A");
}

class SkipLogTest : public ::testing::Test {
protected:
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state = quillo_test::open_ingest_state(tmp.path());
    quillo_test::IngestDb db{state};
};

// Of 600 entries the oldest 100, id0 to id99, leave memory, but the per-reason count and the table
// still hold 600.
TEST_F(SkipLogTest, MemoryKeepsTheNewest500AndCountsEverything) {
    for (int i = 0; i < 600; ++i)
        record_skip_detail(state, "src", "id" + std::to_string(i), "read_error", "folder", "/p", std::nullopt);
    auto snap = skip_log_snapshot(state);
    ASSERT_EQ(snap.entries.size(), 500u);
    EXPECT_EQ(snap.entries.front().lr_id, "id100");
    EXPECT_EQ(snap.entries.back().lr_id, "id599");
    EXPECT_EQ(snap.counts["read_error"], 600u);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips"), 600);
    clear_skip_log(state);
    EXPECT_TRUE(skip_log_snapshot(state).entries.empty());
    EXPECT_TRUE(skip_log_snapshot(state).counts.empty());
}

TEST_F(SkipLogTest, TextsAreCutByCharacters) {
    std::string accented;
    for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é
    std::string detail(1000, 'x');
    record_skip_detail(state, "src", "a", "decode_error", "folder", accented, detail);
    record_skip_detail(state, "src", "b", "too_small", "source", "/short", std::nullopt);

    auto snap = skip_log_snapshot(state);
    ASSERT_EQ(snap.entries.size(), 2u);
    EXPECT_EQ(snap.entries[0].path.size(), 240u);  // 120 two-byte letters
    EXPECT_EQ(snap.entries[0].reason, "decode_error");
    EXPECT_EQ(snap.entries[0].label, "folder");
    // The table's label column holds the path argument, cut to 200 of its 250 letters, whereas the
    // memory entry keeps "folder" as its label and cuts the path to 120.
    EXPECT_EQ(db.count("SELECT length(label) FROM analysis_skips WHERE lr_id = 'a'"), 200);
    EXPECT_EQ(db.count("SELECT length(detail) FROM analysis_skips WHERE lr_id = 'a'"), 300);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'b' AND detail IS NULL AND at_secs > 0"), 1);
}

TEST_F(SkipLogTest, ClearingASourceLeavesTheOthers) {
    record_skip_detail(state, "one", "a", "rejected", "folder", "/a", std::nullopt);
    record_skip_detail(state, "two", "b", "rejected", "folder", "/b", std::nullopt);
    record_skip_detail(state, "it's", "c", "rejected", "folder", "/c", std::nullopt);
    clear_source_skips(state, "one");
    // The quote in this name would break a statement built by plain concatenation.
    clear_source_skips(state, "it's");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips"), 1);
    EXPECT_EQ(db.str("SELECT catalog FROM analysis_skips"), "two");
    // The memory log is the server's, not the source's.
    EXPECT_EQ(skip_log_snapshot(state).entries.size(), 3u);
}

}  // namespace
