// The keyword check and its resolution over a migrated database, a small
// taxonomy and a catalog file whose photos carry species keywords.
#include "app/keywords/keyword_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/migrations/settings.h"
#include "tests/app/lightroom/keyword_catalog.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

namespace kc = quillo_tauri::server::keyword_check;
using nlohmann::json;

// Gives each test a fresh state with one readable Lightroom catalog, a folder source and an
// installed taxonomy. SetUp then bends boxes 11 and 4 so that their photos, A09 and A04, disagree
// with their keywords in two different ways.
struct KeywordCheck : ingest_test::StateFixture {
    std::filesystem::path catalog_file;

    // The base SetUp comes first because the steps below use its tmp folder and database. The
    // photo rows must also precede the two UPDATEs: an UPDATE that matches no row succeeds
    // silently, and the findings would be missing later.
    void SetUp() override {
        StateFixture::SetUp();
        catalog_file = tmp / "Birds.lrcat";
        kwfix::write_catalog(catalog_file);
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds 2024', '" + catalog_file.string() +
             "', 'lightroom'), ('Safari', '/photos/safari', 'folder')");
        for (const auto& sql : kwfix::photo_rows("Birds 2024")) exec(sql);
        // A reviewed box whose species the keyword contradicts, and the
        // keyword species far down a confident box's list.
        exec("UPDATE detections SET state = 'validated', validated_species = 'Corvus frugilegus (Rook)' WHERE id = 11");
        // The keyword's species stands third with 0.05, which the check reports as keywordRank 3
        // and keywordConfidence 0.05. The raw string needs the J delimiter because the label's
        // closing bracket and quote would end a plain one.
        exec(R"J(UPDATE detections SET candidates = '[{"label":"Corvus corone (Carrion Crow)","confidence":0.95},)J"
             R"J({"label":"Pica pica","confidence":0.07},{"label":"Corvus frugilegus","confidence":0.05}]' WHERE id = 4)J");
        std::filesystem::create_directories(tmp / "tax");
        // The taxonomy file is built by running SQL into it and is opened only afterwards, once
        // its folder and tables exist.
        quillo_test::run_sql_file(tmp / "tax" / "taxonomy.duckdb", kwfix::taxonomy_sql());
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }
    // Without an argument the check covers every catalog. A refusal is recorded as a failure and
    // gives a null value, so the caller's comparison fails too and no error is dereferenced.
    json check(std::optional<std::string> catalog = std::nullopt) {
        auto r = kc::check_keywords(state, catalog);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    // Keeps the order of the rows, so comparing the result also checks the sorting.
    static std::vector<std::string> ids(const json& reply) {
        std::vector<std::string> out;
        for (const auto& r : reply["rows"]) out.push_back(r["lrId"]);
        return out;
    }
};

TEST_F(KeywordCheck, ReportsThePhotosEveryShownBoxContradictsMostConfidentFirst) {
    // A confirmed box is reported with confidence 1.0, which puts it ahead of the 0.95 and 0.9
    // findings. Its keyword is a common name that the taxonomy resolves to Corvus corone, hence
    // the fuller keywordLabel.
    const json a09 = {{"lrId", "A09"},
                      {"catalog", "Birds 2024"},
                      {"detectionId", 11},
                      {"boxes", 1},
                      {"confirmed", true},
                      {"keyword", "Carrion Crow"},
                      {"keywordPaths", {{"Carrion Crow"}}},
                      {"keywordSpecies", "Corvus corone"},
                      {"keywordLabel", "Corvus corone (Carrion Crow)"},
                      {"quilloLabel", "Corvus frugilegus (Rook)"},
                      {"confidence", 1.0},
                      {"keywordRank", nullptr},
                      {"keywordConfidence", nullptr}};
    const json a04 = {{"lrId", "A04"},
                      {"catalog", "Birds 2024"},
                      {"detectionId", 4},
                      {"boxes", 1},
                      {"confirmed", false},
                      {"keyword", "Corvus frugilegus"},
                      {"keywordPaths", {{"Corvus frugilegus"}}},
                      {"keywordSpecies", "Corvus frugilegus"},
                      {"keywordLabel", "Corvus frugilegus"},
                      {"quilloLabel", "Corvus corone (Carrion Crow)"},
                      {"confidence", 0.95},
                      {"keywordRank", 3},
                      {"keywordConfidence", 0.05}};
    // The same disagreement on another box. SetUp gave box 4 a candidate list that includes the
    // keyword's species; here rank and confidence are both null.
    json a03 = a04;
    a03["lrId"] = "A03";
    a03["detectionId"] = 3;
    a03["confidence"] = 0.9;
    a03["keywordRank"] = nullptr;
    a03["keywordConfidence"] = nullptr;
    // Photos with a shown box whose keywords name one species: A01-A04,
    // A07-A09, A12, A13 (A10's only box is below the threshold).
    const json want = {{"ok", true},
                       {"checked", 9},
                       {"total", 3},
                       {"unreadable", json::array()},
                       {"rows", {a09, a04, a03}}};
    EXPECT_EQ(check(), want);
    // Naming the one Lightroom catalog gives the same reply as naming none: the folder source adds
    // no photos and is not listed as unreadable.
    EXPECT_EQ(check("Birds 2024"), want);
}

TEST_F(KeywordCheck, LeavesOutTheSystemsOwnTreesAndDismissedFindings) {
    // Under the system's own root, "Birds > Carrion Crow" is one of its
    // lineages, not the photographer's word.
    state.naming->keyword_root_node.set("Birds");
    // One photo fewer than the usual 9, because its only species keyword now lies under the
    // system's root.
    EXPECT_EQ(check()["checked"], 8);
    // Put back so that the 8 further down can come only from the dismissal.
    state.naming->keyword_root_node.set("Quillo Tree Of Life");
    {
        auto w = state.writer->lock();
        // A label with its common name and the bare scientific name make the same key, so the
        // second call succeeds without adding an entry.
        ASSERT_TRUE(kc::add_ignored(*w, "A03", "Corvus frugilegus (Rook)"));
        ASSERT_TRUE(kc::add_ignored(*w, "A03", "Corvus frugilegus"));
        EXPECT_EQ(kc::ignored(*w), std::vector<std::string>{"A03|Corvus frugilegus"});
    }
    const json r = check();
    // A dismissed photo leaves the checked count as well as the rows.
    EXPECT_EQ(r["checked"], 8);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"A09", "A04"}));
}

TEST_F(KeywordCheck, ErrorsAndUnreadableCatalogs) {
    // This catalog has a photo with a 0.9 box, but its file is never created.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Gone', '" + (tmp / "gone.lrcat").string() + "', 'lightroom')");
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (200, 'G1', 'Gone')");
    exec("INSERT INTO detections (id, image_id, state, rtdetr_confidence) VALUES (200, 200, 'to_review', 0.9)");
    // A blank name counts as no name and checks every catalog. The three findings in Birds 2024
    // are still reported beside the unreadable catalog.
    const json all = check("  ");
    EXPECT_EQ(all["unreadable"], json::array({"Gone"}));
    EXPECT_EQ(all["total"], 3);
    struct Case {
        const char* name;
        const char* catalog;
        const char* error;
    };
    // Only a wholly blank name is special: " Birds 2024" keeps its leading blank and matches no
    // catalog.
    const Case cases[] = {
        {"no such catalog", "Nope", "unknown_catalog"},
        {"a name is not trimmed", " Birds 2024", "unknown_catalog"},
        {"a folder source", "Safari", "not_lightroom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = kc::check_keywords(state, std::string(c.catalog));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    {
        // The slot's database is taken away under its mutex, and the scope frees the mutex before
        // the next check. This comes last because the test has no taxonomy from here on.
        std::lock_guard lock(state.taxonomy->mu);
        state.taxonomy->db.reset();
    }
    auto r = kc::check_keywords(state, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "taxonomy_not_ready");
}

TEST_F(KeywordCheck, ResolveCountsThePathsSentAndStoresTheDismissalOnce) {
    // Two paths are sent but one is empty, and only the other counts as removed.
    const kc::ResolveBody body{"A03", "Corvus frugilegus", {{"Corvus frugilegus"}, {}}};
    EXPECT_EQ(kc::resolve(state, body), json({{"ok", true}, {"removed", 1}}));
    // The same finding under its longer label, with no paths: it succeeds with 0 removed, and the
    // setting still holds one entry.
    EXPECT_EQ(kc::resolve(state, {"A03", "Corvus frugilegus (Rook)", {}}), json({{"ok", true}, {"removed", 0}}));
    EXPECT_EQ(str("SELECT value FROM settings WHERE key = 'keyword_check_ignored'"), R"(["A03|Corvus frugilegus"])");
    EXPECT_EQ(ids(check()), (std::vector<std::string>{"A09", "A04"}));

    // A dismissal that cannot be stored is not answered as done.
    exec("ALTER TABLE settings RENAME TO settings_gone");
    // The table was renamed, so the write fails and the reply carries an error with ok false.
    // Nothing that needs the settings can follow in this test.
    EXPECT_EQ(kc::resolve(state, {"A04", "Corvus frugilegus", {}}),
              json({{"error", "ignore_not_stored"}, {"ok", false}, {"removed", 0}}));
}

}  // namespace
