/*
 * Exercises the asset mirror and its listing cursor against real tables. Assets go in singly or as
 * a page through the store functions, then come back both through the loaders and through direct
 * SQL, so a mistake shared by writer and reader still shows. Each test that needs tables builds
 * its own Mem, so no rows pass between tests. Inside a test the order of steps matters: later
 * counts include the rows earlier steps left, and the steps that alter or drop a table come after
 * those that need it intact.
 */
#include "core/store/lrcloud_assets.h"

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;
using quillo_core::db::params;
using quillo_core::store::Asset;
using quillo_core::store::RenditionKind;

namespace {

using Mem = quillo_test::CoreTablesDb;

// Builds the smallest asset that counts as live. It leaves deleted at its default, and the tests
// that expect such an asset back from load_assets rely on that default being false.
Asset image(std::string id, std::optional<std::string> capture = std::nullopt) {
    Asset a;
    a.id = std::move(id);
    a.is_image = true;
    a.capture_date = std::move(capture);
    return a;
}

// The -1 stands for a missing value, which no count(*) can equal, so it fails any comparison with
// an expected count. Pass only statements that succeed, because the outer result is dereferenced
// without a check.
std::int64_t rows(Mem& m, const char* sql, const db::Params& p = {}) { return m.c.query_i64(sql, p)->value_or(-1); }

TEST(LrCloudMirror, StoresEveryColumnAndLoadsItBack) {
    Mem m;
    Asset a = image("a1", "2024-05-01T10:20:30");
    a.updated = "2024-06-01T00:00:00";
    a.file_name = "eagle.jpg";
    // Larger than 4294967295, so a 32-bit column or cast anywhere on the way in or out would
    // change it.
    a.file_size = 123456789012;
    a.width = 6000;
    a.height = 4000;
    a.latitude = 45.5;
    a.longitude = -73.25;
    a.city = "Montréal";
    a.country = "Canada";
    a.iso_country = "CA";
    a.camera_make = "Make";
    a.camera_model = "Model";
    a.lens = "Lens 100-400";
    a.rating = 4;
    a.develop_sig = "abc";
    a.renditions = {RenditionKind::r640, RenditionKind::r2048};
    ASSERT_TRUE(store::store_asset(m.c, "cat", a));

    auto r = m.c.query_row("SELECT renditions, deleted, file_size, city FROM lrcloud_assets WHERE asset_id = 'a1'");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->str(0), "640,2048");
    EXPECT_FALSE((*r)->boolean(1, true));
    EXPECT_EQ((*r)->i64(2), 123456789012);
    EXPECT_EQ((*r)->str(3), "Montréal");

    auto loaded = store::load_assets(m.c, "cat");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(loaded->size(), 1u);
    // Compares the whole asset at once. A new field needs a non-default value above, otherwise a
    // column lost on the way would load as the default and still compare equal.
    EXPECT_EQ(loaded->front(), a);
    // Another catalog's mirror is its own.
    EXPECT_TRUE(store::load_assets(m.c, "other")->empty());
}

TEST(LrCloudMirror, DeletedAndNonImageAssetsLeaveTheLiveSet) {
    Mem m;
    struct Case {
        const char* id;
        bool deleted, is_image, live;
    } cases[] = {
        {"image", false, true, true},
        {"deleted_image", true, true, false},
        {"video", false, false, false},
        {"deleted_video", true, false, false},
    };
    for (const auto& c : cases) {
        Asset a = image(c.id);
        a.deleted = c.deleted;
        a.is_image = c.is_image;
        ASSERT_TRUE(store::store_asset(m.c, "cat", a));
    }
    auto ids = store::live_asset_ids(m.c, "cat");
    ASSERT_TRUE(ids);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Looks each id up instead of comparing lists, so the test does not fix the order of
        // live_asset_ids.
        EXPECT_EQ(std::find(ids->begin(), ids->end(), c.id) != ids->end(), c.live);
    }
    // The direct count filters on deleted alone and never asks about is_image. Only "image" is
    // live, so both sides agree at 1 only if the video, passed in with deleted false, has its row
    // flagged as deleted.
    EXPECT_EQ(*store::count_live_assets(m.c, "cat"),
              static_cast<std::uint64_t>(rows(m, "SELECT count(*) FROM lrcloud_assets WHERE NOT deleted")));
    EXPECT_EQ(store::load_assets(m.c, "cat")->size(), 1u);

    // Listed again as deleted, a live asset leaves the set; its row stays.
    Asset gone = image("image");
    gone.deleted = true;
    ASSERT_TRUE(store::store_asset(m.c, "cat", gone));
    EXPECT_EQ(*store::count_live_assets(m.c, "cat"), 0u);
    // Four and not five: storing "image" a second time replaced its row under the same id.
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets"), 4);
}

TEST(LrCloudMirror, LoadsNewestCaptureFirstAndUndatedLast) {
    Mem m;
    // Neither this order, its reverse nor the order of the ids matches the expected result, so the
    // test passes only if the loader sorts by capture date itself.
    std::vector<Asset> page = {image("undated"), image("old", "2020-01-01T00:00:00"),
                               image("new", "2024-01-01T00:00:00"), image("mid", "2022-01-01T00:00:00")};
    ASSERT_TRUE(store::store_asset_page(m.c, "cat", page));
    auto loaded = store::load_assets(m.c, "cat");
    ASSERT_TRUE(loaded);
    std::vector<std::string> order;
    for (const auto& a : *loaded) order.push_back(a.id);
    EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old", "undated"}));
}

TEST(LrCloudMirror, RenditionsTextRoundTripsAndDropsUnknownPieces) {
    struct Case {
        const char* text;
        std::vector<RenditionKind> kinds;
    } cases[] = {
        {"640,bogus,2048", {RenditionKind::r640, RenditionKind::r2048}},
        {"", {}},
        {",,", {}},
        {"thumbnail2x,1280", {RenditionKind::thumbnail2x, RenditionKind::r1280}},
        {"1280,", {RenditionKind::r1280}},
    };
    // An unknown or empty piece is skipped without spoiling its neighbours: "640,bogus,2048" still
    // gives two kinds, and ",," gives none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(store::renditions_from_text(c.text), c.kinds);
    }
    // These spellings are stored in the renditions column. Changing one would make rows already
    // written lose that rendition on reading, since names that are not recognised are dropped.
    EXPECT_EQ(store::renditions_text({RenditionKind::thumbnail2x, RenditionKind::r640, RenditionKind::r1280,
                                      RenditionKind::r2048}),
              "thumbnail2x,640,1280,2048");
}

TEST(LrCloudMirror, APageIsStoredWholeOrNotAtAll) {
    Mem m;
    ASSERT_TRUE(store::store_asset(m.c, "cat", image("kept", "2020-01-01T00:00:00")));
    // A page listing one id twice keeps its last entry.
    Asset first = image("dup");
    first.file_name = "first.jpg";
    Asset second = image("dup");
    second.file_name = "second.jpg";
    std::vector<Asset> page = {first, image("p2"), second};
    ASSERT_TRUE(store::store_asset_page(m.c, "cat", page));
    EXPECT_EQ(**m.c.query_str("SELECT file_name FROM lrcloud_assets WHERE asset_id = 'dup'"), "second.jpg");
    // Four assets were passed in, but the two "dup" entries share a row: kept, dup and p2.
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets"), 3);

    // A row the table refuses ends the page: none of its rows is stored and
    // the rows already there are untouched. (A width too large for a
    // narrowed column stands in for any failing row.)
    ASSERT_TRUE(m.c.exec("ALTER TABLE lrcloud_assets ALTER COLUMN width SET DATA TYPE UTINYINT"));
    // The refused asset sits in the middle, so q1 shows that a row ahead of the failure is undone
    // and q3 that nothing after it is stored.
    std::vector<Asset> failing = {image("q1"), image("bad"), image("q3")};
    // UTINYINT holds 0 to 255, so 4000 does not fit.
    failing[1].width = 4000;
    auto r = store::store_asset_page(m.c, "cat", failing);
    EXPECT_FALSE(r);
    // The failed page must also end its transaction, or the single store at the end of this test
    // would run inside the abandoned one.
    EXPECT_FALSE(m.c.in_transaction());
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets WHERE asset_id IN ('q1', 'bad', 'q3')"), 0);
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets"), 3);
    // The connection is usable again afterwards.
    EXPECT_TRUE(store::store_asset(m.c, "cat", image("after")));
}

// The append of a first listing's page refuses a page holding an asset
// already stored, whole, leaving the row as it was; a page listing one id
// twice keeps its last entry, as the replacing store does.
TEST(LrCloudMirror, AppendingANewPageFailsWholeOnAnAssetAlreadyHeld) {
    Mem m;
    EXPECT_FALSE(*store::mirror_has_catalog(m.c, "cat"));
    Asset first = image("dup");
    first.file_name = "first.jpg";
    Asset second = image("dup");
    second.file_name = "second.jpg";
    std::vector<Asset> page = {first, image("p2"), second};
    ASSERT_TRUE(store::append_new_asset_page(m.c, "cat", page));
    EXPECT_EQ(**m.c.query_str("SELECT file_name FROM lrcloud_assets WHERE asset_id = 'dup'"), "second.jpg");
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets"), 2);
    EXPECT_TRUE(*store::mirror_has_catalog(m.c, "cat"));
    EXPECT_FALSE(*store::mirror_has_catalog(m.c, "other"));

    Asset again = image("dup");
    again.file_name = "again.jpg";
    std::vector<Asset> overlapping = {image("n1"), again, image("n3")};
    EXPECT_FALSE(store::append_new_asset_page(m.c, "cat", overlapping));
    EXPECT_FALSE(m.c.in_transaction());
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets WHERE asset_id IN ('n1', 'n3')"), 0);
    EXPECT_EQ(**m.c.query_str("SELECT file_name FROM lrcloud_assets WHERE asset_id = 'dup'"), "second.jpg");
    // The same page under the replacing store: every row, the new one wins.
    ASSERT_TRUE(store::store_asset_page(m.c, "cat", overlapping));
    EXPECT_EQ(**m.c.query_str("SELECT file_name FROM lrcloud_assets WHERE asset_id = 'dup'"), "again.jpg");
    // p2 and dup from the first page, plus n1 and n3; the replaced dup adds no row.
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_assets"), 4);
}

TEST(LrCloudMirror, FailedReadsAreErrorsNeverEmptyLists) {
    Mem m;
    ASSERT_TRUE(store::store_asset(m.c, "cat", image("a")));
    ASSERT_TRUE(m.c.exec("DROP TABLE lrcloud_assets"));
    // An empty list or a zero count here would look to a caller just like a catalog without
    // assets.
    EXPECT_FALSE(store::load_assets(m.c, "cat"));
    EXPECT_FALSE(store::live_asset_ids(m.c, "cat"));
    EXPECT_FALSE(store::count_live_assets(m.c, "cat"));
}

TEST(LrCloudMirror, CursorIsUsableOnlyAfterACompleteListingWithATime) {
    Mem m;
    struct Case {
        const char* name;
        const char* insert;  // none: no row
        std::optional<std::string> cursor;
    } cases[] = {
        {"no row", nullptr, std::nullopt},
        {"complete", "INSERT INTO lrcloud_cursor VALUES ('cat', '2024-05-01T10:20:30', TRUE)",
         "2024-05-01T10:20:30"},
        {"incomplete", "INSERT INTO lrcloud_cursor VALUES ('cat', '2024-05-01T10:20:30', FALSE)", std::nullopt},
        {"default flag", "INSERT INTO lrcloud_cursor (catalog_id, updated_since) VALUES ('cat', '2024')",
         std::nullopt},
        {"null flag", "INSERT INTO lrcloud_cursor VALUES ('cat', '2024', NULL)", std::nullopt},
        {"null time", "INSERT INTO lrcloud_cursor VALUES ('cat', NULL, TRUE)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty table, so the row under test is the only one the read can
        // find.
        ASSERT_TRUE(m.c.exec("DELETE FROM lrcloud_cursor"));
        if (c.insert) {
            ASSERT_TRUE(m.c.exec(c.insert));
        }
        auto got = store::read_listing_cursor(m.c, "cat");
        // Having no usable cursor is a successful read that holds nullopt; the error state is kept
        // for reads that fail.
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.cursor);
        EXPECT_EQ(*store::read_listing_cursor(m.c, "other"), std::nullopt);
    }

    ASSERT_TRUE(store::write_listing_cursor(m.c, "cat", std::string("2025-01-01T00:00:00")));
    EXPECT_EQ(*store::read_listing_cursor(m.c, "cat"), "2025-01-01T00:00:00");
    ASSERT_TRUE(store::write_listing_cursor(m.c, "cat", std::nullopt));
    EXPECT_EQ(*store::read_listing_cursor(m.c, "cat"), std::nullopt);
    // Writing nullopt replaced the timed row with one that is still marked complete but has no
    // time. The row therefore exists, yet reads as no cursor.
    EXPECT_EQ(rows(m, "SELECT count(*) FROM lrcloud_cursor WHERE catalog_id = 'cat' AND complete"), 1);
}

}  // namespace
