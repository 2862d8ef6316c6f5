/*
 * Drives the image store functions against a small test database and compares the rows they leave
 * with expected values. A test seeds the images table, mostly with raw SQL, calls the function
 * under test, then reads columns back as text or through the matching lookup. Many tests carry a
 * second photo that must read the same after a write aimed at the first, which catches a condition
 * that reaches too far. Where several cases share one database, they either put the rows back at
 * the top of each case or deliberately build on what the case before left. Failure tests break the
 * table or pass an unusable value and expect an error, not an empty answer.
 */
#include "core/store/images.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using quillo_core::db::params;

namespace {

// The tests read the columns of `row` by position: 0 lr_id, 1 session_id, 2 catalog, 3 lat, 4 lon,
// 5 lr_path, 6 thumbnail_path. A new column can go at the end of the SELECT, but moving one would
// shift the meaning of those numbers.
struct Mem : quillo_test::CoreTablesDb {
    db::Row row(std::int64_t id) {
        auto r = c.query_row(
            "SELECT lr_id, session_id, catalog, lat, lon, lr_path, thumbnail_path FROM images WHERE id = ?",
            params(id));
        EXPECT_TRUE(r && *r);
        // EXPECT_TRUE records a failure and carries on, so the same condition is tested again
        // before the two dereferences: the first star opens the result, the second the optional
        // row, which is empty when no photo has this id.
        return r && *r ? **r : db::Row({});
    }
    // An aggregate without GROUP BY gives one row even for an empty table, so the inner optional
    // holds a value as long as the query itself succeeds.
    std::int64_t count() { return **c.query_i64("SELECT count(*) FROM images"); }
};

// Creation is keyed on lr_id: the first call makes the row, and a second call with the same
// identifier answers the same id. The second call differs in session, place, source and both
// paths, so any overwrite would show in the checks that follow.
TEST(InsertImage, CreatesTheRowOnceAndKeepsItsValues) {
    Mem m;
    auto id = insert_image(m.c, 7, "lr-1", 48.5f, 2.25f, "Main", "/p/a.jpg", "/t/a.jpg");
    ASSERT_TRUE(id) << id.error().to_string();
    auto r = m.row(*id);
    EXPECT_EQ(r.str(0), "lr-1");
    EXPECT_EQ(r.i64(1), 7);
    EXPECT_EQ(r.str(2), "Main");
    // The coordinates go in as float and are read as double, so the value is narrowed again before
    // comparing. 48.5 and 2.25 have exact binary forms, which keeps rounding out of the check.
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
    // Columns 2 to 6 are catalog, lat, lon, lr_path and thumbnail_path. Column 1 is left out
    // because this call did give a session, 7.
    for (int col : {2, 3, 4, 5, 6}) EXPECT_TRUE(r3.is_null(col)) << col;
}

// The two paths have different ideas of missing. A stored lr_path of NULL or "" is filled, so ""
// with a new "/new" ends as "/new"; a thumbnail path is filled only from NULL, so a stored ""
// stays "" even when "/tnew" is offered. A new lr_path of "" counts as not given and leaves NULL
// in place.
TEST(InsertImage, FillsPathsOnlyWhereMissing) {
    struct Case {
        const char* name;
        // nullopt stands for NULL in the stored and wanted fields, and for an argument not given
        // in the new ones. The empty string is kept apart from both, since the cases turn on that
        // difference.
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
        // Each case inserts a photo with the same identifier 'a', so it gets its own database
        // instead of finding the row of the case before.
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
    // With the table gone neither the lookup nor the insert can work, and the caller must see that
    // as an error because there is no id to hand back.
    EXPECT_FALSE(insert_image(m.c, 1, "a", std::nullopt, std::nullopt, "C", std::nullopt, std::nullopt));
}

// ------------------------------------------------------------ the analysis road's writes

// Text of every column of `cols` for the photo `lr_id`, "NULL" for a NULL.
std::string columns(db::Connection& c, std::string_view cols, std::string_view lr_id) {
    // DuckDB expands COLUMNS(*) to one cast per column of the inner SELECT, so a list of any
    // length comes back as text. `cols` is pasted into the statement, which lets callers pass
    // expressions such as `analyzed_at IS NOT NULL` or `* EXCLUDE (...)`; it must therefore be SQL
    // written in the test, while lr_id is bound as a value.
    auto r = c.query_row(
        fmt::format("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (SELECT {} FROM images WHERE lr_id = ?)", cols),
        params(lr_id));
    // The message tells the two failures apart: a query that ran but matched no photo, and a query
    // that failed, for instance through a misspelt column in `cols`.
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().to_string());
    if (!r || !*r) return {};
    std::string out;
    for (std::size_t i = 0; i < (*r)->size(); ++i) {
        // The separator goes before every column but the first, giving text like "1|NULL|x". A
        // stored string "NULL" would print like a real NULL, so fixture values should not use that
        // word.
        out += i ? "|" : "";
        out += (*r)->opt_str(i).value_or("NULL");
    }
    return out;
}

// Shows how stored values become flags. A trip_id that is not NULL means on a trip, and a NULL
// location_manual reads as false, the same as FALSE. A path is missing when it is NULL or "", as
// 'no path' and 'tripped' show.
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
        // The id is assigned by the database, so the expected one is fetched by a separate query
        // and not written as a number. The placement lookup is then held to the same id.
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
    // The text would match every row if it were pasted into the condition. Finding none shows that
    // it is compared as a plain identifier.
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
    // Two columns are reshaped so that they compare as fixed text: the capture time is formatted
    // to whole seconds, and analyzed_at is reduced to whether it is set, because its value depends
    // on when the test runs.
    const char* kCols = "lat, lon, rating, color_label, edited, strftime(captured_at, '%Y-%m-%d %H:%M:%S'), "
                        "camera_make, lens, iso, focal_mm, analyzed_at IS NOT NULL, thumbnail_path, lr_path, "
                        "preview_digest";
    // A field left out of ImageFacts leaves its column alone; it does not clear it. With only
    // rating 5, colour, make and focal length given, the lens stays "L" and the iso "100". This is
    // the opposite of the plain columns of FileFacts further down, where absent means NULL.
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
        // Taken before the write, so that the later comparison shows the other photo unchanged,
        // without spelling out its values.
        const std::string other = columns(m.c, kCols, "b");
        const auto id = **m.c.query_i64("SELECT id FROM images WHERE lr_id = 'a'");
        // Only the first case has no facts, and it is recognised by its name. Renaming that case
        // means changing this string too, or the check on `empty()` turns round for it.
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
    // The capture time is handed over as text and has to become a timestamp in the database. Text
    // that cannot be converted must surface as an error of the write.
    EXPECT_FALSE(store::update_image_facts(m.c, id, {.captured_at = "not a time"}));
}

// The steps share two photos and build on each other: 'trip' starts out marked as placed by hand,
// and only its release from the trip clears that mark. The guarded country write further down
// relies on this to reach 'trip' while it skips 'hand'.
TEST(ImagePlace, TripReleaseCountryAndCity) {
    Mem m;
    ASSERT_TRUE(m.c.exec(
        "INSERT INTO images (lr_id, trip_id, location, country, country_code, pre_trip_location, pre_trip_country, "
        "pre_trip_country_code, lat, lon, location_manual, geo_city, location_accuracy_m) VALUES "
        "('trip', 7, 'Trip place', 'Tripland', 'TL', 'Home', 'France', 'FR', -19.5, 16.5, TRUE, 'Outjo', 25000), "
        "('hand', NULL, 'Here', 'Spain', 'ES', NULL, NULL, NULL, 40.0, -3.0, TRUE, 'Madrid', 10)"));
    auto id_of = [&](const char* lr_id) { return **m.c.query_i64("SELECT id FROM images WHERE lr_id = ?", params(lr_id)); };
    const char* kPlace = "trip_id, location, country, country_code, pre_trip_location, pre_trip_country, "
                         "pre_trip_country_code, lat, lon, geo_city, location_manual, location_accuracy_m";

    // A photo on no trip is not touched; one on a trip gets its own place
    // back, loses the trip's city label and accuracy, and is no longer
    // marked as placed by hand.
    EXPECT_EQ(*store::release_trip_placement(m.c, id_of("hand"), 1.0f, 2.0f), 0);
    EXPECT_EQ(columns(m.c, kPlace, "hand"), "NULL|Here|Spain|ES|NULL|NULL|NULL|40.0|-3.0|Madrid|true|10");
    // The answer is the number of rows changed. Location, country and code come back from the
    // pre_trip columns, which are then emptied, while the coordinates are the two arguments:
    // -19.5, 16.5 becomes 48.5, 2.25.
    EXPECT_EQ(*store::release_trip_placement(m.c, id_of("trip"), 48.5f, 2.25f), 1);
    EXPECT_EQ(columns(m.c, kPlace, "trip"), "NULL|Home|France|FR|NULL|NULL|NULL|48.5|2.25|NULL|false|NULL");

    // The guarded country write leaves a photo placed by hand.
    ASSERT_TRUE(store::set_country_unless_manual(m.c, id_of("hand"), "Italy", "IT"));
    // Passing no code clears the stored one. The release had put "FR" back, and leaving that
    // beside the new name would pair Belgium with the code of France.
    ASSERT_TRUE(store::set_country_unless_manual(m.c, id_of("trip"), "Belgium", std::nullopt));
    EXPECT_EQ(columns(m.c, "country, country_code", "hand"), "Spain|ES");
    EXPECT_EQ(columns(m.c, "country, country_code", "trip"), "Belgium|NULL");
    // The single-column writes are not guarded.
    ASSERT_TRUE(store::set_country_name(m.c, id_of("hand"), "Portugal"));
    ASSERT_TRUE(store::set_country_code(m.c, id_of("hand"), "PT"));
    EXPECT_EQ(columns(m.c, "country, country_code", "hand"), "Portugal|PT");

    // The city goes only when the photo moved by more than 0.00001 degree.
    struct Case {
        // The moved cases differ by 0.001 degree, a hundred times the limit, and each moves along
        // one axis only, so a check that looked at just one of the two coordinates would fail a
        // case.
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
        // Place and city are put back before each case, because a cleared city would otherwise
        // stay NULL and let a later case that expects a clear pass without doing anything.
        ASSERT_TRUE(m.c.exec("UPDATE images SET geo_city = 'Madrid', lat = 40.0, lon = -3.0 WHERE lr_id = 'hand'"));
        ASSERT_TRUE(store::clear_geo_city_if_moved(m.c, id_of("hand"), tc.lat, tc.lon));
        EXPECT_EQ(columns(m.c, "geo_city", "hand"), tc.city);
    }
    // In SQL a difference with NULL is NULL, which no "greater than" condition accepts, so a
    // missing coordinate needs handling of its own. Longitude still matches the argument here,
    // which leaves the missing latitude as the only ground for clearing.
    ASSERT_TRUE(m.c.exec("UPDATE images SET geo_city = 'Somewhere', lat = NULL WHERE lr_id = 'hand'"));
    ASSERT_TRUE(store::clear_geo_city_if_moved(m.c, id_of("hand"), 40.0f, -3.0f));
    EXPECT_EQ(columns(m.c, "geo_city", "hand"), "NULL");  // no stored place: the city cannot stand
}

// ------------------------------------------------------------ by identifier

// Two photos with every column these writes touch filled; only 'a' is
// written, 'b' shows that no other row moves.
constexpr const char* kFilledRows =
    "INSERT INTO images (lr_id, content_hash, file_mtime, file_size, rel_dir, file_ino, thumb_version, develop_sig, "
    "sidecar_sig, pixel_sig, dop_sig, dxo_pending, dxo_variant, dxo_preview_sig, frame_basis, frame_w, frame_h, "
    "frame_geometry, lr_path) VALUES "
    "('a', 'h0', 10, 20, 'd0', 30, 40, 'dev0', 'side0', 'pix0', 'dop0', TRUE, 'v0', 'pv0', 'lr_plugin', 1, 2, 'g0', "
    "'/p0'), "
    "('b', 'hb', 1, 1, 'db', 1, 1, 'devb', 'sb', 'pb', 'dopb', TRUE, 'vb', 'pvb', 'lr_plugin', 1, 1, 'gb', '/pb')";

// Absence means different things here. The plain columns are always written, so an absent hash or
// size becomes NULL. An absent develop signature or group leaves its columns alone, but inside a
// group that is given, an absent member is cleared: Signatures with no sidecar and "pix1" turns
// side0|pix0 into NULL|pix1 and leaves dop0.
TEST(FileFacts, EachGroupIsWrittenWholeOrNotAtAll) {
    const char* kCols = "content_hash, file_mtime, file_size, rel_dir, file_ino, thumb_version, develop_sig, "
                        "sidecar_sig, pixel_sig, dop_sig, dxo_pending, dxo_variant, dxo_preview_sig, frame_basis, "
                        "frame_w, frame_h, frame_geometry, lr_path";
    using F = store::FileFacts;
    struct Case {
        const char* name;
        F facts;
        const char* want;
    } cases[] = {
        {"plain columns only: absent ones become NULL, the groups stay",
         {.content_hash = "h1", .file_size = 7, .thumb_version = 99},
         "h1|NULL|7|NULL|NULL|99|dev0|side0|pix0|dop0|true|v0|pv0|lr_plugin|1|2|g0|/p0"},
        {"develop signature and a quote in a value",
         {.content_hash = "it's", .file_mtime = 11, .file_size = 12, .rel_dir = "o'dir", .file_ino = 13,
          .thumb_version = 14, .develop_sig = "d'); DROP TABLE images; --"},
         "it's|11|12|o'dir|13|14|d'); DROP TABLE images; --|side0|pix0|dop0|true|v0|pv0|lr_plugin|1|2|g0|/p0"},
        {"signatures go together: the absent one is cleared",
         {.thumb_version = 1, .signatures = F::Signatures{std::nullopt, "pix1"}},
         "NULL|NULL|NULL|NULL|NULL|1|dev0|NULL|pix1|dop0|true|v0|pv0|lr_plugin|1|2|g0|/p0"},
        {"DxO state without its frame leaves the frame",
         {.thumb_version = 1, .dxo = F::Dxo{"dop1", false, std::nullopt, std::nullopt}},
         "NULL|NULL|NULL|NULL|NULL|1|dev0|side0|pix0|dop1|false|NULL|NULL|lr_plugin|1|2|g0|/p0"},
        {"a DxO frame becomes the photo's frame",
         {.thumb_version = 1,
          .dxo = F::Dxo{"dop2", true, "v2", "pv2"},
          .dxo_frame = F::DxoFrame{640, 480, "{\"rotation\":90}"}},
         "NULL|NULL|NULL|NULL|NULL|1|dev0|side0|pix0|dop2|true|v2|pv2|dxo|640|480|{\"rotation\":90}|/p0"},
    };
    Mem m;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Both statements run in one exec, so each case starts from the same filled rows. Every
        // column starts with a value, which makes a wrongly cleared column as visible as a wrongly
        // written one.
        ASSERT_TRUE(m.c.exec(std::string("DELETE FROM images; ") + kFilledRows));
        const std::string other = columns(m.c, kCols, "b");
        auto r = store::update_file_facts(m.c, "a", tc.facts);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(columns(m.c, kCols, "a"), tc.want);
        EXPECT_EQ(columns(m.c, kCols, "b"), other);
    }
}

// A new photo's row written by one statement is the row the step by step
// writes (create, country, facts, file facts, first revision) leave.
TEST(NewImage, OneStatementWritesTheRowTheStepsWould) {
    using F = store::FileFacts;
    // The cases keep a pointer to this value, not a copy, so it has to outlive the table and the
    // loop that reads it. Static storage takes care of that.
    static const store::PluginSend kSent{
        .frame = {.edited = true, .frame_w = 64, .frame_h = 48, .frame_geometry = "{\"rotation\":90}"},
        .develop_sig = "dev",
        .thumb_version = 17};
    // With no thumbnail version and no develop signature, the version and signature steps are
    // skipped. The frame step still runs, with every frame value absent.
    static const store::PluginSend kKept{};
    struct Case {
        const char* name;
        store::NewImage image;
    } cases[] = {
        {"bare: no source, no place, plain file facts", {.session_id = 3, .file = {.thumb_version = 5}}},
        {"everything known",
         {.session_id = 4,
          .catalog = "Main",
          .country = "France",
          .country_code = "FR",
          .facts = {.lat = 48.5f, .lon = 2.25f, .rating = 4, .color_label = "red", .captured_at = "2024-05-06 07:08:09",
                    .camera_make = "Make", .camera_model = "M", .camera_serial = "S", .lens = "L", .iso = "100",
                    .aperture = "f/4", .shutter_speed = "1/250", .focal_mm = 300.0, .analyzed_now = true,
                    .thumbnail_path = "/t/it's.jpg", .lr_path = "/p/it's.jpg"},
          .file = {.content_hash = "h", .file_mtime = 11, .file_size = 12, .rel_dir = "d", .file_ino = 13,
                   .thumb_version = 14, .develop_sig = "dev",
                   .signatures = F::Signatures{"side", "pix"},
                   .dxo = F::Dxo{"dop", true, "v", "pv"},
                   .dxo_frame = F::DxoFrame{640, 480, "{\"rotation\":90}"}},
          .rev = 1}},
        // No file was read: the frame, signature and cache versions it sent.
        {"a photo the plug-in sent, its thumbnail written",
         {.session_id = 5,
          .catalog = "Cat",
          .country = "Atlantis",
          .country_code = "XA",
          .location = "Reef",
          .facts = {.lat = 0.5f, .lon = -30.5f, .rating = 3, .edited = true, .analyzed_now = true,
                    .thumbnail_path = "/t/n.jpg", .lr_path = "/p/n.NEF", .preview_digest = "pd"},
          .file = {.content_hash = "not written", .thumb_version = 99},
          .rev = 1,
          .plugin = &kSent}},
        {"a photo the plug-in sent, its thumbnail kept",
         {.session_id = 5,
          .facts = {.analyzed_now = true},
          .rev = 1,
          .plugin = &kKept}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Mem m;
        // The case leaves lr_id out. The copy is written under "new" and the same values go
        // through the separate steps as "old", so the two rows can sit side by side in one
        // database.
        store::NewImage fresh = tc.image;
        fresh.lr_id = "new";
        auto id = store::insert_analysed_image(m.c, fresh);
        ASSERT_TRUE(id) << id.error().to_string();

        const auto& in = tc.image;
        // The paths are withheld here because update_image_facts writes them later from the same
        // facts. Handing them over twice would hide a path that the facts write had lost.
        auto stepped = insert_image(m.c, in.session_id, "old", in.facts.lat, in.facts.lon, in.catalog, std::nullopt,
                                    std::nullopt);
        ASSERT_TRUE(stepped);
        if (in.country || in.country_code) {
            ASSERT_TRUE(store::set_country_unless_manual(m.c, *stepped, in.country, in.country_code));
        }
        ASSERT_TRUE(store::update_image_facts(m.c, *stepped, in.facts));
        if (in.location) {
            ASSERT_TRUE(store::set_location(m.c, "old", in.location));
        }
        // A photo sent by the plug-in takes its frame, signature and versions from PluginSend, and
        // its file facts are ignored altogether. The case with the hash "not written" and version
        // 99 proves it: either value in the new row would make the two rows differ.
        if (const auto* p = in.plugin) {
            if (p->develop_sig) {
                ASSERT_TRUE(store::set_develop_sig(m.c, "old", *p->develop_sig));
            }
            ASSERT_TRUE(store::set_plugin_frame(m.c, "old", p->frame));
            if (p->thumb_version) {
                ASSERT_TRUE(store::set_thumb_version(m.c, "old", *p->thumb_version));
                // A new thumbnail version goes together with a display version of 0, not NULL. The
                // single statement must set both, or the comparison of whole rows fails.
                ASSERT_TRUE(store::set_display_version(m.c, "old", 0));
            }
        } else {
            ASSERT_TRUE(store::update_file_facts(m.c, "old", in.file));
        }
        if (in.rev) {
            // A row just created has no revision, so COALESCE counts it as 0 and the step leaves
            // 1. That is why the cases that give a revision give 1.
            ASSERT_TRUE(m.c.execute("UPDATE images SET rev = COALESCE(rev, 0) + 1 WHERE lr_id = 'old'"));
        }

        EXPECT_EQ(m.row(*id).str(0), "new");
        // The identifiers differ by design, and the two analysis stamps are taken at separate
        // moments, so only their presence is compared. Taking all other columns with `*` means
        // that a column added to the table is compared without any change here.
        const char* kCols = "* EXCLUDE (id, lr_id, analyzed_at), analyzed_at IS NOT NULL";
        EXPECT_EQ(columns(m.c, kCols, "new"), columns(m.c, kCols, "old"));
    }

    // The identifier is taken: an error, and the row stays as it was.
    Mem m;
    // Unlike insert_image, this insert does not answer the id of an existing photo: a second row
    // for "a" is refused, and session 1 with source "A" stays as first written.
    ASSERT_TRUE(store::insert_analysed_image(m.c, {.session_id = 1, .lr_id = "a", .catalog = "A"}));
    EXPECT_FALSE(store::insert_analysed_image(m.c, {.session_id = 2, .lr_id = "a", .catalog = "B"}));
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(columns(m.c, "session_id, catalog", "a"), "1|A");
}

// An inode of 0 is stored as it is by a move, but the other two writes treat it as unknown. A
// re-read that gives 0 keeps the stored 30, and adoption treats a stored 0 like NULL and fills in
// 31. Adoption changes nothing but the inode, so path, size and time stay at their old values.
TEST(FileLocation, MoveAdoptAndReReadTreatTheInodeDifferently) {
    const char* kCols = "lr_path, rel_dir, file_mtime, file_size, file_ino, sidecar_sig, dop_sig";
    enum class Write { move, adopt, walked };
    struct Case {
        const char* name;
        Write write;
        // Kept as SQL text because it is pasted into the UPDATE that prepares the row, where the
        // word NULL can stand as easily as a number.
        const char* stored_ino;  // SQL literal
        std::uint64_t ino;
        const char* want;
        // Adoption gives no count, so its cases carry 0 as a filler that is never compared.
        std::int64_t want_rows;  // for the writes that count them
    } cases[] = {
        {"a move writes every column, a zero inode too", Write::move, "30", 0, "/n'ew|nd|5|6|0|side0|dop0", 1},
        {"a move stores the new inode", Write::move, "30", 31, "/n'ew|nd|5|6|31|side0|dop0", 1},
        {"an inode is adopted where none is stored", Write::adopt, "NULL", 31, "/p0|d0|10|20|31|side0|dop0", 0},
        {"an inode of 0 counts as none stored", Write::adopt, "0", 31, "/p0|d0|10|20|31|side0|dop0", 0},
        {"a stored inode is never replaced by adoption", Write::adopt, "30", 31, "/p0|d0|10|20|30|side0|dop0", 0},
        {"a re-read keeps the stored inode when the walk gave 0", Write::walked, "30", 0,
         "/n'ew|nd|5|6|30|s'1|o1", 1},
        {"a re-read stores a walked inode", Write::walked, "30", 31, "/n'ew|nd|5|6|31|s'1|o1", 1},
    };
    Mem m;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(m.c.exec(std::string("DELETE FROM images; ") + kFilledRows));
        ASSERT_TRUE(m.c.exec(fmt::format("UPDATE images SET file_ino = {} WHERE lr_id = 'a'", tc.stored_ino)));
        const std::string other = columns(m.c, kCols, "b");
        // The order is path, folder, modification time, size, inode. None of the values equals
        // what the filled row holds, so a column that was not written stands out.
        const store::FileLocation file{"/n'ew", "nd", 5, 6, tc.ino};
        switch (tc.write) {
            case Write::move: {
                auto n = store::move_image_file(m.c, "a", file);
                ASSERT_TRUE(n) << n.error().to_string();
                EXPECT_EQ(*n, tc.want_rows);
                break;
            }
            case Write::adopt: ASSERT_TRUE(store::adopt_file_ino(m.c, "a", tc.ino)); break;
            case Write::walked: {
                // Besides the location, this write replaces the two signatures passed after it. A
                // move leaves both at side0 and dop0.
                auto n = store::store_walked_file(m.c, "a", file, "s'1", "o1");
                ASSERT_TRUE(n) << n.error().to_string();
                EXPECT_EQ(*n, tc.want_rows);
                break;
            }
        }
        EXPECT_EQ(columns(m.c, kCols, "a"), tc.want);
        EXPECT_EQ(columns(m.c, kCols, "b"), other);
    }
    // A photo without a row is no error, and nothing changes.
    auto n = store::store_walked_file(m.c, "missing", {"/x", "x", 1, 1, 1}, "", "");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
}

// Coordinates, location and region all give way to a photo placed by hand. The region also gives
// way when both coordinates are stored, but one missing coordinate is enough to let it in. The
// country code ignores the mark and looks only at its own column, where NULL and blanks alike
// count as missing.
TEST(ImagePlace, GuardedPlaceWritesByIdentifier) {
    const char* kPlace = "lat, lon, location, country_code";
    enum class Write { coordinates, location, region, country_code };
    struct Case {
        const char* name;
        const char* row;  // assignments on a photo placed at (1, 2) in 'Here', code 'FR'
        Write write;
        const char* want;
    } cases[] = {
        {"coordinates stored", "location_manual = NULL", Write::coordinates, "48.5|-2.25|Here|FR"},
        {"coordinates kept when placed by hand", "location_manual = TRUE", Write::coordinates, "1.0|2.0|Here|FR"},
        {"location stored", "location_manual = FALSE", Write::location, "1.0|2.0|Place 'X'|FR"},
        {"location kept when placed by hand", "location_manual = TRUE", Write::location, "1.0|2.0|Here|FR"},
        {"region kept when the photo has coordinates", "location_manual = FALSE", Write::region,
         "1.0|2.0|Here|FR"},
        {"region stored when a coordinate is missing", "lon = NULL", Write::region, "1.0|NULL|Region|FR"},
        {"region kept when placed by hand", "lat = NULL, location_manual = TRUE", Write::region,
         "NULL|2.0|Here|FR"},
        {"country code kept when one is stored", "location_manual = TRUE", Write::country_code,
         "1.0|2.0|Here|FR"},
        {"blank country code replaced", "country_code = '  '", Write::country_code, "1.0|2.0|Here|DE"},
        {"missing country code filled, even placed by hand", "country_code = NULL, location_manual = TRUE",
         Write::country_code, "1.0|2.0|Here|DE"},
    };
    Mem m;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(m.c.exec("DELETE FROM images; INSERT INTO images (lr_id, lat, lon, location, country_code) VALUES "
                             "('a', 1, 2, 'Here', 'FR'), ('b', 1, 2, 'Here', 'FR')"));
        // The assignments of the case touch only 'a', so 'b' keeps the seeded values and can be
        // checked against fixed text.
        ASSERT_TRUE(m.c.exec(fmt::format("UPDATE images SET {} WHERE lr_id = 'a'", tc.row)));
        // A starting value only: each branch of the switch replaces it, so the single check after
        // the switch covers all four writes.
        Result<> r = ok();
        switch (tc.write) {
            case Write::coordinates: r = store::set_coordinates_unless_manual(m.c, "a", 48.5f, -2.25f); break;
            case Write::location: r = store::set_location_unless_manual(m.c, "a", "Place 'X'"); break;
            case Write::region: r = store::set_region_unless_manual_or_located(m.c, "a", "Region"); break;
            case Write::country_code: r = store::set_country_code_if_missing(m.c, "a", "DE"); break;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(columns(m.c, kPlace, "a"), tc.want);
        EXPECT_EQ(columns(m.c, kPlace, "b"), "1.0|2.0|Here|FR");
    }
}

TEST(StoredImage, RenderingAndFrameRoundTrip) {
    Mem m;
    ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id, edited, frame_basis, frame_w, frame_h, frame_geometry) VALUES "
                         "('a', TRUE, 'dxo', 9, 9, 'old'), ('b', NULL, NULL, NULL, NULL, NULL)"));
    // Nothing stored reads as absent; a photo without a row is none.
    auto bare = store::find_stored_rendering(m.c, "a");
    ASSERT_TRUE(bare && *bare);
    EXPECT_FALSE((*bare)->preview_digest);
    EXPECT_FALSE((*bare)->develop_sig);
    // The two checks go together: the first shows that the read succeeded, the second that it
    // found no row. A missing photo is an ordinary answer, not an error.
    ASSERT_TRUE(store::find_stored_rendering(m.c, "missing"));
    EXPECT_FALSE(store::find_stored_rendering(m.c, "missing")->has_value());
    EXPECT_FALSE(store::find_stored_frame(m.c, "missing")->has_value());

    ASSERT_TRUE(store::set_preview_digest(m.c, "a", "dig'est"));
    ASSERT_TRUE(store::set_develop_sig(m.c, "a", "d:1"));
    auto stored = store::find_stored_rendering(m.c, "a");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->preview_digest, "dig'est");
    EXPECT_EQ((*stored)->develop_sig, "d:1");
    EXPECT_EQ(columns(m.c, "preview_digest, develop_sig", "b"), "NULL|NULL");

    // The plug-in's frame replaces every frame column, absent values too.
    struct Case {
        const char* name;
        // The values are the frame's edited flag, width, height and geometry, in that order. The
        // flag lands in frame_edited and not in the photo's own edited column.
        store::PluginFrame frame;
        const char* want;
        // True in both cases, because the row was created with edited TRUE and the frame writes
        // leave that column alone. After the empty frame, frame_edited is NULL while the photo
        // still reads as edited.
        std::optional<bool> edited;
    } cases[] = {
        {"a full frame", {true, 640, 480, "{\"x\":1}"}, "lr_plugin|true|640|480|{\"x\":1}", true},
        {"an empty frame clears the columns", {}, "lr_plugin|NULL|NULL|NULL|NULL", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The cases run on the same row in this order, so the empty frame has the 640 by 480
        // values of the first case to clear.
        ASSERT_TRUE(store::set_plugin_frame(m.c, "a", tc.frame));
        EXPECT_EQ(columns(m.c, "frame_basis, frame_edited, frame_w, frame_h, frame_geometry", "a"), tc.want);
        auto frame = store::find_stored_frame(m.c, "a");
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->frame_geometry, tc.frame.frame_geometry);
        EXPECT_EQ((*frame)->edited, tc.edited);  // the photo's own edited flag, not the frame's
    }
    EXPECT_EQ(columns(m.c, "frame_basis, frame_w, frame_geometry", "b"), "NULL|NULL|NULL");
}

// A NULL source is treated as the source "". Photo 'y' is therefore held elsewhere when "Main"
// asks, with "" as holder and as path, but not when "" asks.
TEST(StoredImage, HoldersKnownPhotosAndFolders) {
    Mem m;
    ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id, catalog, session_id, lr_path, rel_dir, pixel_sig) VALUES "
                         "('x', 'Main', 4, '/m/x.jpg', 'm', 'px'), ('y', NULL, NULL, NULL, NULL, NULL), "
                         "('z', 'Main', 4, NULL, NULL, NULL), ('w', 'Other', 5, '/o/w', 'o', NULL)"));
    struct Case {
        const char* name;
        const char* lr_id;
        const char* catalog;
        std::optional<std::string> holder, path;
    } cases[] = {
        {"held by the asking source", "x", "Main", std::nullopt, std::nullopt},
        {"held by another source", "x", "Folder", "Main", "/m/x.jpg"},
        {"a row without source is held by \"\"", "y", "Main", "", ""},
        {"no source is not another source for \"\"", "y", "", std::nullopt, std::nullopt},
        {"no row", "x' OR '1'='1", "Folder", std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = store::find_holder_elsewhere(m.c, tc.lr_id, tc.catalog);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->has_value(), tc.holder.has_value());
        // A mismatch was recorded just above without stopping the test, so both sides are checked
        // before being opened. The expected path is filled in whenever the holder is.
        if (*got && tc.holder) {
            EXPECT_EQ((*got)->catalog, *tc.holder);
            EXPECT_EQ((*got)->lr_path, *tc.path);
        }
    }

    auto known = store::find_known_image(m.c, "x");
    ASSERT_TRUE(known && *known);
    EXPECT_EQ((*known)->catalog, "Main");
    EXPECT_EQ((*known)->session_id, 4);
    EXPECT_EQ((*known)->pixel_sig, "px");
    auto bare = store::find_known_image(m.c, "y");
    ASSERT_TRUE(bare && *bare);
    // A NULL source or session reads as "" or 0, while the pixel signature stays optional, so a
    // caller can tell that none was ever stored.
    EXPECT_EQ((*bare)->catalog, "");
    EXPECT_EQ((*bare)->session_id, 0);
    EXPECT_FALSE((*bare)->pixel_sig);
    EXPECT_FALSE(store::find_known_image(m.c, "missing")->has_value());

    auto id = store::find_image_id(m.c, "w");
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(**id, **m.c.query_i64("SELECT id FROM images WHERE lr_id = 'w'"));
    EXPECT_FALSE(store::find_image_id(m.c, "missing")->has_value());

    auto folders = store::image_folders(m.c, "Main");
    ASSERT_TRUE(folders);
    // No order is relied on, so the pairs are sorted first. 'z' shows that a photo without a
    // folder is still listed, with "", while 'w' of another source and 'y' of none are left out.
    std::sort(folders->begin(), folders->end());
    const std::vector<std::pair<std::string, std::string>> want{{"x", "m"}, {"z", ""}};
    EXPECT_EQ(*folders, want);

    // A failed read is an error, never "no photo" or "no folder".
    ASSERT_TRUE(m.c.exec("DROP TABLE images"));
    EXPECT_FALSE(store::find_holder_elsewhere(m.c, "x", "Folder"));
    EXPECT_FALSE(store::find_known_image(m.c, "x"));
    EXPECT_FALSE(store::image_folders(m.c, "Main"));
}

TEST(StoredImage, CacheVersionsPreviewAndCounts) {
    Mem m;
    ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id, catalog, thumbnail_path, lr_path, thumb_version, display_version, "
                         "preview_path, preview_orient) VALUES "
                         "('a', 'Main', '/t/a', '/p/a', 1, 2, '/pv/a', 6), ('b', 'Main', NULL, NULL, 1, 2, '/pv/b', 6), "
                         "('c', 'it''s', NULL, NULL, 1, 2, NULL, NULL)"));
    EXPECT_EQ(*store::image_thumbnail_path(m.c, "a"), "/t/a");
    EXPECT_EQ(*store::image_lr_path(m.c, "a"), "/p/a");
    // Photo 'b' exists without a thumbnail path and "missing" has no row at all, yet both read as
    // no value. These lookups do not tell a caller which of the two it was.
    EXPECT_FALSE(store::image_thumbnail_path(m.c, "b")->has_value());
    EXPECT_FALSE(store::image_lr_path(m.c, "missing")->has_value());

    // Each write touches only its own columns of its own photo.
    const char* kCols = "thumb_version, display_version, preview_path, preview_orient";
    // The cases build on one row, so their order matters: 1|2 becomes 10|2, then 10|20, then
    // 30|40, and the last two change only the preview columns. A case moved or added in between
    // changes the expected text of those after it.
    struct Case {
        const char* name;
        std::function<Result<>(db::Connection&)> write;
        const char* want;
    } cases[] = {
        {"thumbnail version", [](db::Connection& c) { return store::set_thumb_version(c, "a", 10); },
         "10|2|/pv/a|6"},
        {"display version", [](db::Connection& c) { return store::set_display_version(c, "a", 20); },
         "10|20|/pv/a|6"},
        {"both versions", [](db::Connection& c) { return store::set_cache_versions(c, "a", 30, 40); },
         "30|40|/pv/a|6"},
        {"preview remembered", [](db::Connection& c) { return store::remember_preview(c, "a", "/x/it's.jpg", 8); },
         "30|40|/x/it's.jpg|8"},
        {"preview forgotten", [](db::Connection& c) { return store::forget_preview(c, "a"); }, "30|40|NULL|NULL"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = tc.write(m.c);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(columns(m.c, kCols, "a"), tc.want);
        EXPECT_EQ(columns(m.c, kCols, "b"), "1|2|/pv/b|6");
    }

    // No source counts every photo, while a given source must match exactly. The last entry would
    // match every row if it were pasted into the condition, and counts 0 because it is compared as
    // a name.
    struct Count {
        std::optional<std::string_view> catalog;
        std::int64_t want;
    } counts[] = {{std::nullopt, 3}, {"Main", 2}, {"it's", 1}, {"Main' OR '1'='1", 0}};
    for (const auto& tc : counts) {
        SCOPED_TRACE(tc.catalog.value_or("(all)"));
        auto n = store::count_images(m.c, tc.catalog);
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(*n, tc.want);
    }
    ASSERT_TRUE(m.c.exec("DROP TABLE detections; DROP TABLE images"));
    EXPECT_FALSE(store::count_images(m.c, std::nullopt));  // a failed count is an error, not zero
}

TEST(StoredImage, ListsOfIdentifiersBySource) {
    Mem m;
    ASSERT_TRUE(m.c.exec(
        "INSERT INTO images (lr_id, catalog, develop_sig, analyzed_at) VALUES "
        "('a', 'Main', 'd:a', TIMESTAMP '2024-01-01 00:00:00'), ('b', 'Main', NULL, TIMESTAMP '2024-01-04 00:00:00'), "
        "('c', 'it''s', 'd:c', TIMESTAMP '2024-01-03 00:00:00'), ('d', 'it''s', 'd:d', NULL), "
        "(NULL, 'Main', 'd:none', TIMESTAMP '2024-01-05 00:00:00')"));
    // 2024-01-02 00:00:00 UTC: a day from the stamps either side, whatever
    // the time zone the cast reads it in.
    const std::int64_t jan2 = 1704153600;
    using Ids = std::vector<std::string>;
    using Sigs = std::vector<std::pair<std::string, std::string>>;
    // Each list has its own rule for leaving photos out. The row without an identifier appears in
    // none, though it has a signature and the latest stamp. 'b' has no signature and is missing
    // from the signatures; 'd' was never analysed and is missing from the dated list, as is 'a',
    // stamped a day too early.
    struct Case {
        const char* name;
        std::optional<std::string_view> catalog;
        Ids ids, since_jan2;
        Sigs sigs;
    } cases[] = {
        {"every source", std::nullopt, {"a", "b", "c", "d"}, {"b", "c"}, {{"a", "d:a"}, {"c", "d:c"}, {"d", "d:d"}}},
        {"one source", "Main", {"a", "b"}, {"b"}, {{"a", "d:a"}}},
        {"a quote in the source", "it's", {"c", "d"}, {"c"}, {{"c", "d:c"}, {"d", "d:d"}}},
        {"no such source", "Main' OR '1'='1", {}, {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ids = store::image_ids(m.c, tc.catalog);
        auto since = store::images_analysed_since(m.c, tc.catalog, jan2);
        auto sigs = store::develop_sigs(m.c, tc.catalog);
        // All three answers are checked before any is opened, since the sorting below reaches
        // straight into them. Sorting is needed because the expected lists assume no order from
        // the store.
        ASSERT_TRUE(ids && since && sigs);
        std::sort(ids->begin(), ids->end());
        std::sort(since->begin(), since->end());
        std::sort(sigs->begin(), sigs->end());
        EXPECT_EQ(*ids, tc.ids);
        EXPECT_EQ(*since, tc.since_jan2);
        EXPECT_EQ(*sigs, tc.sigs);
    }
    ASSERT_TRUE(m.c.exec("DROP TABLE detections; DROP TABLE images"));
    EXPECT_FALSE(store::image_ids(m.c, std::nullopt));
    EXPECT_FALSE(store::develop_sigs(m.c, "Main"));
    // A start of 0 would accept any stamp after 1970, so the error expected here can only come
    // from the missing table and not from the date.
    EXPECT_FALSE(store::images_analysed_since(m.c, std::nullopt, 0));
}

}  // namespace
