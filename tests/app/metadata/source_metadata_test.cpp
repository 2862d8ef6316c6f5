// Shooting facts of many photos of one catalog stored at once: which points
// count, what the label option does, trips released, moves clearing what is
// derived from the old point, and other catalogs' photos untouched.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "app/metadata/source_metadata.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

using quillo_core::db::params;
using quillo_tauri::server::apply_source_metadata_with;
using quillo_tauri::server::source_facts_row;
using quillo_tauri::server::SourceFacts;

// The other facts stay unset, so a test that uses this changes the point and nothing else unless
// it adds a fact itself.
SourceFacts at(std::optional<float> lat, std::optional<float> lon) {
    SourceFacts f;
    f.meta.lat = lat;
    f.meta.lon = lon;
    return f;
}

TEST(SourceFactsRow, OnlyARealPointIsStored) {
    struct Case {
        const char* name;
        std::optional<float> lat, lon;
        bool stored;
    };
    // A single zero is a valid coordinate; only 0, 0 together means no position. 95 lies past the
    // pole's 90 and -180.5 past -180. One bad coordinate drops the good one too, so a row has both
    // or neither.
    const Case cases[] = {
        {"null island is no GPS", 0.0f, 0.0f, false},
        {"on the equator", 0.0f, 12.5f, true},
        {"latitude off the globe", 95.0f, 10.0f, false},
        {"longitude off the globe", 10.0f, -180.5f, false},
        {"not finite", std::numeric_limits<float>::quiet_NaN(), 1.0f, false},
        {"one coordinate", 45.0f, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = source_facts_row("x", at(c.lat, c.lon));
        EXPECT_EQ(row.lat.has_value(), c.stored);
        EXPECT_EQ(row.lon.has_value(), c.stored);
    }
}

TEST(SourceFactsRow, TextsTakeTheirStoredForm) {
    SourceFacts f;
    f.meta.camera_serial = "  ";
    // Clamped to the top of the scale, 5, and not dropped.
    f.meta.rating = 9;
    f.meta.aperture = "5.6";
    f.color_label = " Red ";
    const auto row = source_facts_row("x", f);
    EXPECT_EQ(row.camera_serial, std::nullopt);
    EXPECT_EQ(row.rating, 5);
    EXPECT_EQ(row.color_label, "red");
    EXPECT_EQ(row.aperture, quillo_core::image_source::canonical_aperture("5.6"));
}

// Five photos that start at the same point, 10, 10, with a place, a label and one detection
// holding candidates_geo. They differ in what protects the place: b was placed by hand, c is in a
// trip that saved its earlier place, and e belongs to another catalog.
struct SourceFactsFixture : ::testing::Test {
    quillo_test::MetadataState m;
    void SetUp() override {
        m.add_catalog("Cat", "lightroom");
        m.add_catalog("Other", "lightroom");
        for (const char* id : {"a", "b", "c", "d"}) m.add_photo(id, "Cat", "");
        m.add_photo("e", "Other", "");
        m.exec("UPDATE images SET rating = 3, color_label = 'blue', lens = 'Old lens', lat = 10, lon = 10, "
               "country = 'X', country_code = 'XY', geo_city = 'Town'");
        m.exec("UPDATE images SET location_manual = TRUE WHERE lr_id = 'b'");
        m.exec("UPDATE images SET trip_id = 7, location_manual = TRUE, pre_trip_location = 'Home', "
               "pre_trip_country = 'France', pre_trip_country_code = 'FR' WHERE lr_id = 'c'");
        auto w = m.state->writer->lock();
        auto ids = w->query("SELECT id FROM images");
        ASSERT_TRUE(ids);
        ASSERT_TRUE(ids->for_each([&](const quillo_core::db::Row& r) {
            return w->execute("INSERT INTO detections (image_id, state, candidates_geo) VALUES (?, 'to_review', '[1]')",
                              params(r.i64(0)))
                .has_value();
        }));
    }
    // Reads a column as text, so numbers, flags and strings are compared alike: 20 reads as 20.0.
    // An unset column and a missing photo or failed query give different texts, so the two cannot
    // be mixed up.
    std::string col(const std::string& lr_id, const std::string& sql) {
        auto w = m.state->writer->lock();
        auto r = w->query_row("SELECT CAST(" + sql + " AS VARCHAR) FROM images WHERE lr_id = ?", params(lr_id));
        return r && *r ? (*r)->opt_str(0).value_or("NULL") : "<none>";
    }
    // Tells whether the photo's detection still has candidates_geo, which a move must clear.
    bool verdicts(const std::string& lr_id) {
        auto w = m.state->writer->lock();
        auto r = w->query_row(
            "SELECT d.candidates_geo IS NOT NULL FROM detections d JOIN images i ON i.id = d.image_id "
            "WHERE i.lr_id = ?",
            params(lr_id));
        return r && *r && (*r)->boolean(0);
    }
};

TEST_F(SourceFactsFixture, MovesTripsAndManualPlaces) {
    std::map<std::string, SourceFacts> facts;
    facts["a"] = at(20.0f, 30.0f);           // moves
    facts["b"] = at(20.0f, 30.0f);           // placed by hand: stays
    facts["c"] = at(20.0f, 30.0f);           // leaves its trip, then moves
    // 10.000001 as a float is the next value above 10, so an exact comparison would call this a
    // move.
    facts["d"] = at(10.000001f, 10.0f);      // the same point
    facts["e"] = at(20.0f, 30.0f);           // another catalog's photo
    facts["a"].meta.lens = "New lens";
    quillo_core::Result<quillo_core::store::SourceFactsOutcome> out;
    {
        // The block gives the writer lock back before col() and verdicts() take it again.
        auto w = m.state->writer->lock();
        out = apply_source_metadata_with(*w, nullptr, "Cat", facts, false);
    }
    ASSERT_TRUE(out) << out.error().to_string();
    // a, b, c and d are updated, since b and d count even though their points stay; only a and c
    // move.
    EXPECT_EQ(out->updated, 4);
    EXPECT_EQ(out->moved, 2);

    EXPECT_EQ(col("a", "lat"), "20.0");
    EXPECT_EQ(col("a", "country"), "NULL");
    EXPECT_EQ(col("a", "geo_city"), "NULL");
    EXPECT_EQ(col("a", "lens"), "New lens");
    EXPECT_FALSE(verdicts("a"));

    EXPECT_EQ(col("b", "lat"), "10.0");
    EXPECT_TRUE(verdicts("b"));

    // Leaving the trip brings back the saved place and takes off the manual flag, which is why c
    // can move while b, also flagged manual, cannot.
    EXPECT_EQ(col("c", "trip_id"), "NULL");
    EXPECT_EQ(col("c", "location"), "Home");
    EXPECT_EQ(col("c", "location_manual"), "false");
    EXPECT_EQ(col("c", "lat"), "20.0");
    EXPECT_FALSE(verdicts("c"));

    EXPECT_EQ(col("d", "country"), "X");
    EXPECT_TRUE(verdicts("d"));

    EXPECT_EQ(col("e", "lat"), "10.0");
    EXPECT_EQ(col("e", "lens"), "Old lens");
}

TEST_F(SourceFactsFixture, LabelOptionDecidesWhatAnAbsentLabelMeans) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "keep");
        // The pass with overwrite clears label and rating, so each pass starts from set values.
        m.exec("UPDATE images SET rating = 3, color_label = 'blue'");
        std::map<std::string, SourceFacts> facts;
        // Named in the call but with no facts at all: the option decides for label and rating,
        // while the lens is kept either way.
        facts["a"] = SourceFacts{};
        {
            auto w = m.state->writer->lock();
            ASSERT_TRUE(apply_source_metadata_with(*w, nullptr, "Cat", facts, overwrite));
        }
        EXPECT_EQ(col("a", "color_label"), overwrite ? "NULL" : "blue");
        EXPECT_EQ(col("a", "rating"), overwrite ? "NULL" : "3");
        EXPECT_EQ(col("a", "lens"), "Old lens");
    }
}

TEST_F(SourceFactsFixture, RunsAgainAfterAFailureLeftItsTableBehind) {
    auto w = m.state->writer->lock();
    // A leftover with a single column x, made on the same connection as the call because a
    // temporary table belongs to its connection.
    ASSERT_TRUE(w->execute("CREATE TEMP TABLE meta_upd (x INTEGER)"));
    std::map<std::string, SourceFacts> facts;
    facts["a"] = at(20.0f, 30.0f);
    auto out = apply_source_metadata_with(*w, nullptr, "Cat", facts, false);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->moved, 1);
}

}  // namespace
