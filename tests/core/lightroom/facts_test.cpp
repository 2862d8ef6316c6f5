// The batched reads of a catalog's photo facts (places, capture times,
// camera makers) answer every photo asked for, or an error: a statement
// whose stepping stops part-way (a damaged page) never hands back the rows
// read before it as the whole answer.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "support/test_support.h"
#include "tests/core/lightroom/lrcat_tables.h"

namespace {

namespace lr = quillo_core::lrcat;

// Three chunks of ids: the damaged page lies in the rows of the second.
constexpr int kPhotos = 1200;

// The pad columns carry no facts and just widen the rows. The indexes let SQLite find a photo's
// row by its id, so a read can succeed for many ids before it reaches the damaged page.
constexpr const char* kSchema = R"(
CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT, captureTime TEXT, pad TEXT);
CREATE INDEX images_global ON Adobe_images (id_global);
CREATE TABLE AgHarvestedIptcMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, cityRef INTEGER,
                                      countryRef INTEGER, isoCountryCodeRef INTEGER, locationRef INTEGER,
                                      stateRef INTEGER, pad TEXT);
CREATE INDEX iptc_image ON AgHarvestedIptcMetadata (image);
CREATE TABLE AgInternedIptcCity (id_local INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE AgInternedIptcCountry (id_local INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE AgInternedIptcIsoCountryCode (id_local INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE AgInternedIptcLocation (id_local INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE AgInternedIptcState (id_local INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, xmp BLOB);
CREATE INDEX additional_image ON Adobe_AdditionalMetadata (image);
)";

// Gives every photo a place, a capture time and a camera maker, so a complete answer has exactly
// kPhotos entries from any of the three readers.
std::string rows() {
    // All photos refer to row 1 of these tables. Location and state stay NULL, and a photo must
    // still be answered without them.
    std::string sql = "BEGIN;INSERT INTO AgInternedIptcCity VALUES (1, 'Nairobi');"
                      "INSERT INTO AgInternedIptcCountry VALUES (1, 'Kenya');"
                      "INSERT INTO AgInternedIptcIsoCountryCode VALUES (1, 'KE');";
    // With 80 bytes of padding at most 12 rows fit on a page of 1024 bytes, so 1200 photos take at
    // least 100 leaf pages per padded table.
    const std::string pad(80, 'x');
    // The day stays within 1 to 28 and is valid in any month: photo 27 gets day 28, photo 28 gets
    // day 01.
    for (int i = 1; i <= kPhotos; ++i)
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({0}, 'G{0:05}', '2024-05-{1:02}T08:00:00', '{2}');"
                           "INSERT INTO AgHarvestedIptcMetadata VALUES ({0}, {0}, 1, 1, 1, NULL, NULL, '{2}');"
                           "INSERT INTO Adobe_AdditionalMetadata VALUES ({0}, {0}, CAST('<x:xmpmeta><rdf:Description "
                           "tiff:Make=\"Maker {0}\" pad=\"{2}\"/></x:xmpmeta>' AS BLOB));",
                           i, 1 + i % 28, pad);
    return sql + "COMMIT;";
}

// A common form for the results of the three readers, so that one set of checks serves them all.
struct Read {
    std::size_t count;  // photos answered
    std::string error;  // empty when the read succeeded
};

// Drops the map's contents and keeps its size. A failed read gives count 0 and its error text,
// which is what marks it as failed.
template <class Map>
Read outcome(const quillo_core::Result<Map>& r) {
    if (!r) return {0, r.error().to_string()};
    return {r->size(), {}};
}

TEST(LrcatFacts, AChunkWhoseRowsStopPartWayIsAnErrorNeverAShortAnswer) {
    // Places and capture times are asked for by global id, camera makers by local id. The
    // five-digit format must match the one in rows(), or no photo would be found.
    std::vector<std::string> globals;
    std::vector<std::int64_t> locals;
    for (int i = 1; i <= kPhotos; ++i) {
        globals.push_back(fmt::format("G{:05}", i));
        locals.push_back(i);
    }
    struct Case {
        const char* reader;
        const char* damaged;  // table whose middle leaf is overwritten, or none
    };
    // Each reader runs once on an intact catalog and once with a table it depends on damaged.
    const Case cases[] = {
        {"places", nullptr},
        {"places", "AgHarvestedIptcMetadata"},
        {"capture times", nullptr},
        {"capture times", "Adobe_images"},
        {"camera makers", nullptr},
        {"camera makers", "Adobe_AdditionalMetadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {} damaged", c.reader, c.damaged ? c.damaged : "nothing"));
        quillo_test::TempDir dir;
        const auto path = dir / "Cat.lrcat";
        quillo_test::lrcat::run_sql(path, "PRAGMA page_size = 1024;" + std::string(kSchema) + rows());
        if (c.damaged) quillo_test::lrcat::damage_middle_leaf(path, c.damaged, 1024);
        auto db = lr::open_sqlite_immutable(path);
        ASSERT_TRUE(db) << db.error().to_string();
        // As a std::string the name is compared by its text; == on two const char* would compare
        // addresses.
        const std::string reader = c.reader;
        // The last branch takes any other name, so a misspelt reader in the table above would
        // silently test camera makers.
        const Read got = reader == "places"          ? outcome(lr::read_places(db->get(), globals))
                         : reader == "capture times" ? outcome(lr::read_capture_times(db->get(), globals))
                                                     : outcome(lr::read_camera_makes(db->get(), locals));
        // Without the intact runs, a reader that failed on this schema for another reason could
        // not be told from one that noticed the damage.
        if (!c.damaged) {
            EXPECT_EQ(got.error, "");
            EXPECT_EQ(got.count, static_cast<std::size_t>(kPhotos));
            continue;
        }
        // If a short answer does slip through, the message shows how many photos it held.
        EXPECT_NE(got.error, "") << got.count << " photos answered as the whole";
        EXPECT_NE(got.error.find("malformed"), std::string::npos) << got.error;
    }
}

}  // namespace
