// Taking many photos off the owed-write list at once: each comes off only
// while its marking is still the one its writer saw, as when each is taken
// off alone, and a failed statement is an error.
#include "core/store/file_sync_pending.h"

#include <algorithm>
#include <optional>
#include <span>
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


// Marking the photos a decision will write: a photo not listed yet is
// listed and answered with its marking; one listed before is not answered
// (its older writes are owed too) but its mark moves on, so the writer that
// saw the older marking no longer takes it off; a photo of another road or
// unknown is left alone. The same photos alone and together.
TEST_F(FileSyncPendingMarks, MarkingNewOnesAnswersOnlyThePhotosItListed) {
    ASSERT_TRUE(c.exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder'), ('L', 'lightroom')"));
    struct Case {
        const char* name;
        const char* catalog;
        bool listed_before;
        bool answered;
        bool listed_after;
    };
    const std::vector<Case> cases = {
        {"new", "F", false, true, true},
        {"listed before", "F", true, false, true},
        {"lightroom", "L", false, false, false},
        {"unknown", nullptr, false, false, false},
    };
    for (const bool together : {true, false}) {
        const std::string tag = together ? "all:" : "one:";
        std::vector<std::string> ids;
        std::vector<std::optional<store::PendingMark>> older(cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& k = cases[i];
            ids.push_back(tag + k.name);
            if (k.catalog) {
                ASSERT_TRUE(c.execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, ?, ?)",
                                      quillo_core::db::params(ids.back(), std::string(k.catalog),
                                                              "/photos/" + ids.back() + ".jpg")));
            }
            if (k.listed_before) older[i] = mark(ids.back());
        }
        std::vector<std::string> answered;
        if (together) {
            auto r = store::mark_file_sync_pending_new(c, ids, store::file_road_kinds());
            ASSERT_TRUE(r) << r.error().to_string();
            for (const auto& n : *r) answered.push_back(n.lr_id);
        } else {
            for (const auto& id : ids) {
                auto r = store::mark_file_sync_pending_new(c, std::span(&id, 1), store::file_road_kinds());
                ASSERT_TRUE(r) << r.error().to_string();
                for (const auto& n : *r) answered.push_back(n.lr_id);
            }
        }
        std::vector<std::string> want;
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (cases[i].answered) want.push_back(ids[i]);
        std::sort(answered.begin(), answered.end());
        EXPECT_EQ(answered, want) << tag;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(tag + cases[i].name);
            EXPECT_EQ(pending(ids[i]), cases[i].listed_after);
            if (!older[i]) continue;
            // The older marking no longer takes the photo off.
            auto still = store::clear_file_sync_pending_if(c, ids[i], *older[i]);
            ASSERT_TRUE(still);
            EXPECT_FALSE(*still);
            EXPECT_TRUE(pending(ids[i]));
        }
    }
}

}  // namespace
