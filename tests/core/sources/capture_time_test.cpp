// Capture times as each source writes them, read into the one form the
// database takes; DuckDB itself checks that every text read is a TIMESTAMP
// and the same instant it reads from the source's own text.
#include "core/sources/capture_time.h"

#include <gtest/gtest.h>

#include "core/db/duckdb.h"

namespace {

namespace db = quillo_core::db;
using quillo_core::sources::parse_capture_time;

struct Case {
    const char* source;
    const char* text;
    std::optional<std::string> want;
};

const Case kCases[] = {
    // A folder's EXIF: "YYYY:MM:DD HH:MM:SS", the sub-seconds already joined.
    {"folder EXIF", "2023:06:01 07:08:09", "2023-06-01T07:08:09"},
    {"folder EXIF", "2023-06-01T07:08:09.12", "2023-06-01T07:08:09.12"},
    {"folder EXIF, no time known", "0000:00:00 00:00:00", std::nullopt},
    {"folder EXIF, blank fields", "    :  :     :  :  ", std::nullopt},
    {"folder EXIF, 31 April", "2023:04:31 10:00:00", std::nullopt},
    {"folder EXIF, 29 February of a leap year", "2024:02:29 23:59:59", "2024-02-29T23:59:59"},
    {"folder EXIF, 29 February of 1900", "1900:02:29 12:00:00", std::nullopt},
    {"folder EXIF, hour 24", "2023:06:01 24:00:00", std::nullopt},
    {"folder EXIF, one-digit hour", "2023:06:01 7:08:09", std::nullopt},
    {"folder EXIF, text after the seconds", "2023:06:01 07:08:09 PM", std::nullopt},
    // A catalog's captureTime: ISO text, sometimes partial, with a zone.
    {"catalog", "2019-05-04T10:11:12.34", "2019-05-04T10:11:12.34"},
    {"catalog", "2019-05-04T10:11:12", "2019-05-04T10:11:12"},
    {"catalog, minutes only", "2019-05-04T10:11", "2019-05-04T10:11:00"},
    {"catalog, date only", "2019-05-04", "2019-05-04T00:00:00"},
    {"catalog, with zone", "2019-05-04T10:11:12+02:00", "2019-05-04T10:11:12+02:00"},
    {"catalog, partial date", "2019-05", std::nullopt},
    {"catalog, year alone", "2019", std::nullopt},
    {"catalog, white space around", "  2019-05-04T10:11:12  ", "2019-05-04T10:11:12"},
    // A cloud record's captureDate.
    {"cloud", "2023-06-01T07:08:09", "2023-06-01T07:08:09"},
    {"cloud, zone Z", "2023-06-01T07:08:09Z", "2023-06-01T07:08:09+00:00"},
    {"cloud, zone without colon", "2023-06-01T07:08:09.5-0700", "2023-06-01T07:08:09.5-07:00"},
    {"cloud, zone hours only", "2023-06-01T07:08:09+05", "2023-06-01T07:08:09+05:00"},
    {"cloud, named zone", "2023-06-01T07:08:09 PST", std::nullopt},
    {"cloud, zone out of range", "2023-06-01T07:08:09+25:00", std::nullopt},
    {"cloud, no time known", "0000-00-00T00:00:00", std::nullopt},
    // The Photos library's ZDATECREATED, as seconds turned into text.
    {"Photos", "2001-01-01T00:00:00", "2001-01-01T00:00:00"},
    {"Photos", "2000-12-31T23:59:59.500", "2000-12-31T23:59:59.500"},
    // A frame's facts from the sibling application.
    {"frame", "2024-03-10 06:45:00", "2024-03-10T06:45:00"},
    {"frame, nanoseconds", "2024-03-10T06:45:00.123456789", "2024-03-10T06:45:00.123456"},
    {"frame, fraction after a comma", "2024-03-10T06:45:00,25", "2024-03-10T06:45:00.25"},
    {"frame, fraction without digits", "2024-03-10T06:45:00.", std::nullopt},
    {"frame, words", "yesterday", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(CaptureTime, EachSourcesFormsAreReadAndTheRestIsNoTime) {
    for (const auto& c : kCases) EXPECT_EQ(parse_capture_time(c.text), c.want) << c.source << ": " << c.text;
}

TEST(CaptureTime, EveryTextReadIsTheInstantTheDatabaseReadsFromTheSource) {
    auto database = db::Database::open(":memory:");
    ASSERT_TRUE(database);
    auto conn = db::Connection::open(*database);
    ASSERT_TRUE(conn);
    for (const auto& c : kCases) {
        const auto read = parse_capture_time(c.text);
        if (!read) continue;
        auto ours = conn->query_str("SELECT CAST(CAST(? AS TIMESTAMP) AS VARCHAR)", db::params(*read));
        ASSERT_TRUE(ours) << c.source << ": " << *read << ": " << ours.error().to_string();
        auto theirs = conn->query_str("SELECT CAST(TRY_CAST(? AS TIMESTAMP) AS VARCHAR)", db::params(std::string(c.text)));
        ASSERT_TRUE(theirs) << c.source;
        // Where the database reads the source's text too, both agree.
        if (*theirs) {
            EXPECT_EQ(*ours, *theirs) << c.source << ": " << c.text;
        }
    }
}

}  // namespace
