// A process killed while Photos keyword runs record what they wrote leaves
// every photo's record whole: the list of one run or of another, never
// none, so the next run still knows which keywords to take off.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/db/open_database.h"
#include "tests/app/keywords/photos_keywords_fixture.h"
#include "tests/support/kill_child.h"
#include "tests/support/test_support.h"

namespace {

constexpr int kPhotos = 40;
const std::string kRecordA = R"(["Anas platyrhynchos"])";
const std::string kRecordB = R"(["Ardea cinerea"])";

std::string photo_id(int i) { return "ap:P" + std::to_string(i); }

TEST(AppleKeywordsCrash, SigkillWhileRecordingLeavesEachPhotoOneWholeRecord) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    {
        quillo_test::PhotosKeywordsState s(dir.path());
        ASSERT_TRUE(s.state);
        ASSERT_TRUE(s.setting("sync.keywords.template", "{specie}"));
        for (int i = 0; i < kPhotos; ++i) {
            ASSERT_TRUE(s.photo(photo_id(i), {"Anas platyrhynchos"}));
            ASSERT_TRUE(s.record(photo_id(i), kRecordA));
        }
    }

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::optional<quillo_test::PhotosKeywordsState> s;
        // Every step moves all photos to the other species and runs each of
        // them, so the kill lands among the records being replaced.
        const auto child = quillo_test::kill_while_running(
            std::chrono::microseconds(150'000 + round * 300'000),
            [&] {
                s.emplace(dir.path());
                return bool(s->state);
            },
            [&](bool to_b) {
                if (!s->exec("UPDATE detections SET validated_species = ?",
                             quillo_core::db::params(to_b ? "Ardea cinerea" : "Anas platyrhynchos")))
                    return false;
                for (int i = 0; i < kPhotos; ++i) s->run(photo_id(i));
                return s->settle();
            });
        ASSERT_TRUE(child.started) << "the child ended before its first step; status " << child.status;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "the child stopped on its own: status " << child.status;

        auto db = quillo_core::db::open_database((dir / "q.duckdb").string());
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = quillo_core::db::Connection::open(*db);
        ASSERT_TRUE(c);
        auto rows = c->query("SELECT lr_id, value FROM lr_written_fields WHERE field = 'keywords' ORDER BY lr_id");
        ASSERT_TRUE(rows);
        auto all = rows->rows();
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), static_cast<std::size_t>(kPhotos)) << "a photo lost its record";
        for (const auto& r : *all) {
            const auto value = r.opt_str(1).value_or("");
            EXPECT_TRUE(value == kRecordA || value == kRecordB) << r.opt_str(0).value_or("") << ": " << value;
        }
    }
}

}  // namespace
