// The catch-up task of the running program: a validated photo whose file
// owes a write stays pending while its file is away, and is written by the
// next catch-up once the file is back.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The photo's file-sync status as GET /images/{lr_id}/file-sync answers it.
nlohmann::json status_of(quillo_test::Client& c, const std::string& auth) {
    auto r = c.get("/images/fp:1/file-sync", {auth});
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing with exceptions off turns a malformed body into a discarded value instead of
    // throwing here.
    return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace

TEST(FileSyncProcess, APhotoWrittenOnceItsFileIsBack) {
    quillo_test::TempDir home;
    const fs::path data = home / "data";
    const fs::path photo = home / "photos" / "shot.CR2";
    // Both places lie in the same temporary directory, so the later rename puts the whole file
    // back in one step and no catch-up sees half of it.
    const fs::path away = home / "away.CR2";
    fs::create_directories(data);
    fs::create_directories(photo.parent_path());
    std::ofstream(away).put('x');
    {
        // The database is prepared and closed before the program starts: DuckDB does not let a
        // second process open a file that another holds for writing.
        auto gate = quillo_core::db::DbGate::open((data / "quillo.duckdb").string());
        ASSERT_TRUE(gate);
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('Safari', 'folder')"));
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:1', 'Safari', ?)",
                               quillo_core::db::params(photo.string())));
        ASSERT_TRUE(w->exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
                            "SELECT id, 'validated', 'Ardea cinerea', '[]' FROM images"));
        // The template is filled with the validated species, which gives the title Ardea cinerea
        // that is looked for at the end.
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('sync.title.enabled', '1'), "
                            "('sync.title.template', '{specie}')"));
        // The debt is written straight into the table, so it exists before the program's first
        // catch-up.
        ASSERT_TRUE(w->exec("INSERT INTO file_sync_pending (lr_id) VALUES ('fp:1')"));
    }

    // With a period of 200 ms, the one-second pause below spans about five catch-ups.
    auto p = quillo_test::start_quillo(home.path(), "file-sync", {}, {"QUILLO_FILE_SYNC_PERIOD_MS=200"});
    // The program must be listening before the first request.
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(60))) << quillo_test::slurp(p.err);
    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());

    auto s = status_of(c, auth);
    EXPECT_EQ(s["pending"], true) << s;
    EXPECT_EQ(s["available"], false) << s;
    // Several catch-ups pass while the file is away.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(status_of(c, auth)["pending"], true);
    // An absent photo must not get a sidecar, even though the sidecar's folder exists and could
    // take one.
    EXPECT_FALSE(fs::exists(home / "photos" / "shot.xmp"));

    fs::rename(away, photo);
    // Polls for at most 600 times 100 ms, about a minute, and stops as soon as the photo is no
    // longer pending.
    for (int i = 0; i < 600 && status_of(c, auth)["pending"] == true; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = status_of(c, auth);
    EXPECT_EQ(s["pending"], false) << s;
    EXPECT_EQ(s["target"], "sidecar");
    EXPECT_TRUE(quillo_test::wait_for_text(p.err, "[file-sync] 1 photo(s) brought up to date", std::chrono::seconds(5)));

    // An independent reader finds the title the catch-up wrote.
    const std::string out = quillo_test::xmp_util::run(
        "exiftool -j -G1 -XMP-dc:Title " + quillo_test::xmp_util::quote((home / "photos" / "shot.xmp").string()));
    // Empty output means the tool gave nothing to parse, so it is reported as its own failure.
    if (out.empty()) {
        ADD_FAILURE() << "exiftool could not read the sidecar";
    } else {
        const auto j = nlohmann::json::parse(out, nullptr, false);
        // exiftool answers an array with one object per file, and -G1 puts the group before the
        // tag's name in the key.
        EXPECT_EQ(j[0]["XMP-dc:Title"], "Ardea cinerea") << out;
    }

    // The program must end by itself on SIGTERM with exit code 0.
    kill(p.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0);
}
