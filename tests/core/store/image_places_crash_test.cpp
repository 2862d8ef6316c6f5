// A process killed while it stores a batch of place labels leaves no half
// of it: every photo of the batch has its label, or none has, and the photos
// without one are still in the queue.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/db/open_database.h"
#include "core/store/image_places.h"
#include "support/kill_child.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace store = quillo_core::store;
using quillo_core::db::Connection;
using quillo_core::db::Database;

// More than two statements' worth of rows, so a kill can land between them.
constexpr int kPhotos = 1500;

std::vector<store::PlaceLabel> labels(const std::vector<store::PlacedPhoto>& photos, char tag) {
    std::vector<store::PlaceLabel> out;
    for (const auto& p : photos) out.push_back({p.id, fmt::format("{} place {}", tag, p.id)});
    return out;
}

TEST(PlaceLabelCrash, SigkillDuringALabelBatchLeavesItWholeAndTheQueueResumes) {
    quillo_test::TempDir dir;
    const auto path = (dir / "quillo.duckdb").string();
    std::vector<store::PlacedPhoto> photos;
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = Connection::open(*db);
        ASSERT_TRUE(c);
        ASSERT_TRUE(quillo_test::copy_migrated_schema(*c));
        ASSERT_TRUE(c->exec(fmt::format("INSERT INTO images (lr_id, lat, lon) SELECT 'p' || i, 45 + i / 1000.0, "
                                        "5 + i / 1000.0 FROM range({}) t(i)",
                                        kPhotos)));
        auto queued = store::photos_without_place_label(*c, kPhotos, {});
        ASSERT_TRUE(queued) << queued.error().to_string();
        photos = std::move(*queued);
        ASSERT_EQ(photos.size(), static_cast<std::size_t>(kPhotos));
    }
    const auto a = labels(photos, 'A');
    const auto b = labels(photos, 'B');

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // The child labels the whole queue with one version, then the other,
        // until killed somewhere inside a batch.
        const auto child = quillo_test::kill_while_writing(
            path, std::chrono::microseconds(2000 + round * 7300),
            [&](Connection& c, bool to_b) { return bool(store::write_place_labels(c, to_b ? b : a)); });
        ASSERT_TRUE(child.started) << "the child ended before its first batch; status " << child.status;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "the child stopped on its own: status " << child.status;

        auto db = quillo_core::db::open_database(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = Connection::open(*db);
        ASSERT_TRUE(c);
        auto kinds = c->query("SELECT left(COALESCE(geo_city, '-'), 1) AS k, count(*) FROM images GROUP BY k");
        ASSERT_TRUE(kinds) << kinds.error().to_string();
        auto rows = kinds->rows();
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u) << "a batch was stored in part";
        EXPECT_EQ((*rows)[0].i64(1), kPhotos);

        // What is still queued is what carries no label, and labelling it
        // empties the queue.
        auto remaining = store::count_photos_without_place_label(*c);
        ASSERT_TRUE(remaining);
        EXPECT_EQ(*remaining, (*rows)[0].str(0) == "-" ? kPhotos : 0);
        auto queued = store::photos_without_place_label(*c, kPhotos, {});
        ASSERT_TRUE(queued);
        ASSERT_TRUE(store::write_place_labels(*c, labels(*queued, 'C')));
        EXPECT_EQ(*store::count_photos_without_place_label(*c), 0);
        ASSERT_TRUE(store::clear_place_labels(*c));
    }
}

}  // namespace
