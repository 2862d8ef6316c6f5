/*
 * Checks how stored naming settings turn into the live values that keyword building reads.
 * NamingState writes rows into a fresh migrated database and then builds the server state, so
 * whatever conversion happens at start-up sees them. The tests then look at both sides: the
 * in-memory mirrors in `state->naming` and the rows left in the settings table. Later tests change
 * the mirrors through apply_post or set them directly, and check that the sample preview follows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/keywords/routes.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/test_support.h"

namespace {

namespace dm = quillo_core::database_migrations;
namespace kw = quillo_core::keywords;
using nlohmann::json;
using quillo_tauri::server::ServerState;
using Settings = std::vector<std::pair<std::string, std::string>>;

// A server state built over a migrated database whose settings table
// already holds `settings`.
struct NamingState {
    // Members are destroyed in reverse order, so the server state goes before the directory
    // holding its database files, and the isolated home goes last.
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    std::optional<ServerState> state;

    // The EXPECT checks do not stop the constructor. A failed build leaves `state` empty, which is
    // why each test asserts `s.state` before using it.
    explicit NamingState(const Settings& settings) {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        EXPECT_TRUE(gate);
        {
            // The inner scope gives the writer back before ServerState::build receives the same
            // gate, so build is free to lock it.
            auto w = gate->writer->lock();
            EXPECT_TRUE(dm::run_migrations(*w));
            for (const auto& [k, v] : settings) EXPECT_TRUE(dm::set_setting(*w, k, v));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        EXPECT_TRUE(s) << s.error().to_string();
        if (s) state.emplace(std::move(*s));
    }
    std::string stored(const std::string& key) {
        auto r = state->read_pool->lock();
        // The "<absent>" default tells a missing row from one stored as empty text, and the table
        // of cases below expects both.
        return dm::get_setting(*r, key, "<absent>");
    }
};

TEST(NamingSettingsAtStartUp, OldLeafFormatBecomesTheKeywordsTemplate) {
    struct Case {
        const char* name;
        Settings settings;
        // Languages stand in order of preference, joined by ">", and "!" marks strict naming:
        // "fr>de!" tries fr before de.
        const char* spec;  // keyword_lang once built
        const char* template_after;
        const char* format_after;
    };
    // The old value must match exactly: "common_latin" is converted and then emptied, while
    // "Common_Latin" stays stored. The template is replaced when it is unset or, once trimmed,
    // just "{common-name}"; "{genus}" survives. In the "used earlier" case "de,FR" after a first
    // language of "fr" gives "fr>de", because FR repeats fr.
    const Case cases[] = {
        {"nothing stored", {}, "en!", "<absent>", "<absent>"},
        {"common_latin over the default template",
         {{"keyword_leaf_format", "common_latin"}},
         "en!+latin-leaf-past", "{common-name} {{specie}}", ""},
        {"common_latin over the plain template",
         {{"keyword_leaf_format", "common_latin"}, {"sync.keywords.template", " {common-name} "}},
         "en!+latin-leaf-past", "{common-name} {{specie}}", ""},
        {"common_latin over the user's own template",
         {{"keyword_leaf_format", "common_latin"}, {"sync.keywords.template", "{genus}"}},
         "en!+latin-leaf-past", "{genus}", ""},
        {"another format is left alone",
         {{"keyword_leaf_format", "Common_Latin"}}, "en!", "<absent>", "Common_Latin"},
        {"used earlier",
         {{"keyword_leaf_format_used", "1"}, {"name_language", "fr"}, {"name_languages", "de,FR"}},
         "fr>de!+latin-leaf-past", "<absent>", "<absent>"},
        {"strict off only for 0",
         {{"name_strict", "0"}, {"name_language", "fr"}}, "fr", "<absent>", "<absent>"},
        {"strict on for other text",
         {{"name_strict", "true"}, {"keyword_language", " EN "}}, "kw:en", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case keeps one case's converted rows out of the next.
        NamingState s(c.settings);
        ASSERT_TRUE(s.state);
        EXPECT_EQ(kw::keyword_lang(*s.state->naming), c.spec);
        EXPECT_EQ(s.stored("sync.keywords.template"), c.template_after);
        EXPECT_EQ(s.stored("keyword_leaf_format"), c.format_after);
    }
}

TEST(NamingSettingsPosted, ReplaceTheMirrors) {
    NamingState s(Settings{});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    // The writer stays locked for the whole test, so the stored value is read back below through
    // this same connection.
    auto w = st.writer->lock();
    auto out = st.settings->apply_post(*w, json{{"name_language", " FR "},
                                                {"name_languages", "de, ,toolongtoolongtoolong,EN"},
                                                {"name_strict", false},
                                                {"keyword_detail", "SIMPLE"},
                                                {"keyword_root_node", "My Animals"}});
    ASSERT_TRUE(out);
    // The blank and the overlong entries are dropped, leaving de and EN after fr. The spec is
    // lower-cased, while the stored row keeps the spelling "de,EN". Strict being off removes the
    // "!".
    EXPECT_EQ(kw::keyword_lang(*st.naming), "fr>de>en");
    EXPECT_EQ(kw::keyword_detail(*st.naming), kw::KeywordDetail::Simple);
    EXPECT_EQ(st.naming->keyword_root_node.get(), "My Animals");
    EXPECT_EQ(dm::get_setting(*w, "name_languages", ""), "de,EN");
    ASSERT_TRUE(st.settings->apply_post(*w, json{{"keyword_language", "latin"}, {"name_language", "  "}}));
    EXPECT_EQ(kw::keyword_lang(*st.naming), "kw:latin");
    // A blank name_language does not overwrite the earlier value, so "fr" remains.
    EXPECT_EQ(st.naming->name_language.get(), "fr");
}

// The family hangs under node 19, which these rows do not create, so they are appended after the
// fixture data.
constexpr const char* kPiapiac = R"SQL(
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, phylum, "class", "order", family, genus,
                   species_epithet, is_marine, iucn_status, taxon_status, authority, bioclip_catalog_id) VALUES
 (200, 'Corvidae', 'family', 19, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (201, 'Ptilostomus', 'genus', 200, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Ptilostomus', NULL, false, NULL, 'accepted', 'wn', NULL),
 (202, 'Ptilostomus afer', 'species', 201, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Ptilostomus', 'afer', false, NULL, 'accepted', 'wn', NULL);
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred, is_canonical) VALUES
 (200, 202, 'Piapiac', 'en', 'inat', NULL, true, true),
 (201, 200, 'crows', 'en', 'inat', NULL, true, true);
)SQL";

TEST(KeywordSampleRoute, PreviewsBothDetailsUnderTheRoot) {
    NamingState s(Settings{{"keyword_root_node", "Root"}});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    auto served = quillo_test::serve_routes(st);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    auto before = client.request("GET", "/keywords/sample");
    ASSERT_EQ(before.status, 200) << before.body;
    // Without a taxonomy the route still answers 200, with both lists empty; not even the root is
    // shown.
    EXPECT_EQ(before.body, R"({"extended":[],"simple":[],"species":"Ptilostomus afer"})");

    quillo_test::run_sql_file(s.tmp / "taxonomy.duckdb",
                              quillo_test::read_schema("taxonomy_schema.sql") + quillo_test::kFixtureData + kPiapiac);
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(s.tmp / "taxonomy.duckdb");
    ASSERT_TRUE(tax) << tax.error().to_string();
    {
        // The server is already running and may read the slot from another thread, so the database
        // is put in under its mutex.
        std::lock_guard lock(st.taxonomy->mu);
        st.taxonomy->db.emplace(std::move(*tax));
    }
    auto after = client.request("GET", "/keywords/sample");
    ASSERT_EQ(after.status, 200) << after.body;
    // Comparing parsed JSON ignores spacing and key order but not the order of the array entries,
    // which is the path from root to leaf.
    EXPECT_EQ(json::parse(after.body),
              json::parse(R"({"extended":["Root","Animalia","Chordata","Aves","Passeriformes","Corvidae","Ptilostomus",
                                          "Ptilostomus afer","Piapiac"],
                              "simple":["Root","Birds","Passeriformes","Crows","Piapiac"],
                              "species":"Ptilostomus afer"})"));
    // The next naming settings apply to the next preview.
    st.naming->keyword_language.set("latin");
    // With "latin" the simple path swaps each common name for the scientific one: Birds becomes
    // Aves, Crows becomes Corvidae, and the leaf Piapiac becomes Ptilostomus afer.
    st.naming->keyword_detail.set("simple");
    EXPECT_EQ(quillo_tauri::server::keywords::keyword_sample(st)["simple"],
              json::parse(R"(["Root","Aves","Passeriformes","Corvidae","Ptilostomus afer"])"));
}

}  // namespace
