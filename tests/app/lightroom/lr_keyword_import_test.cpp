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
#include "tests/app/lightroom/keyword_catalog.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

namespace imp = quillo_tauri::server::lr_keyword_import;
using nlohmann::json;

// Prepares database rows, catalog file and thesaurus for each test, but not the taxonomy: tests
// install that themselves, because one error case needs it to be absent.
struct KwImport : ingest_test::StateFixture {
    std::filesystem::path catalog_file;

    void SetUp() override {
        StateFixture::SetUp();
        catalog_file = tmp / "Birds.lrcat";
        kwfix::write_catalog(catalog_file);
        // The registered name differs from the file's stem "Birds". The import is given the name
        // alone, so it has to find the file through the path in this row.
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds 2024', '" + catalog_file.string() +
             "', 'lightroom')");
        for (const auto& sql : kwfix::photo_rows("Birds 2024")) exec(sql);
        // Another catalog's photo with the same keywords is never touched.
        exec("INSERT INTO images (id, lr_id, catalog) VALUES (100, 'A01x', 'Other')");
        exec("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES (100, 100, 'to_review', 0.9)");
        save_thesaurus();
    }

    // Both leaves end in "Passer domesticus" and name Corvus corone, but differ in parent and
    // status. The expected examples read that keyword as Corvus corone for A12 and as the sparrow
    // for A02 and A13, so the last segment alone must not decide.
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

    // Builds the small taxonomy file on the first call and reuses it later, since the error cases
    // call this several times in one test and the SQL would otherwise run again on a filled
    // database. A failing ASSERT leaves this helper but not the calling test.
    void install_taxonomy() {
        if (!std::filesystem::exists(tmp / "tax" / "taxonomy.duckdb")) {
            std::filesystem::create_directories(tmp / "tax");
            quillo_test::run_sql_file(tmp / "tax" / "taxonomy.duckdb", kwfix::taxonomy_sql());
        }
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        // The full name is needed: inside the class the plain one would find this method itself.
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }

    // A failed import is recorded as a test failure with its error code and gives null, so callers
    // that expect an error must call the import directly.
    json run(bool apply, const std::string& catalog = "Birds 2024") {
        auto r = imp::import_from_keywords(state, catalog, apply);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    // Reads one column of the photo's box with the lowest id, as text: a boolean comes back as
    // "false", an SQL NULL as "NULL", and "(none)" means that no value was found at all. The
    // column name is put into the SQL as it stands, so it has to be a literal of the test; the
    // photo id is bound.
    std::string box(const std::string& lr_id, const char* column) {
        auto v = str(fmt::format("SELECT COALESCE(CAST({} AS VARCHAR), 'NULL') FROM detections d JOIN images i ON "
                                 "i.id = d.image_id WHERE i.lr_id = ? ORDER BY d.id LIMIT 1",
                                 column),
                     quillo_core::db::params(lr_id));
        return v.value_or("(none)");
    }
    // A count that cannot be read gives -1, so a failing query never passes for an empty journal.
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
    // The whole answer is compared, so a missing or an additional key fails as well. The same
    // object serves for both runs; only "applied" is changed, from 0 to 6, in between.
    json want = {{"ok", true},        {"eligible", 10},   {"withKeywords", 9},    {"matched", 6},
                 {"ambiguous", 1},    {"disagreements", 1}, {"applied", 0},       {"examples", want_examples},
                 {"skippedMultiBox", 1}, {"skippedSettled", 1}, {"skippedHidden", 1}};

    EXPECT_EQ(run(false), want);
    // The dry run must leave both the box and the journal as they were, although it has counted
    // six matches.
    EXPECT_EQ(box("A01", "state"), "to_review");
    EXPECT_EQ(journal_rows(), 0);

    want["applied"] = 6;
    EXPECT_EQ(run(true), want);
    struct Written {
        const char* lr_id;
        const char* state;
        const char* species;
    };
    // A12 shows that the species written is the one the thesaurus leads to, not the one its
    // keyword spells. Rows with "NULL" match the text that box gives for a column without a value.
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
        // "(none)" would also differ from "NULL", but the state checked above has already shown
        // that the box exists.
        if (std::string_view(w.state) == "validated") {
            EXPECT_EQ(box(w.lr_id, "keywords_written"), "false");
            EXPECT_NE(box(w.lr_id, "validated_taxonomy"), "NULL");
            EXPECT_NE(box(w.lr_id, "iucn_rarity_score"), "NULL");
        }
    }
    EXPECT_EQ(journal_rows(), 6);
    // Six rows in all and six different photos among them mean exactly one journal row for each
    // settled photo.
    EXPECT_EQ(i64("SELECT count(DISTINCT lr_id) FROM changes WHERE kind = 'detections_changed' AND lr_id IN "
                  "('A01','A02','A04','A08','A12','A13')"),
              6);

    // Everything validated is settled now; nothing more is written.
    const json again = run(true);
    // The six applied boxes have moved from one count to the other: eligible falls from 10 to 4
    // and settled rises from 1 to 7.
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
    // The import as a whole still succeeds, as run expects. Matches are counted as before, while
    // "applied" leaves out validations that were taken back with their journal row.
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
    // Gives this catalog a box awaiting review, so the case does not hinge on how a catalog
    // without any work is answered.
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (200, 'G1', 'Gone')");
    exec("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES (200, 200, 'to_review', 0.9)");
    struct Case {
        const char* name;
        const char* catalog;
        bool taxonomy;
        const char* error;  // exact, or a prefix ending in ": "
    };
    // The first four cases have a taxonomy, so its absence cannot be the cause of their errors.
    // The last one uses the good catalog, leaving the taxonomy as the only thing wrong.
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
            // Earlier cases have filled the slot, so it is emptied here under the mutex that
            // guards it.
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
    // The last case asked to apply on this very catalog, so an untouched box shows that the
    // refusal came before any write.
    EXPECT_EQ(box("A01", "state"), "to_review");
}

TEST_F(KwImport, ListsTenExamplesInPhotoOrder) {
    install_taxonomy();
    // Fifteen more photos keyworded with one species, one box each, added
    // in reverse order of their identifiers.
    for (int k = 15; k >= 1; --k) {
        // Ids run from 315 down to 301, as B15 to B01. The padding to two digits makes text order
        // equal number order, with B02 before B10.
        exec(fmt::format("INSERT INTO images (id, lr_id, catalog) VALUES ({}, 'B{:02}', 'Birds 2024')", 300 + k, k));
        exec(fmt::format("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES ({}, {}, 'to_review', 0.9)",
                         300 + k, 300 + k));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_file.c_str(), &db), SQLITE_OK);
    std::string sql;
    // Uses the same local and global ids as the database rows, so photo and keyword meet. The
    // keyword's own id is looked up by name in the SELECT.
    for (int k = 1; k <= 15; ++k)
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, 'B{:02}'); INSERT INTO AgLibraryKeywordImage "
                           "SELECT {}, id_local FROM AgLibraryKeyword WHERE name = 'Corvus frugilegus';",
                           300 + k, k, 300 + k);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    const json r = run(false);
    // Six matches from the prepared photos and fifteen new ones. The list of examples stops at
    // ten, which leaves room for B01 to B04 after the six A photos, while the count goes on.
    EXPECT_EQ(r["matched"], 21);
    ASSERT_EQ(r["examples"].size(), imp::kImportExamples);
    const std::vector<std::string> want = {"A01", "A02", "A04", "A08", "A12", "A13", "B01", "B02", "B03", "B04"};
    std::vector<std::string> got;
    for (const auto& e : r["examples"]) got.push_back(e["lrId"]);
    EXPECT_EQ(got, want);
}

}  // namespace
