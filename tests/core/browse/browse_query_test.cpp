// The browse query over a small library, DuckDB as the oracle: totals and
// pages against queries written here, the first-page path against the full
// path, the threshold and id rules, photos without animals, species renames
// and breeds, and the passes in memory.
#include "core/browse/browse_query.h"

#include <set>

#include <gtest/gtest.h>

#include "core/taxonomy/species_current.h"
#include "support/box_rows.h"
#include "support/test_support.h"

namespace br = quillo_core::browse;
namespace db = quillo_core::db;
namespace sc = quillo_core::species_current;
using quillo_test::top_candidate;

namespace {

struct Box {
    std::optional<std::string> state = std::string("to_review");
    std::optional<std::string> validated = std::nullopt;
    std::optional<std::string> candidates = std::nullopt;
    std::optional<double> confidence = 0.9;
    std::optional<std::string> breed = std::nullopt;
    std::optional<std::string> focus = std::nullopt;
    double rarity = 0;
    double aesthetics = 0;
    std::string animal_class = "bird";
};

class BrowseQuery : public testing::Test {
protected:
    void SetUp() override {
        const auto parus = top_candidate("Aves", "Paridae", "Parus", "major");
        const auto sitta = top_candidate("Aves", "Sittidae", "Sitta", "europaea");
        const auto vulpes = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        const auto canis = top_candidate("Mammalia", "Canidae", "Canis", "familiaris");
        // 40 photos; every third without capture time, ratings 0..7, a few
        // edited; boxes of several kinds.
        for (int k = 0; k < 40; ++k) {
            const std::string id = fmt::format("p{:02}", k);
            std::optional<std::string> when;
            if (k % 3 != 0) when = fmt::format("2024-{:02}-{:02} 10:00:00", 1 + k % 12, 1 + k % 28);
            auto img = db_.c.query_i64(
                "INSERT INTO images (lr_id, catalog, rel_dir, captured_at, rating, edited) VALUES (?, 'Main', ?, "
                "CAST(? AS TIMESTAMP), ?, ?) RETURNING id",
                db::params(id, k % 2 ? "a" : "b", when, k % 8, k % 5 == 0));
            ASSERT_TRUE(img && *img);
            ids_[id] = **img;
            std::vector<Box> boxes;
            if (k == 9) boxes = {{.candidates = "[]"}};  // one box, nothing identified
            else if (k % 10 == 9) continue;              // no box at all
            else
            switch (k % 5) {
                case 0: boxes = {{.candidates = parus, .rarity = 0.9, .aesthetics = 0.2}}; break;
                case 1: boxes = {{.candidates = sitta, .confidence = 0.3}, {.candidates = parus, .aesthetics = 0.8}};
                    break;
                case 2: boxes = {{.candidates = vulpes, .rarity = 0.5, .animal_class = "mammal"},
                                 {.state = "rejected", .candidates = parus}};
                    break;
                case 3: boxes = {{.state = "validated", .validated = "Parus caeruleus", .candidates = sitta,
                                  .focus = "sharp", .aesthetics = 0.5}};
                    break;
                case 4: boxes = {{.candidates = canis, .confidence = std::nullopt,
                                  .breed = k % 2 ? "Wolf" : (k % 3 ? "labrador" : ""), .animal_class = "dog"},
                                 {.candidates = "[]", .confidence = 0.95}};
                    break;
            }
            for (const auto& b : boxes) {
                auto r = db_.c.execute(
                    "INSERT INTO detections (image_id, state, validated_species, candidates, rtdetr_confidence, breed, "
                    "focus_label_advanced, iucn_rarity_score, aesthetics_score, animal_class) VALUES (?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, ?)",
                    db::params(**img, b.state, b.validated, b.candidates, b.confidence, b.breed, b.focus, b.rarity,
                               b.aesthetics, b.animal_class));
                ASSERT_TRUE(r) << r.error().to_string();
            }
        }
        ASSERT_TRUE(db_.c.exec(
            "INSERT INTO species_current (old_name, current_name, kingdom, phylum, class, order_name, family, genus) "
            "VALUES ('Parus caeruleus', 'Cyanistes caeruleus', 'Animalia', 'Chordata', 'Aves', 'Passeriformes', "
            "'Paridae', 'Cyanistes')"));
        sc::install(sc::CurrentMap::load(db_.c));
    }
    void TearDown() override { sc::install(std::nullopt); }

    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto res = db_.c.query(sql);
        EXPECT_TRUE(res) << sql << ": " << (res ? "" : res.error().to_string());
        if (!res) return out;
        EXPECT_TRUE(res->for_each([&](const db::Row& r) {
            out.push_back(r.str(0));
            return true;
        }));
        return out;
    }

    br::BrowseAnswer answer(const br::Params& p, bool species = false) {
        auto a = br::browse_shots_and_species(db_.c, br::build_browse_filter(p, 0.5f), species);
        EXPECT_TRUE(a) << testing::PrintToString(p) << ": " << (a ? "" : a.error().to_string());
        return a ? std::move(*a) : br::BrowseAnswer{};
    }

    static std::vector<std::string> ids_of(const br::BrowseAnswer& a) {
        std::vector<std::string> out;
        for (const auto& s : a.shots) out.push_back(s.lr_id);
        return out;
    }

    quillo_test::MigratedDb db_;
    std::map<std::string, std::int64_t> ids_;
};

// Kept boxes, written out: identified, at or above the threshold (or
// without a detector confidence).
constexpr std::string_view kKept =
    "FROM detections d JOIN images i ON d.image_id = i.id WHERE COALESCE(d.state, '') <> 'rejected' AND "
    "((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL OR "
    "d.state IN ('validated','overridden')) AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5::REAL)";

TEST_F(BrowseQuery, TotalsAndPagesAgainstWrittenQueries) {
    struct Case {
        br::Params p;
        std::string where;  // more conditions of the written query
    };
    const Case cases[] = {
        {{}, ""},
        {{{"dir", "a"}}, " AND i.rel_dir = 'a'"},
        {{{"min_rating", "5"}}, " AND COALESCE(i.rating, 0) >= 5"},
        {{{"focus", "sharp"}}, " AND d.focus_label_advanced = 'sharp'"},
        {{{"iucn_min", "0.5"}}, " AND d.iucn_rarity_score >= 0.5"},
        {{{"iucn", "cr"}}, " AND d.iucn_rarity_score >= 0.9::REAL"},
        {{{"iucn_max", "0.1"}}, " AND COALESCE(d.iucn_rarity_score, 0) <= 0.1::REAL"},
        {{{"from", "2024-06-01"}, {"to", "2024-09-30"}},
         " AND CAST(i.captured_at AS DATE) BETWEEN DATE '2024-06-01' AND DATE '2024-09-30'"},
        {{{"breed", "labrador"}}, " AND d.breed = 'labrador'"},
        {{{"breed", " NoNe "}}, " AND (COALESCE(trim(d.breed), '') = '' OR lower(d.breed) = 'wolf')"},
    };
    const std::pair<const char*, const char*> orders[] = {
        {"", "CAST(i.captured_at AS VARCHAR) DESC NULLS LAST, i.lr_id"},
        {"oldest", "CAST(i.captured_at AS VARCHAR) ASC NULLS LAST, i.lr_id"},
        {"rating", "COALESCE(i.rating, 0) DESC, CAST(i.captured_at AS VARCHAR) DESC NULLS LAST, i.lr_id"},
    };
    for (const auto& c : cases) {
        const std::string count = fmt::format("SELECT COUNT(DISTINCT i.lr_id) {}{}", kKept, c.where);
        const auto want_total = std::stoull(column(count).at(0));
        for (const auto& [order, by] : orders) {
            br::Params p = c.p;
            if (*order) p["order"] = order;
            const auto page = column(fmt::format(
                "SELECT lr_id FROM (SELECT DISTINCT i.lr_id, i.captured_at, i.rating {}{}) i ORDER BY {} LIMIT 7",
                kKept, c.where, by));
            for (bool species : {false, true}) {  // the full path, then the first-page path
                p["limit"] = "7";
                const auto a = answer(p, species);
                EXPECT_EQ(a.total, want_total) << testing::PrintToString(p);
                EXPECT_EQ(ids_of(a), page) << testing::PrintToString(p) << " species " << species;
            }
        }
    }
}

TEST_F(BrowseQuery, FirstPageAndFullPathAgree) {
    for (const char* order : {"", "oldest", "rating", "rarity", "best"}) {
        for (const char* limit : {"0", "1", "3", "40", "100"}) {
            const br::Params p{{"order", order}, {"limit", limit}};
            const auto page = answer(p, false);
            const auto full = answer(p, true);
            EXPECT_EQ(page.total, full.total) << order << " " << limit;
            EXPECT_EQ(ids_of(page), ids_of(full)) << order << " " << limit;
            ASSERT_EQ(page.shots.size(), full.shots.size());
            for (std::size_t k = 0; k < page.shots.size(); ++k) {
                EXPECT_EQ(page.shots[k].detection_id, full.shots[k].detection_id) << page.shots[k].lr_id;
                EXPECT_EQ(page.shots[k].species_all, full.shots[k].species_all) << page.shots[k].lr_id;
            }
            EXPECT_FALSE(page.species);
            EXPECT_TRUE(full.species);
        }
    }
    const auto none = answer({{"limit", "0"}});
    EXPECT_TRUE(none.shots.empty());
    EXPECT_EQ(none.total, answer({}).total);

    // Called inside a caller's transaction, the first page cannot take a
    // snapshot of its own: it filters its full rows again and gives the
    // same page, and leaves the caller's transaction open.
    for (const char* limit : {"1", "3", "100"}) {
        const br::Params p{{"order", "best"}, {"limit", limit}};
        const auto outside = answer(p, false);
        auto tx = db::Transaction::begin(db_.c);
        ASSERT_TRUE(tx);
        const auto inside = answer(p, false);
        EXPECT_TRUE(db_.c.in_transaction());
        ASSERT_TRUE(tx->commit());
        EXPECT_EQ(ids_of(inside), ids_of(outside)) << limit;
        ASSERT_EQ(inside.shots.size(), outside.shots.size());
        for (std::size_t k = 0; k < inside.shots.size(); ++k) {
            EXPECT_EQ(inside.shots[k].detection_id, outside.shots[k].detection_id);
            EXPECT_EQ(inside.shots[k].species_all, outside.shots[k].species_all);
        }
    }
    EXPECT_FALSE(db_.c.in_transaction());
}

// A page with the species count is ranked from light rows, its species
// counted from three columns of every box: the same page, total and count
// as the full read of every box (no limit), also for boxes without a state,
// which make no grid row, and candidates that are not JSON.
TEST_F(BrowseQuery, APageWithTheSpeciesCountEqualsTheFullRead) {
    const auto picus = top_candidate("Aves", "Picidae", "Picus", "viridis");
    const auto corvus = top_candidate("Aves", "Corvidae", "Corvus", "corax");
    struct Extra {
        const char* lr_id;
        std::optional<std::string> state;
        std::string candidates;
    };
    const Extra extra[] = {
        {"x1", std::nullopt, picus},          // the photo's only box has no state
        {"p00", std::nullopt, corvus},        // beside a kept box: no second species
        {"x2", std::string("to_review"), "{not json"},
    };
    for (const auto& e : extra) {
        if (!ids_.contains(e.lr_id)) {
            auto img = db_.c.query_i64("INSERT INTO images (lr_id, catalog, captured_at, rating) VALUES (?, 'Main', "
                                       "TIMESTAMP '2030-01-01 00:00:00', 5) RETURNING id",
                                       db::params(e.lr_id));
            ASSERT_TRUE(img && *img);
            ids_[e.lr_id] = **img;
        }
        ASSERT_TRUE(db_.c.execute("INSERT INTO detections (image_id, state, candidates, rtdetr_confidence, "
                                  "aesthetics_score) VALUES (?, ?, ?, 0.9, 0.99)",
                                  db::params(ids_[e.lr_id], e.state, e.candidates)));
    }
    // Parus major, Parus caeruleus (validated under that name), Vulpes
    // vulpes and Canis familiaris; the nuthatch only in faint boxes, the
    // woodpecker and the raven only in boxes without a state.
    const std::uint64_t want_species = 4;
    for (const char* order : {"", "oldest", "rating", "rarity", "best"}) {
        const auto full = answer({{"order", order}}, true);
        ASSERT_TRUE(full.species);
        EXPECT_EQ(*full.species, want_species) << order;
        for (const char* limit : {"0", "1", "3", "40", "100"}) {
            const auto page = answer({{"order", order}, {"limit", limit}}, true);
            EXPECT_EQ(page.total, full.total) << order << " " << limit;
            EXPECT_EQ(page.species, full.species) << order << " " << limit;
            const std::size_t n = std::min<std::size_t>(std::stoul(limit), full.shots.size());
            ASSERT_EQ(page.shots.size(), n) << order << " " << limit;
            for (std::size_t k = 0; k < n; ++k) {
                EXPECT_EQ(page.shots[k].lr_id, full.shots[k].lr_id) << order << " " << limit << " #" << k;
                EXPECT_EQ(page.shots[k].detection_id, full.shots[k].detection_id) << page.shots[k].lr_id;
                EXPECT_EQ(page.shots[k].species_all, full.shots[k].species_all) << page.shots[k].lr_id;
            }
        }
    }
    const auto ids = ids_of(answer({{"order", "rating"}}, true));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "x1"), 0);
}

// A decided box counts under its validated name; one whose validated text
// holds no name before "(" counts under its top candidate, on the
// first-page road as on the full read.
TEST_F(BrowseQuery, ADecidedBoxWithoutANameCountsItsTopCandidate) {
    const std::uint64_t before = *answer({}, true).species;
    const struct {
        const char* lr_id;
        const char* state;
        const char* validated;
        std::string candidates;
        std::uint64_t more;  // species added, counted by hand
    } boxes[] = {
        {"v1", "validated", " (Great Spotted Woodpecker)", top_candidate("Aves", "Picidae", "Dendrocopos", "major"), 1},
        {"v2", "overridden", "\t( )", top_candidate("Aves", "Picidae", "Dryocopus", "martius"), 2},
        {"v3", "validated", "Upupa epops (Hoopoe)", top_candidate("Aves", "Picidae", "Picus", "viridis"), 3},
        {"v4", "validated", "\u00e9 (x)", top_candidate("Aves", "Picidae", "Jynx", "torquilla"), 4},
    };
    for (const auto& b : boxes) {
        auto img = db_.c.query_i64("INSERT INTO images (lr_id, catalog, captured_at, rating) VALUES (?, 'Main', "
                                   "TIMESTAMP '2030-01-01 00:00:00', 5) RETURNING id",
                                   db::params(b.lr_id));
        ASSERT_TRUE(img && *img);
        ASSERT_TRUE(db_.c.execute("INSERT INTO detections (image_id, state, validated_species, candidates, "
                                  "rtdetr_confidence, aesthetics_score) VALUES (?, ?, ?, ?, 0.9, 0.5)",
                                  db::params(**img, b.state, b.validated, b.candidates)));
        const auto page = answer({{"limit", "10"}}, true);
        const auto full = answer({}, true);
        ASSERT_TRUE(page.species && full.species) << b.lr_id;
        EXPECT_EQ(*full.species, before + b.more) << b.lr_id;
        EXPECT_EQ(*page.species, before + b.more) << b.lr_id;
    }
}

TEST_F(BrowseQuery, AnIdListShowsFaintBoxesUnlessKept) {
    // p01: a box at 0.3 (Sitta) beside one at 0.9 (Parus).
    auto species_of = [&](const br::Params& p) {
        std::set<std::string> out;
        auto rows = br::browse_filtered_raws(db_.c, br::build_browse_filter(p, 0.5f));
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : *rows) out.insert(r.parsed_candidates().at(0)["taxonomy"]["genus"]);
        return out;
    };
    EXPECT_EQ(species_of({{"ids", "p01"}}), (std::set<std::string>{"Parus", "Sitta"}));
    EXPECT_EQ(species_of({{"ids", "p01"}, {"threshold", "keep"}}), (std::set<std::string>{"Parus"}));
    EXPECT_EQ(species_of({{"dir", "a"}, {"ids", " p01 ,"}}), (std::set<std::string>{"Parus", "Sitta"}));

    // A hundred thousand ids are one bound list.
    std::string many;
    for (int k = 0; k < 100000; ++k) many += fmt::format("x{},", k);
    many += "p01,p02";
    const auto a = answer({{"ids", many}});
    EXPECT_EQ(ids_of(a), (std::vector<std::string>{"p02", "p01"}));
}

TEST_F(BrowseQuery, PhotosWithoutAnimals) {
    // Written out: no box that is identified and at or above the threshold.
    const auto want = column(fmt::format(
        "SELECT i.lr_id FROM images i WHERE NOT EXISTS (SELECT 1 {} AND d.image_id = i.id AND i.lr_id = i.lr_id) "
        "ORDER BY CAST(i.captured_at AS VARCHAR) DESC NULLS LAST, i.lr_id",
        std::string(kKept).replace(kKept.find("FROM detections d JOIN images i ON d.image_id = i.id"),
                                   std::string_view("FROM detections d JOIN images i ON d.image_id = i.id").size(),
                                   "FROM detections d JOIN images i2 ON d.image_id = i2.id")));
    ASSERT_FALSE(want.empty());
    const auto without = answer({{"animals", "without"}});
    EXPECT_EQ(ids_of(without), want);
    for (const auto& s : without.shots) {
        EXPECT_EQ(s.state, "");
        EXPECT_EQ(s.candidates, "[]");
        EXPECT_FALSE(s.detection_id);
        EXPECT_TRUE(s.species_all.empty());
    }
    const auto with = answer({});
    const auto all = answer({{"animals", "all"}});
    EXPECT_EQ(all.total, with.total + without.total);
    EXPECT_EQ(answer({{"animals", "all"}, {"focus", "sharp"}}).total, answer({{"focus", "sharp"}}).total);
    EXPECT_EQ(answer({{"animals", "without"}, {"species", "Parus major"}}).total, 0u);
    // Without the identified condition a box with an empty candidate list
    // counts as an animal.
    EXPECT_LT(answer({{"animals", "without"}, {"identified", "0"}}).total, without.total);
}

TEST_F(BrowseQuery, SpeciesClassesAndSections) {
    // Validated under a former name: found by its current name, in SQL and
    // in the pass over labels.
    const auto renamed = answer({{"species", "Cyanistes caeruleus"}}, true);
    EXPECT_EQ(renamed.total, std::stoull(column(fmt::format(
                                 "SELECT COUNT(DISTINCT i.lr_id) {} AND d.validated_species = 'Parus caeruleus'",
                                 kKept)).at(0)));
    EXPECT_GT(renamed.total, 0u);
    EXPECT_EQ(renamed.species, 1u);
    for (const auto& s : renamed.shots) EXPECT_EQ(s.sci, "Cyanistes caeruleus");
    // The former name asks for the same species.
    EXPECT_EQ(ids_of(answer({{"species", "Parus caeruleus"}})), ids_of(renamed));

    const auto parus = answer({{"species", "Parus major"}});
    EXPECT_EQ(parus.total, std::stoull(column(fmt::format(
                               "SELECT COUNT(DISTINCT i.lr_id) {} AND d.candidates LIKE '%\"Parus\"%' AND "
                               "d.state <> 'validated'",
                               kKept)).at(0)));

    // Classes by the interface's groups: the mammal boxes' group.
    const auto mammals = answer({{"classes", "mammal"}}, true);
    EXPECT_EQ(mammals.total, std::stoull(column(fmt::format(
                                 "SELECT COUNT(DISTINCT i.lr_id) {} AND d.candidates LIKE '%Mammalia%'", kKept)).at(0)));
    const auto grouped = answer({{"fams", "pets"}, {"groups", R"({"fam":{"canidae":"pets"}})"}}, true);
    EXPECT_EQ(grouped.total, mammals.total);
    EXPECT_EQ(grouped.species, 2u);  // the fox and the dog
}

TEST_F(BrowseQuery, OneTimingLineWhenProfiling) {
    const auto f = br::build_browse_filter({{"classes", "bird"}, {"species", "Parus major"}}, 0.5f);
    {
        quillo_test::ScopedEnv off("QUILLO_PROFILE_BROWSE", nullptr);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(br::with_animal_raws_restricted(db_.c, f, std::nullopt));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    quillo_test::ScopedEnv on("QUILLO_PROFILE_BROWSE", "");
    testing::internal::CaptureStderr();
    auto rows = br::with_animal_raws_restricted(db_.c, f, std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rows);
    EXPECT_THAT(err, testing::MatchesRegex(fmt::format(
                         "\\[browse\\] sql\\+fetch [0-9.]+ms \\([0-9]+ rows\\) → {} after group/species filters, "
                         "total [0-9.]+ms \\| species=.*Parus major.* classes=\\[\"bird\"\\] ids=0\n",
                         rows->size())));
}

TEST_F(BrowseQuery, AFailedStatementIsTheError) {
    ASSERT_TRUE(db_.c.exec("DROP TABLE species_current"));
    EXPECT_FALSE(br::browse_shots_and_species(db_.c, br::build_browse_filter({{"species", "Parus major"}}, 0.5f), true));
    EXPECT_FALSE(br::browse_shots_and_species(db_.c, br::build_browse_filter({{"from", "May"}, {"limit", "5"}}, 0.5f),
                                              false));
}

// Boxes whose candidates are not JSON: to review beside the great tit of
// p00 and in a photo of their own, and validated under the old name of a
// renamed species, which its key matches, so that the filter reads their
// candidates for the current name. The species filter finds the same photos
// as the written query, which reads only well-formed texts.
TEST_F(BrowseQuery, MalformedCandidatesLeaveTheSpeciesFilterWhole) {
    struct Bad {
        const char* lr_id;
        const char* state;
        std::optional<std::string> validated;
    };
    for (const Bad& b : {Bad{"p00", "to_review", std::nullopt}, Bad{"p40", "to_review", std::nullopt},
                         Bad{"p41", "validated", "Parus caeruleus"}, Bad{"p03", "validated", "Parus caeruleus"}}) {
        if (!ids_.contains(b.lr_id)) {
            auto img = db_.c.query_i64("INSERT INTO images (lr_id, catalog) VALUES (?, 'Main') RETURNING id",
                                       db::params(b.lr_id));
            ASSERT_TRUE(img && *img);
            ids_[b.lr_id] = **img;
        }
        ASSERT_TRUE(db_.c.execute("INSERT INTO detections (image_id, state, validated_species, candidates, "
                                  "rtdetr_confidence, animal_class) VALUES (?, ?, ?, '{bad', 0.9, 'bird')",
                                  db::params(ids_.at(b.lr_id), b.state, b.validated)));
    }
    struct Case {
        const char* species;
        std::string where;  // the boxes of the species, written out
    };
    const Case cases[] = {
        {"Parus major", "json_valid(d.candidates) AND d.state <> 'validated' AND "
                        "json_extract_string(d.candidates, '$[0].label') = 'Parus major'"},
        {"Vulpes vulpes", "json_valid(d.candidates) AND d.state <> 'validated' AND "
                          "json_extract_string(d.candidates, '$[0].label') = 'Vulpes vulpes'"},
        {"Cyanistes caeruleus", "d.state = 'validated' AND d.validated_species = 'Parus caeruleus'"},
    };
    for (const auto& c : cases) {
        const auto want = column(fmt::format("SELECT DISTINCT i.lr_id {} AND {} ORDER BY 1", kKept, c.where));
        ASSERT_FALSE(want.empty()) << c.species;
        for (bool with_species : {false, true}) {
            auto got = ids_of(answer({{"species", c.species}}, with_species));
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << c.species;
        }
    }
}

}  // namespace

namespace {

// A photo whose boxes tie on every fact of the representative's key, in a
// library with fewer boxes than photos: the database then hashes the boxes
// and hands a photo's boxes over newest first. The stored order decides
// the tie, the first box of each species and the species' order, whatever
// the plan.
TEST(BrowseTies, TheFirstStoredBoxStandsForItsPhoto) {
    quillo_test::MigratedDb lib;
    std::vector<std::int64_t> photo;
    for (int k = 0; k < 60; ++k) {
        auto id = lib.c.query_i64(
            "INSERT INTO images (lr_id, catalog, captured_at, rating) VALUES (?, 'Main', "
            "TIMESTAMP '2024-05-01 10:00:00' + to_seconds(CAST(? AS BIGINT)), 2) RETURNING id",
            db::params(fmt::format("t{:02}", k), k));
        ASSERT_TRUE(id && *id);
        photo.push_back(**id);
    }
    // Photo t00: three boxes alike but for their rarity and species, stored
    // in this order; photos t01..t03: one box each, rarer than t00's first box.
    struct Stored {
        int photo;
        std::string candidates;
        double rarity;
    };
    const std::vector<Stored> stored = {
        {0, top_candidate("Aves", "Paridae", "Parus", "major"), 0.1},
        {0, top_candidate("Aves", "Sittidae", "Sitta", "europaea"), 0.9},
        {0, top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes"), 0.7},
        {1, top_candidate("Aves", "Sittidae", "Sitta", "europaea"), 0.5},
        {2, top_candidate("Aves", "Sittidae", "Sitta", "europaea"), 0.5},
        {3, top_candidate("Aves", "Sittidae", "Sitta", "europaea"), 0.5},
    };
    std::vector<std::int64_t> box;
    for (const auto& s : stored) {
        auto id = lib.c.query_i64(
            "INSERT INTO detections (image_id, state, candidates, rtdetr_confidence, iucn_rarity_score, "
            "aesthetics_score) VALUES (?, 'to_review', ?, 0.9, ?, 0.5) RETURNING id",
            db::params(photo[static_cast<std::size_t>(s.photo)], s.candidates, s.rarity));
        ASSERT_TRUE(id && *id);
        box.push_back(**id);
    }
    for (bool species : {false, true}) {  // the first-page path, then the full path
        auto a = br::browse_shots_and_species(lib.c, br::build_browse_filter({{"order", "rarity"}, {"limit", "10"}}, 0.5f),
                                              species);
        ASSERT_TRUE(a) << a.error().to_string();
        std::vector<std::string> ids;
        for (const auto& s : a->shots) ids.push_back(s.lr_id);
        // t00 ranks by its first box (0.1), after the three photos at 0.5.
        EXPECT_EQ(ids, (std::vector<std::string>{"t03", "t02", "t01", "t00"})) << species;
        ASSERT_EQ(a->shots.size(), 4u);
        const auto& shot = a->shots[3];
        EXPECT_EQ(shot.detection_id, box[0]) << species;
        std::vector<std::optional<std::string>> sci;
        for (const auto& e : shot.species_all) sci.push_back(e.sci);
        EXPECT_EQ(sci, (std::vector<std::optional<std::string>>{"Parus major", "Sitta europaea", "Vulpes vulpes"}))
            << species;
    }
}

}  // namespace
