// The real program imports species from a catalog's keywords and checks
// keywords against its boxes, over HTTP, with the taxonomy it finds beside
// its database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"
#include "tests/app/lightroom/keyword_catalog.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Seeded {
    quillo_test::TempDir home;
    fs::path db_file;

    // A constructor can't use ASSERT_*, which needs a return statement, so failures are recorded
    // with EXPECT_* and the seeding goes on.
    Seeded() {
        fs::create_directories(home / "data");
        db_file = home / "data" / "quillo.duckdb";
        const fs::path catalog = home / "Birds.lrcat";
        kwfix::write_catalog(catalog);
        quillo_test::run_sql_file(home / "data" / "taxonomy.duckdb", kwfix::taxonomy_sql());
        // The gate is local to the constructor, so the database is released before the program
        // under test opens it.
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        EXPECT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        // The migrations come before the inserts, which need their tables.
        EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        // The name "Birds 2024" differs from the file name Birds.lrcat on purpose of lookup:
        // requests and image rows use the name, and this row leads from it to the file.
        EXPECT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds 2024', '" + catalog.string() +
                            "', 'lightroom')"));
        for (const auto& sql : kwfix::photo_rows("Birds 2024")) EXPECT_TRUE(w->exec(sql)) << sql;
    }
    // Opens the database anew for each query, so call it while the program is not running. A
    // failed open or query gives nullopt, which compares unequal to the expected text and so fails
    // the test.
    std::optional<std::string> read(const std::string& sql) {
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        if (!gate) return std::nullopt;
        auto r = gate->writer->lock();
        auto v = r->query_str(sql);
        return v ? *v : std::nullopt;
    }
};

TEST(KeywordImportProcess, ImportThenCheckThenResolveOverHttp) {
    Seeded s;
    quillo_test::Program program(s.home.path(), "kw");
    ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
    auto c = program.client();
    const std::vector<std::string> headers = {program.auth, "Content-Type: application/json"};
    // Parsing runs without exceptions. A reply that isn't JSON comes back as a JSON string holding
    // the raw body, so it shows up in the failure message.
    auto post = [&](const std::string& path, const std::string& body) {
        auto r = c.request("POST", path, headers, body);
        auto j = json::parse(r.body, nullptr, false);
        return std::pair<long, json>(r.status, j.is_discarded() ? json(r.body) : j);
    };

    // The dry run and the real one count alike; only the real one applies.
    auto [dry_status, dry] = post("/lr-keywords/import", R"({"catalog":"Birds 2024"})");
    ASSERT_EQ(dry_status, 200) << dry;
    EXPECT_EQ(dry["ok"], true) << dry;
    EXPECT_EQ(dry["matched"], 6);
    EXPECT_EQ(dry["applied"], 0);
    auto [apply_status, applied] = post("/lr-keywords/import", R"({"catalog":"Birds 2024","apply":true})");
    ASSERT_EQ(apply_status, 200);
    // Only the applied count is levelled before comparing, so every other field of the two replies
    // has to be equal.
    json same = applied;
    same["applied"] = 0;
    EXPECT_EQ(same, dry);
    EXPECT_EQ(applied["applied"], 6);
    auto [again_status, again] = post("/lr-keywords/import", R"({"catalog":"Birds 2024","apply":true})");
    EXPECT_EQ(again["applied"], 0);
    // One more than the six boxes the previous call validated: the fixture already holds a settled
    // one.
    EXPECT_EQ(again["skippedSettled"], 7);
    EXPECT_EQ(post("/lr-keywords/import", R"({"catalog":"Nope"})").second,
              json({{"error", "unknown_catalog"}, {"ok", false}}));

    // The crow the detection saw where the keyword says rook is reported.
    auto [check_status, check] = post("/keyword-check", "{}");
    ASSERT_EQ(check_status, 200) << check;
    EXPECT_EQ(check["ok"], true) << check;
    // A04 has the same conflict as A03, but its candidate stands at 0.7 against 0.9, so it must
    // stay out. A05 has a crow at 0.95 but no species among its keywords to contradict.
    ASSERT_EQ(check["rows"].size(), 1u) << check;
    EXPECT_EQ(check["rows"][0]["lrId"], "A03");
    EXPECT_EQ(check["rows"][0]["quilloLabel"], "Corvus corone (Carrion Crow)");

    // removePaths is a list of paths, each a list of names from the top down, the same form as
    // Photo::keywords.
    const std::string resolve = R"({"lrId":"A03","keywordSpecies":"Corvus frugilegus","removePaths":[["Corvus frugilegus"]]})";
    EXPECT_EQ(post("/keyword-check/resolve", resolve).second, json({{"ok", true}, {"removed", 1}}));
    // The same request again gets the same reply, yet each call queues its own removal. That is
    // why two pending rows are expected below.
    EXPECT_EQ(post("/keyword-check/resolve", resolve).second, json({{"ok", true}, {"removed", 1}}));
    EXPECT_EQ(post("/keyword-check", R"({"catalog":"Birds 2024"})").second["total"], 0);

    // Bodies of the wrong shape are refused before any work.
    struct Bad {
        const char* path;
        const char* body;
        long status;
    };
    // Valid JSON with a missing field or a wrong type gets 422, while text that can't be parsed
    // gets 400. In the sixth row removePaths is a flat list of names where a list of paths is
    // needed.
    const Bad bad[] = {
        {"/lr-keywords/import", "{}", 422},
        {"/lr-keywords/import", R"({"catalog":3})", 422},
        {"/lr-keywords/import", R"({"catalog":"Birds 2024","apply":"yes"})", 422},
        {"/keyword-check", R"({"catalog":["Birds 2024"]})", 422},
        {"/keyword-check/resolve", R"({"lrId":"A03"})", 422},
        {"/keyword-check/resolve", R"({"lrId":"A03","keywordSpecies":"x","removePaths":["a"]})", 422},
        {"/keyword-check", "{", 400},
    };
    for (const auto& b : bad) EXPECT_EQ(post(b.path, b.body).first, b.status) << b.path << " " << b.body;
    // The program has to be stopped before the reads below, which open its database file directly.
    ASSERT_EQ(program.stop(), 0);

    // One entry, photo and species joined by a bar, although resolve was called twice: the pair is
    // not stored again.
    EXPECT_EQ(s.read("SELECT value FROM settings WHERE key = 'keyword_check_ignored'"), R"(["A03|Corvus frugilegus"])");
    // The species condition leaves out A09, which the fixture inserts as validated without naming
    // a species. What remains is the six boxes the import filled in.
    EXPECT_EQ(s.read("SELECT CAST(count(*) AS VARCHAR) FROM detections WHERE state = 'validated' AND "
                     "validated_species IS NOT NULL"),
              "6");
    // DISTINCT counts photos rather than journal rows, so the figure doesn't depend on how many
    // rows a photo has.
    EXPECT_EQ(s.read("SELECT CAST(count(DISTINCT lr_id) AS VARCHAR) FROM changes WHERE kind = 'detections_changed'"),
              "6");
    // Without the plug-in each removal waits in the catalog's parked keywords.
    EXPECT_EQ(s.read("SELECT CAST(count(*) AS VARCHAR) FROM pending_keywords WHERE lr_id = 'A03' AND "
                     "catalog = 'Birds 2024' AND op = 'remove' AND keywords LIKE '%Corvus frugilegus%'"),
              "2");
    // The import validated boxes without queueing any keyword change of another kind.
    EXPECT_EQ(s.read("SELECT CAST(count(*) AS VARCHAR) FROM pending_keywords WHERE op <> 'remove'"), "0");
}

}  // namespace
