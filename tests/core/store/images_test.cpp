#include "core/store/images.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using quillo_core::db::params;

namespace {

struct Mem {
    db::Database db = *db::Database::open(":memory:");
    db::Connection c = *db::Connection::open(db);
    Mem() { EXPECT_TRUE(quillo_test::create_core_tables(c)); }
    db::Row row(std::int64_t id) {
        auto r = c.query_row(
            "SELECT lr_id, session_id, catalog, lat, lon, lr_path, thumbnail_path FROM images WHERE id = ?",
            params(id));
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : db::Row({});
    }
    std::int64_t count() { return **c.query_i64("SELECT count(*) FROM images"); }
};

TEST(InsertImage, CreatesTheRowOnceAndKeepsItsValues) {
    Mem m;
    auto id = insert_image(m.c, 7, "lr-1", 48.5f, 2.25f, "Main", "/p/a.jpg", "/t/a.jpg");
    ASSERT_TRUE(id) << id.error().to_string();
    auto r = m.row(*id);
    EXPECT_EQ(r.str(0), "lr-1");
    EXPECT_EQ(r.i64(1), 7);
    EXPECT_EQ(r.str(2), "Main");
    EXPECT_FLOAT_EQ(static_cast<float>(r.f64(3)), 48.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(r.f64(4)), 2.25f);
    EXPECT_EQ(r.str(5), "/p/a.jpg");
    EXPECT_EQ(r.str(6), "/t/a.jpg");

    // Again, with other values: same id, one row, the stored values stay.
    auto again = insert_image(m.c, 9, "lr-1", 1.0f, 1.0f, "Other", "/p/b.jpg", "/t/b.jpg");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(m.count(), 1);
    auto r2 = m.row(*id);
    EXPECT_EQ(r2.i64(1), 7);
    EXPECT_EQ(r2.str(2), "Main");
    EXPECT_EQ(r2.str(5), "/p/a.jpg");
    EXPECT_EQ(r2.str(6), "/t/a.jpg");

    // Empty catalog and absent values are NULL; an SQL-looking id is just an id.
    auto other = insert_image(m.c, 7, "x'); DROP TABLE images; --", std::nullopt, std::nullopt, "", std::nullopt,
                              std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *id);
    auto r3 = m.row(*other);
    EXPECT_EQ(r3.str(0), "x'); DROP TABLE images; --");
    for (int col : {2, 3, 4, 5, 6}) EXPECT_TRUE(r3.is_null(col)) << col;
}

TEST(InsertImage, FillsPathsOnlyWhereMissing) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_lr, stored_thumb;
        std::optional<std::string_view> new_lr, new_thumb;
        std::optional<std::string> want_lr, want_thumb;
    } cases[] = {
        {"null both filled", std::nullopt, std::nullopt, "/new", "/tnew", "/new", "/tnew"},
        {"empty lr_path filled", "", std::nullopt, "/new", std::nullopt, "/new", std::nullopt},
        {"set values kept", "/old", "/told", "/new", "/tnew", "/old", "/told"},
        {"empty thumbnail kept", std::nullopt, "", std::nullopt, "/tnew", std::nullopt, ""},
        {"empty new lr_path ignored", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
        {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) {
        Mem m;
        ASSERT_TRUE(m.c.execute("INSERT INTO images (lr_id, lr_path, thumbnail_path) VALUES ('a', ?, ?)",
                                params(tc.stored_lr, tc.stored_thumb)));
        auto id = insert_image(m.c, 1, "a", std::nullopt, std::nullopt, "C", tc.new_lr, tc.new_thumb);
        ASSERT_TRUE(id) << tc.name;
        auto r = m.row(*id);
        EXPECT_EQ(r.opt_str(5), tc.want_lr) << tc.name;
        EXPECT_EQ(r.opt_str(6), tc.want_thumb) << tc.name;
        EXPECT_TRUE(r.is_null(2)) << tc.name;  // the catalog of an existing row is not touched
    }
}

TEST(InsertImage, FailureToCreateIsAnError) {
    Mem m;
    ASSERT_TRUE(m.c.exec("DROP TABLE images"));
    EXPECT_FALSE(insert_image(m.c, 1, "a", std::nullopt, std::nullopt, "C", std::nullopt, std::nullopt));
}

// ------------------------------------------------------------ the analysis road's writes

// Text of every column of `cols` for the photo `lr_id`, "NULL" for a NULL.
std::string columns(db::Connection& c, std::string_view cols, std::string_view lr_id) {
    auto r = c.query_row(
        fmt::format("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (SELECT {} FROM images WHERE lr_id = ?)", cols),
        params(lr_id));
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().to_string());
    if (!r || !*r) return {};
    std::string out;
    for (std::size_t i = 0; i < (*r)->size(); ++i) {
        out += i ? "|" : "";
        out += (*r)->opt_str(i).value_or("NULL");
    }
    return out;
}

TEST(StoredImage, LookupsReadTheRowAsStored) {
    Mem m;
    ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id, trip_id, location_manual, thumbnail_path, lr_path) VALUES "
                         "('plain', NULL, NULL, '/t', '/p'), ('tripped', 4, TRUE, NULL, ''), "
                         "('no path', NULL, FALSE, '/t', NULL)"));
    struct Case {
        const char* lr_id;
        bool on_trip, manual, thumbnail_missing, path_missing;
    } cases[] = {
        {"plain", false, false, false, false},
        {"tripped", true, true, true, true},
        {"no path", false, false, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.lr_id);
        auto got = store::find_stored_image(m.c, tc.lr_id);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->id, **m.c.query_i64("SELECT id FROM images WHERE lr_id = ?", params(tc.lr_id)));
        EXPECT_EQ((*got)->on_trip, tc.on_trip);
        EXPECT_EQ((*got)->location_manual, tc.manual);
        EXPECT_EQ((*got)->thumbnail_missing, tc.thumbnail_missing);
        EXPECT_EQ((*got)->path_missing, tc.path_missing);
        auto placement = store::find_image_placement(m.c, tc.lr_id);
        ASSERT_TRUE(placement && *placement);
        EXPECT_EQ((*placement)->id, (*got)->id);
        EXPECT_EQ((*placement)->location_manual, tc.manual);
    }
    auto none = store::find_stored_image(m.c, "x' OR '1'='1");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto no_placement = store::find_image_placement(m.c, "missing");
    ASSERT_TRUE(no_placement);
    EXPECT_FALSE(no_placement->has_value());
    ASSERT_TRUE(m.c.exec("DROP TABLE images"));
    EXPECT_FALSE(store::find_stored_image(m.c, "plain"));  // a failed read is an error, not "no row"
}

TEST(ImageFacts, OnlyThePresentColumnsAreWritten) {
    const char* kCols = "lat, lon, rating, color_label, edited, strftime(captured_at, '%Y-%m-%d %H:%M:%S'), "
                        "camera_make, lens, iso, focal_mm, analyzed_at IS NOT NULL, thumbnail_path, lr_path, "
                        "preview_digest";
    struct Case {
        const char* name;
        store::ImageFacts facts;
        const char* want;
    } cases[] = {
        {"nothing given writes nothing", {}, "1.5|2.5|3|red|true|2020-01-01 00:00:00|Make|L|100|50.0|false|/t|/p|d"},
        {"some columns",
         {.rating = 5, .color_label = "blue", .camera_make = "Other", .focal_mm = 35.0},
         "1.5|2.5|5|blue|true|2020-01-01 00:00:00|Other|L|100|35.0|false|/t|/p|d"},
        {"place, time and stamp",
         {.lat = 10.0f, .lon = -20.0f, .edited = false, .captured_at = "2024-05-06 07:08:09", .analyzed_now = true},
         "10.0|-20.0|3|red|false|2024-05-06 07:08:09|Make|L|100|50.0|true|/t|/p|d"},
        {"paths and digest, a quote stays a value",
         {.thumbnail_path = "/t2", .lr_path = "/it's", .preview_digest = "e"},
         "1.5|2.5|3|red|true|2020-01-01 00:00:00|Make|L|100|50.0|false|/t2|/it's|e"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Mem m;
        ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id, lat, lon, rating, color_label, edited, captured_at, "
                             "camera_make, lens, iso, focal_mm, thumbnail_path, lr_path, preview_digest) VALUES "
                             "('a', 1.5, 2.5, 3, 'red', TRUE, TIMESTAMP '2020-01-01 00:00:00', 'Make', 'L', '100', "
                             "50, '/t', '/p', 'd'), ('b', 0, 0, 0, 'x', FALSE, NULL, 'B', 'B', 'B', 1, '/b', '/b', 'b')"));
        const std::string other = columns(m.c, kCols, "b");
        const auto id = **m.c.query_i64("SELECT id FROM images WHERE lr_id = 'a'");
        EXPECT_EQ(tc.facts.empty(), std::string_view(tc.name) == "nothing given writes nothing");
        auto r = store::update_image_facts(m.c, id, tc.facts);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(columns(m.c, kCols, "a"), tc.want);
        EXPECT_EQ(columns(m.c, kCols, "b"), other);  // no other row moves
    }
}

TEST(ImageFacts, AFailedWriteIsAnError) {
    Mem m;
    ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id) VALUES ('a')"));
    const auto id = **m.c.query_i64("SELECT id FROM images WHERE lr_id = 'a'");
    EXPECT_FALSE(store::update_image_facts(m.c, id, {.captured_at = "not a time"}));
}

TEST(ImagePlace, TripReleaseCountryAndCity) {
    Mem m;
    ASSERT_TRUE(m.c.exec(
        "INSERT INTO images (lr_id, trip_id, location, country, country_code, pre_trip_location, pre_trip_country, "
        "pre_trip_country_code, lat, lon, location_manual, geo_city) VALUES "
        "('trip', 7, 'Trip place', 'Tripland', 'TL', 'Home', 'France', 'FR', NULL, NULL, FALSE, 'Paris'), "
        "('hand', NULL, 'Here', 'Spain', 'ES', NULL, NULL, NULL, 40.0, -3.0, TRUE, 'Madrid')"));
    auto id_of = [&](const char* lr_id) { return **m.c.query_i64("SELECT id FROM images WHERE lr_id = ?", params(lr_id)); };
    const char* kPlace = "trip_id, location, country, country_code, pre_trip_location, pre_trip_country, "
                         "pre_trip_country_code, lat, lon, geo_city";

    // A photo on no trip is not touched; one on a trip gets its own place back.
    EXPECT_EQ(*store::release_trip_placement(m.c, id_of("hand"), 1.0f, 2.0f), 0);
    EXPECT_EQ(columns(m.c, kPlace, "hand"), "NULL|Here|Spain|ES|NULL|NULL|NULL|40.0|-3.0|Madrid");
    EXPECT_EQ(*store::release_trip_placement(m.c, id_of("trip"), 48.5f, 2.25f), 1);
    EXPECT_EQ(columns(m.c, kPlace, "trip"), "NULL|Home|France|FR|NULL|NULL|NULL|48.5|2.25|Paris");

    // The guarded country write leaves a photo placed by hand.
    ASSERT_TRUE(store::set_country_unless_manual(m.c, id_of("hand"), "Italy", "IT"));
    ASSERT_TRUE(store::set_country_unless_manual(m.c, id_of("trip"), "Belgium", std::nullopt));
    EXPECT_EQ(columns(m.c, "country, country_code", "hand"), "Spain|ES");
    EXPECT_EQ(columns(m.c, "country, country_code", "trip"), "Belgium|NULL");
    // The single-column writes are not guarded.
    ASSERT_TRUE(store::set_country_name(m.c, id_of("hand"), "Portugal"));
    ASSERT_TRUE(store::set_country_code(m.c, id_of("hand"), "PT"));
    EXPECT_EQ(columns(m.c, "country, country_code", "hand"), "Portugal|PT");

    // The city goes only when the photo moved by more than 0.00001 degree.
    struct Case {
        const char* name;
        float lat, lon;
        const char* city;
    } cases[] = {
        {"same place", 40.0f, -3.0f, "Madrid"},
        {"moved in latitude", 40.001f, -3.0f, "NULL"},
        {"moved in longitude", 40.0f, -3.001f, "NULL"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(m.c.exec("UPDATE images SET geo_city = 'Madrid', lat = 40.0, lon = -3.0 WHERE lr_id = 'hand'"));
        ASSERT_TRUE(store::clear_geo_city_if_moved(m.c, id_of("hand"), tc.lat, tc.lon));
        EXPECT_EQ(columns(m.c, "geo_city", "hand"), tc.city);
    }
    ASSERT_TRUE(m.c.exec("UPDATE images SET geo_city = 'Somewhere', lat = NULL WHERE lr_id = 'hand'"));
    ASSERT_TRUE(store::clear_geo_city_if_moved(m.c, id_of("hand"), 40.0f, -3.0f));
    EXPECT_EQ(columns(m.c, "geo_city", "hand"), "NULL");  // no stored place: the city cannot stand
}

}  // namespace
