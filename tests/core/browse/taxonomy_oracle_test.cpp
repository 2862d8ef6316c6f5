// The taxonomy readers over a large generated library, each checked against
// a query DuckDB answers on its own: the library of the listing benchmark
// (200,000 photos, 500,000 boxes), grown with validated forms and
// taxonomies, renamed species, rank-level names, odd parentheses and the
// geographic re-rankings it already has.
#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/browse/tree_scan.h"
#include "core/review/card_scope.h"
#include "core/review/collections/binomial.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/species_key.h"
#include "core/taxonomy/species_current.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

namespace coll = quillo_core::collections;
namespace browse = quillo_core::browse;
namespace sc = quillo_core::species_current;
using quillo_tauri::server::CardScope;

namespace {

// Every query here binds this as a double while the readers take the float. 0.5 is exact in both
// types, so the two sides cut at the same point; a value like 0.1f would become a slightly
// different double and could split them on a box at the boundary.
constexpr float kThreshold = 0.5f;

// The library is built once and shared by all the tests through lib_, because filling and growing
// it for each test would repeat the same heavy work. The tests only query it, so their order
// doesn't matter; a test that wrote to a table would change what the others compare.
class TaxonomyOracle : public ::testing::Test {
protected:
    // The steps depend on their order: fill the tables, grow the odd cases on top, then load the
    // rename map from the finished database.
    static void SetUpTestSuite() {
        lib_ = new quillo_test::MigratedDb();
        auto& c = lib_->c;
        auto filled = quillo_tools::fill_listing_db(c, {200'000, 500'000});
        ASSERT_TRUE(filled) << filled.error().to_string();
        // The statements run in this order and overlap on purpose of their id remainders. A
        // validated box with id 35 first gets a form made from its old name (35 % 5 = 0), then has
        // its species replaced by 'Corvus sp.' (35 % 7 = 0), so form and species disagree. With id
        // 91 the species becomes 'Corvus sp.' and then 'Corvus sp. ( )', as 91 is a multiple of
        // both 7 and 13. Reordering them changes which mixtures the tests meet.
        const char* grow[] = {
            // Forms on some decisions, blank forms on others.
            "UPDATE detections SET validated_form = split_part(validated_species, ' (', 1) || ' minor' "
            "WHERE state IN ('validated','overridden') AND id % 5 = 0",
            "UPDATE detections SET validated_form = '  ' WHERE state IN ('validated','overridden') AND id % 5 = 1",
            // Rank-level decisions and labels.
            "UPDATE detections SET validated_species = 'Corvus sp.' WHERE state = 'validated' AND id % 7 = 0",
            "UPDATE detections SET candidates = '[{\"label\":\"Corvus sp.\",\"commonName\":\"crows\",\"taxonomy\":"
            "{\"kingdom\":\"Animalia\",\"class\":\"Aves\",\"family\":\"Corvidae\",\"genus\":\"Corvus\"}}]', "
            "candidates_geo = NULL WHERE state = 'to_review' AND id % 11 = 0",
            // Parentheses holding blanks, and an opening one never closed.
            "UPDATE detections SET validated_species = split_part(validated_species, ' (', 1) || ' ( )' "
            "WHERE state IN ('validated','overridden') AND id % 13 = 0",
            "UPDATE detections SET validated_species = split_part(validated_species, ' (', 1) || ' (Open' "
            "WHERE state IN ('validated','overridden') AND id % 13 = 1",
            // Validated taxonomies: a whole one, one whose class is empty.
            "UPDATE detections SET validated_taxonomy = '{\"kingdom\":\"Animalia\",\"phylum\":\"Chordata\","
            "\"class\":\"Mammalia\",\"order\":\"Carnivora\",\"family\":\"Canidae\",\"genus\":\"Vulpes\","
            "\"species\":\"Vulpes vulpes\"}' WHERE id % 9 = 0",
            "UPDATE detections SET validated_taxonomy = '{\"class\":\"\",\"family\":\"Felidae\"}' WHERE id % 9 = 1",
            // Renamed species, one with ranks the rename leaves unknown.
            "INSERT INTO species_current VALUES ('Circus cyaneus', 'Circus hudsonius', 'Animalia', 'Chordata', "
            "'Aves', 'Accipitriformes', 'Accipitridae', 'Circus'), ('Erithacus rubecula', 'Erithacus rubeculus', "
            "'Animalia', '', 'Aves', '', 'Muscicapidae', 'Erithacus')",
        };
        // A failed statement ends the setup at once and prints its SQL, since later statements
        // build on the rows earlier ones leave.
        for (const char* sql : grow) {
            auto r = c.exec(sql);
            ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
        }
        // The readers see renames through this installed map, whereas the oracle queries join
        // species_current themselves. It has to be loaded after the INSERT above, or the readers
        // would keep the old names where the oracle expects the current ones.
        sc::install(sc::CurrentMap::load(c));
    }
    // The installed map outlives the fixture unless it is cleared, and other suites in the same
    // process would then read renamed species.
    static void TearDownTestSuite() {
        sc::install(std::nullopt);
        delete lib_;
        lib_ = nullptr;
    }
    // Owned by the suite: set in SetUpTestSuite, deleted and set back to null in
    // TearDownTestSuite.
    static quillo_test::MigratedDb* lib_;
};

quillo_test::MigratedDb* TaxonomyOracle::lib_ = nullptr;

// Parts of the oracle queries over detections d.
constexpr const char* kBoxes = R"(
    b AS (SELECT d.*, COALESCE(d.state, '') IN ('validated','overridden') AS dec,
                 COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]') AS t,
                 NULLIF(trim(split_part(d.validated_species, '(', 1)), '') AS vname
          FROM detections d),
    x AS (SELECT *, json_extract_string(t, '$[0].taxonomy.genus') AS g,
                 json_extract_string(t, '$[0].taxonomy.species') AS s,
                 json_extract_string(t, '$[0].commonName') AS cn,
                 json_extract_string(t, '$[0].label') AS lbl FROM b))";

// Each row carries the inputs (state, validated species, candidate list) next to the name and
// label DuckDB derives from them, and the C++ functions are run on those same inputs. The choice
// between candidates_geo and candidates is made in SQL as t and handed to both sides, so this test
// doesn't check that choice.
TEST_F(TaxonomyOracle, NameAndLabelOfEveryBox) {
    // For 'Parus major (Great Tit)' open_at is 13 and close_at, the last ')', is 23, so the label
    // is the 9 characters from 14, 'Great Tit'. With ' ( )' the blank between the parentheses
    // trims to an empty text, and that empty text is the expected label, not the name. Without any
    // ')' close_at comes out one past the end, so ' (Open' would yield 'Open' if the separate test
    // for ')' were missing; with it the label falls back to the name.
    const std::string sql = fmt::format(R"(WITH {},
        y AS (SELECT *, CASE WHEN dec AND vname IS NOT NULL THEN vname
                             WHEN s IS NULL OR s = '' THEN NULL
                             WHEN g IS NULL OR g = '' THEN s ELSE g || ' ' || s END AS raw_sci,
                        strpos(validated_species, '(') AS open_at,
                        length(validated_species) - strpos(reverse(validated_species), ')') + 1 AS close_at
              FROM x),
        z AS (SELECT y.*, COALESCE(sc.current_name, raw_sci) AS sci FROM y
              LEFT JOIN species_current sc ON sc.old_name = raw_sci)
        SELECT id, COALESCE(state, ''), validated_species, t, sci,
               CASE WHEN dec AND open_at > 0 AND strpos(validated_species, ')') > 0 AND close_at > open_at + 1
                    THEN trim(substr(validated_species, open_at + 1, close_at - open_at - 1))
                    WHEN NOT dec AND cn IS NOT NULL AND cn <> '' THEN cn
                    ELSE sci END
        FROM z)",
                                        kBoxes);
    auto rows = lib_->c.query(sql);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::size_t seen = 0, wrong = 0, labelled = 0;
    ASSERT_TRUE(rows->for_each([&](const quillo_core::db::Row& r) {
        ++seen;
        const auto state = r.str(1);
        const auto validated = r.opt_str(2);
        const auto list = coll::parse_candidates(r.str(3));
        // Kept as optionals so that a missing name and an empty one count as different answers.
        const std::pair want{r.opt_str(4), r.opt_str(5)};
        const auto got = coll::species_label_from(state, validated, list);
        const auto name = coll::binomial_from(state, validated, list);
        if (got.second && got.second != got.first) ++labelled;
        // The increment sits behind the mismatch test, so every wrong box is counted but only the
        // first five are printed; a broad fault would otherwise print up to 500,000 failures. The
        // binomial is also held against the first half of the pair, so the two functions can't
        // drift apart.
        if ((got != want || name != want.first) && ++wrong <= 5)
            ADD_FAILURE() << "box " << r.i64(0) << " " << state << " " << validated.value_or("-") << " "
                          << r.str(3) << ": got " << got.first.value_or("-") << " / " << got.second.value_or("-")
                          << ", want " << want.first.value_or("-") << " / " << want.second.value_or("-");
        return true;
    }));
    // One row per box: the LEFT JOIN on species_current must neither drop a box nor repeat it,
    // which a duplicate old_name would do.
    EXPECT_EQ(seen, 500'000u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(labelled, 100'000u);  // the common labels were really compared
}

// The tree's rows against DuckDB's GROUP BY of the boxes' chains.
TEST_F(TaxonomyOracle, TreeRowsEqualTheChainsGroupedByDuckDb) {
    // A decided box takes its whole chain from the validated taxonomy, but only if that is valid
    // JSON with a class. '{"class":"","family":"Felidae"}' fails this, so Felidae is ignored and
    // the upper ranks come from the candidate, with genus and species from the validated name:
    // 'Corvus sp.' gives genus 'Corvus'. A rename then replaces the species and those ranks it
    // knows; for Erithacus rubeculus the blank phylum and order leave the box's own. Boxes with
    // neither kingdom nor species form no row. Passing "{}" as the second argument keeps a
    // placeholder for the scope's clause.
    const std::string sql = fmt::format(R"(WITH {},
        v AS (SELECT x.*, json_valid(validated_taxonomy) AND
                         COALESCE(json_extract_string(validated_taxonomy, '$.class'), '') <> '' AS vt_ok FROM x
              WHERE (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?) AND COALESCE(state, '') <> 'rejected'
                AND state IS NOT NULL AND animal_class IS NOT NULL{}),
        raw AS (SELECT dec, vt_ok, vname, validated_taxonomy AS vt,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.kingdom'), '') AS k,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.phylum'), '') AS p,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.class'), '') AS c,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.order'), '') AS o,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.family'), '') AS f,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.genus'), '') AS g2,
                       COALESCE(json_extract_string(t2, '$[0].taxonomy.species'), '') AS s2
                FROM (SELECT *, COALESCE(NULLIF(candidates_geo, '[]'), candidates) AS t2 FROM v)),
        ch AS (SELECT dec,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.kingdom'), '') ELSE k END AS k,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.phylum'), '') ELSE p END AS p,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.class'), '') ELSE c END AS c,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.order'), '') ELSE o END AS o,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.family'), '') ELSE f END AS f,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.genus'), '')
                      WHEN dec AND vname IS NOT NULL THEN split_part(vname, ' ', 1) ELSE g2 END AS g,
                 CASE WHEN dec AND vt_ok THEN COALESCE(json_extract_string(vt, '$.species'), '')
                      WHEN dec AND vname IS NOT NULL THEN vname
                      WHEN g2 <> '' AND s2 <> '' THEN g2 || ' ' || s2 ELSE s2 END AS s
               FROM raw),
        cur AS (SELECT dec, COALESCE(NULLIF(sc.kingdom, ''), k) AS k, COALESCE(NULLIF(sc.phylum, ''), p) AS p,
                       COALESCE(NULLIF(sc.class, ''), c) AS c, COALESCE(NULLIF(sc.order_name, ''), o) AS o,
                       COALESCE(NULLIF(sc.family, ''), f) AS f, COALESCE(NULLIF(sc.genus, ''), g) AS g,
                       COALESCE(sc.current_name, s) AS s
                FROM ch LEFT JOIN species_current sc ON sc.old_name = ch.s)
        SELECT k, p, c, o, f, g, s, count(*) FILTER (WHERE dec), count(*) FILTER (WHERE NOT dec)
        FROM cur WHERE k <> '' OR s <> '' GROUP BY ALL)",
                                        kBoxes, "{}");
    // The scope drives the reader and the clause drives the oracle, so the two must always
    // describe the same restriction.
    struct Case {
        const char* name;
        CardScope scope;
        std::string clause;
    };
    CardScope main;
    main.catalog = "Main";
    for (const auto& c : std::vector<Case>{{"no scope", {}, ""},
                                           {"one catalog", main,
                                            " AND image_id IN (SELECT id FROM images WHERE catalog = 'Main')"}}) {
        // The second formatting pass puts the clause into the placeholder left by the first. The
        // string is built at run time, hence fmt::runtime.
        auto rows = lib_->c.query(fmt::format(fmt::runtime(sql), c.clause),
                                  quillo_core::db::params(static_cast<double>(kThreshold)));
        ASSERT_TRUE(rows) << rows.error().to_string();
        auto all = rows->rows();
        ASSERT_TRUE(all) << all.error().to_string();
        std::vector<browse::TreeRow> want;
        // TreeRow is filled by position, so the order of the SELECT's columns is the order of its
        // fields: seven ranks, then the decided and the undecided count.
        for (const auto& r : *all)
            want.push_back({r.str(0), r.str(1), r.str(2), r.str(3), r.str(4), r.str(5), r.str(6),
                            static_cast<std::uint64_t>(r.i64(7)), static_cast<std::uint64_t>(r.i64(8))});
        // The counts are left out of the key because GROUP BY already makes each set of seven
        // ranks unique, which gives the sort a single possible result.
        auto key = [](const browse::TreeRow& t) {
            return std::tie(t.kingdom, t.phylum, t.class_name, t.order_name, t.family, t.genus, t.species);
        };
        // GROUP BY promises no order, so only the oracle's rows are sorted. The scan's rows are
        // compared as they come, which makes their order by rank part of what is checked.
        std::ranges::sort(want, [&](const auto& a, const auto& b) { return key(a) < key(b); });

        // The group map is empty because only the rows are compared here; the tallies in the
        // second half of the result are left aside.
        auto got = browse::tree_scan_with(lib_->c, c.scope, {}, kThreshold);
        ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
        // Two empty results would be equal, so a minimum number of rows is required before the
        // comparison means anything.
        EXPECT_GT(want.size(), 20u) << c.name;
        EXPECT_EQ(got->first, want) << c.name;
    }
}

// The vote of every species key against DuckDB's own ranking of the
// (key, section) counts.
TEST_F(TaxonomyOracle, ScopeSectionsEqualAWindowedRanking) {
    // The CASE expressions in the query below spell out this same map by hand: family before
    // class, 'others' for a class it doesn't list, and 'manual' turned into 'hand'. A change here
    // needs the same change there.
    const auto groups = coll::GearGroupMap::from_json(
        R"({"fam":{"canidae":"dogs"},"cls":{"aves":"birds","mammalia":"mammals"},"other":"others",)"
        R"("raw":{"manual":"hand"}})");
    // The key of a decided box is its form, or its name when the form is blank ('  ' trims to
    // nothing); otherwise genus plus species, or the label before '(' when either is missing.
    // Class and family each fall back to the candidate on their own: with
    // '{"class":"","family":"Felidae"}' over a Canidae candidate the family stays Felidae, so the
    // box counts as 'mammals', not 'dogs'. Unlike the tree query, this one keeps boxes with a null
    // state or animal_class. Equal counts go to the section first in the alphabet, so 3 birds
    // against 3 mammals gives 'birds'.
    const std::string sql = fmt::format(R"(WITH {},
        k AS (SELECT x.*, CASE WHEN dec AND vname IS NOT NULL
                                THEN COALESCE(NULLIF(trim(validated_form), ''), vname)
                               WHEN COALESCE(g, '') <> '' AND COALESCE(s, '') <> '' THEN g || ' ' || s
                               ELSE NULLIF(trim(split_part(COALESCE(lbl, ''), '(', 1)), '') END AS raw_key,
                 COALESCE(NULLIF(trim(json_extract_string(validated_taxonomy, '$.class')), ''),
                          NULLIF(trim(json_extract_string(t, '$[0].taxonomy.class')), ''), '') AS cls,
                 COALESCE(NULLIF(trim(json_extract_string(validated_taxonomy, '$.family')), ''),
                          NULLIF(trim(json_extract_string(t, '$[0].taxonomy.family')), ''), '') AS fam
              FROM x JOIN images i ON i.id = x.image_id
              WHERE (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?) AND COALESCE(state, '') <> 'rejected'
                {{}}),
        sec AS (SELECT COALESCE(sc.current_name, raw_key) AS key,
                       CASE WHEN lower(cls) = '' THEN COALESCE(animal_class, '')
                            WHEN lower(fam) = 'canidae' THEN 'dogs' WHEN lower(cls) = 'aves' THEN 'birds'
                            WHEN lower(cls) = 'mammalia' THEN 'mammals' ELSE 'others' END AS g
                FROM k LEFT JOIN species_current sc ON sc.old_name = k.raw_key WHERE raw_key IS NOT NULL),
        n AS (SELECT key, CASE g WHEN 'manual' THEN 'hand' ELSE g END AS section, count(*) AS n FROM sec
              WHERE key <> '' GROUP BY ALL)
        SELECT key, section FROM (SELECT *, row_number() OVER (PARTITION BY key ORDER BY n DESC, section) AS rk
                                  FROM n) WHERE rk = 1)",
                                        kBoxes);
    CardScope main;
    main.catalog = "Main";
    struct Case {
        const char* name;
        CardScope scope;
        std::string clause;
    };
    for (const auto& c : std::vector<Case>{{"no scope", {}, ""}, {"one catalog", main, " AND i.catalog = 'Main'"}}) {
        auto rows = lib_->c.query(fmt::format(fmt::runtime(sql), c.clause),
                                  quillo_core::db::params(static_cast<double>(kThreshold)));
        ASSERT_TRUE(rows) << rows.error().to_string();
        coll::SectionMap want;
        ASSERT_TRUE(rows->for_each([&](const quillo_core::db::Row& r) {
            // The query keeps only rank 1 within each key, so a key arrives once and emplace has
            // nothing to discard.
            want.emplace(r.str(0), r.str(1));
            return true;
        }));
        // Guards against both maps being empty and therefore equal.
        EXPECT_GT(want.size(), 10u) << c.name;
        EXPECT_EQ(coll::scope_section_map(lib_->c, c.scope, groups, kThreshold), want) << c.name;
    }
}

}  // namespace
