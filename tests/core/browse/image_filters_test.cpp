// The photo conditions of a browse filter, run by DuckDB over a small
// library: which photos each condition keeps, the order of the conditions
// and their binds, and the place expressions against their written form.
#include "core/browse/image_filters.h"

#include <set>

#include <gtest/gtest.h>

#include "core/review/collections/places.h"
#include "support/migrated_db.h"

namespace br = quillo_core::browse;
namespace coll = quillo_core::collections;
namespace db = quillo_core::db;
using quillo_tauri::server::ScopeBinds;

namespace {

// One row of the images table. Fields left out stay NULL, except catalog, which falls back to
// "Main", so a test row names only what matters to it. Designated initializers must follow
// declaration order, so a new field has to be placed with the rows below in mind.
struct Photo {
    const char* lr_id;
    const char* catalog = "Main";
    std::optional<std::string> rel_dir = std::nullopt;
    std::optional<std::int64_t> session = std::nullopt;
    std::optional<std::string> captured = std::nullopt;  // SQL expression
    std::optional<std::int64_t> rating = std::nullopt;
    std::optional<std::string> color = std::nullopt;
    std::optional<std::string> code = std::nullopt;
    std::optional<std::string> country = std::nullopt;
    std::optional<std::string> location = std::nullopt;
    std::optional<std::string> city = std::nullopt;
    std::optional<std::string> lens = std::nullopt;
    std::optional<std::string> camera = std::nullopt;
};

// GoogleTest builds a new fixture object for each test, so the database member is created and
// filled again each time, and rows written by one test can't reach another.
class ImageFilters : public testing::Test {
protected:
    void SetUp() override {
        // The rows come in near misses. "A/B2" starts like "A/B" without lying below it, "axb"
        // would match "a_b" if "_" were a wildcard, and "50x" does the same for "50%". Two capture
        // times are relative to now() for the since_days cases, and "bare" leaves its nullable
        // fields NULL to show how a condition treats missing values.
        const Photo photos[] = {
            {.lr_id = "ab", .rel_dir = "A/B", .session = 7, .captured = "TIMESTAMP '2024-05-01 23:30:00'",
             .rating = 3, .color = "Red", .code = "FR", .country = "France", .location = "Paris",
             .lens = "L1", .camera = "C1"},
            {.lr_id = "abc", .rel_dir = "A/B/C", .session = 7, .captured = "TIMESTAMP '2024-05-31 00:00:00'",
             .rating = 5, .color = "red", .code = "fr", .country = "France", .location = "48.85, 2.35",
             .city = "Lyon", .lens = "L2"},
            {.lr_id = "ab2", .rel_dir = "A/B2", .session = 8, .captured = "TIMESTAMP '2024-06-01 00:00:00'",
             .rating = 1, .color = "ROUGE", .code = "DE", .country = "Germany", .location = "Unnamed Road",
             .city = "", .camera = "C2"},
            {.lr_id = "a_b", .catalog = "Other", .rel_dir = "a_b", .captured = "now() - INTERVAL 2 DAY",
             .code = "de", .country = "Germany", .location = "  UNBENANNTE STRASSE ", .city = "Paris"},
            {.lr_id = "axb", .rel_dir = "axb", .captured = "now() - INTERVAL 10 DAY", .country = "Paris",
             .location = "Lyon"},
            {.lr_id = "axb_sub", .rel_dir = "axb/c", .code = "US", .location = "Paris"},
            {.lr_id = "pct", .rel_dir = "50%"},
            {.lr_id = "pct_x", .rel_dir = "50x", .rating = 0},
            {.lr_id = "bare"},
        };
        for (const auto& p : photos) {
            // The capture time is spliced into the text because it is an SQL expression such as
            // now() - INTERVAL 2 DAY, which a bound value couldn't express. That leaves twelve
            // placeholders for thirteen columns, and the params below must keep the column order
            // without captured_at.
            const std::string sql = fmt::format(
                "INSERT INTO images (lr_id, catalog, rel_dir, session_id, captured_at, rating, color_label, "
                "country_code, country, location, geo_city, lens, camera_model) VALUES (?, ?, ?, ?, {}, ?, ?, ?, "
                "?, ?, ?, ?, ?)",
                p.captured.value_or("NULL"));
            auto r = db_.c.execute(sql, db::params(p.lr_id, p.catalog, p.rel_dir, p.session, p.rating, p.color,
                                                   p.code, p.country, p.location, p.city, p.lens, p.camera));
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs over a
            // half-filled table.
            ASSERT_TRUE(r) << r.error().to_string();
        }
    }

    // Goes through build_browse_filter, so the cases also cover how parameter text is parsed and
    // the card scope conditions derived from it.
    std::set<std::string> kept(const br::Params& params) { return kept(br::build_browse_filter(params, 0.5f)); }

    std::set<std::string> kept(const br::BrowseFilter& f) {
        // The appended conditions each begin with " AND " and name columns through the alias i, so
        // the base query needs both a WHERE that is already true and that alias.
        std::string sql = "SELECT i.lr_id FROM images i WHERE 1=1";
        ScopeBinds binds;
        push_image_filters(sql, binds, f);
        std::set<std::string> out;
        auto res = db_.c.query(sql, quillo_tauri::server::to_params(binds));
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. A failed query is recorded here, so the empty set returned next can't pass
        // unnoticed in a case that wants no photos.
        EXPECT_TRUE(res) << sql << ": " << (res ? "" : res.error().to_string());
        if (!res) return out;
        auto st = res->for_each([&](const db::Row& r) {
            out.insert(r.str(0));
            return true;
        });
        EXPECT_TRUE(st);
        return out;
    }

    quillo_test::MigratedDb db_;
};

TEST_F(ImageFilters, EachConditionKeepsItsPhotos) {
    using S = std::set<std::string>;
    // A few cases traced: min_rating 0 keeps unrated photos because NULL counts as 0. "Paris (DE)"
    // finds "a_b", whose nameless road gives way to the city Paris and whose code "de" is
    // upper-cased. The date bounds compare whole days, so "to" 2024-05-31 still includes "abc" on
    // that day. The rows dated by now() pass "from" and fail "to" because the clock is past 2024.
    const std::pair<br::Params, S> cases[] = {
        // A folder and everything below it, "_" and "%" taken literally.
        {{{"dir", "A/B"}}, S{"ab", "abc"}},
        {{{"dir", "a_b"}}, S{"a_b"}},
        {{{"dir", "axb"}}, S{"axb", "axb_sub"}},
        {{{"dir", "50%"}}, S{"pct"}},
        {{{"session", "7"}}, S{"ab", "abc"}},
        {{{"session", "+8"}}, S{"ab2"}},
        {{{"catalog", "Other"}}, S{"a_b"}},
        {{{"since_days", "5"}}, S{"a_b"}},
        {{{"since_days", "30"}}, S{"a_b", "axb"}},
        {{{"min_rating", "3"}}, S{"ab", "abc"}},
        {{{"min_rating", "0"}}, S{"ab", "abc", "ab2", "a_b", "axb", "axb_sub", "pct", "pct_x", "bare"}},
        {{{"color", "RED"}}, S{"ab", "abc"}},
        {{{"country_code", "fr"}}, S{"ab", "abc"}},
        {{{"country", "Germany"}}, S{"ab2", "a_b"}},
        {{{"country", "germany"}}, S{}},
        // By country name, or by the place key: the location, else the city
        // when the location is a coordinate pair or a road without name,
        // else the country.
        {{{"place", "Paris"}}, S{"ab", "a_b", "axb", "axb_sub"}},
        {{{"place", "Lyon"}}, S{"abc", "axb"}},
        {{{"place", "Germany"}}, S{"ab2", "a_b"}},
        {{{"place", "Paris (FR)"}}, S{"ab"}},
        {{{"place", "Paris (DE)"}}, S{"a_b"}},
        {{{"place", "Paris(FR)"}}, S{}},
        {{{"lens", "L1| |L2"}}, S{"ab", "abc"}},
        {{{"lens", "L1"}, {"camera", "C1|C2"}}, S{"ab"}},
        {{{"from", "2024-05-31"}}, S{"abc", "ab2", "a_b", "axb"}},
        {{{"to", "2024-05-31"}}, S{"ab", "abc"}},
        {{{"from", "2024-05-02"}, {"to", "2024-05-31"}}, S{"abc"}},
        // The card scope's own conditions come last.
        {{{"dir", "A"}, {"rating", ">=:5"}}, S{"abc"}},
    };
    for (const auto& [params, want] : cases) EXPECT_EQ(kept(params), want) << testing::PrintToString(params);

    // A country and a code together keep the photos that have either. (As
    // parameters, "country" also narrows the card scope to that place.)
    br::BrowseFilter either;
    // Set on the struct directly, which leaves the scope clause empty. "ab" and "abc" match by the
    // name France, "ab2" and "a_b" by the code, compared in upper case.
    either.country = "France";
    either.country_code = "de";
    EXPECT_EQ(kept(either), (S{"ab", "abc", "ab2", "a_b"}));

    // The folder condition on its own, without the card scope's (which
    // reads "dir" too): "_" and "%" are still literal.
    const std::pair<const char*, S> folders[] = {
        {"a_b", S{"a_b"}}, {"50%", S{"pct"}}, {"A/B", S{"ab", "abc"}}, {"axb", S{"axb", "axb_sub"}}};
    // Each folder is bound twice, once for equality and once as an escaped pattern. "A/B" gives
    // the pattern "A/B/%", whose slash keeps "A/B2" out while "A/B/C" gets in.
    for (const auto& [dir, want] : folders) {
        br::BrowseFilter f;
        f.dir = dir;
        EXPECT_EQ(kept(f), want) << dir;
    }
}

// Binds are matched to placeholders by position, so the order of the text and the order of the
// binds have to change together. This test pins both without running a query.
TEST(ImageFilterText, ConditionsInOrderWithTheirBinds) {
    br::BrowseFilter f;
    f.session = 7;
    f.catalog = "Main";
    f.dir = "a_b%";
    f.since_days = 3;
    f.min_rating = 2;
    f.color = "ROT\xC3\x89";                      // ROTÉ
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \x9F escape.
    f.country_code = "stra\xC3\x9F" "e";           // straße: upper-cased to STRASSE
    f.country = "Deutschland";
    f.place = "Berlin (DE)";
    f.lens = "L1| |L2|";
    f.camera = "C1";
    f.from = "2024-01-01";
    f.to = "2024-12-31";
    f.scope_clause = " AND i.format_marker = ?";
    f.scope_binds = {std::string("scope")};
    std::string sql = "SELECT";
    // Both outputs start with content, which shows that the function appends to them and leaves
    // what is there in place.
    ScopeBinds binds{std::string("before")};
    push_image_filters(sql, binds, f);
    // Built by the same helper the filter is expected to use, so the comparison below checks only
    // where the fragment sits; its own wording is checked further down.
    const std::string place = coll::places_match_sql({"Berlin (DE)"});
    EXPECT_EQ(sql, "SELECT"
                   " AND i.session_id = ?"
                   " AND i.catalog = ?"
                   " AND (COALESCE(i.rel_dir, '') = ? OR COALESCE(i.rel_dir, '') LIKE ? ESCAPE '\\')"
                   " AND i.captured_at >= now() - (? * INTERVAL '1 day')"
                   " AND COALESCE(i.rating, 0) >= ?"
                   " AND LOWER(COALESCE(i.color_label, '')) = ?"
                   " AND (UPPER(COALESCE(i.country_code, '')) = ? OR COALESCE(i.country, '') = ?)"
                   " AND " + place +
                   " AND COALESCE(i.lens, '') IN (?,?)"
                   " AND COALESCE(i.camera_model, '') IN (?)"
                   " AND CAST(i.captured_at AS DATE) >= CAST(? AS DATE)"
                   " AND CAST(i.captured_at AS DATE) <= CAST(? AS DATE)"
                   " AND i.format_marker = ?");
    using B = ScopeBinds::value_type;
    // The folder appears raw for the equality and then with "_" and "%" escaped and "/%" added for
    // LIKE. The place appears three times, once per IN list. Integer widths are spelled out: 64
    // bits for session and days, 32 for the rating.
    EXPECT_EQ(binds, (ScopeBinds{B(std::string("before")), B(std::int64_t{7}), B(std::string("Main")),
                                 B(std::string("a_b%")), B(std::string("a\\_b\\%/%")), B(std::int64_t{3}),
                                 B(std::int32_t{2}), B(std::string("rot\xC3\xA9")), B(std::string("STRASSE")),
                                 B(std::string("Deutschland")), B(std::string("Berlin (DE)")),
                                 B(std::string("Berlin (DE)")), B(std::string("Berlin (DE)")), B(std::string("L1")),
                                 B(std::string("L2")), B(std::string("C1")), B(std::string("2024-01-01")),
                                 B(std::string("2024-12-31")), B(std::string("scope"))}));
    // The third alternative is there because "Berlin (DE)" ends in a code in brackets.
    EXPECT_EQ(place, "(i.country IN (?) OR " + coll::place_key_sql("i") + " IN (?) OR (" + coll::place_key_sql("i") +
                         " || ' (' || upper(i.country_code) || ')') IN (?))");

    // Nothing set, or a lens list of blanks only: nothing appended.
    br::BrowseFilter none;
    // Blank entries are dropped before the list is built; if nothing is left, the condition must
    // go too, as it would have an IN list without values.
    none.lens = " | |";
    std::string empty;
    ScopeBinds no_binds;
    push_image_filters(empty, no_binds, none);
    EXPECT_EQ(empty, "");
    EXPECT_TRUE(no_binds.empty());
}

TEST(PlaceMatch, PlaceholdersAndBinds) {
    EXPECT_EQ(coll::places_match_sql({"Paris"}),
              "(i.country IN (?) OR " + coll::place_key_sql("i") + " IN (?))");
    EXPECT_EQ(coll::places_match_binds({"Paris"}), (std::vector<std::string>{"Paris", "Paris"}));
    // Only the first place has a code suffix, so the third list gets one placeholder. The binds
    // run list by list, not place by place: both names, both names again, then "Lyon (FR)".
    const std::vector<std::string> two{"Lyon (FR)", "Berlin"};
    const std::string k = coll::place_key_sql("i");
    EXPECT_EQ(coll::places_match_sql(two),
              "(i.country IN (?,?) OR " + k + " IN (?,?) OR (" + k + " || ' (' || upper(i.country_code) || ')') IN (?))");
    EXPECT_EQ(coll::places_match_binds(two),
              (std::vector<std::string>{"Lyon (FR)", "Berlin", "Lyon (FR)", "Berlin", "Lyon (FR)"}));
    // Without the space before the bracket the text is taken as a plain name, so it is bound for
    // two lists only.
    EXPECT_EQ(coll::places_match_binds({"Lyon(FR)"}), (std::vector<std::string>{"Lyon(FR)", "Lyon(FR)"}));
}

TEST(PlaceholderPlace, TheThirteenRoadsOnly) {
    // The text is trimmed and compared without regard to case, but as a whole: a doubled inner
    // space already makes it a different name. Coordinates give false here because the place key
    // recognises them by a separate pattern.
    const std::pair<const char*, bool> cases[] = {
        {"  UNNAMED ROAD ", true},
        {"unnamed rd", true},
        {"Unnamed", true},
        {"Route sans nom", true},
        {"rue sans nom", true},
        {"Chemin sans nom", true},
        {"Calle sin nombre", true},
        {"camino sin nombre", true},
        {"Strada senza nome", true},
        {"via senza nome", true},
        {"Rua sem nome", true},
        {"Unbenannte Stra\xC3\x9F" "e", true},
        {"UNBENANNTE STRASSE", true},
        {"\xC2\xA0unnamed\xE3\x80\x80", true},  // Unicode blanks trimmed
        {"48.85, 2.35", false},
        {"Rue de Rivoli", false},
        {"unnamed  road", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(coll::is_placeholder_place(text), want) << text;
}

// The place label and key, as written out in full, against ours: the same
// value for every kind of stored location.
TEST(PlaceExpressions, AgreeWithTheWrittenForm) {
    quillo_test::MigratedDb db;
    // Coordinates and nameless roads become NULL and fall through to the city. Trimming serves the
    // tests only; a location that is kept comes out as stored, blanks included.
    const std::string label_written =
        "coalesce(CASE WHEN nullif(i.location, '') IS NULL THEN NULL WHEN regexp_full_match(trim(coalesce(i.location, "
        "'')), '-?[0-9]{1,3}([.][0-9]+)?[ ]*,[ ]*-?[0-9]{1,3}([.][0-9]+)?') OR lower(trim(coalesce(i.location, ''))) "
        "IN ('unnamed road', 'unnamed rd', 'unnamed', 'route sans nom', 'rue sans nom', 'chemin sans nom', 'calle "
        "sin nombre', 'camino sin nombre', 'strada senza nome', 'via senza nome', 'rua sem nome', 'unbenannte "
        "straße', 'unbenannte strasse') THEN NULL ELSE nullif(i.location, '') END, nullif(i.geo_city, ''))";
    // Drops the closing bracket of the outer coalesce and adds the country as its last fallback.
    const std::string key_written = label_written.substr(0, label_written.size() - 1) + ", i.country)";
    // Both sides of the coordinate pattern: "48,2" fits since decimals and blanks are optional,
    // while "1234.5" has too many digits, "48." lacks decimals after the point, and a trailing ",
    // France" breaks the full match.
    const char* locations[] = {"",
                               "Paris",
                               "48.85, 2.35",
                               " -48.85 ,-122.4 ",
                               "48,2",
                               "1234.5, 2.3",
                               "48.85, 2.35, France",
                               "48., 2",
                               "Unnamed Road",
                               " rue sans nom ",
                               "Unbenannte Straße",
                               "UNBENANNTE STRASSE",
                               "Rue sans nom, Lyon",
                               "unnamed road 2"};
    for (const char* loc : locations)
        for (const char* city : {"", "Lyon"})
            ASSERT_TRUE(db.c.execute("INSERT INTO images (lr_id, location, geo_city, country) VALUES (?, ?, ?, 'FR')",
                                     db::params(fmt::format("{}|{}", loc, city), loc, city)));
    // NULL location and city, as opposed to the empty strings inserted above.
    ASSERT_TRUE(db.c.execute("INSERT INTO images (lr_id, country) VALUES ('nulls', 'FR')"));
    // IS NOT DISTINCT FROM counts two NULLs as equal, where "=" would yield NULL for a photo
    // without a label. The braces in the written pattern are harmless, as it is passed as an
    // argument and not as the format string.
    const std::string sql = fmt::format(
        "SELECT i.lr_id, {} IS NOT DISTINCT FROM {}, {} IS NOT DISTINCT FROM {}, {} FROM images i ORDER BY 1",
        label_written, coll::place_label_sql("i"), key_written, coll::place_key_sql("i"), coll::place_key_sql("i"));
    auto res = db.c.query(sql);
    ASSERT_TRUE(res) << res.error().to_string();
    std::map<std::string, std::optional<std::string>> keys;
    auto st = res->for_each([&](const db::Row& r) {
        EXPECT_TRUE(r.boolean(1)) << "label of " << r.str(0);
        EXPECT_TRUE(r.boolean(2)) << "key of " << r.str(0);
        keys[r.str(0)] = r.opt_str(3);
        return true;
    });
    ASSERT_TRUE(st);
    // Fourteen locations with two cities each, plus the row of NULLs. The count shows that the
    // comparisons in the callback ran for each of them.
    EXPECT_EQ(keys.size(), 29u);
    EXPECT_EQ(keys["48.85, 2.35|"], "FR");
    EXPECT_EQ(keys["Unnamed Road|Lyon"], "Lyon");
    EXPECT_EQ(keys["48.85, 2.35, France|"], "48.85, 2.35, France");
    EXPECT_EQ(keys["nulls"], "FR");
}

}  // namespace
