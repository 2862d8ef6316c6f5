// Crash safety of a batch validation: a child process validates every box of
// 60 folder photos (keywords into their XMP sidecars) and is killed at a
// random point, ten times (in at most twenty rounds), each round with another
// species. After each kill the database opens, every box holds the round's
// whole decision (state, species, lineage) or none, and every sidecar is
// well-formed XML. The workers commit the database work of a few photos'
// writes at once, after their sidecars are renamed: a sidecar the photo's row
// was not re-stamped to must belong to a photo still listed as owing its
// write, and the replay of the listed photos then brings every decided
// photo's sidecar to its species and empties the list. (A row left behind its
// sidecar that way is caught up by the next folder scan, which each round
// stands in for.)

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/metadata/file_sync.h"
#include "app/review/batch_validate.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/batch_validate_services.h"
#include "app/wiring/decision_delivery.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/source_scan/walk.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/core/keywords/forms_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
using quillo_test::xmp_util::quote;

namespace {

constexpr const char* kDirEnv = "QUILLO_BATCH_CRASH_DIR";
constexpr const char* kSpeciesEnv = "QUILLO_BATCH_CRASH_SPECIES";
constexpr int kPhotos = 60;

std::string lr_id(int i) { return fmt::format("fp:{}", i); }
fs::path raw_path(const fs::path& dir, int i) { return dir / "photos" / fmt::format("p{}.CR2", i); }
fs::path sidecar_path(const fs::path& dir, int i) { return dir / "photos" / fmt::format("p{}.xmp", i); }
const char* species_of(int round) { return round % 2 == 0 ? "Parus major" : "Turdus merula"; }

std::optional<srv::ServerState> open_state(const fs::path& dir) { return ingest_test::open_state_in(dir); }

}  // namespace

TEST(BatchValidateCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = open_state(dir);
    if (!state) ::_exit(3);
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(fs::path(dir) / "taxonomy.duckdb");
    if (!tax) ::_exit(4);
    srv::install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
    state->mirrors->auto_write_hierarchical.set(true);
    srv::BatchValidateBody body;
    for (int i = 0; i < kPhotos; ++i) body.lr_ids.push_back(lr_id(i));
    body.species = std::getenv(kSpeciesEnv);
    body.all_boxes = true;
    const auto services = srv::batch_validate_services(*state, srv::decision_delivery(*state));
    quillo_test::tell_parent("ready");
    srv::batch_validate_core(*state, services, std::move(body));
    ::_exit(0);
}

TEST(BatchValidateCrash, KilledMidBatchEveryBoxIsWhollyDecidedOrUntouchedAndNoSidecarIsTorn) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/xmllint"}));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    std::map<std::string, std::string> lineage;
    {
        auto tax = quillo_test::open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
        for (int round = 0; round < 2; ++round) {
            auto j = tax->validated_taxonomy_json(species_of(round));
            ASSERT_TRUE(j);
            lineage[species_of(round)] = *j;
        }
    }
    {
        auto state = open_state(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')"));
        fs::create_directories(dir / "photos");
        for (int i = 0; i < kPhotos; ++i) {
            quillo_test::xmp_util::write_text(raw_path(dir.path(), i), "raw");
            // Recorded as a scan finds them: no sidecar yet.
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path, sidecar_sig) VALUES (?, 'F', ?, ?)",
                                   quillo_core::db::params(lr_id(i), raw_path(dir.path(), i).string(),
                                                           quillo_core::source_scan::sidecar_sig_of(std::nullopt))));
        }
        ASSERT_TRUE(w->exec(
            "INSERT INTO detections (image_id, state, candidates, rtdetr_confidence) SELECT id, 'to_review', "
            "'[{\"label\":\"Parus major\",\"confidence\":0.9}]', 0.9 FROM images, range(2)"));
    }

    std::mt19937 rng(20261219);
    int killed = 0;
    int cut_before_commit = 0;  // rounds killed with a sidecar renamed and its row not yet re-stamped
    // Every round starts from undecided boxes and the sidecars as a folder
    // scan records them: a row a kill left behind its sidecar is caught up
    // by the scan's re-read.
    auto reset = [&] {
        auto state = open_state(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("UPDATE detections SET state = 'to_review', validated_species = NULL, "
                            "validated_taxonomy = NULL, keywords_written = FALSE"));
        for (int i = 0; i < kPhotos; ++i)
            ASSERT_TRUE(w->execute("UPDATE images SET sidecar_sig = ? WHERE lr_id = ?",
                                   quillo_core::db::params(quillo_core::source_scan::sidecar_sig_of(
                                                               quillo_core::source_scan::file_stat(
                                                                   sidecar_path(dir.path(), i).string())),
                                                           lr_id(i))));
    };
    // One whole batch, untouched, says how long the kills have to land in:
    // as the batch gets faster a fixed window would mostly kill a child that
    // had already finished.
    reset();
    if (HasFatalFailure()) return;
    auto whole_ms = 0L;
    {
        quillo_test::CrashChild child("BatchValidateCrashChild.Run",
                                      {{kDirEnv, dir.path().string()}, {kSpeciesEnv, species_of(0)}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        const auto start = std::chrono::steady_clock::now();
        child.read_until([](const std::vector<std::string>&) { return false; });
        whole_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        child.kill();
    }
    RecordProperty("whole_batch_ms", static_cast<int>(whole_ms));
    // A batch that finished before its kill says the window outlasts the
    // batches run now (the measured one may have run on a busier machine):
    // the window halves, and rounds go on until ten were cut short.
    long window_ms = std::max(whole_ms, 200L);
    for (int round = 0; round < 20 && killed < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string species = species_of(round);
        reset();
        if (HasFatalFailure()) return;
        quillo_test::CrashChild child("BatchValidateCrashChild.Run",
                                      {{kDirEnv, dir.path().string()}, {kSpeciesEnv, species}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // Planning takes the first part of the batch, delivery the rest: the
        // kills spread over both and the writes between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned long>(window_ms)));
        child.kill();
        if (child.killed_by_signal())
            ++killed;
        else
            window_ms = std::max(window_ms / 2, 50L);

        auto state = open_state(dir.path());
        ASSERT_TRUE(state) << "the database opens after the kill";
        int decided = 0;
        {
            auto r = state->read_pool->lock();
            auto rows = r->query("SELECT id, state, validated_species, validated_taxonomy FROM detections ORDER BY id");
            ASSERT_TRUE(rows);
            auto all = rows->rows();
            ASSERT_TRUE(all);
            for (const auto& row : *all) {
                if (row.str(1) == "to_review") {
                    EXPECT_TRUE(row.is_null(2) && row.is_null(3)) << "box " << row.i64(0);
                } else {
                    ++decided;
                    EXPECT_EQ(row.str(1), "validated") << "box " << row.i64(0);
                    EXPECT_EQ(row.opt_str(2), species) << "box " << row.i64(0);
                    EXPECT_EQ(row.opt_str(3), lineage[species]) << "box " << row.i64(0);
                }
            }
        }
        RecordProperty("decided" + std::to_string(round), decided);
        {
            std::set<std::string> owed;
            std::map<std::string, std::string> sig_of;
            {
                auto r = state->read_pool->lock();
                auto pending = r->query("SELECT lr_id FROM file_sync_pending");
                ASSERT_TRUE(pending);
                auto rows = pending->rows();
                ASSERT_TRUE(rows);
                for (const auto& row : *rows) owed.insert(row.str(0));
                auto sigs = r->query("SELECT lr_id, sidecar_sig FROM images");
                ASSERT_TRUE(sigs);
                auto all = sigs->rows();
                ASSERT_TRUE(all);
                for (const auto& row : *all) sig_of[row.str(0)] = row.str(1);
            }
            int stale = 0;
            for (int i = 0; i < kPhotos; ++i) {
                const auto on_disk = quillo_core::source_scan::sidecar_sig_of(
                    quillo_core::source_scan::file_stat(sidecar_path(dir.path(), i).string()));
                if (on_disk == sig_of[lr_id(i)]) continue;
                ++stale;
                EXPECT_TRUE(owed.contains(lr_id(i)))
                    << lr_id(i) << ": its sidecar changed since its row was re-stamped, and it owes no write";
            }
            if (stale > 0) ++cut_before_commit;
            // The replay goes over the listed photos.
            auto tax = quillo_core::taxonomy::TaxonomyDb::open(dir / "taxonomy.duckdb");
            ASSERT_TRUE(tax);
            srv::install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
            state->mirrors->auto_write_hierarchical.set(true);
            for (const auto& id : owed) EXPECT_TRUE(srv::resync_photo_files(*state, id)) << id;
            std::set<std::string> decided_photos;
            {
                auto r = state->read_pool->lock();
                auto left = r->query_i64("SELECT count(*) FROM file_sync_pending");
                ASSERT_TRUE(left);
                EXPECT_EQ(left->value_or(-1), 0) << "the replay leaves no photo owing";
                auto rows = r->query(
                    "SELECT DISTINCT i.lr_path FROM detections d JOIN images i ON i.id = d.image_id "
                    "WHERE d.state = 'validated'");
                ASSERT_TRUE(rows);
                auto all = rows->rows();
                ASSERT_TRUE(all);
                for (const auto& row : *all) decided_photos.insert(row.str(0));
            }
            for (const auto& raw : decided_photos) {
                fs::path sidecar = raw;
                sidecar.replace_extension(".xmp");
                std::ifstream in(sidecar);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_NE(text.find(species), std::string::npos) << sidecar << " lacks " << species;
            }
        }
        std::string sidecars;
        for (const auto& e : fs::directory_iterator(dir / "photos"))
            if (e.path().extension() == ".xmp") sidecars += " " + quote(e.path().string());
        if (!sidecars.empty()) {
            EXPECT_EQ(std::system(("xmllint --noout" + sidecars + " 2>/dev/null").c_str()), 0)
                << "every sidecar is whole";
        }
    }
    EXPECT_GE(killed, 5) << "most rounds must be cut short to test anything";
    // How many kills came between a sidecar's rename and the commit of its
    // re-stamp: usually a few of the ten, but a batch whose commits come
    // quickly can have none in a run, so it is recorded, not required; every
    // round that has one is checked above.
    RecordProperty("cut_before_commit", cut_before_commit);
}
