// The rows the keyword rewrite reads and marks, over a small library: photos
// of several sources with boxes in every state, written or not.
#include "core/store/rewrite_photos.h"

#include <gtest/gtest.h>

#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;
namespace db = quillo_core::db;
using Ids = std::vector<std::int64_t>;

struct Library : quillo_test::MigratedDb {
    Library() {
        // EXPECT is used here because the ASSERT macros return from the enclosing function, which
        // a constructor does not allow. Birds and Other get no row in catalogs, and photo 4 has no
        // catalog at all, so the tests also meet photos whose kind cannot be looked up.
        EXPECT_TRUE(c.exec(
            "INSERT INTO catalogs (name, path, kind) VALUES ('Walks', '/p', 'folder'), ('Phone', '', 'apple');"
            "INSERT INTO images (id, lr_id, catalog, lr_path) VALUES (1, 'L1', 'Birds', NULL), (2, 'fp:a', 'Walks', "
            "'/p/a.jpg'), (3, 'ap:x', 'Phone', NULL), (4, 'L4', NULL, NULL), (5, 'L5', 'Birds', NULL),"
            " (6, 'L6', 'Birds', '/b'), (7, 'L7', 'Other', '/o');"
            // 1: written validated; 2: validated unsent + written overridden; 3: unsent only;
            // 4: written but rejected since; 5: to review only.
            "INSERT INTO detections (id, image_id, state, keywords_written) VALUES (10, 1, 'validated', TRUE),"
            " (20, 2, 'validated', NULL), (21, 2, 'overridden', TRUE), (22, 2, 'validated', FALSE),"
            " (30, 3, 'validated', FALSE), (40, 4, 'rejected', TRUE), (50, 5, 'to_review', FALSE),"
            " (60, 6, 'validated', TRUE), (70, 7, 'validated', TRUE);"));
    }
    Ids photos(bool include_unsent) {
        auto r = store::photos_with_decided_boxes(c, include_unsent);
        EXPECT_TRUE(r) << r.error().to_string();
        Ids out;
        // A failed read is replaced by an empty list, so the error is reported above and the
        // result is never dereferenced.
        for (const auto& p : r ? *r : std::vector<store::RewritePhoto>{}) out.push_back(p.image_id);
        return out;
    }
};

TEST(RewritePhotos, SelectsPhotosWithDecidedBoxes) {
    Library l;
    // One written box in a decided state is enough. Photo 2 qualifies through box 21 although 20
    // and 22 are unsent, while photo 4 has a written box that is rejected and photo 5 has one
    // still to review.
    EXPECT_EQ(l.photos(false), (Ids{1, 2, 6, 7}));
    // Including the unsent adds photo 3 alone, whose single validated box has the mark FALSE.
    EXPECT_EQ(l.photos(true), (Ids{1, 2, 3, 6, 7}));
    auto all = store::photos_with_decided_boxes(l.c, true);
    ASSERT_TRUE(all);
    // Birds has no catalogs row, so its kind falls back to "lightroom", and the NULL lr_path reads
    // as an empty string.
    EXPECT_EQ((*all)[0], (store::RewritePhoto{1, "L1", "Birds", "lightroom", ""}));
    EXPECT_EQ((*all)[1], (store::RewritePhoto{2, "fp:a", "Walks", "folder", "/p/a.jpg"}));
    EXPECT_EQ((*all)[2].kind, "apple");
}

TEST(RewritePhotos, FindsOnePhotoByItsIdentifier) {
    Library l;
    // The catalog passed in differs from the stored one, and the row still comes back with its own
    // catalog, Walks, and the kind and path that go with it.
    auto r = store::rewrite_photo(l.c, "fp:a", "Elsewhere");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (store::RewritePhoto{2, "fp:a", "Walks", "folder", "/p/a.jpg"}));
    // An unknown identifier is a successful read holding no photo, which callers must tell apart
    // from a failed one.
    auto gone = store::rewrite_photo(l.c, "nobody", "Birds");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST(RewritePhotos, CountsSentAndUnsentPhotosPerCatalog) {
    Library l;
    auto r = store::decided_photos_by_catalog(l.c);
    ASSERT_TRUE(r) << r.error().to_string();
    // The two numbers count photos, not boxes. Photo 2 has sent and unsent boxes and counts once,
    // as sent, so Walks is 1 and 0. Photo 3 has nothing sent and gives Phone 0 and 1. Rows come
    // ordered by catalog name.
    EXPECT_EQ(*r, (std::vector<store::DecidedByCatalog>{{"Birds", "lightroom", 2, 0},
                                                        {"Other", "lightroom", 1, 0},
                                                        {"Phone", "apple", 0, 1},
                                                        {"Walks", "folder", 1, 0}}));
}

TEST(RewritePhotos, UnsentBoxesAndTheirMarkKeepToDecidedBoxes) {
    Library l;
    auto unsent = store::unsent_decided_boxes(l.c, 2);
    ASSERT_TRUE(unsent);
    // A mark of NULL (20) and one of FALSE (22) both mean unsent; 21 is left out because its mark
    // is TRUE.
    EXPECT_EQ(*unsent, (Ids{20, 22}));
    // 40 was reverted to rejected: its mark is not raised again.
    ASSERT_TRUE(l.c.exec("UPDATE detections SET keywords_written = FALSE WHERE id = 40"));
    // Of the three ids passed, 20 alone is in a decided state. The UPDATE above lowered the mark
    // of 40 first, since otherwise its old TRUE would hide whether this call had raised it.
    ASSERT_TRUE(store::mark_decided_keywords_written(l.c, Ids{20, 40, 50}));
    ASSERT_TRUE(store::mark_decided_keywords_written(l.c, Ids{}));
    auto written = l.c.query("SELECT id FROM detections WHERE keywords_written ORDER BY id");
    ASSERT_TRUE(written);
    auto rows = written->rows();
    ASSERT_TRUE(rows);
    Ids ids;
    for (const auto& row : *rows) ids.push_back(row.i64(0));
    // Compared with the fixture, 20 is new and 40 is gone. Box 22 is decided too but was not in
    // the list, so it stays unsent.
    EXPECT_EQ(ids, (Ids{10, 20, 21, 60, 70}));
}

}  // namespace
