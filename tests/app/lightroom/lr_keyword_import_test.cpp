// The import of species from a catalog's keywords, over a migrated
// database, a small taxonomy of crows and a sparrow, and a catalog file
// written here with SQLite.
#include "app/lightroom/lr_keyword_import.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/store/thesaurus_leaves.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

namespace imp = quillo_tauri::server::lr_keyword_import;
using nlohmann::json;

// Corvus corone bears "Carrion Crow", Passer domesticus "House Sparrow";
// Corvus frugilegus has no common name.
constexpr const char* kBirds = R"SQL(
INSERT INTO taxonomy_build VALUES ('version', 'kw-1');
INSERT INTO nodes (id, scientific_name, rank, parent_id, kingdom, phylum, "class", "order", family, genus,
                   species_epithet, is_marine, iucn_status, taxon_status, authority, bioclip_catalog_id) VALUES
 (1, 'Animalia', 'kingdom', NULL, 'Animalia', NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (2, 'Chordata', 'phylum', 1, 'Animalia', 'Chordata', NULL, NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (3, 'Aves', 'class', 2, 'Animalia', 'Chordata', 'Aves', NULL, NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (4, 'Passeriformes', 'order', 3, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', NULL, NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (5, 'Corvidae', 'family', 4, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (6, 'Corvus', 'genus', 5, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', NULL, false, NULL, 'accepted', 'wn', NULL),
 (7, 'Corvus corone', 'species', 6, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', 'corone', false, 'LC', 'accepted', 'wn', NULL),
 (8, 'Corvus frugilegus', 'species', 6, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Corvidae', 'Corvus', 'frugilegus', false, 'VU', 'accepted', 'wn', NULL),
 (9, 'Passeridae', 'family', 4, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Passeridae', NULL, NULL, false, NULL, 'accepted', 'wn', NULL),
 (10, 'Passer', 'genus', 9, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Passeridae', 'Passer', NULL, false, NULL, 'accepted', 'wn', NULL),
 (11, 'Passer domesticus', 'species', 10, 'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Passeridae', 'Passer', 'domesticus', false, 'LC', 'accepted', 'wn', NULL);
INSERT INTO locales VALUES ('en', 'English', NULL, 100, true);
INSERT INTO vernacular_names (id, node_id, name, language, source, source_ordinal, is_preferred, is_canonical) VALUES
 (1, 7, 'Carrion Crow', 'en', 'inat', NULL, true, true),
 (2, 11, 'House Sparrow', 'en', 'inat', NULL, true, true);
)SQL";

// One photo of the catalog: its keyword paths (top first), and its boxes
// as (state, confidence, candidates JSON or null).
struct Box {
    const char* state;
    double confidence;
    const char* candidates;
};
struct Photo {
    const char* lr_id;
    std::vector<std::vector<std::string>> keywords;
    std::vector<Box> boxes;
};

const char* kCrow95 = R"J([{"label":"Corvus corone (Carrion Crow)","confidence":0.95}])J";
const char* kCrow90 = R"J([{"label":"Corvus corone (Carrion Crow)","confidence":0.9}])J";
const char* kCrow70 = R"J([{"label":"Corvus corone (Carrion Crow)","confidence":0.7}])J";

const std::vector<Photo>& photos() {
    static const std::vector<Photo> p = {
        {"A01", {{"Birds", "Carrion Crow"}}, {{"to_review", 0.9, kCrow95}}},
        {"A02", {{"Passer domesticus", "male"}}, {{"to_review", 0.9, nullptr}}},
        {"A03", {{"Corvus frugilegus"}}, {{"to_review", 0.9, kCrow90}}},  // the detection contradicts
        {"A04", {{"Corvus frugilegus"}}, {{"to_review", 0.9, kCrow70}}},  // too unsure to contradict
        {"A05", {{"Places", "Camargue"}}, {{"to_review", 0.9, kCrow95}}},
        {"A06", {{"Carrion Crow"}, {"Corvus frugilegus"}}, {{"to_review", 0.9, nullptr}}},
        {"A07", {{"Carrion Crow"}}, {{"to_review", 0.9, nullptr}, {"to_review", 0.8, nullptr}}},
        {"A08", {{"Carrion Crow"}}, {{"to_review", 0.9, kCrow95}, {"to_review", 0.2, nullptr}}},
        {"A09", {{"Carrion Crow"}}, {{"validated", 0.9, nullptr}}},
        {"A10", {{"Carrion Crow"}}, {{"to_review", 0.2, nullptr}}},
        {"A11", {}, {{"to_review", 0.9, kCrow95}}},
        {"A12", {{"Garden", "Passer domesticus"}}, {{"to_review", 0.9, nullptr}}},  // the thesaurus says crow
        {"A13", {{"Yard", "Passer domesticus"}}, {{"to_review", 0.9, nullptr}}},    // an unresolved leaf
        {"A14", {{"Carrion Crow"}}, {{"rejected", 0.9, nullptr}}},
    };
    return p;
}

struct KwImport : ingest_test::StateFixture {
    std::filesystem::path catalog_file;

    void SetUp() override {
        StateFixture::SetUp();
        catalog_file = tmp / "Birds.lrcat";
        write_catalog();
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds 2024', '" + catalog_file.string() +
             "', 'lightroom')");
        std::int64_t image = 0, det = 0;
        for (const auto& p : photos()) {
            ++image;
            exec(fmt::format("INSERT INTO images (id, lr_id, catalog) VALUES ({}, '{}', 'Birds 2024')", image, p.lr_id));
            for (const auto& b : p.boxes)
                exec(fmt::format("INSERT INTO detections (id, image_id, state, rtdetr_confidence, candidates) "
                                 "VALUES ({}, {}, '{}', {}, {})",
                                 ++det, image, b.state, b.confidence,
                                 b.candidates ? "'" + std::string(b.candidates) + "'" : "NULL"));
        }
        // Another catalog's photo with the same keywords is never touched.
        exec("INSERT INTO images (id, lr_id, catalog) VALUES (100, 'A01x', 'Other')");
        exec("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES (100, 100, 'to_review', 0.9)");
        save_thesaurus();
    }

    void write_catalog() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(catalog_file.c_str(), &db), SQLITE_OK);
        std::string sql =
            "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global);"
            "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name);"
            "CREATE TABLE AgLibraryKeywordImage (image INTEGER, tag INTEGER);"
            "INSERT INTO AgLibraryKeyword VALUES (1, NULL, NULL);";
        std::map<std::vector<std::string>, int> ids;  // a keyword by its path
        int next = 2, image = 0;
        for (const auto& p : photos()) {
            sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, '{}');", ++image, p.lr_id);
            for (const auto& path : p.keywords) {
                int parent = 1;
                std::vector<std::string> prefix;
                for (const auto& name : path) {
                    prefix.push_back(name);
                    auto [it, added] = ids.emplace(prefix, next);
                    if (added) sql += fmt::format("INSERT INTO AgLibraryKeyword VALUES ({}, {}, '{}');", next++, parent, name);
                    parent = it->second;
                }
                sql += fmt::format("INSERT INTO AgLibraryKeywordImage VALUES ({}, {});", image, parent);
            }
        }
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    void save_thesaurus() {
        namespace th = quillo_core::thesaurus;
        th::MappedLeaf garden;
        garden.segments = {"Garden", "Passer domesticus"};
        garden.status = th::Status::manual;
        garden.scientific = "Corvus corone";
        th::MappedLeaf yard;
        yard.segments = {"Yard", "Passer domesticus"};
        yard.status = th::Status::unresolved;
        yard.scientific = "Corvus corone";
        const th::MappedLeaf leaves[] = {garden, yard};
        auto w = state.writer->lock();
        ASSERT_TRUE(quillo_core::store::save_thesaurus(*w, leaves));
    }

    void install_taxonomy() {
        if (!std::filesystem::exists(tmp / "tax" / "taxonomy.duckdb")) {
            std::filesystem::create_directories(tmp / "tax");
            quillo_test::run_sql_file(tmp / "tax" / "taxonomy.duckdb", quillo_test::read_schema("taxonomy_schema.sql") + kBirds);
        }
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }

    json run(bool apply, const std::string& catalog = "Birds 2024") {
        auto r = imp::import_from_keywords(state, catalog, apply);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    std::string box(const std::string& lr_id, const char* column) {
        auto v = str(fmt::format("SELECT COALESCE(CAST({} AS VARCHAR), 'NULL') FROM detections d JOIN images i ON "
                                 "i.id = d.image_id WHERE i.lr_id = ? ORDER BY d.id LIMIT 1",
                                 column),
                     quillo_core::db::params(lr_id));
        return v.value_or("(none)");
    }
    std::int64_t journal_rows() { return i64("SELECT count(*) FROM changes WHERE kind = 'detections_changed'").value_or(-1); }
};

json examples(std::initializer_list<std::array<const char*, 3>> rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"lrId", r[0]}, {"keyword", r[1]}, {"species", r[2]}});
    return out;
}

TEST_F(KwImport, DryRunAndApplyCountAlikeThenTheBoxesAreSettled) {
    install_taxonomy();
    const json want_examples = examples({{"A01", "Carrion Crow", "Corvus corone"},
                                         {"A02", "Passer domesticus", "Passer domesticus"},
                                         {"A04", "Corvus frugilegus", "Corvus frugilegus"},
                                         {"A08", "Carrion Crow", "Corvus corone"},
                                         {"A12", "Passer domesticus", "Corvus corone"},
                                         {"A13", "Passer domesticus", "Passer domesticus"}});
    json want = {{"ok", true},        {"eligible", 10},   {"withKeywords", 9},    {"matched", 6},
                 {"ambiguous", 1},    {"disagreements", 1}, {"applied", 0},       {"examples", want_examples},
                 {"skippedMultiBox", 1}, {"skippedSettled", 1}, {"skippedHidden", 1}};

    EXPECT_EQ(run(false), want);
    EXPECT_EQ(box("A01", "state"), "to_review");
    EXPECT_EQ(journal_rows(), 0);

    want["applied"] = 6;
    EXPECT_EQ(run(true), want);
    struct Written {
        const char* lr_id;
        const char* state;
        const char* species;
    };
    const Written written[] = {
        {"A01", "validated", "Corvus corone (Carrion Crow)"},
        {"A02", "validated", "Passer domesticus (House Sparrow)"},
        {"A03", "to_review", "NULL"},
        {"A04", "validated", "Corvus frugilegus"},
        {"A05", "to_review", "NULL"},
        {"A06", "to_review", "NULL"},
        {"A07", "to_review", "NULL"},
        {"A08", "validated", "Corvus corone (Carrion Crow)"},
        {"A11", "to_review", "NULL"},
        {"A12", "validated", "Corvus corone (Carrion Crow)"},
        {"A13", "validated", "Passer domesticus (House Sparrow)"},
        {"A01x", "to_review", "NULL"},
    };
    for (const auto& w : written) {
        SCOPED_TRACE(w.lr_id);
        EXPECT_EQ(box(w.lr_id, "state"), w.state);
        EXPECT_EQ(box(w.lr_id, "validated_species"), w.species);
        if (std::string_view(w.state) == "validated") {
            EXPECT_EQ(box(w.lr_id, "keywords_written"), "false");
            EXPECT_NE(box(w.lr_id, "validated_taxonomy"), "NULL");
            EXPECT_NE(box(w.lr_id, "iucn_rarity_score"), "NULL");
        }
    }
    EXPECT_EQ(journal_rows(), 6);
    EXPECT_EQ(i64("SELECT count(DISTINCT lr_id) FROM changes WHERE kind = 'detections_changed' AND lr_id IN "
                  "('A01','A02','A04','A08','A12','A13')"),
              6);

    // Everything validated is settled now; nothing more is written.
    const json again = run(true);
    EXPECT_EQ(again["eligible"], 4);
    EXPECT_EQ(again["matched"], 0);
    EXPECT_EQ(again["applied"], 0);
    EXPECT_EQ(again["skippedSettled"], 7);
    EXPECT_EQ(journal_rows(), 6);
}

TEST_F(KwImport, AValidationWhoseJournalRowFailsIsNotKept) {
    install_taxonomy();
    // Without the journal table every journal append fails.
    exec("ALTER TABLE changes RENAME TO changes_gone");
    const json r = run(true);
    EXPECT_EQ(r["matched"], 6);
    EXPECT_EQ(r["applied"], 0);
    for (const char* id : {"A01", "A02", "A04", "A08", "A12", "A13"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(box(id, "state"), "to_review");
        EXPECT_EQ(box(id, "validated_species"), "NULL");
    }
}

TEST_F(KwImport, AnswersItsErrorCodes) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Safari', '/photos/safari', 'folder'),"
         " ('NoPath', NULL, NULL), ('Gone', '" + (tmp / "gone.lrcat").string() + "', 'lightroom')");
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (200, 'G1', 'Gone')");
    exec("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES (200, 200, 'to_review', 0.9)");
    struct Case {
        const char* name;
        const char* catalog;
        bool taxonomy;
        const char* error;  // exact, or a prefix ending in ": "
    };
    const Case cases[] = {
        {"no such catalog", "Nope", true, "unknown_catalog"},
        {"a folder source", "Safari", true, "not_lightroom"},
        {"a catalog without path", "NoPath", true, "not_lightroom"},
        {"a missing catalog file", "Gone", true, "lrcat: "},
        {"no taxonomy", "Birds 2024", false, "taxonomy_not_ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.taxonomy) install_taxonomy();
        else {
            std::lock_guard lock(state.taxonomy->mu);
            state.taxonomy->db.reset();
        }
        auto r = imp::import_from_keywords(state, c.catalog, true);
        ASSERT_FALSE(r);
        if (std::string_view(c.error).ends_with(": "))
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        else
            EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(box("A01", "state"), "to_review");
}

TEST_F(KwImport, ListsTenExamplesInPhotoOrder) {
    install_taxonomy();
    // Fifteen more photos keyworded with one species, one box each, added
    // in reverse order of their identifiers.
    for (int k = 15; k >= 1; --k) {
        exec(fmt::format("INSERT INTO images (id, lr_id, catalog) VALUES ({}, 'B{:02}', 'Birds 2024')", 300 + k, k));
        exec(fmt::format("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES ({}, {}, 'to_review', 0.9)",
                         300 + k, 300 + k));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_file.c_str(), &db), SQLITE_OK);
    std::string sql;
    for (int k = 1; k <= 15; ++k)
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, 'B{:02}'); INSERT INTO AgLibraryKeywordImage "
                           "SELECT {}, id_local FROM AgLibraryKeyword WHERE name = 'Corvus frugilegus';",
                           300 + k, k, 300 + k);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    const json r = run(false);
    EXPECT_EQ(r["matched"], 21);
    ASSERT_EQ(r["examples"].size(), imp::kImportExamples);
    const std::vector<std::string> want = {"A01", "A02", "A04", "A08", "A12", "A13", "B01", "B02", "B03", "B04"};
    std::vector<std::string> got;
    for (const auto& e : r["examples"]) got.push_back(e["lrId"]);
    EXPECT_EQ(got, want);
}

}  // namespace
