/*
 * Checks by which routes a species can be reached from the classifier's labels, the totals over
 * the whole taxonomy, and the cache that keeps those totals as JSON. The Overview tests share a
 * setup but not a database: path_of answers for one node and overview for all, and both are held
 * to the same levels. The plain and key tests change the file with SQL and then open it, so each
 * opening sees the altered data. The cache tests cover the text form first and then the file,
 * whose name comes from overview_key.
 */
#include <gtest/gtest.h>

#include "core/support/atomic_file.h"
#include "core/taxonomy/overview.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/events_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using L = IdentifiableLevel;
using quillo_test::TempDir;

// `dir` is declared before `db`, so the database is closed before its directory goes.
class Overview : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_events_fixture(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        // The level by_location depends on the attached distribution data. Without this check a
        // failed attachment would show up later as wrong levels, far from its cause.
        ASSERT_TRUE(t->geo_attached());
        db.emplace(std::move(*t));
    }
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // here and an empty path is returned. The calling test goes on and may report further
    // mismatches that follow from the first.
    IdentificationPath path_of(std::int64_t id) {
        auto p = db->identification_path(id);
        EXPECT_TRUE(p) << p.error().to_string();
        return p ? *p : IdentificationPath{};
    }
    TempDir dir;
    std::optional<TaxonomyDb> db;
};

TEST_F(Overview, LevelOfEverySpecies) {
    struct Case {
        const char* name;
        std::int64_t id;
        L level;
    };
    // A node takes the best level among its routes. Node 24 has its own label and is also a
    // candidate of a tied split, so it is core. Nodes 41 and 25 both come out of tied splits, but
    // the place tells the members apart for 41 and not for 25.
    const Case cases[] = {
        {"own label", 7, L::core},
        {"own label and candidate of a tied split stays core", 24, L::core},
        {"label resolves as a homonym on its own node", 27, L::core},
        {"label also known under another name stays core", 28, L::core},
        {"reached through a rename", 20, L::former_name},
        {"only member of an untied split", 48, L::former_name},
        {"tied split the place decides", 41, L::by_location},
        {"tied split the place cannot decide", 25, L::candidate},
        {"other member of that split", 46, L::candidate},
        {"renamed label's own node", 21, L::not_identifiable},
        {"split legacy taxon", 23, L::not_identifiable},
        {"species without a label", 50, L::not_identifiable},
        {"unknown id", 999, L::not_identifiable},
    };
    // A non-fatal check, so one wrong level does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(path_of(c.id).level, c.level) << c.name;

    auto o = db->overview();
    ASSERT_TRUE(o) << o.error().to_string();
    // The list runs from best to worst. The first four counts, 7 + 2 + 3 + 3, make the 15
    // identifiable nodes, and the 8 left over bring the total to 23 species. Adding a species or
    // label to the fixture shifts these numbers together.
    const std::vector<std::pair<L, std::uint64_t>> levels = {
        {L::core, 7}, {L::former_name, 2}, {L::by_location, 3}, {L::candidate, 3}, {L::not_identifiable, 8}};
    EXPECT_EQ(o->levels, levels);
    EXPECT_EQ(o->identifiable, 15u);
    EXPECT_EQ(o->species, 23u);
}

TEST_F(Overview, RoutesOfOneSpecies) {
    // Own label, the split it came out of, a synonym that is another
    // label: best level first, catalog order among equals.
    auto p = path_of(24);
    ASSERT_EQ(p.routes.size(), 3u);
    // A route holds the catalog id, the node the label stands for, the label, the step from there
    // to the species, and the level. Entry 108 comes before 106 because level sorts ahead of
    // catalog id.
    EXPECT_EQ(p.routes[0], (IdentificationRoute{108, 24, "Aus one", StepDirect{}, L::core}));
    EXPECT_EQ(p.routes[1], (IdentificationRoute{106, 23, "Aus splitus",
                                                StepSplit{2, false, EventSource{"clements", "v2022", {}, {}}},
                                                L::candidate}));
    // The label is a synonym of this species but belongs to node 27, so the step names that node
    // and the route earns no level here.
    EXPECT_EQ(p.routes[2],
              (IdentificationRoute{107, 27, "Homo nymus", StepElsewhere{27, "Homo nymus", "homonym"},
                                   L::not_identifiable}));

    // A rename carries its event: the source, its reference, the date and a link that ends in the
    // reference number.
    auto renamed = path_of(20);
    ASSERT_EQ(renamed.routes.size(), 1u);
    EXPECT_EQ(renamed.routes[0].step,
              RouteStep(StepRenamed{EventSource{"inat_taxon_change", "9001", "2023-05-01",
                                                "https://www.inaturalist.org/taxon_changes/9001"}}));

    // The second route starts from another name that is merely known for this species. It is
    // listed with its confidence but counts as not identifiable, so the direct route alone sets
    // the level.
    auto wolf = path_of(13);
    ASSERT_EQ(wolf.routes.size(), 2u);
    EXPECT_EQ(wolf.routes[0].step, RouteStep(StepDirect{}));
    EXPECT_EQ(wolf.routes[1].step, RouteStep(StepAlsoKnownAs{"probable", EventSource{"clements", {}, {}, {}}}));
    EXPECT_EQ(wolf.routes[1].level, L::not_identifiable);

    // The split's first number is how many members it has, the second whether the place decides
    // between them. With one member there is nothing to decide, which is why node 48 ranks as a
    // former name and not as a candidate.
    auto single = path_of(48);
    ASSERT_EQ(single.routes.size(), 1u);
    EXPECT_EQ(single.routes[0].step, RouteStep(StepSplit{1, false, EventSource{"manual", {}, {}, {}}}));

    auto j = to_json(p);
    EXPECT_EQ(j["level"], "core");
    EXPECT_EQ(j["routes"][1]["step"]["kind"], "split");
    EXPECT_EQ(j["routes"][1]["step"]["source"]["reference"], "v2022");
    EXPECT_EQ(j["routes"][2]["step"]["reason"], "homonym");
    // An unknown id is no error: it gives the lowest level and an empty list of routes.
    EXPECT_EQ(to_json(path_of(999)), nlohmann::json::parse(R"({"level":"not_identifiable","routes":[]})"));
}

// All three members must report the same catalog entry and the same split, with a member count of
// 3. A count that left out the node being asked about would give 2.
TEST_F(Overview, ThreeMemberSplitSeenFromEachMember) {
    for (std::int64_t id : {41, 42, 43}) {
        auto p = path_of(id);
        ASSERT_EQ(p.routes.size(), 1u) << id;
        EXPECT_EQ(p.routes[0].catalog_id, 300) << id;
        EXPECT_EQ(p.routes[0].step,
                  RouteStep(StepSplit{3, true, EventSource{"inat_taxon_change", "12345", "2024-03-01",
                                                           "https://www.inaturalist.org/taxon_changes/12345"}}))
            << id;
        EXPECT_EQ(p.level, L::by_location) << id;
    }
}

TEST_F(Overview, CountsBuildFactsAndSources) {
    auto o = db->overview();
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_EQ(o->version, std::optional<std::string>("fix-1"));
    EXPECT_EQ(o->fingerprint, db->fingerprint().value_or("?"));
    EXPECT_EQ(o->data_as_of, std::optional<std::string>("2025-01-01"));
    EXPECT_EQ(o->synonyms, 10u);
    EXPECT_EQ(o->split_links, 8u);
    EXPECT_EQ(o->catalog_entries, 3u);
    EXPECT_EQ(o->vernacular_languages, 6u);
    // Three subspecies belong to two species, and one of the three has a name; the three counts
    // are independent of each other.
    EXPECT_EQ(o->subspecies, 3u);
    EXPECT_EQ(o->subspecies_named, 1u);
    EXPECT_EQ(o->subspecies_species, 2u);
    // One source name appears twice with different versions, so sources can't be keyed by name
    // alone. Order is part of the expectation, since the entries are checked by index.
    ASSERT_EQ(o->sources.size(), 3u);
    EXPECT_EQ(o->sources[0], (TaxonomySource{"Species catalogue", "1", "2024-01-01", {}, "training the classifier", {}, {}}));
    EXPECT_EQ(o->sources[1].source, "WordNet");
    EXPECT_EQ(o->sources[1].doi, std::optional<std::string>("10.1145/219717.219748"));
    EXPECT_EQ(o->sources[2], (TaxonomySource{"Species catalogue", "4.1", {}, {}, {}, {}, {}}));
}

TEST(OverviewPlain, WithoutSourcesFormsOrDates) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    // The table is dropped before the database is opened. A taxonomy without it must still give an
    // overview, with an empty source list.
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "DROP TABLE taxonomy_sources;");
    auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(db);
    auto o = db->overview();
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_TRUE(o->sources.empty());
    // The counts are unsigned, so a sum of zero shows in one line that all three are zero.
    EXPECT_EQ(o->subspecies + o->subspecies_named + o->subspecies_species, 0u);
    EXPECT_EQ(o->data_as_of, std::nullopt);
    // Without the distribution the place decides nothing: 25 stays a
    // candidate, and 24 stays core.
    EXPECT_EQ(o->levels[0], std::make_pair(L::core, std::uint64_t{7}));
    // Index 3 is the candidate slot because levels with a zero count keep their place in the list.
    EXPECT_EQ(o->levels[3], std::make_pair(L::candidate, std::uint64_t{1}));
}

TEST(OverviewPlain, MoreNodesReachedThanSpeciesLeavesNoneUnidentifiable) {
    // Split members need not be species: three of them are not, so the
    // reached nodes outnumber the species.
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    // Nodes 20 and 25 lose their species rank but can still be reached, and genus node 29 becomes
    // another member of the split of 23.
    quillo_test::run_sql_file(dir / "taxonomy.duckdb",
                              "UPDATE nodes SET rank = 'subspecies' WHERE id IN (20, 25); "
                              "INSERT INTO taxon_splits (legacy_node_id, candidate_node_id) VALUES (23, 29);");
    auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(db);
    auto o = db->overview();
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_EQ(o->species, 9u);
    EXPECT_EQ(o->identifiable, 10u);
    // Nine species less ten reached nodes would wrap round to a huge number in unsigned
    // arithmetic, so the count has to stop at zero.
    EXPECT_EQ(o->levels.back(), std::make_pair(L::not_identifiable, std::uint64_t{0}));
}

TEST(OverviewKey, FromVersionAndFingerprint) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    // Each call opens the file anew and closes it again before returning, so the next SQL change
    // meets no open handle and the next key is worked out from the changed data.
    auto key = [&] {
        auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
        EXPECT_TRUE(db);
        return db ? db->overview_key() : std::string();
    };
    // The key is the build version, then the fingerprint, then a fixed ending. A new version
    // changes the first part alone, and without build rows that part and its hyphen vanish.
    // Without nodes there is no fingerprint and "unknown" takes its place.
    EXPECT_EQ(key(), "fix-1-n28-m29-f2");
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "UPDATE taxonomy_build SET value = 'fix-2' WHERE key = 'version';");
    EXPECT_EQ(key(), "fix-2-n28-m29-f2");
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "DELETE FROM taxonomy_build;");
    EXPECT_EQ(key(), "n28-m29-f2");
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "DELETE FROM nodes;");
    EXPECT_EQ(key(), "unknown-f2");

    // Letters, digits, dots and hyphens stay; every other byte here becomes an underscore, so the
    // key can serve as one file name. The "é" is two bytes in UTF-8, so together with the colon
    // before it there are three underscores in a row.
    EXPECT_EQ(overview_safe_key("2024.1-n12-m40-f2"), "2024.1-n12-m40-f2");
    EXPECT_EQ(overview_safe_key("a/../b c:é-f2"), "a_.._b_c___-f2");
}

TEST(OverviewCacheText, StrictReadBack) {
    TaxonomyOverview o;
    o.version = "v";
    o.fingerprint = "n1-m1";
    o.nodes = 5;
    o.levels = {{L::core, 1}, {L::not_identifiable, 4}};
    o.sources = {TaxonomySource{"WordNet", "3.0", {}, {}, {}, {}, {}}};
    o.computed_ms = 12;
    // `built_at` and the other nullable members are left unset, so the round trip below also
    // covers nulls.
    const std::string text = overview_cache_text(o);
    // Members in the record's order, not sorted.
    EXPECT_LT(text.find("\"version\""), text.find("\"built_at\""));
    EXPECT_LT(text.find("\"levels\""), text.find("\"identifiable\""));
    auto back = overview_from_cache_text(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, o);

    // The text is parsed afresh on each call, so one case's edit does not leak into the next.
    auto edit = [&](const std::function<void(nlohmann::ordered_json&)>& f) {
        auto j = nlohmann::ordered_json::parse(text);
        f(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads back
    };
    // The reader forgives absent nullable members and unknown ones, and turns down all else listed
    // here. Level names are case-sensitive, so "Core" fails. The last case is written out by hand
    // because a parsed object can't hold one key twice; it also lacks most required members, so
    // the repeat has to be reported ahead of those.
    const Case cases[] = {
        {"nullable members absent", edit([](auto& j) {
             for (const char* k : {"version", "built_at", "git_commit", "data_as_of"}) j.erase(k);
         }),
         nullptr},
        {"unknown member ignored", edit([](auto& j) { j["later"] = {1, 2}; }), nullptr},
        {"not an object", "[1]", "struct TaxonomyOverview"},
        {"half-written", text.substr(0, text.size() / 2), "parse"},
        {"required count missing", edit([](auto& j) { j.erase("species"); }), "species"},
        {"count of the wrong type", edit([](auto& j) { j["nodes"] = "5"; }), "nodes"},
        {"negative count", edit([](auto& j) { j["nodes"] = -1; }), "nodes"},
        {"fingerprint null", edit([](auto& j) { j["fingerprint"] = nullptr; }), "fingerprint"},
        {"level not a string", edit([](auto& j) { j["levels"][0][0] = 0; }), "variant identifier"},
        {"unknown level", edit([](auto& j) { j["levels"][0][0] = "Core"; }), "unknown variant `Core`"},
        {"source without its code", edit([](auto& j) { j["sources"][0].erase("source"); }), "source"},
        {"member given twice", R"({"nodes":1,"nodes":2})", "duplicate field `nodes`"},
    };
    for (const auto& c : cases) {
        auto r = overview_from_cache_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // Looks for a fragment of the message, so the wording around it may change but the named
        // member or variant may not.
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
}

TEST(OverviewCacheFile, WrittenOnceReadBackAndRecomputedWhenBroken) {
    TempDir dir;
    quillo_test::make_events_fixture(dir.path());
    auto taxonomy = dir / "taxonomy.duckdb";
    // The database opened here is a temporary that closes at the end of the statement, before the
    // cache opens the same file itself.
    std::string key = TaxonomyDb::open(taxonomy)->overview_key();
    OverviewCache cache(dir / "support" / "taxonomy-overview");
    auto file = cache.file_for(key);
    EXPECT_EQ(file.filename().string(), key + ".json");

    auto first = cache.get(taxonomy, key);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(std::filesystem::exists(file));
    auto stored = quillo_core::read_file(file);
    ASSERT_TRUE(stored);
    // What was returned and what was stored must be the same record, including the time it took to
    // compute.
    EXPECT_EQ(*overview_from_cache_text(*stored), *first);
    // No temporary sibling is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // The second call answers from the file, not from the database.
    auto marked = nlohmann::ordered_json::parse(*stored);
    // A planted number: if the second call computed the overview again, this value would not come
    // back.
    marked["computed_ms"] = 424242;
    ASSERT_TRUE(quillo_core::write_file_atomic(file, marked.dump()));
    auto second = cache.get(taxonomy, key);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->computed_ms, 424242u);
    EXPECT_EQ(second->levels, first->levels);

    // A file that does not parse is recomputed and replaced.
    ASSERT_TRUE(quillo_core::write_file_atomic(file, stored->substr(0, 40)));
    auto third = cache.get(taxonomy, key);
    ASSERT_TRUE(third) << third.error().to_string();
    // The levels are compared and not the whole record, because computed_ms may differ from run to
    // run.
    EXPECT_EQ(third->levels, first->levels);
    EXPECT_TRUE(overview_from_cache_text(*quillo_core::read_file(file)));

    // Another key is another file; a taxonomy that cannot be opened is an
    // error and writes nothing.
    EXPECT_NE(cache.file_for("other-f2"), file);
    // The failure has to come back as an error result, and no file may appear under the key, or a
    // later call would take it for an answer.
    EXPECT_FALSE(cache.get(dir / "missing.duckdb", "other-f2"));
    EXPECT_FALSE(std::filesystem::exists(cache.file_for("other-f2")));
}

}  // namespace
