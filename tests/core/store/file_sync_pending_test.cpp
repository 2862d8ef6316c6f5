// Taking many photos off the owed-write list at once: each comes off only
// while its marking is still the one its writer saw, as when each is taken
// off alone, and a failed statement is an error.
#include "core/store/file_sync_pending.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;

struct FileSyncPendingMarks : ::testing::Test, quillo_test::MigratedDb {
    // Marks `lr_id` and answers the marking a writer would have seen.
    store::PendingMark mark(const std::string& lr_id) {
        EXPECT_TRUE(store::mark_file_sync_pending(c, lr_id));
        auto seen = store::file_sync_pending_mark(c, lr_id);
        EXPECT_TRUE(seen);
        return seen ? *seen : store::PendingMark{};
    }
    bool pending(const std::string& lr_id) {
        auto p = store::file_sync_is_pending(c, lr_id);
        EXPECT_TRUE(p);
        return p && *p;
    }
};

TEST_F(FileSyncPendingMarks, EachPhotoComesOffOnlyWithTheMarkingItsWriterSaw) {
    struct Case {
        const char* name;
        bool marked_again;   // another writer marked the photo after the seen marking
        bool listed;         // the writer's own marking listed it
        bool comes_off;
    };
    const std::vector<Case> cases = {
        {"unchanged", false, true, true},
        {"marked again meanwhile", true, true, false},
        {"not listed by this writer", false, false, false},
    };
    // All the cases together (one statement), and each case alone.
    for (const bool together : {true, false}) {
        std::vector<std::pair<std::string, store::PendingMark>> marks;
        std::vector<std::string> expected_off;
        for (const Case& k : cases) {
            const std::string id = std::string(together ? "all:" : "one:") + k.name;
            store::PendingMark seen = mark(id);
            if (k.marked_again) mark(id);
            if (!k.listed) seen = {};
            marks.emplace_back(id, seen);
            if (k.comes_off) expected_off.push_back(id);
        }
        std::vector<std::string> off;
        if (together) {
            auto r = store::clear_file_sync_pending_marks(c, marks);
            ASSERT_TRUE(r) << r.error().to_string();
            off = *r;
        } else {
            for (const auto& m : marks) {
                auto r = store::clear_file_sync_pending_marks(c, std::span(&m, 1));
                ASSERT_TRUE(r) << r.error().to_string();
                off.insert(off.end(), r->begin(), r->end());
            }
        }
        std::sort(off.begin(), off.end());
        std::sort(expected_off.begin(), expected_off.end());
        EXPECT_EQ(off, expected_off) << (together ? "together" : "alone");
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(pending(marks[i].first), !cases[i].comes_off) << cases[i].name << (together ? " together" : " alone");
    }

    // A photo named twice comes off once; a quote in an id is part of it.
    const store::PendingMark seen = mark("x'y");
    const std::vector<std::pair<std::string, store::PendingMark>> twice = {{"x'y", seen}, {"x'y", seen}};
    auto r = store::clear_file_sync_pending_marks(c, twice);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, std::vector<std::string>{"x'y"});
    EXPECT_FALSE(pending("x'y"));
}

TEST_F(FileSyncPendingMarks, AFailedStatementIsAnErrorAndTakesNothingOff) {
    const std::vector<std::pair<std::string, store::PendingMark>> marks = {{"a", mark("a")}, {"b", mark("b")}};
    ASSERT_TRUE(c.exec("ALTER TABLE file_sync_pending RENAME TO gone"));
    EXPECT_FALSE(store::clear_file_sync_pending_marks(c, marks));
    ASSERT_TRUE(c.exec("ALTER TABLE gone RENAME TO file_sync_pending"));
    EXPECT_TRUE(pending("a"));
    EXPECT_TRUE(pending("b"));
}

}  // namespace
