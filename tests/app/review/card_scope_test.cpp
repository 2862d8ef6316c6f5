/*
 * Checks how a map of query parameters becomes a CardScope and how that scope becomes SQL text
 * with bound values. The first tests need no database: they pin date widening, lenient parsing,
 * and the order and types of the binds. The ScopeDb tests then run the built statements on a
 * filled database in three forms: box rows, photos only, and the retained rows of the cards. These
 * forms are compared with one another and, for most cases, with SQL written by hand. Binds are
 * positional, so the helpers must join the bind lists in the order in which the clauses appear in
 * the statement.
 */
#include "core/review/card_scope.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server;

namespace {

using Query = std::map<std::string, std::string, std::less<>>;

// A bound shaped YYYY-MM widens to the first day of the month as a lower bound and to the last day
// as an upper one, by the Gregorian leap rule: 1900-02 ends on the 28th, 2000-02 on the 29th.
// Widening does not validate: month 13 simply gets day 31, and check_date_bounds refuses it later.
// Text of another shape, such as a full date or "24-05", passes through unchanged.
TEST(CardScope, DateBounds) {
    struct Case {
        std::optional<std::string> in;
        bool upper;
        std::optional<std::string> out;
    } cases[] = {
        {"2024-05", false, "2024-05-01"}, {"2024-04", true, "2024-04-30"}, {"2024-02", true, "2024-02-29"},
        {"1900-02", true, "1900-02-28"},  {"2000-02", true, "2000-02-29"}, {"2023-02", true, "2023-02-28"},
        {"2024-12", true, "2024-12-31"},  {"2024-13", true, "2024-13-31"}, {"2024-00", true, "2024-00-31"},
        {"2024-05-17", true, "2024-05-17"}, {"24-05", true, "24-05"},      {"2024/05", true, "2024/05"},
        {std::nullopt, true, std::nullopt},
    };
    // The string_view handed to normalize_bound points into the case's own string, which outlives
    // the call.
    for (const auto& c : cases)
        EXPECT_EQ(normalize_bound(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt, c.upper), c.out)
            << c.in.value_or("(none)") << (c.upper ? " upper" : " lower");
}

// Bad input costs only the piece or the key it sits in, never the whole scope. "A|| |B|" splits
// into five pieces, of which the three blank ones are dropped, leaving A and B; "cr|xx|Vu" loses
// just the unknown code.
TEST(CardScope, ParsesTheQueryMapLeniently) {
    auto s = CardScope::from_params({{"lens", "A|| |B|"},
                                     {"places", "Camargue|Nairobi"},
                                     {"country", " Kenya "},
                                     {"iucn", "cr|xx|Vu"},
                                     {"focus", "Sharp|fuzzy"},
                                     {"colors", "RED|Green"},
                                     {"rating", " >= : 3 "},
                                     {"individuals", "<:1"},
                                     {"species_count", ">:1000"},
                                     {"catalog", " Main "},
                                     {"from", "   "},
                                     {"to", "2024-02"},
                                     {"session", "+7"},
                                     {"dir", " a/b "},
                                     {"unknown", "x"}});
    EXPECT_EQ(s.lens, (std::vector<std::string>{"A", "B"}));
    // The single "country" value is trimmed and appended after the "places" list, so both keys end
    // up as one filter.
    EXPECT_EQ(s.places, (std::vector<std::string>{"Camargue", "Nairobi", "Kenya"}));
    EXPECT_EQ(s.iucn, (std::vector<std::string>{"CR", "VU"}));
    EXPECT_EQ(s.focus, (std::vector<std::string>{"sharp"}));
    EXPECT_EQ(s.colors, (std::vector<std::string>{"red", "green"}));
    EXPECT_EQ(s.rating, (std::pair{ScopeOp::Ge, 3}));
    EXPECT_EQ(s.individuals, (std::pair{ScopeOp::Lt, 1}));
    // ">:1000" is well formed, so here it is the number that is refused, and the filter disappears
    // instead of being clamped.
    EXPECT_FALSE(s.species_count);
    EXPECT_EQ(s.catalog, " Main ");  // kept as given
    // A blank bound counts as absent, whereas "to" has already been widened to the leap-year end
    // of February by the time it is stored.
    EXPECT_FALSE(s.from);
    EXPECT_EQ(s.to, "2024-02-29");
    EXPECT_EQ(s.session, 7);
    EXPECT_EQ(s.dir, "a/b");

    // Values that give no filter at all.
    for (const char* rating : {">=:0", ">=:6", "3", "=>:3", "==:3", ">=:x"})
        EXPECT_FALSE(CardScope::from_params({{"rating", rating}}).rating) << rating;
    // Zero, negatives, NaN and values above 1 leave the confidence filter unset, while the next
    // check shows that 1 itself is accepted.
    for (const char* conf : {"0", "1.5", "NaN", "-0.2", "x"})
        EXPECT_FALSE(CardScope::from_params({{"ident_conf", conf}}).ident_conf) << conf;
    EXPECT_EQ(CardScope::from_params({{"ident_conf", "1"}}).ident_conf, 1.0f);
    // The same reversed pair, 600 to 100, goes with every operator. "between" drops a reversed
    // range instead of swapping its ends, and ">=", though valid for rating, yields no focal
    // filter.
    for (const char* op : {">=", "between", "bogus"})
        EXPECT_FALSE(CardScope::from_params({{"focal_op", op}, {"focal_min", "600"}, {"focal_max", "100"}}).focal)
            << op;
    // "=" on a focal length means near, not equal, and leaves the second number at 0. The "focal
    // near" case below relies on this: 23.4 finds photos stored as 23.
    EXPECT_EQ(CardScope::from_params({{"focal_op", "="}, {"focal_min", " 400 "}}).focal,
              (FocalCond{FocalCond::Kind::Near, 400, 0}));
    EXPECT_EQ(CardScope::from_params({}), CardScope{});
}

// Conditions fall into two groups: those on the photo, given by clause() and binds(), and those on
// a box, given by det_clause() and det_binds(). A species filter therefore leaves clause() empty,
// and a places filter leaves exists_det_clause() empty.
TEST(CardScope, ClauseShapesAndBindTypes) {
    auto species_only = CardScope::from_params({{"species", "Circus cyaneus"}});
    EXPECT_EQ(species_only.clause(), "");
    EXPECT_NE(species_only.det_clause("d").find(" AND (("), std::string::npos);
    EXPECT_EQ(species_only.exists_det_binds(0.5f), (ScopeBinds{0.5f, std::string("Circus cyaneus")}));
    // The floor comes first in binds() even when the scope is empty; photos() below depends on
    // that when it erases the first element.
    EXPECT_EQ(CardScope{}.binds(0.25f), ScopeBinds{0.25f});
    auto places_only = CardScope::from_params({{"places", "Camargue"}});
    EXPECT_EQ(places_only.exists_det_clause(), "");
    // Without box conditions there is no EXISTS subquery, so the floor must not be bound either,
    // or the parameter count would be off.
    EXPECT_EQ(places_only.exists_det_binds(0.5f), ScopeBinds{});

    auto mixed = CardScope::from_params({{"rating", "=:4"},
                                         {"individuals", ">=:2"},
                                         {"focal_op", "between"},
                                         {"focal_min", "100"},
                                         {"focal_max", "600"},
                                         {"session", "9"},
                                         {"ident_conf", "0.5"}});
    // Binds follow the order of the placeholders, not that of the query map. The floor appears
    // again just before the individuals number, because counting the animals applies the same
    // floor inside its own subquery. The identification confidence is not in this list: it comes
    // from det_binds(), as a double.
    EXPECT_EQ(mixed.binds(0.5f), (ScopeBinds{0.5f, std::int32_t{4}, 100.0, 600.0, std::int64_t{9}, 0.5f,
                                             std::int32_t{2}}));
    EXPECT_EQ(mixed.det_binds(), (ScopeBinds{0.5}));

    // The window keeps its period, catalog and places; the filters bring the rest.
    auto window = CardScope::from_parts("Main", "2024-01", "2024-03", "Camargue", std::nullopt, std::nullopt);
    // Where both sides name a catalog the window wins, so "Trips" is ignored, while the rating,
    // which the window lacks, comes from the filters.
    auto both = CardScope::with_window(window, CardScope::from_params({{"catalog", "Trips"}, {"rating", ">:2"}}));
    EXPECT_EQ(both.catalog, "Main");
    EXPECT_EQ(both.from, "2024-01-01");
    EXPECT_EQ(both.rating, (std::pair{ScopeOp::Gt, 2}));
    EXPECT_FALSE(both.without_period().from);
    EXPECT_FALSE(both.without_period().to);
    EXPECT_EQ(both.without_period().catalog, "Main");
}

// Every statement the builders produce, run on a database made by the
// migrations and filled with a synthetic library.
struct ScopeDb : ::testing::Test, quillo_test::MigratedDb {
    std::int64_t session = 0;

    // The bases are constructed before SetUp runs, so a failure recorded while the database was
    // being made stops the test here, before the connection is used.
    void SetUp() override {
        ASSERT_FALSE(HasFailure());
        auto filled = quillo_tools::fill_listing_db(c, {60, 160});
        ASSERT_TRUE(filled) << filled.error().to_string();
        session = **c.query_i64("SELECT min(id) FROM sessions");
    }

    // Runs one statement and returns its first column. It returns a value, so it can't use the
    // ASSERT macros; a failed step is recorded with the SQL text and the caller gets an empty
    // list.
    std::vector<std::int64_t> ids(const std::string& sql, const ScopeBinds& binds) {
        auto st = c.prepare(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().to_string()) << "\n" << sql;
        if (!st) return {};
        // Catches a clause and its bind list drifting apart, for instance a condition that adds a
        // placeholder but no value.
        EXPECT_EQ(st->param_count(), binds.size()) << sql;
        EXPECT_TRUE(st->bind_all(to_params(binds)));
        auto r = st->execute();
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string()) << "\n" << sql;
        std::vector<std::int64_t> out;
        if (!r) return out;
        EXPECT_TRUE(r->for_each([&](const db::Row& row) {
            out.push_back(row.i64(0));
            return true;
        }));
        return out;
    }

    // Form 1: boxes that pass the floor, are not rejected and match; their photos.
    std::vector<std::int64_t> box_photos(const CardScope& s, float floor) {
        // The floor's placeholder stands in this statement's own text, ahead of full_clause(), so
        // binds() can be used whole, followed by the box binds. The COALESCE keeps boxes with a
        // NULL state, which a bare <> comparison would drop.
        ScopeBinds b = s.binds(floor);
        append_binds(b, s.det_binds());
        return ids("SELECT DISTINCT d.image_id FROM detections d JOIN images i ON d.image_id = i.id WHERE "
                   "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'" +
                       s.full_clause() + " ORDER BY 1",
                   b);
    }
    // Form 2: photos only.
    std::vector<std::int64_t> photos(const CardScope& s, float floor) {
        // No floor placeholder precedes the photo clause here, so the leading floor is erased; it
        // returns through exists_det_binds() only if there are box conditions. For one species at
        // 0.5, the list goes from {0.5} to {} to {0.5, species}. WHERE TRUE lets either clause
        // start with AND or be empty.
        ScopeBinds b = s.binds(floor);
        b.erase(b.begin());
        append_binds(b, s.exists_det_binds(floor));
        return ids("SELECT i.id FROM images i WHERE TRUE" + s.clause() + s.exists_det_clause() + " ORDER BY 1", b);
    }
    // Form 3: the retained rows of the species cards.
    std::vector<std::int64_t> retained_photos(const CardScope& s, float floor) {
        // Takes the same binds as box_photos(), so the two forms can be compared directly.
        ScopeBinds b = s.binds(floor);
        append_binds(b, s.det_binds());
        return ids(retained_cte(s) + "\nSELECT DISTINCT iid FROM r ORDER BY 1", b);
    }
    // The condition carries its values as literals and uses none of the builders' SQL, which keeps
    // the expected result independent of them.
    std::vector<std::int64_t> oracle(const std::string& where) {
        return ids("SELECT i.id FROM images i WHERE " + where + " ORDER BY 1", {});
    }
};

// What a box must be to count in the photo-level conditions below.
const std::string kCounted =
    "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5) AND COALESCE(d.state,'') <> 'rejected' AND "
    "(d.validated_species IS NOT NULL OR d.state IN ('validated','overridden') OR "
    "(d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')))";
// Left open on purpose: whoever appends to it must add a last condition and the closing
// parenthesis, "TRUE)" when any passing box will do. Unlike kCounted, it does not require the box
// to be identified.
const std::string kBox = "EXISTS (SELECT 1 FROM detections d WHERE d.image_id = i.id AND "
                         "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5) AND "
                         "COALESCE(d.state,'') <> 'rejected' AND ";

TEST_F(ScopeDb, EveryFormRunsAndAgreesWithAHandWrittenOracle) {
    // The candidates adjusted by place are used unless they are NULL or an empty array, in which
    // case the plain ones stand in.
    const std::string shown = "COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates)";
    struct Case {
        const char* name;
        Query query;
        std::string oracle;  // photos the photo-only statement must return
    } cases[] = {
        {"empty", {}, "TRUE"},
        {"catalog", {{"catalog", "Main"}}, "i.catalog = 'Main'"},
        {"period by months",
         {{"from", "2024-02"}, {"to", "2024-03"}},
         "CAST(i.captured_at AS DATE) BETWEEN DATE '2024-02-01' AND DATE '2024-03-31'"},
        {"lens and camera",
         {{"lens", "RF800mm|RF100-500mm"}, {"camera", "EOS R7"}},
         "i.lens IN ('RF800mm','RF100-500mm') AND i.camera_model = 'EOS R7'"},
        // Camargue is a location, Nairobi a city standing in for a coordinate
        // pair, Savannah a city standing in for a placeholder road name.
        {"places", {{"places", "Camargue|Nairobi|Savannah"}}, "i.geo_city IN ('Arles', 'Nairobi', 'Savannah')"},
        {"place with its country code", {{"places", "Savannah (US)"}}, "i.country_code = 'US'"},
        {"country", {{"country", "Georgia"}}, "i.country = 'Georgia'"},
        {"rating", {{"rating", ">=:3"}}, "COALESCE(i.rating, 0) >= 3"},
        {"colours", {{"colors", "RED"}}, "lower(i.color_label) = 'red'"},
        {"raw files", {{"format", "RAW"}}, "i.lr_path LIKE '%.CR3' OR i.lr_path LIKE '%.NEF'"},
        {"jpeg bucket", {{"format", "JPEG"}}, "i.lr_path LIKE '%.jpg'"},
        {"lower-case bucket matches nothing", {{"format", "jpeg"}}, "FALSE"},
        {"focal between", {{"focal_op", "between"}, {"focal_min", "100"}, {"focal_max", "600"}}, "i.focal_mm = 500"},
        {"focal near", {{"focal_op", "="}, {"focal_min", "23.4"}}, "i.focal_mm = 23"},
        // "_" in a folder name is a character, not a pattern.
        {"folder", {{"dir", "2024_06"}}, "i.rel_dir = '2024_06'"},
        {"folder and below", {{"dir", "kenya"}}, "i.rel_dir LIKE 'kenya/%'"},
        {"session", {{"session", "SESSION"}}, "i.session_id = SESSION"},
        {"no identified animal", {{"individuals", "<:1"}}, "NOT EXISTS (SELECT 1 FROM detections d WHERE d.image_id = i.id AND " + kCounted + ")"},
        {"two animals or more",
         {{"individuals", ">=:2"}},
         "(SELECT count(*) FROM detections d WHERE d.image_id = i.id AND " + kCounted + ") >= 2"},
        {"several species", {{"species_count", ">=:2"}}, "__cross_check_only__"},
        {"species",
         {{"species", "Circus cyaneus|Vulpes vulpes"}},
         kBox + "CASE WHEN d.state IN ('validated','overridden') THEN split_part(d.validated_species, ' (', 1) ELSE "
                "json_extract_string(" + shown + ", '$[0].taxonomy.genus') || ' ' || json_extract_string(" + shown +
                ", '$[0].taxonomy.species') END IN ('Circus cyaneus', 'Vulpes vulpes'))"},
        {"breed", {{"breeds", "BEAGLE"}}, kBox + "d.breed = 'Beagle')"},
        {"text place", {{"text_places", "Kenya"}}, "i.country = 'Kenya' AND " + kBox + "TRUE)"},
        {"conservation", {{"iucn", "cr|Vu"}}, kBox + "(d.iucn_rarity_score > 0.85 OR d.iucn_rarity_score BETWEEN 0.45 AND 0.65))"},
        {"focus", {{"focus", "sharp"}}, kBox + "d.focus_label_advanced = 'sharp')"},
        {"confidence",
         {{"ident_conf", "0.5"}},
         kBox + "(d.state IN ('validated','overridden') OR TRY_CAST(json_extract_string(" + shown +
             ", '$[0].confidence') AS DOUBLE) >= 0.5))"},
        {"everything at once",
         {{"catalog", "Folder"}, {"from", "2023-12"}, {"rating", ">:0"}, {"focus", "sharp|soft"}, {"places", "Kenya|Camargue"}},
         "__cross_check_only__"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Query q = c.query;
        // The session id is known only once the library is filled, so the table holds a marker
        // that is replaced here, in a copy of the query, and in the condition below.
        if (auto it = q.find("session"); it != q.end()) it->second = std::to_string(session);
        std::string oracle_where = c.oracle;
        // The search is case-sensitive, so it skips the column name session_id and finds the
        // marker; 7 is the marker's length. With id 1 the condition becomes "i.session_id = 1".
        if (auto at = oracle_where.find("SESSION"); at != std::string::npos)
            oracle_where.replace(at, 7, std::to_string(session));
        const CardScope s = CardScope::from_params(q);

        const auto by_photo = photos(s, 0.5f);
        const auto by_box = box_photos(s, 0.5f);
        const auto by_cte = retained_photos(s, 0.5f);
        EXPECT_EQ(by_cte, by_box);
        // Box conditions make all three forms select the same photos. Without them the photo-only
        // form also returns photos that have no passing box, which the forms that start from boxes
        // cannot see, so only inclusion holds. std::includes needs sorted input, hence the ORDER
        // BY in the helpers.
        if (s.has_det_conditions()) {
            EXPECT_EQ(by_photo, by_box);
        } else {
            EXPECT_TRUE(std::includes(by_photo.begin(), by_photo.end(), by_box.begin(), by_box.end()));
        }
        // Cases with this marker have no hand-written condition and rest on the agreement of the
        // three forms alone.
        if (oracle_where != "__cross_check_only__") {
            EXPECT_EQ(by_photo, oracle(oracle_where));
        }
    }
}

// Reads columns by position, so the indexes below must follow the SELECT list: 0 is sci, 1 is cls,
// 6 is acls.
TEST_F(ScopeDb, RetainedRowsCarryTheCardColumns) {
    auto s = CardScope::from_params({{"species", "Canis lupus"}});
    ScopeBinds b = s.binds(0.0f);
    append_binds(b, s.det_binds());
    auto r = c.query(retained_cte(s) +
                         "\nSELECT sci, cls, fam, nm, pk, conf, acls, cscore, tv, lr_id FROM r ORDER BY lr_id LIMIT 1",
                     to_params(b));
    ASSERT_TRUE(r) << r.error().to_string();
    auto rows = *r->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].str(0), "Canis lupus");
    EXPECT_EQ(rows[0].str(1), "Mammalia");
    EXPECT_EQ(rows[0].str(6).empty(), false);

    // A place key found under two country codes is told apart by its code.
    ASSERT_TRUE(c.exec("UPDATE images SET geo_city = 'Savannah', location = NULL WHERE country_code = 'GE'"));
    // After the update the GE photos share their city with the US ones, so the bare name would
    // merge two places into one key.
    auto all = CardScope{};
    // An empty scope binds nothing but the floor, so there are no box binds to append.
    ScopeBinds ab = all.binds(0.0f);
    auto keys = c.query(retained_cte(all) + "\nSELECT DISTINCT pk FROM r WHERE pk LIKE 'Savannah%' ORDER BY 1",
                        to_params(ab));
    ASSERT_TRUE(keys) << keys.error().to_string();
    std::vector<std::string> got;
    auto key_rows = keys->rows();
    ASSERT_TRUE(key_rows);
    for (const auto& row : *key_rows) got.push_back(row.str(0));
    // The list is exact, so it also proves that no plain "Savannah" key is left beside the two
    // coded ones.
    EXPECT_EQ(got, (std::vector<std::string>{"Savannah (GE)", "Savannah (US)"}));
}

// Parsing lets unreadable dates through, so this check is what turns them into an error. "2024-13"
// arrives as "2024-13-31" and is refused with the code bad_date; "yesterday" arrives as typed and
// is refused too. A month and a full date may be mixed in one scope.
TEST_F(ScopeDb, DateBoundsTheDatabaseCannotReadAreRefused) {
    EXPECT_TRUE(check_date_bounds(c, CardScope::from_params({{"from", "2024-02"}, {"to", "2024-02-10"}})));
    auto bad = check_date_bounds(c, CardScope::from_params({{"to", "2024-13"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "bad_date");
    EXPECT_FALSE(check_date_bounds(c, CardScope::from_params({{"from", "yesterday"}})));
}

}  // namespace
