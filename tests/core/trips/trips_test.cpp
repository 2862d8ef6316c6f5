#include "core/trips/trips.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/places/country_names.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

using namespace quillo_core;
using db::params;
using trips::Ymd;

namespace {

Ymd ymd(const char* iso) {
    auto d = Ymd::parse_iso(iso);
    EXPECT_TRUE(d) << iso;
    return d.value_or(Ymd{});
}

std::int64_t add_trip(db::Connection& c, const char* start, const char* end,
                      std::optional<std::string> name = std::nullopt) {
    auto id = trips::save(c, std::nullopt, ymd(start), ymd(end), std::move(name), std::nullopt);
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
}

const trips::Trip& find(const std::vector<trips::Trip>& all, std::int64_t id) {
    for (const auto& t : all)
        if (t.id == id) return t;
    static const trips::Trip none;
    ADD_FAILURE() << "no trip " << id;
    return none;
}

std::string row_text(db::Connection& c, const std::string& sql, const db::Params& p = {}) {
    auto r = c.query_row("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (" + sql + ")", p);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r || !*r) return "<none>";
    std::string out;
    for (std::size_t i = 0; i < (*r)->size(); ++i) out += (i ? "|" : "") + (*r)->opt_str(i).value_or("NULL");
    return out;
}

}  // namespace

// Every day of 1899..2101 (and the months and days around them) against the
// standard library's calendar.
TEST(TripDates, MakeAgreesWithTheStandardCalendar) {
    using namespace std::chrono;
    int accepted = 0;
    for (int y = 1899; y <= 2101; ++y)
        for (unsigned m = 0; m <= 13; ++m)
            for (unsigned d = 0; d <= 32; ++d) {
                const bool want = y >= 1900 && y <= 2100 && year_month_day{year{y}, month{m}, day{d}}.ok();
                const auto got = Ymd::make(y, m, d);
                ASSERT_EQ(got.has_value(), want) << y << "-" << m << "-" << d;
                if (got) {
                    EXPECT_EQ(got->iso(), fmt::format("{:04}-{:02}-{:02}", y, m, d));
                    ++accepted;
                }
            }
    EXPECT_EQ(accepted, 73414);  // the days of 1900-01-01 .. 2100-12-31
}

TEST(TripDates, IsoTextAndOrder) {
    struct Case {
        const char* text;
        std::optional<std::string> iso;
    } cases[] = {
        {"  2025-1-5 ", "2025-01-05"}, {"2025-12-3", "2025-12-03"}, {"2024-02-29", "2024-02-29"},
        {"+2024-+3-+5", "2024-03-05"}, {"2025-01", std::nullopt},   {"2025/01/05", std::nullopt},
        {"2025-01-05T08:00", std::nullopt}, {"2023-02-29", std::nullopt}, {"1900-02-29", std::nullopt},
        {"2025--01-05", std::nullopt}, {"99999999999-01-01", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = Ymd::parse_iso(c.text);
        ASSERT_EQ(d.has_value(), c.iso.has_value());
        if (d) EXPECT_EQ(d->iso(), *c.iso);
    }
    EXPECT_LT(ymd("2024-12-31"), ymd("2025-01-01"));
    EXPECT_LT(ymd("2025-01-31"), ymd("2025-02-01"));
}

TEST(TripDates, FreeFormDates) {
    struct Case {
        const char* text;
        bool month_first;
        std::optional<std::string> iso;
    } cases[] = {
        {"2024-03-05", false, "2024-03-05"},
        {"2024/3/5", true, "2024-03-05"},
        {"2024.03.05", false, "2024-03-05"},
        {"2024-03-05T10:00", false, "2024-03-05"},
        {"2024-03-05 10:00", true, "2024-03-05"},
        {"2024-02-30", false, std::nullopt},  // ISO-shaped: no other form is tried
        {"05/03/24", false, "2024-03-05"},
        {"05/03/24", true, "2024-05-03"},
        {"05/03/70", false, "1970-03-05"},
        {"05/03/69", false, "2069-03-05"},
        {"05/03/0024", false, std::nullopt},
        {"05/03/124", false, std::nullopt},
        {"03/25/2024", false, std::nullopt},  // the other order is never tried
        {"03/25/2024", true, "2024-03-25"},
        {"5.3.2024", false, "2024-03-05"},
        {"5 mars 2024", false, "2024-03-05"},
        {"le 5 mars 2024", false, "2024-03-05"},
        {"5. März 2024", false, "2024-03-05"},
        {"March 5th, 2024", false, "2024-03-05"},
        {"5 de marzo de 2024", false, "2024-03-05"},
        {"5 marzo 24", false, "2024-03-05"},
        {"Mar. 5 2024", false, "2024-03-05"},
        {"2024 Mar 5", false, "2024-03-05"},
        {"1er mars 2024", false, "2024-03-01"},
        {"21 DÉCEMBRE 2025", false, "2025-12-21"},
        {"the 3rd of December 2025", false, "2025-12-03"},
        {"5 ma 2024", false, std::nullopt},
        {"5 ju 2024", false, std::nullopt},
        {"5 j 2024", false, std::nullopt},
        {"5 mars avril 2024", false, std::nullopt},
        {"mars 2024", false, std::nullopt},
        {"5 mars 2024 10", false, std::nullopt},
        {"5x mars 2024", false, std::nullopt},
        {"31 avril 2024", false, std::nullopt},
        {"5 marchx 2024", false, std::nullopt},
        {"", false, std::nullopt},
        {"   ", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = trips::parse_date(c.text, c.month_first);
        ASSERT_EQ(d.has_value(), c.iso.has_value()) << (d ? d->iso() : "none");
        if (d) EXPECT_EQ(d->iso(), *c.iso);
    }
}

TEST(TripDates, NumericParts) {
    struct Case {
        const char* text;
        std::optional<std::array<unsigned, 4>> parts;
    } cases[] = {
        {"05/03/24", std::array<unsigned, 4>{5, 3, 24, 2}},
        {"1.2.2024", std::array<unsigned, 4>{1, 2, 2024, 4}},
        {"12-31-0099", std::array<unsigned, 4>{12, 31, 99, 4}},
        {"2024/03/05", std::nullopt},  // a four-digit first part is ISO, not this form
        {"1/2", std::nullopt},
        {"1/2/3/4", std::nullopt},
        {"1//3", std::nullopt},
        {"1/a/3", std::nullopt},
        {"1/2/99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = trips::numeric_parts(c.text);
        ASSERT_EQ(n.has_value(), c.parts.has_value());
        if (n) EXPECT_EQ((std::array<unsigned, 4>{n->a, n->b, n->c, static_cast<unsigned>(n->c_digits)}), *c.parts);
    }
}

// The month names and abbreviations ICU knows for the five languages: each
// one, folded, gives its own month. The words the table does not carry are
// listed.
TEST(TripDates, MonthNamesOfFiveLanguages) {
    const std::set<std::string> misses = {};
    for (const char* lang : {"en", "fr", "de", "es", "it"}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::DateFormatSymbols symbols{icu::Locale(lang), status};
        ASSERT_TRUE(U_SUCCESS(status)) << lang;
        for (auto width : {icu::DateFormatSymbols::WIDE, icu::DateFormatSymbols::ABBREVIATED}) {
            std::int32_t count = 0;
            const icu::UnicodeString* months = symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, width);
            ASSERT_EQ(count, 12);
            for (std::int32_t m = 0; m < count; ++m) {
                std::string name;
                months[m].toUTF8String(name);
                SCOPED_TRACE(fmt::format("{} {}", lang, name));
                const auto d = trips::parse_date(fmt::format("5 {} 2024", name), false);
                if (misses.contains(country_names::fold(name))) {
                    EXPECT_FALSE(d);
                    continue;
                }
                ASSERT_TRUE(d);
                EXPECT_EQ(d->month, static_cast<unsigned>(m + 1));
            }
        }
    }
}

TEST(TripDistance, AgreesWithGeodSolveOnTheMeanSphere) {
    EXPECT_NEAR(trips::haversine_km(10, 20, 11, 20), 111.195, 0.001);  // one degree of a meridian
    EXPECT_EQ(trips::haversine_km(-19.5, 16.5, -19.5, 16.5), 0.0);
    QUILLO_NEED_FIXTURES(std::system("command -v GeodSolve >/dev/null 2>&1") == 0
                             ? std::nullopt
                             : std::optional<std::string>("GeodSolve is missing: run scripts/bootstrap"));
    quillo_test::TempDir tmp;
    std::mt19937_64 rng(64);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
    std::vector<std::array<double, 4>> pairs(10'000);
    {
        std::ofstream in(tmp / "pairs.txt");
        in.precision(17);
        for (auto& p : pairs) {
            p = {lat(rng), lon(rng), lat(rng), lon(rng)};
            in << p[0] << ' ' << p[1] << ' ' << p[2] << ' ' << p[3] << '\n';
        }
    }
    const auto out = tmp / "distances.txt";
    const auto cmd = fmt::format("GeodSolve -i -e 6371008.8 0 -p 6 < '{}' > '{}'", (tmp / "pairs.txt").string(),
                                 out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream got(out);
    double azi1, azi2, metres;
    std::size_t k = 0;
    while (got >> azi1 >> azi2 >> metres) {
        ASSERT_LT(k, pairs.size());
        const auto& p = pairs[k++];
        EXPECT_NEAR(trips::haversine_km(p[0], p[1], p[2], p[3]), metres / 1000, 1e-4) << k;
    }
    EXPECT_EQ(k, pairs.size());
}

TEST(TripsDb, SaveStoresAndRewritesATrip) {
    quillo_test::MigratedDb m;
    // A one-day trip; a name of blanks is no name.
    const auto id = add_trip(m.c, "2025-12-03", "2025-12-03", "   ");
    EXPECT_EQ(row_text(m.c, "SELECT start_date, end_date, name FROM trips WHERE id = ?", params(id)),
              "2025-12-03|2025-12-03|NULL");

    // With a place, its point narrowed to 32-bit floats.
    trips::ResolvedPlace etosha{"Etosha, Namibie", -19.1234567, 16.9876543, 25'000, "Namibia", "NA",
                                trips::Precision::city};
    ASSERT_TRUE(trips::save(m.c, id, ymd("2025-12-03"), ymd("2025-12-21"), " Mission Gabon ", etosha));
    EXPECT_EQ(row_text(m.c,
                       "SELECT name, place, lat = CAST(-19.1234567 AS REAL), lon = CAST(16.9876543 AS REAL), "
                       "accuracy_m, country, country_code, end_date FROM trips WHERE id = ?",
                       params(id)),
              "Mission Gabon|Etosha, Namibie|true|true|25000|Namibia|NA|2025-12-21");
    // An update without a place clears the former place.
    ASSERT_TRUE(trips::save(m.c, id, ymd("2025-12-03"), ymd("2025-12-21"), "Mission Gabon", std::nullopt));
    EXPECT_EQ(row_text(m.c, "SELECT place, lat, lon, accuracy_m, country, country_code FROM trips WHERE id = ?",
                       params(id)),
              "NULL|NULL|NULL|NULL|NULL|NULL");

    // Refusals store nothing.
    auto before = row_text(m.c, "SELECT COUNT(*), max(end_date) FROM trips");
    auto reversed = trips::save(m.c, std::nullopt, ymd("2025-12-21"), ymd("2025-12-03"), std::nullopt, std::nullopt);
    ASSERT_FALSE(reversed);
    EXPECT_EQ(reversed.error().message(), "end_before_start");
    auto missing = trips::save(m.c, id + 100, ymd("2025-12-03"), ymd("2025-12-04"), std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "trip not found");
    EXPECT_EQ(row_text(m.c, "SELECT COUNT(*), max(end_date) FROM trips"), before);
}

TEST(TripsDb, ListCountsPlacedPhotosAndOverlapsBetweenFamilies) {
    quillo_test::MigratedDb m;
    const auto a = add_trip(m.c, "2025-03-01", "2025-03-10");
    const auto b = add_trip(m.c, "2025-03-05", "2025-03-15");
    const auto c = add_trip(m.c, "2025-04-01", "2025-04-05");
    const auto d = add_trip(m.c, "2025-04-05", "2025-04-09");  // shares c's last day
    const auto big = add_trip(m.c, "2025-05-01", "2025-05-20");
    const auto stage = add_trip(m.c, "2025-05-03", "2025-05-04");
    const auto stage2 = add_trip(m.c, "2025-05-03", "2025-05-06");
    const auto small = add_trip(m.c, "2025-05-02", "2025-05-03");
    ASSERT_TRUE(trips::set_parent(m.c, stage, big));
    ASSERT_TRUE(trips::set_parent(m.c, stage2, big));
    ASSERT_TRUE(m.c.exec(fmt::format("INSERT INTO images (lr_id, trip_id) VALUES ('p1', {0}), ('p2', {1}), "
                                     "('p3', {1}), ('p4', {2}), ('p5', NULL)",
                                     big, stage, a)));
    auto all = trips::list(m.c);
    ASSERT_TRUE(all) << all.error().to_string();
    std::vector<std::int64_t> order;
    for (const auto& t : *all) order.push_back(t.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{a, b, c, d, big, small, stage, stage2}));
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(find(*all, a).overlaps, V{b});
    EXPECT_EQ(find(*all, b).overlaps, V{a});
    EXPECT_EQ(find(*all, c).overlaps, V{d});
    EXPECT_EQ(find(*all, d).overlaps, V{c});
    EXPECT_EQ(find(*all, big).overlaps, V{small});  // never its own stages
    EXPECT_EQ(find(*all, stage).overlaps, V{small});  // nor its sibling
    EXPECT_EQ(find(*all, small).overlaps, (V{big, stage, stage2}));
    EXPECT_EQ(find(*all, big).placed, 3);  // its own photo and its stage's two
    EXPECT_EQ(find(*all, stage).placed, 2);
    EXPECT_EQ(find(*all, stage2).placed, 0);
    EXPECT_EQ(find(*all, a).placed, 1);
    EXPECT_EQ(find(*all, stage).parent_id, big);
    EXPECT_EQ(find(*all, big).parent_id, std::nullopt);
}

TEST(TripsDb, JsonFormsKeepTheirKeysInOrder) {
    quillo_test::MigratedDb m;
    trips::ResolvedPlace p{"Windhoek", -22.5594, 17.0832, 25'000, "Namibia", std::nullopt, trips::Precision::city};
    EXPECT_EQ(p.to_json().dump(),
              R"({"place":"Windhoek","lat":-22.5594,"lon":17.0832,"accuracyM":25000,"country":"Namibia",)"
              R"("countryCode":null,"precision":"city"})");
    p.lat = 48.5;
    p.lon = 2.25;
    const auto id = *trips::save(m.c, std::nullopt, ymd("2025-12-03"), ymd("2025-12-21"), "Mission", p);
    auto all = *trips::list(m.c);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].to_json().dump(),
              fmt::format(R"({{"id":{},"start":"2025-12-03","end":"2025-12-21","name":"Mission","place":"Windhoek",)"
                          R"("lat":48.5,"lon":2.25,"accuracyM":25000,"country":"Namibia","countryCode":null,)"
                          R"("placed":0,"overlaps":[],"parentId":null}})",
                          id));
}

TEST(TripsDb, ParentLinks) {
    quillo_test::MigratedDb m;
    const auto trip = add_trip(m.c, "2025-12-03", "2025-12-21");
    const auto wide = add_trip(m.c, "2025-12-01", "2025-12-21");
    const auto same = add_trip(m.c, "2025-12-03", "2025-12-21");
    const auto inner = add_trip(m.c, "2025-12-05", "2025-12-06");
    ASSERT_TRUE(trips::set_parent(m.c, inner, trip));
    using E = trips::TripError;
    struct Case {
        const char* name;
        std::int64_t id;
        std::optional<std::int64_t> parent;
        std::optional<E> refusal;
    } cases[] = {
        {"its own parent", trip, trip, E::unknown_trip},
        {"under a stage", same, inner, E::unknown_trip},
        {"under a missing trip", same, 9999, E::unknown_trip},
        {"a missing trip under a trip", 9999, trip, E::unknown_trip},
        {"starts before its trip", wide, trip, E::stage_outside_trip},
        {"the same dates as its trip", same, trip, std::nullopt},
        {"detached", same, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = row_text(m.c, "SELECT list(parent_id ORDER BY id) FROM trips");
        auto r = trips::set_parent(m.c, c.id, c.parent);
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(trips::code(r.error()), trips::code(*c.refusal));
            EXPECT_EQ(row_text(m.c, "SELECT list(parent_id ORDER BY id) FROM trips"), before);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(row_text(m.c, "SELECT parent_id FROM trips WHERE id = ?", params(c.id)),
                      c.parent ? std::to_string(*c.parent) : "NULL");
        }
    }
}

// Moving a stage out of its trip, or its trip away from the stage, would
// let the stage place photos of days its trip does not cover.
TEST(TripsDb, AnUpdateNeverLeavesAStageOutsideItsTrip) {
    quillo_test::MigratedDb m;
    const auto trip = add_trip(m.c, "2025-12-03", "2025-12-21");
    const auto stage = add_trip(m.c, "2025-12-05", "2025-12-06");
    ASSERT_TRUE(trips::set_parent(m.c, stage, trip));
    struct Case {
        const char* name;
        std::int64_t id;
        const char *start, *end;
        bool accepted;
    } cases[] = {
        {"stage moved before its trip", stage, "2025-12-02", "2025-12-06", false},
        {"stage moved past its trip", stage, "2025-12-20", "2025-12-22", false},
        {"trip moved off its stage", trip, "2025-12-06", "2025-12-21", false},
        {"trip shortened before its stage ends", trip, "2025-12-03", "2025-12-05", false},
        {"stage on its trip's last days", stage, "2025-12-20", "2025-12-21", true},
        {"trip shrunk around its stage", trip, "2025-12-20", "2025-12-21", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = row_text(m.c, "SELECT list(start_date || '/' || end_date ORDER BY id) FROM trips");
        auto r = trips::save(m.c, c.id, ymd(c.start), ymd(c.end), std::nullopt, std::nullopt);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error().code(), "stage_outside_trip");
            EXPECT_EQ(row_text(m.c, "SELECT list(start_date || '/' || end_date ORDER BY id) FROM trips"), before);
        }
    }
}

TEST(TripsDb, DeleteRemovesTheStagesToo) {
    quillo_test::MigratedDb m;
    const auto trip = add_trip(m.c, "2025-12-03", "2025-12-21");
    const auto stage = add_trip(m.c, "2025-12-05", "2025-12-06");
    const auto other = add_trip(m.c, "2025-12-05", "2025-12-06");
    ASSERT_TRUE(trips::set_parent(m.c, stage, trip));
    EXPECT_EQ(trips::delete_trip(m.c, trip), true);
    EXPECT_EQ(row_text(m.c, "SELECT list(id ORDER BY id) FROM trips"), fmt::format("[{}]", other));
    EXPECT_EQ(trips::delete_trip(m.c, trip), false);
    EXPECT_EQ(trips::delete_trip(m.c, stage), false);
}
