/*
 * Calls the overview, marine, catalog-size and candidate-resolving handlers directly on one
 * fixture state and checks the status and JSON they give. The tests first ask without a taxonomy
 * where that answer matters, then install one and ask again, so the order of the calls is part of
 * what is tested. The overview tests tell a computed answer from a cached one by counting a log
 * line on stderr, which must be captured before the handler runs. The overview cache and the
 * catalog memo are made by the test itself and live across several calls.
 */
#include "app/taxonomy/overview_routes.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/places/photo_places.h"
#include "core/support/atomic_file.h"
#include "tests/app/taxonomy/taxonomy_state.h"

namespace {

namespace tf = quillo_tauri::server::taxonomy_facts;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;
using taxonomy_test::answer;

struct TaxonomyFacts : taxonomy_test::TaxonomyState {
    // Installs the fixture taxonomy from its own folder, `extra` run last.
    void install_other(const std::string& folder, const std::string& extra) {
        // Each build gets its own folder, so a second install does not write over the database
        // file that the first one opened.
        std::filesystem::create_directories(tmp / folder);
        quillo_test::make_taxonomy_fixture(tmp / folder);
        // The SQL runs on the file before it is opened below, so the installed taxonomy already
        // holds the changed rows.
        quillo_test::run_sql_file(tmp / folder / "taxonomy.duckdb", extra);
        auto t = tx::TaxonomyDb::open(tmp / folder / "taxonomy.duckdb");
        // A failed ASSERT leaves only this helper, not the test that called it; the test then goes
        // on with the taxonomy it had before.
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }
    static std::size_t count_of(const std::string& text, const std::string& piece) {
        std::size_t n = 0;
        // The search moves on by one character after each hit, so overlapping hits count too: "aa"
        // is found twice in "aaa".
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
};

TEST_F(TaxonomyFacts, OverviewIsComputedOnceAndRecomputedFromABrokenFile) {
    tx::OverviewCache cache(tmp / "support" / "taxonomy-overview");
    // Nothing is installed yet, so the overview is refused as unavailable. The same cache must
    // still give a full answer after the install.
    EXPECT_EQ(answer(tf::overview(state, cache)).status, 503u);
    install_taxonomy();

    // Two first requests at once: one computes, the other reads its file.
    testing::internal::CaptureStderr();
    // Each thread writes its own answer, so the two need no lock between them.
    taxonomy_test::Answer a, b;
    {
        // The inner block joins both threads at its end. Only then are both answers complete and
        // the captured log whole.
        std::jthread one([&] { a = answer(tf::overview(state, cache)); });
        std::jthread two([&] { b = answer(tf::overview(state, cache)); });
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Either thread may win, so the test counts the log lines and does not ask which request did
    // the work.
    EXPECT_EQ(count_of(log, "[taxonomy] overview computed in "), 1u) << log;
    ASSERT_EQ(a.status, 200u) << a.body.dump();
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.body["version"], "fix-1");
    EXPECT_EQ(a.body["nodes"], 28);

    std::string key;
    {
        // The database is read under the taxonomy's mutex. The key is built from the overview key
        // and the site hosts together; if the route made its key in another way, the file would
        // not be found below.
        std::lock_guard lock(state.taxonomy->mu);
        key = tx::overview_cache_key(state.taxonomy->db->overview_key(), state.taxonomy->db->site_hosts());
    }
    const auto file = cache.file_for(key);
    ASSERT_TRUE(std::filesystem::exists(file));
    // A cut file is computed again and replaced by a whole one.
    auto text = quillo_core::read_file(file);
    ASSERT_TRUE(text);
    // Half of the text leaves a file that exists but is cut short, so its mere presence must not
    // be enough for a cached answer.
    ASSERT_TRUE(quillo_core::write_file_atomic(file, std::string_view(*text).substr(0, text->size() / 2)));
    testing::internal::CaptureStderr();
    auto again = answer(tf::overview(state, cache));
    // One more computation shows that the cut file was refused and not served.
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[taxonomy] overview computed in "), 1u);
    EXPECT_EQ(again.body["nodes"], 28);
    EXPECT_TRUE(tx::overview_from_cache_text(*quillo_core::read_file(file)));
}

// An overview cached for one set of site hosts is not answered for another:
// its links would lead to the old sites.
TEST_F(TaxonomyFacts, AnOverviewCachedBeforeAHostChangeIsNotAnsweredAfterIt) {
    tx::OverviewCache cache(tmp / "support" / "taxonomy-overview");
    install_taxonomy();
    // Sets the hosts, asks once and returns how often the overview was computed: 1 for a fresh
    // computation, 0 for an answer from the cache.
    const auto computations = [&](const tx::SiteHosts& hosts) {
        {
            // The lock ends with this block, before the handler is called. Held any longer, it
            // would block a handler that takes the same mutex.
            std::lock_guard lock(state.taxonomy->mu);
            state.taxonomy->db->set_site_hosts(hosts);
        }
        testing::internal::CaptureStderr();
        const auto a = answer(tf::overview(state, cache));
        // An ASSERT cannot be used here, since it returns nothing and this lambda returns a count.
        EXPECT_EQ(a.status, 200u) << a.body.dump();
        return count_of(testing::internal::GetCapturedStderr(), "[taxonomy] overview computed in ");
    };
    // Each of the two sets changes one host and keeps the other defaults, so each host must change
    // the cache entry on its own.
    tx::SiteHosts moved;
    moved.inat = "inat.example.org";
    tx::SiteHosts other_gbif;
    other_gbif.gbif = "gbif.example.org";
    EXPECT_EQ(computations({}), 1u);
    EXPECT_EQ(computations({}), 0u);  // from its file
    EXPECT_EQ(computations(moved), 1u);
    EXPECT_EQ(computations(other_gbif), 1u);
    // Each set of hosts keeps its own entry.
    EXPECT_EQ(computations({}), 0u);
    // Three sets of hosts have been used by now, and going back to an earlier one finds its entry
    // again.
    EXPECT_EQ(computations(moved), 0u);
}

TEST_F(TaxonomyFacts, MarineFlagsOfTheTrimmedNames) {
    // A missing taxonomy is told in the body, next to an empty "marine" object.
    EXPECT_EQ(answer(tf::marine(state, {"Orcinus orca"})).body,
              (json{{"marine", json::object()}, {"error", "taxonomy not loaded"}}));
    install_taxonomy();
    // The text is cut at commas, each part is trimmed and blank parts are dropped, so four parts
    // give two names.
    EXPECT_EQ(tf::split_names(" Orcinus orca , ,Canis lupus,"), (std::vector<std::string>{"Orcinus orca", "Canis lupus"}));
    EXPECT_TRUE(tf::split_names("").empty());
    // A name the taxonomy does not know is left out of the answer. It is not reported as false,
    // which would claim that it is known and not marine.
    EXPECT_EQ(answer(tf::marine(state, tf::split_names(" Orcinus orca , ,Canis lupus, Nomen nescio"))).body,
              (json{{"marine", {{"Orcinus orca", true}, {"Canis lupus", false}}}}));
    EXPECT_EQ(answer(tf::marine(state, {})).body, (json{{"marine", json::object()}}));
}

TEST_F(TaxonomyFacts, CatalogSizeFollowsTheInstalledTaxonomy) {
    // One memo serves both builds below, so counts kept from the first would show up in the second
    // answer.
    tf::CatalogSizeMemo memo;
    // The empty answer given before an install must not stick in the memo, as the next call has to
    // return real counts.
    EXPECT_EQ(answer(tf::catalog_size(state, memo)).body, json::object());
    install_other("tax-a", "UPDATE bioclip_catalog SET \"class\" = 'Aves' WHERE catalog_id = 100;");
    EXPECT_EQ(answer(tf::catalog_size(state, memo)).body, (json{{"aquatic", 2}, {"bird", 1}}));
    // Another build: other counts, never the first build's.
    install_other("tax-b",
                  "UPDATE taxonomy_build SET value = 'fix-2' WHERE key = 'version';"
                  "UPDATE bioclip_catalog SET \"class\" = 'Mammalia' WHERE catalog_id IN (101, 109);");
    // The first build's change to row 100 lives in the other file, so no bird is counted here. Two
    // rows become mammals and one aquatic row is left.
    EXPECT_EQ(answer(tf::catalog_size(state, memo)).body, (json{{"aquatic", 1}, {"mammal", 2}}));
}

TEST_F(TaxonomyFacts, ResolveCandidatesChoosesItsPlaceAndRanksTheActiveList) {
    const tf::PlaceOfImage place_of = [ctx = quillo_tauri::server::PlacesContext(state)](std::string_view lr) {
        return quillo_tauri::server::place_of_image(ctx, lr);
    };
    // Builds a request with the wolf (102) at 0.6 before the eagle (100) at 0.4 and lays the
    // case's fields over it. The extra "label" must not stop the decoding.
    auto body = [](json extra) {
        json j = {{"candidates", {{{"catalogId", 102}, {"confidence", 0.6}, {"label", "ignored"}},
                                  {{"catalogId", 100}, {"confidence", 0.4}}}}};
        if (extra.is_object()) j.update(extra);
        auto b = tf::decode_resolve_body(j);
        EXPECT_TRUE(b) << j.dump();
        return b ? *b : tf::ResolveBody{};
    };
    EXPECT_EQ(answer(tf::resolve_candidates(state, body(json::object()), place_of)).body,
              (json{{"candidates", json::array()}, {"error", "taxonomy not loaded"}}));
    install_taxonomy();
    // This photo exists but has no place, which the last case needs.
    exec("INSERT INTO images (lr_id) VALUES ('nowhere')");

    const json vancouver = {{"lat", 49.25}, {"lon", -123.12}, {"accuracyM", nullptr}, {"ring", 1}};
    struct Case {
        const char* name;
        json extra;
        const char* prior;  // the setting, null when unset
        json place;
    };
    // The order matters: the first case runs while the setting is unset, and later cases overwrite
    // it but never remove it. The prior is thus on by default, and "1" stays in force for the list
    // check after the loop.
    const Case cases[] = {
        {"a point", {{"lat", 49.25}, {"lon", -123.12}}, nullptr, vancouver},
        {"prior off", {{"lat", 49.25}, {"lon", -123.12}}, "0", nullptr},
        {"the null point", {{"lat", 0}, {"lon", 0}}, "1", nullptr},
        {"only a latitude", {{"lat", 49.25}}, "1", nullptr},
        {"a photo without a place ignores the point", {{"lrId", "nowhere"}, {"lat", 49.25}, {"lon", -123.12}}, "1",
         nullptr},
    };
    for (const auto& c : cases) {
        if (c.prior)
            exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('geo_prior_enabled', '{}')", c.prior));
        auto a = answer(tf::resolve_candidates(state, body(c.extra), place_of));
        ASSERT_EQ(a.status, 200u) << c.name << ": " << a.body.dump();
        EXPECT_EQ(a.body["place"], c.place) << c.name;
        EXPECT_EQ(a.body["speciesList"], nullptr) << c.name;
        ASSERT_EQ(a.body["candidates"].size(), 2u) << c.name;
        // In input order without a list; the eagle's range around Vancouver
        // is seen only when the prior had a place.
        const auto& eagle = a.body["candidates"][1];
        EXPECT_FALSE(a.body["candidates"][0].contains("outside_list")) << c.name;
        EXPECT_EQ(eagle["node_id"], 7) << c.name;
        // A missing badge reads as an empty text, so one comparison covers the cases with and
        // without a place.
        EXPECT_EQ(eagle.value("geo_badge", ""), c.place.is_null() ? "" : "present") << c.name;
    }

    // With a list holding the eagle only, the eagle comes first and the
    // wolf is marked outside it.
    exec("INSERT INTO species_lists (id, name, origin) VALUES (5, 'Eagles', 'manual');"
         "INSERT INTO species_list_items (list_id, position, node_id, scientific_name) "
         "VALUES (5, 0, 7, 'Haliaeetus leucocephalus');"
         "INSERT OR REPLACE INTO settings (key, value) VALUES ('active_species_list', '5')");
    // The eagle moves ahead of the wolf although its confidence is lower, so being on the active
    // list outweighs the input order.
    auto listed = answer(tf::resolve_candidates(state, body({{"lat", 49.25}, {"lon", -123.12}}), place_of));
    EXPECT_EQ(listed.body["speciesList"], (json{{"id", 5}, {"name", "Eagles"}, {"count", 1}}));
    ASSERT_EQ(listed.body["candidates"].size(), 2u);
    EXPECT_EQ(listed.body["candidates"][0]["node_id"], 7);
    EXPECT_EQ(listed.body["candidates"][0]["outside_list"], false);
    EXPECT_EQ(listed.body["candidates"][1]["outside_list"], true);

    // A candidate without its confidence refuses the whole body.
    EXPECT_FALSE(tf::decode_resolve_body({{"candidates", {{{"catalogId", 100}}}}}));
    // The candidates are required as well; a point alone is no request.
    EXPECT_FALSE(tf::decode_resolve_body({{"lat", 1}}));
}

}  // namespace
