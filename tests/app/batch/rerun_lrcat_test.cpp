// Reruns of a Lightroom Classic selection re-analyse exactly the stored
// photos the catalog designates, as the sqlite3 tool reads it; the scope
// count of the same nodes agrees.
#include <gtest/gtest.h>

#include "app/batch/batch_resume.h"
#include "app/batch/dispatch.h"
#include "app/batch/rerun.h"
#include "app/lightroom/lr_scope.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "core/inference/detector.h"
#include "core/support/atomic_file.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/classify/classify_support.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/support/eventually.h"

using namespace quillo_tauri::server;
namespace lrt = quillo_test::lrcat;

namespace {

struct LrcatRerun : quillo_test::batch::BatchFixture {
    std::filesystem::path catalog;
    std::map<std::string, std::int64_t> image_of;  // lr_id -> images.id

    void SetUp() override {
        BatchFixture::SetUp();
        QUILLO_NEED_FIXTURES(lrt::missing_lrcat_tools());
        auto made = lrt::make_catalog(tmp / "cat", {"--photos", "120", "--folders", "9", "--collections", "12",
                                                    "--imports", "5", "--no-previews"},
                                      "Birds");
        ASSERT_TRUE(made);
        catalog = *made;
        quillo_test::load_tiny_detector(state);
        install_engine(*state.species, quillo_test::test_engine(tmp / "engine", false));
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '" + catalog.string() + "', 'lightroom')");
        // Two photos of three are stored, each with a white thumbnail (the
        // tiny detector finds boxes in it).
        std::vector<std::uint8_t> rgb(std::size_t{256} * 256 * 3, 255);
        auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 256, 256, 90);
        ASSERT_TRUE(jpeg);
        const auto thumb = tmp / "thumb.jpg";
        ASSERT_TRUE(quillo_core::write_file_atomic(thumb, std::string(jpeg->begin(), jpeg->end())));
        std::int64_t id = 0;
        for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL "
                                                   "AND id_local % 3 <> 0")) {
            const std::string gid = r["id_global"];
            image_of[gid] = ++id;
            exec(fmt::format("INSERT INTO images (id, lr_id, catalog, thumbnail_path, session_id) VALUES ({}, '{}', "
                             "'Birds', '{}', 1)",
                             id, gid, thumb.string()));
        }
    }
    // The stored photos the tool designates for `photos_sql` (local ids).
    std::set<std::string> designated(const std::string& photos_sql) {
        std::set<std::string> out;
        for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE id_local IN (" + photos_sql +
                                                        ") AND id_global IS NOT NULL"))
            out.insert(r["id_global"].get<std::string>());
        return out;
    }
    std::set<std::string> analysed() {
        auto r = state.read_pool->lock();
        auto q = r->query("SELECT DISTINCT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id");
        std::set<std::string> out;
        EXPECT_TRUE(q);
        if (q)
            (void)q->for_each([&](const quillo_core::db::Row& row) {
                out.insert(row.str(0));
                return true;
            });
        return out;
    }
};

}  // namespace

TEST_F(LrcatRerun, FolderSetAndImportNodesReanalyseExactlyTheDesignatedPhotos) {
    // A folder with all below it, a collection set with every collection
    // nested below, an import with the virtual copies of what was gathered.
    const auto folder = lrt::cli_rows(catalog, "SELECT rootFolder, pathFromRoot FROM AgLibraryFolder "
                                               "WHERE pathFromRoot IS NOT NULL ORDER BY id_local LIMIT 1")[0];
    const std::string root = std::to_string(folder["rootFolder"].get<int>());
    std::string prefix = folder["pathFromRoot"].get<std::string>();
    prefix = prefix.substr(0, prefix.find('/') + 1);  // its first level
    const std::vector<std::string> nodes{"f:" + root + ":" + prefix, "c:1", "i:2"};
    const std::string photos =
        "WITH RECURSIVE colls(id) AS (SELECT 1 UNION SELECT c.id_local FROM AgLibraryCollection c JOIN colls ON "
        "c.parent = colls.id), "
        "picked(id) AS (SELECT i.id_local FROM Adobe_images i JOIN AgLibraryFile f ON f.id_local = i.rootFile "
        "JOIN AgLibraryFolder d ON d.id_local = f.folder WHERE d.rootFolder = " + root +
        " AND substr(COALESCE(d.pathFromRoot, ''), 1, " + std::to_string(prefix.size()) + ") = '" + prefix + "'"
        " UNION SELECT image FROM AgLibraryCollectionImage WHERE collection IN (SELECT id FROM colls)"
        " UNION SELECT image FROM AgLibraryImportImage WHERE \"import\" = 2) "
        "SELECT id FROM picked UNION SELECT id_local FROM Adobe_images WHERE masterImage IN (SELECT id FROM picked)";
    const std::set<std::string> in_catalog = designated(photos);
    std::set<std::string> want;
    for (const auto& id : in_catalog)
        if (image_of.contains(id)) want.insert(id);
    ASSERT_GT(want.size(), 5u);
    ASSERT_LT(want.size(), image_of.size());

    Rerun r;
    r.scope = "all";
    r.catalog = "Birds";
    r.selection = nodes;
    enqueue_batch_in_chain(state, "rerun", "Birds", std::move(r), std::nullopt);
    try_dispatch_next(state);
    ASSERT_TRUE(quillo_test::eventually([&] {
        auto b = batch();
        return b.kind == "rerun" && !b.active();
    }));
    EXPECT_EQ(batch().total, want.size());
    EXPECT_EQ(analysed(), want);

    const auto [count, done] =
        quillo_tauri::lrcat::lr_scope_count(state, catalog.string(), quillo_core::lrcat::LrSelection{nodes}, "Birds").value();
    EXPECT_EQ(count, in_catalog.size());
    EXPECT_EQ(done, want.size());
}

// A selection the catalog cannot be read for is no selection of no photo:
// the rerun ends unrun with the reason, analyses nothing, and its resume
// row from an earlier launch stays as it was.
TEST_F(LrcatRerun, ASelectionTheCatalogCannotBeReadForEndsTheRerunUnrun) {
    ASSERT_TRUE(quillo_test::command_output({"sqlite3", catalog.string(), "DROP TABLE AgLibraryCollectionImage"}));
    const std::vector<std::string> nodes{"c:1"};
    const std::string key = batch_resume::rerun_key("all", std::string("Birds"), nodes);
    exec(fmt::format("INSERT INTO batch_resume (key, kind, work, control) VALUES ('{}', 'rerun', '{{}}', 'run')", key));
    exec(fmt::format("INSERT INTO batch_resume_done (key, lr_id) VALUES ('{}', 'x')", key));

    Rerun r;
    r.scope = "all";
    r.catalog = "Birds";
    r.selection = nodes;
    enqueue_batch_in_chain(state, "rerun", "Birds", std::move(r), std::nullopt);
    try_dispatch_next(state);
    ASSERT_TRUE(quillo_test::eventually([&] {
        auto b = batch();
        return b.kind == "rerun" && !b.active();
    }));
    const auto b = batch();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_TRUE(b.halted.starts_with("source_io_error: resolve failed on \"" + catalog.string() + "\"")) << b.halted;
    EXPECT_NE(b.halted.find("no such table"), std::string::npos) << b.halted;
    EXPECT_TRUE(analysed().empty());
    auto count = [&](const std::string& sql) {
        auto rd = state.read_pool->lock();
        auto n = rd->query_i64(sql);
        EXPECT_TRUE(n && *n);
        return n && *n ? **n : -1;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), static_cast<std::int64_t>(image_of.size()));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM batch_resume WHERE key = '{}' AND control = 'run'", key)), 1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM batch_resume_done WHERE key = '{}'", key)), 1);
}

// A rerun whose photos cannot be determined is not a rerun of no photo: it
// ends unrun with the reason (the database's own words stay in the log)
// instead of being reported done after analysing nothing.
TEST_F(LrcatRerun, ARerunWhosePhotosCannotBeDeterminedEndsUnrunNotDoneWithNone) {
    struct Case {
        const char* what;
        const char* catalog;
        std::vector<std::string> selection;
        const char* breaks;  // run on the database before the rerun
        const char* reason;
    };
    // Each case breaks only what the ones after it do not need.
    const Case cases[] = {
        {"a selection of a source with no catalog file and no stored members", "Elsewhere", {"c:1"}, "",
         "source_not_found: Elsewhere"},
        {"a folder selection whose stored photos cannot be read", "F", {"d:x"},
         "INSERT INTO catalogs (name, path, kind) VALUES ('F', '/f', 'folder'); "
         "ALTER TABLE images RENAME COLUMN rel_dir TO rel_dir_gone",
         "database_error: the photos of the selection could not be read"},
        {"the stored photos cannot be read", "Birds", {}, "ALTER TABLE images DROP COLUMN thumbnail_path",
         "database_error: the photos to run again could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.breaks) exec(c.breaks);
        Rerun r;
        r.scope = "all";
        r.catalog = c.catalog;
        r.selection = c.selection;
        enqueue_batch_in_chain(state, "rerun", c.catalog, std::move(r), std::nullopt);
        try_dispatch_next(state);
        ASSERT_TRUE(quillo_test::eventually([&] {
            auto b = batch();
            return b.kind == "rerun" && !b.active() && b.name == c.catalog;
        }));
        const auto b = batch();
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_EQ(b.halted, c.reason);
        EXPECT_TRUE(analysed().empty());
    }
}
