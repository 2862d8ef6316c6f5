/*
 * Reads trips from CSV text and checks the decisions on the way: how a record splits into fields,
 * how a number is read, and how the separator, the header and the order of day and month are found
 * from the text. outcome() turns a parsed line into one short text, so that a table of cases can
 * state whole results. Later tests compare parsed trips with known ones and count the photos a
 * date range could place; there the faster lookups, KnownTrips and EligibleDays, must answer as
 * the plain function or query does.
 */
#include "core/trips/trip_csv.h"

#include <gtest/gtest.h>

#include "tests/support/migrated_db.h"

using namespace quillo_core;
using trips::TripError;

namespace {

// A line's outcome as one text: "start..end|name|place|lat,lon,radius" or its code.
std::string outcome(const trips::CsvLine& l) {
    // A rejected line shows only its error code, such as bad_start.
    if (!l.result) return std::string(trips::code(l.result.error()));
    const auto& t = *l.result;
    auto num = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    // A missing name or number prints as "-", but the place prints as it is, so a line with dates
    // alone ends in "|-||-,-,-".
    return fmt::format("{}..{}|{}|{}|{},{},{}", t.start.iso(), t.end.iso(), t.name.value_or("-"), t.place, num(t.lat),
                       num(t.lon), num(t.radius_km));
}

std::vector<std::string> outcomes(const trips::CsvRead& r) {
    std::vector<std::string> out;
    // The number in front is the line on which the record starts in the text, counting headers,
    // blank lines and comments.
    for (const auto& l : r.rows) out.push_back(fmt::format("{}:{}", l.line, outcome(l)));
    return out;
}

using V = std::vector<std::string>;

}  // namespace

// Blanks around a field are dropped, a doubled quote within quotes becomes one, and a separator
// within quotes does not split. An empty text still gives one empty field, and a trailing
// separator adds an empty last one.
TEST(TripCsv, SplitsRecordsAsRfc4180Quotes) {
    struct Case {
        const char* line;
        char sep;
        V fields;
    } cases[] = {
        {R"(aaa,"b""bb",ccc)", ',', {"aaa", "b\"bb", "ccc"}},
        {R"("aaa","b,bb", ccc )", ',', {"aaa", "b,bb", "ccc"}},
        {R"(2024-03-01;"Etosha; Namibia";x)", ';', {"2024-03-01", "Etosha; Namibia", "x"}},
        {"a\t b \t", '\t', {"a", "b", ""}},
        {"no separator", ',', {"no separator"}},
        // A quote inside an unquoted field is an ordinary character (as
        // Python's csv reads it); a quoted field may hold line breaks.
        {R"(x,a "b" c,5'10")", ',', {"x", "a \"b\" c", "5'10\""}},
        {"\"two\nlines\",\"crlf\r\nkept\"", ',', {"two\nlines", "crlf\r\nkept"}},
        {"", ',', {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(trips::split_record(c.line, c.sep), c.fields);
    }
}

TEST(TripCsv, Numbers) {
    struct Case {
        const char* text;
        // Whether a decimal comma is accepted: "-19,05" is -19.05 with it and no number without
        // it.
        bool comma;
        // nullopt means that the text as a whole is not a number. An exponent or a second sign is
        // refused, as in "1e5" and "1-2".
        std::optional<double> want;
    } cases[] = {
        {" -19.05 ", false, -19.05}, {"\xE2\x88\x92" "19.05", false, -19.05}, {"-19,05", true, -19.05},
        {"-19,05", false, std::nullopt}, {"+16.35", false, 16.35}, {"1e5", false, std::nullopt},
        {"", false, std::nullopt}, {"1.2.3", false, std::nullopt}, {"1-2", false, std::nullopt},
        {"Etosha", false, std::nullopt},
    };
    // The bytes E2 88 92 are the typographic minus sign, read like a hyphen. That literal is in
    // two pieces because the hex escape would otherwise swallow the digits that follow.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trips::parse_number(c.text, c.comma), c.want);
    }
}

// The order of day and month is settled for the whole text. 03/05/2024 could be either; a row with
// 25/12/2024 makes it 3 May, one with 12/25/2024 makes it 5 March. When rows disagree, day first
// stands and the other row is a bad_start.
TEST(TripCsv, ReadsSeparatorsHeadersDatesAndCoordinates) {
    struct Case {
        const char* name;
        const char* text;
        char sep;
        bool month_first, header;
        // Numbers at the end of a line become the point and radius, and what stands before them
        // joins the place: "Etosha,7,-19.05,16.35,12.5" gives the place "Etosha, 7". With just
        // -19.05 and 16.35 after the dates, the first sits in the place column, so both are place
        // text. An empty end date means a trip of one day.
        V rows;
    } cases[] = {
        {"empty", "", ',', false, false, {}},
        {"header without a name column", "start;end;place\n2024-03-01;2024-03-10;Etosha", ';', false, true,
         {"2:2024-03-01..2024-03-10|-|Etosha|-,-,-"}},
        {"a name column", "Nom;Début;Fin;Lieu\nMission Gabon;2025-12-03;2025-12-21;Libreville", ';', false, true,
         {"2:2025-12-03..2025-12-21|Mission Gabon|Libreville|-,-,-"}},
        {"a name needs a header", "Mission Gabon,2025-12-03,2025-12-21,Libreville", ',', false, false,
         {"1:bad_start"}},
        {"day first", "03/05/2024,,x\n25/12/2024,,y", ',', false, false,
         {"1:2024-05-03..2024-05-03|-|x|-,-,-", "2:2024-12-25..2024-12-25|-|y|-,-,-"}},
        {"month first", "03/05/2024,,x\n12/25/2024,,y", ',', true, false,
         {"1:2024-03-05..2024-03-05|-|x|-,-,-", "2:2024-12-25..2024-12-25|-|y|-,-,-"}},
        {"both kinds of evidence", "03/25/2024,\n25/03/2024,", ',', false, false,
         {"1:bad_start", "2:2024-03-25..2024-03-25|-||-,-,-"}},
        // A first line with letters and no date reads as a header.
        {"a first line that is no date", "03/25/2024,,x\n25/03/2024,,y", ',', false, true,
         {"2:2024-03-25..2024-03-25|-|y|-,-,-"}},
        {"decimal commas", "2024-03-01;2024-03-10;Etosha;-19,05;16,35", ';', false, false,
         {"1:2024-03-01..2024-03-10|-|Etosha|-19.05,16.35,-"}},
        {"numbers without a place column", "2024-03-01,2024-03-10,-19.05,16.35", ',', false, false,
         {"1:2024-03-01..2024-03-10|-|-19.05, 16.35|-,-,-"}},
        {"an empty place column", "2024-03-01,2024-03-10,,-19.05,16.35", ',', false, false,
         {"1:2024-03-01..2024-03-10|-||-19.05,16.35,-"}},
        {"a radius and a fourth number", "2024-03-01,2024-03-10,Etosha,-19.05,16.35,12.5\n"
                                         "2024-03-01,2024-03-10,Etosha,7,-19.05,16.35,12.5",
         ',', false, false,
         {"1:2024-03-01..2024-03-10|-|Etosha|-19.05,16.35,12.5", "2:2024-03-01..2024-03-10|-|Etosha, 7|-19.05,16.35,12.5"}},
        {"quoted place", "2024-03-01,,\"The \"\"Pan\"\", Etosha\"", ',', false, false,
         {"1:2024-03-01..2024-03-01|-|The \"Pan\", Etosha|-,-,-"}},
        {"short lines, trailing columns, bad ends",
         "\xEF\xBB\xBF# holidays\r\n\r\n2024-03-01\r\n2024-03-01,,,,\n2024-03-10,2024-03-01\n2024-03-01,31/02/2024\n"
         "  \n5 mars 2024,21 avril 2024,Lyon,France",
         ',', false, false,
         {"3:too_few_columns", "4:2024-03-01..2024-03-01|-||-,-,-", "5:end_before_start", "6:bad_end",
          "8:2024-03-05..2024-04-21|-|Lyon, France|-,-,-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = trips::read_csv(c.text);
        EXPECT_EQ(r.separator, c.sep);
        EXPECT_EQ(r.month_first, c.month_first);
        EXPECT_EQ(r.header, c.header);
        EXPECT_EQ(outcomes(r), c.rows);
    }
    // Raw text is the line as written, without its line break.
    const auto r = trips::read_csv("2024-03-01,x\r\n");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].raw, "2024-03-01,x");
}

TEST(TripCsv, DuplicatesAndPhotosInReach) {
    quillo_test::MigratedDb m;
    const auto d = [](const char* s) { return *trips::Ymd::parse_iso(s); };
    trips::ResolvedPlace etosha{"Etosha", -19.0, 16.0, 25'000, "Namibia", "NA", trips::Precision::city};
    ASSERT_TRUE(trips::save(m.c, std::nullopt, d("2025-12-03"), d("2025-12-21"), "Mission Gabon", etosha));
    ASSERT_TRUE(trips::save(m.c, std::nullopt, d("2025-12-03"), d("2025-12-04"), std::nullopt, std::nullopt));
    const auto known = *trips::list(m.c);
    auto moved = etosha;
    // A shift of 0.001 degrees is enough to make it another point.
    moved.lat += 0.001;
    auto renamed = etosha;
    renamed.place = " ETOSHA ";
    struct Case {
        const char* name;
        const char *start, *end;
        std::optional<std::string> trip_name;
        std::optional<trips::ResolvedPlace> place;
        // Case and outer blanks don't matter in names and places, and a blank name equals none. A
        // place must be present on both sides or on neither.
        bool dup;
    } cases[] = {
        {"same", "2025-12-03", "2025-12-21", "Mission Gabon", etosha, true},
        {"name in another case", "2025-12-03", "2025-12-21", " mission GABON ", etosha, true},
        {"place text in another case", "2025-12-03", "2025-12-21", "Mission Gabon", renamed, true},
        {"another point", "2025-12-03", "2025-12-21", "Mission Gabon", moved, false},
        {"without its place", "2025-12-03", "2025-12-21", "Mission Gabon", std::nullopt, false},
        {"other dates", "2025-12-03", "2025-12-20", "Mission Gabon", etosha, false},
        {"dates only, blank name", "2025-12-03", "2025-12-04", "  ", std::nullopt, true},
        {"dates only, with a place", "2025-12-03", "2025-12-04", std::nullopt, etosha, false},
    };
    const trips::KnownTrips indexed(known);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trips::is_duplicate(known, d(c.start), d(c.end), c.trip_name, c.place), c.dup);
        EXPECT_EQ(indexed.contains(d(c.start), d(c.end), c.trip_name, c.place), c.dup);
    }
    // The light listing the import compares against finds the same.
    const auto compared = trips::trips_to_compare(m.c);
    ASSERT_TRUE(compared) << compared.error().to_string();
    const trips::KnownTrips light(*compared);
    // Running the cases again would show a field that the comparison needs but trips_to_compare
    // leaves out.
    for (const auto& c : cases) EXPECT_EQ(light.contains(d(c.start), d(c.end), c.trip_name, c.place), c.dup) << c.name;

    ASSERT_TRUE(m.c.exec("INSERT INTO images (lr_id, captured_at, lat, lon, location_manual) VALUES "
                         "('in', TIMESTAMP '2025-12-03 00:00:00', NULL, NULL, FALSE), "
                         "('last day', TIMESTAMP '2025-12-21 23:59:59', NULL, 4.0, NULL), "
                         "('own gps', TIMESTAMP '2025-12-05 00:00:00', 1.0, 4.0, FALSE), "
                         "('by hand', TIMESTAMP '2025-12-05 00:00:00', NULL, NULL, TRUE), "
                         "('after', TIMESTAMP '2025-12-22 00:00:00', NULL, NULL, FALSE)"));
    // The two are the photo at midnight on the first day and the one at 23:59:59 on the last,
    // whose lone longitude and NULL manual flag don't rule it out.
    EXPECT_EQ(trips::eligible_in(m.c, d("2025-12-03"), d("2025-12-21")), 2);
    // Counted per day once, every range answers what the query answers.
    auto days = trips::EligibleDays::read(m.c);
    ASSERT_TRUE(days) << days.error().to_string();
    // These include single days and spans wholly before or after the photos. December 4 to 20
    // gives 0, because its two photos have a position or a manual mark; 2020 to 2030 gives 3.
    const std::pair<const char*, const char*> ranges[] = {
        {"2025-12-03", "2025-12-21"}, {"2025-12-03", "2025-12-03"}, {"2025-12-04", "2025-12-20"},
        {"2025-12-21", "2025-12-22"}, {"2025-12-22", "2025-12-22"}, {"2020-01-01", "2030-01-01"},
        {"2026-01-01", "2026-01-02"}, {"2020-01-01", "2020-01-02"},
    };
    for (const auto& [from, to] : ranges)
        EXPECT_EQ(days->in(d(from), d(to)), trips::eligible_in(m.c, d(from), d(to))) << from << ".." << to;
}

// The index answers as the linear test does near the point's tolerance,
// where a point and its neighbour fall into different cells.
TEST(TripCsv, IndexedDuplicatesAgreeNearTheTolerance) {
    const auto d = [](const char* s) { return *trips::Ymd::parse_iso(s); };
    std::vector<trips::Trip> known;
    // The known trips share dates and place text, so only the point decides. Probes such as
    // 45.12355 against 45.12345 lie so close to 0.0001 away that rounding settles the answer.
    for (double lat : {0.0, -0.0001, 0.00019999, 0.0002, 45.12345, -89.9999}) {
        trips::Trip t;
        t.start = "2024-01-01";
        t.end = "2024-01-02";
        t.place = "P";
        t.lat = lat;
        t.lon = -lat;
        known.push_back(t);
    }
    const trips::KnownTrips indexed(known);
    for (double lat : {0.0, 0.0001, 0.00010001, -0.0002, -0.00020001, 0.0003, 0.00039999, 0.0004, 45.12355,
                       45.12335, 45.1236, -90.0, -89.99980001}) {
        for (double dlon : {-0.0001, 0.0, 0.00009, 0.00011}) {
            const trips::ResolvedPlace p{"p", lat, -lat + dlon, 1000, "X", "XX", trips::Precision::city};
            // No expected answer is written down; the 52 probes only have to agree with
            // is_duplicate. An index that searched the probe's own cell alone would miss a match
            // just across the edge.
            EXPECT_EQ(indexed.contains(d("2024-01-01"), d("2024-01-02"), std::nullopt, p),
                      trips::is_duplicate(known, d("2024-01-01"), d("2024-01-02"), std::nullopt, p))
                << lat << " " << dlon;
        }
    }
}

// A spreadsheet saved as CSV (rows ended by CR LF, a line break inside a
// cell kept as LF within quotes): a multi-line note stays in its field and
// its record, and the following lines keep their numbers. Fields as
// Python's csv module reads the same text.
TEST(TripCsv, QuotedLineBreaksStayInTheirRecord) {
    const std::string text =
        "Trip,Start,End,Place\r\n"
        "\"Namibia\nwith the kids, \"\"finally\"\"\",2024-03-01,2024-03-10,Windhoek\r\n"
        "Botswana,2024-04-01,2024-04-05,\"Maun\r\n(the delta)\"\r\n"
        "\r\n"
        "Zambia,2024-05-01,,\"Livingstone\"\r\n";
    const auto r = trips::read_csv(text);
    EXPECT_TRUE(r.header);
    EXPECT_EQ(r.separator, ',');
    EXPECT_EQ(outcomes(r), (V{"2:2024-03-01..2024-03-10|Namibia\nwith the kids, \"finally\"|Windhoek|-,-,-",
                              "4:2024-04-01..2024-04-05|Botswana|Maun\r\n(the delta)|-,-,-",
                              "7:2024-05-01..2024-05-01|Zambia|Livingstone|-,-,-"}));
    ASSERT_EQ(r.rows.size(), 3u);
    // raw keeps the outer and the doubled quotes; only the parsed fields are unescaped.
    EXPECT_EQ(r.rows[0].raw, "\"Namibia\nwith the kids, \"\"finally\"\"\",2024-03-01,2024-03-10,Windhoek");
    EXPECT_EQ(r.rows[1].raw, "Botswana,2024-04-01,2024-04-05,\"Maun\r\n(the delta)\"");

    // A stray quote inside a field does not swallow the lines after it; an
    // unclosed quoted field runs to the end of the text.
    EXPECT_EQ(outcomes(trips::read_csv("2024-05-01,,5'10\" tall\n2024-06-01,,x\n")),
              (V{"1:2024-05-01..2024-05-01|-|5'10\" tall|-,-,-", "2:2024-06-01..2024-06-01|-|x|-,-,-"}));
    // The second line becomes part of the place, commas included, so one row comes back instead of
    // two. The break at the very end is dropped.
    EXPECT_EQ(outcomes(trips::read_csv("2024-05-01,,\"open\n2024-06-01,,x\n")),
              (V{"1:2024-05-01..2024-05-01|-|open\n2024-06-01,,x|-,-,-"}));
}
