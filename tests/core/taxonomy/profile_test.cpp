/*
 * Runs TaxonomyDb against small databases written into a temporary directory, and checks what it
 * reports about a node and which outside sites it links a species to. The fixture class builds and
 * opens the database before each of its tests, and its helper unwraps the profiles the tests
 * compare. Events are compared as whole values, so kind, names, source and position all count. The
 * two tests outside the class make their own directory, because one needs other data and the other
 * changes the site hosts and the tables seen by the connection.
 */
#include <gtest/gtest.h>

#include "core/taxonomy/profile.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/events_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using O = std::optional<std::string>;
using quillo_test::TempDir;

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        // The files must exist before the open below, which is why db is an optional filled here
        // and not a member built with the class. A failed ASSERT in SetUp keeps the test body from
        // running, so tests may use db without checking it.
        quillo_test::make_events_fixture(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        db.emplace(std::move(*t));
    }
    // Unwraps two layers: the call may fail, and a call that succeeds may hold no profile. Either
    // way the test is marked failed and gets a default profile, so the caller goes on without
    // dereferencing nothing. Ids expected to be absent must therefore ask db directly.
    TaxonProfile profile(std::int64_t id) {
        auto p = db->taxon_profile(id);
        EXPECT_TRUE(p) << p.error().to_string();
        EXPECT_TRUE(p && *p) << "no profile for " << id;
        return p && *p ? **p : TaxonProfile{};
    }
    // Declared before db: members are destroyed in reverse order, so the database goes first,
    // while its directory still exists.
    TempDir dir;
    std::optional<TaxonomyDb> db;
};

// A source with a name but no record number, date or link; those three stay empty in the events
// expected below.
const EventSource kClements{"clements", {}, {}, {}};

TEST_F(Profile, FactsOfTheNode) {
    auto p = profile(7);
    EXPECT_EQ(p.name, "Haliaeetus leucocephalus");
    EXPECT_EQ(p.rank, "species");
    EXPECT_TRUE(p.common);
    EXPECT_EQ(p.iucn, O("LC"));
    EXPECT_EQ(p.status, O("accepted"));
    EXPECT_EQ(p.authority, O("wn"));
    EXPECT_TRUE(p.has_range);
    EXPECT_FALSE(p.domestic);
    EXPECT_EQ(p.taxonomy.family, O("Accipitridae"));
    EXPECT_EQ(p.identification.level, IdentifiableLevel::core);
    EXPECT_EQ(p.subspecies, 2u);
    EXPECT_TRUE(p.events.empty());

    EXPECT_TRUE(profile(28).marine);
    EXPECT_FALSE(profile(20).has_range);
    // Domestic by name, ignoring case and surrounding spaces.
    EXPECT_TRUE(profile(16).domestic);
    EXPECT_TRUE(profile(50).domestic);
    EXPECT_FALSE(profile(41).domestic);
    // Any rank has a profile.
    EXPECT_EQ(profile(5).rank, "family");

    // An unknown id is a successful answer without a profile, not an error, so the outer and the
    // inner layer are checked apart.
    auto none = db->taxon_profile(999);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto j = to_json(p);
    // No events must come out as an empty array, not as null or a missing key.
    EXPECT_EQ(j["events"], nlohmann::json::array());
    EXPECT_EQ(j["identification"]["level"], "core");
    EXPECT_EQ(j["taxonomy"]["family"], "Accipitridae");
    // The first key is the alphabetically lowest of those checked here, which would not hold if
    // keys were written in the order above.
    EXPECT_EQ(j.begin().key(), "authority");
}

// Parus veterus is expected twice for node 20, since two sources record it with different
// confidence and neither record replaces the other. Where only events[0] is compared, further
// events of that node are left unchecked.
TEST_F(Profile, RenamesHomonymsAndCurrentNames) {
    // Latest record first; a name no other node carries is a rename.
    EXPECT_EQ(profile(20).events,
              (std::vector<TaxonEvent>{
                  EventRenamedFrom{"Parus veterus", "moved", "probable", EventSource{"ioc", "IOC-15", "2025-01-01", {}}},
                  EventRenamedFrom{"Parus oldus", "moved", "certain",
                                   EventSource{"inat_taxon_change", "9001", "2023-05-01",
                                               "https://www.inaturalist.org/taxon_changes/9001"}},
                  EventRenamedFrom{"Parus veterus", "moved", "certain",
                                   EventSource{"avibase", "AV-1", "2021-01-01", {}}},
              }));
    // A name two other nodes carry too is a homonym whatever its type;
    // a "homonym" record without others lists none.
    auto alpha = profile(41).events;
    ASSERT_FALSE(alpha.empty());
    EXPECT_EQ(alpha[0], TaxonEvent(EventHomonym{"Dup name", {"Bus beta", "Bus gamma"}, kClements}));
    EXPECT_EQ(profile(16).events, (std::vector<TaxonEvent>{EventHomonym{"Solo nym", {}, kClements}}));
    EXPECT_EQ(profile(24).events[0], TaxonEvent(EventHomonym{"Homo nymus", {"Aus two"}, kClements}));
    // The node's own name is a synonym of another node, and that node sees
    // the name as one it replaced.
    EXPECT_EQ(profile(28).events,
              (std::vector<TaxonEvent>{EventNowKnownAs{13, "Canis lupus", "lumped", "probable", kClements}}));
    EXPECT_EQ(profile(13).events,
              (std::vector<TaxonEvent>{EventRenamedFrom{"Orcinus orca", "lumped", "probable", kClements}}));
    // The old label's node: now known under the current name.
    EXPECT_EQ(profile(21).events[0],
              TaxonEvent(EventNowKnownAs{20, "Parus major", "moved", "certain",
                                         EventSource{"inat_taxon_change", "9001", "2023-05-01",
                                                     "https://www.inaturalist.org/taxon_changes/9001"}}));
}

// Node 40 splits into 41, 42 and 43. The parent lists all three, while each member lists the other
// two and carries its own nominate flag: 42 expects false with siblings 41 and 43.
TEST_F(Profile, ThreeMemberSplitFromEachSide) {
    const EventSource src{"inat_taxon_change", "12345", "2024-03-01", "https://www.inaturalist.org/taxon_changes/12345"};
    const SplitMemberInfo a{41, "Bus alpha", true}, b{42, "Bus beta", false}, g{43, "Bus gamma", false};
    EXPECT_EQ(profile(40).events, (std::vector<TaxonEvent>{EventSplitInto{{a, b, g}, src}}));
    struct Case {
        std::int64_t id;
        bool nominate;
        std::vector<SplitMemberInfo> siblings;
    };
    const Case cases[] = {{41, true, {b, g}}, {42, false, {a, g}}, {43, false, {a, b}}};
    for (const auto& c : cases) {
        auto events = profile(c.id).events;
        ASSERT_FALSE(events.empty()) << c.id;
        // The split is taken from the back because a member can have other events before it: node
        // 41 starts with the homonym checked in the test above.
        EXPECT_EQ(events.back(), TaxonEvent(EventSplitFrom{40, "Bus triplex", c.nominate, c.siblings, src})) << c.id;
    }
    auto j = to_json(profile(42).events.back());
    EXPECT_EQ(j["kind"], "split_from");
    // The flag here belongs to the sibling, node 41, and so is true although node 42 itself is not
    // nominate.
    EXPECT_EQ(j["siblings"][0], nlohmann::json::parse(R"({"name":"Bus alpha","node_id":41,"nominate":true})"));
}

// Two sources split node 44 on the same date, each naming one member. They must give two events of
// one member, not one event of two; as the dates are equal, date alone cannot settle the order
// expected here.
TEST_F(Profile, SplitsRecordedBySeveralSourcesStayApart) {
    auto events = profile(44).events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], TaxonEvent(EventSplitInto{{{45, "Cus east", true}}, EventSource{"ebird_split", {}, "2022-06-01", {}}}));
    EXPECT_EQ(events[1],
              TaxonEvent(EventSplitInto{{{46, "Cus west", false}},
                                        EventSource{"inat_taxon_change", "777", "2022-06-01",
                                                    "https://www.inaturalist.org/taxon_changes/777"}}));
    // A member sees only the split it belongs to, without siblings.
    EXPECT_EQ(profile(46).events,
              (std::vector<TaxonEvent>{EventSplitFrom{44, "Cus duplex", false, {}, std::get<EventSplitInto>(events[1]).source}}));
}

// Uses the plain fixture, where node 7 has neither the range nor the two subspecies it has in the
// events fixture.
TEST(ProfilePlain, NoDistributionNoRangeAndARequiredNullFails) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    {
        // The inner scope closes this database before the SQL below changes its file; the second
        // open then reads the changed row.
        auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(db);
        auto p = db->taxon_profile(7);
        ASSERT_TRUE(p && *p);
        EXPECT_FALSE((*p)->has_range);
        EXPECT_EQ((*p)->subspecies, 0u);
    }
    quillo_test::run_sql_file(dir / "taxonomy.duckdb", "UPDATE taxon_synonyms SET confidence = NULL WHERE node_id = 20;");
    auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(db);
    // One synonym without a confidence fails the whole call, unlike an unknown id, which succeeds
    // with no profile; the event is not silently dropped.
    EXPECT_FALSE(db->taxon_profile(20));
}

TEST_F(Profile, ExternalLinks) {
    struct Case {
        const char* name;
        std::string species;
        ExternalLinks want;
    };
    // The wanted values run iNaturalist, Wikidata, eBird, GBIF, then whether it is a bird. In the
    // encoded case a slash becomes %2F and a space %20, so the identifier cannot add path segments
    // to the link. An empty {} means no links and no bird.
    const Case cases[] = {
        {"every site", "Haliaeetus leucocephalus",
         {"https://www.inaturalist.org/taxa/5305", "https://www.wikidata.org/wiki/Q127216",
          "https://ebird.org/species/baleag", "https://www.gbif.org/species/2480446", true}},
        {"first of two GBIF rows only", "Parus major", {{}, {}, {}, "https://www.gbif.org/species/9705453", true}},
        {"identifier encoded as one segment; class in capitals", "Eus capitalis",
         {{}, "https://www.wikidata.org/wiki/Q1%2F..%2Fx%20y", {}, {}, true}},
        {"dot segment gives no link; longer class is no bird", "Eus longus", {{}, {}, {}, {}, false}},
        {"a genus is no species", "Haliaeetus", {}},
        {"exact name only", "haliaeetus leucocephalus", {}},
    };
    for (const auto& c : cases) {
        auto l = db->external_links(c.species);
        // A genus or a name in the wrong case is still a successful look-up, only with nothing in
        // it.
        ASSERT_TRUE(l) << c.name << ": " << l.error().to_string();
        EXPECT_EQ(*l, c.want) << c.name;
    }
    // Absent links are written as null, so the object has the same five keys whatever was found.
    EXPECT_EQ(to_json(*db->external_links("Parus major")),
              nlohmann::json::parse(R"({"ebird":null,"gbif":"https://www.gbif.org/species/9705453","inat":null,)"
                                    R"("isBird":true,"wikidata":null})"));
}

TEST(ExternalLinksMemo, AnswersAreKeptPerNameAndHostsAreConfiguration) {
    TempDir dir;
    quillo_test::make_events_fixture(dir.path());
    auto db = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(db);
    // Set before the first look-up, because answers are remembered with their finished links.
    db->set_site_hosts({"inat.test", "wd.test", "ebird.test", "gbif.test"});
    auto eagle = db->external_links("Haliaeetus leucocephalus");
    ASSERT_TRUE(eagle);
    EXPECT_EQ(eagle->inat, O("https://inat.test/taxa/5305"));
    EXPECT_EQ(eagle->gbif, O("https://gbif.test/species/2480446"));
    auto genus = db->external_links("Haliaeetus");
    ASSERT_TRUE(genus);
    // Both answers, the all-null one too, come from the memo: temporary
    // tables that shadow the file's would change a computed answer.
    ASSERT_TRUE(db->conn().exec("CREATE TEMP TABLE inat_xref AS SELECT 7::BIGINT AS node_id, 1::BIGINT AS inat_id; "
                                "CREATE TEMP TABLE nodes AS SELECT 6::BIGINT AS id, 'Haliaeetus' AS scientific_name, "
                                "'species' AS rank, 'Aves' AS class"));
    // Proves that the temporary table really hides the file's: it yields 1, where the eagle's link
    // held 5305. Without this, the comparisons below could pass even if nothing were remembered.
    ASSERT_EQ(*db->conn().query_i64("SELECT inat_id FROM inat_xref"), std::optional<std::int64_t>(1));
    std::size_t before = db->memo_size();
    // The temporary nodes table holds no eagle and calls the genus a species of class Aves, so
    // answers computed from it would differ from both kept ones. The unchanged memo size shows
    // that the repeated calls added no entry.
    EXPECT_EQ(*db->external_links("Haliaeetus leucocephalus"), *eagle);
    EXPECT_EQ(*db->external_links("Haliaeetus"), *genus);
    EXPECT_EQ(db->memo_size(), before);
}

}  // namespace
