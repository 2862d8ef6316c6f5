// Crash safety of metadata routing and of the backlog replay: a child
// process routes or replays 120 photos (JPEGs written into themselves and
// raw files with sidecars) and is killed, ten times, each round with a new
// title template. Each round is killed once the files show a chosen share
// of the photos done, from a tenth to nine tenths, so the kills fall early,
// midway and late in the run. After each kill every file is whole (it
// decodes, its packet is well-formed XML, exiftool reads it); after a
// replay every photo either carries the round's title or is still listed
// in the backlog, and no photo but the one in flight is both.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/metadata/file_sync.h"
#include "app/metadata/route_metadata.h"
#include "app/wiring/state.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/packet.h"
#include "core/migrations/migrations.h"
#include "core/store/file_sync_pending.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
using quillo_test::xmp_util::quote;
using quillo_test::xmp_util::run;

namespace {

constexpr const char* kDirEnv = "QUILLO_ROUTE_CRASH_DIR";
constexpr const char* kModeEnv = "QUILLO_ROUTE_CRASH_MODE";
constexpr int kPhotos = 120;

fs::path photo_path(const fs::path& dir, int i) {
    return dir / (i % 2 == 0 ? fmt::format("p{}.jpg", i) : fmt::format("p{}.CR2", i));
}
std::string lr_id(int i) { return fmt::format("fp:{}", i); }
std::string title_for(int round) { return fmt::format("Round {} Ardea cinerea", round); }

// The file the photo's metadata lives in.
fs::path target_of(const fs::path& dir, int i) {
    const fs::path p = photo_path(dir, i);
    return i % 2 == 0 ? p : xmp::sidecar_path(p);
}

std::optional<std::string> packet_of(const fs::path& dir, int i) {
    return i % 2 == 0 ? xmp::read_packet_jpeg(photo_path(dir, i)) : xmp::read_sidecar_text(target_of(dir, i));
}

// How many photos' files carry the round's title now.
int titled(const fs::path& dir, int round) {
    int n = 0;
    for (int i = 0; i < kPhotos; ++i)
        if (const auto p = packet_of(dir, i); p && xmp::read_lang_alt_in_packet(*p, "dc:title", "x-default") ==
                                                       title_for(round))
            ++n;
    return n;
}

}  // namespace

TEST(RouteCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = ingest_test::open_state_in(dir);
    if (!state) ::_exit(3);
    const srv::MetadataContext ctx(*state);
    (void)!::write(1, "ready\n", 6);
    if (std::string(std::getenv(kModeEnv)) == "replay") {
        srv::run_file_sync_backlog(ctx);
    } else {
        for (int i = 0; i < kPhotos; ++i) srv::route_metadata_with(ctx, lr_id(i), false, nullptr);
    }
    ::_exit(0);
}

TEST(RouteCrash, KilledMidRoutingOrReplayNoFileIsTornAndEveryPhotoIsWrittenOrPending) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool", "/usr/bin/xmllint"}));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const auto jpeg = fixtures::encode_jpeg_solid(64, 48);
    {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('F', 'folder')"));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('auto_write_keywords_jpeg', '1'), "
                            "('sync.title.enabled', '1'), ('sync_analysis_block', '0')"));
        for (int i = 0; i < kPhotos; ++i) {
            const fs::path p = photo_path(dir.path(), i);
            if (i % 2 == 0)
                quillo_test::xmp_util::write_text(p, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
            else
                quillo_test::xmp_util::write_text(p, "raw");
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, 'F', ?)",
                                   quillo_core::db::params(lr_id(i), p.string())));
        }
        ASSERT_TRUE(w->exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
                            "SELECT id, 'validated', 'Ardea cinerea', '[]' FROM images"));
    }

    // The share of the photos done at which each round is killed: replays
    // (even rounds) and routings (odd rounds) each cover the whole run.
    const double kill_at[10] = {0.1, 0.2, 0.5, 0.6, 0.9, 0.95, 0.3, 0.4, 0.7, 0.8};
    int killed = 0;
    std::vector<int> replay_progress;  // photos written when a replay was killed
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool replay = round % 2 == 0;
        {
            auto state = ingest_test::open_state_in(dir.path());
            ASSERT_TRUE(state);
            auto w = state->writer->lock();
            ASSERT_TRUE(w->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.title.template', ?)",
                                   quillo_core::db::params("Round " + std::to_string(round) + " {specie}")));
            ASSERT_TRUE(w->exec("DELETE FROM file_sync_pending"));
            if (replay) {
                ASSERT_TRUE(w->exec("INSERT INTO file_sync_pending (lr_id) SELECT lr_id FROM images"));
            }
        }
        quillo_test::CrashChild child("RouteCrashChild.Run",
                                      {{kDirEnv, dir.path().string()}, {kModeEnv, replay ? "replay" : "route"}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // Watched through the files themselves; the wait is bounded in case
        // the child stops early.
        const int target = static_cast<int>(kill_at[round] * kPhotos);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (titled(dir.path(), round) < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child.kill();
        const bool cut_short = child.killed_by_signal();
        if (cut_short) ++killed;

        // Every file whole: JPEGs decode, every packet is well-formed XML,
        // and exiftool reads all of them in one pass.
        std::set<std::string> pending;
        {
            auto state = ingest_test::open_state_in(dir.path());
            ASSERT_TRUE(state);
            auto w = state->writer->lock();
            auto ids = quillo_core::store::file_sync_pending_ids(*w);
            ASSERT_TRUE(ids);
            pending.insert(ids->begin(), ids->end());
        }
        const auto listing = nlohmann::json::parse(
            run("exiftool -j -q -XMP-dc:Title -ext jpg -ext xmp " + quote(dir.path().string())), nullptr, false);
        ASSERT_TRUE(listing.is_array());
        std::map<std::string, std::string> exif_titles;
        for (const auto& e : listing)
            exif_titles[fs::path(e.value("SourceFile", "")).filename().string()] = e.value("Title", "");
        int written = 0;
        int written_and_pending = 0;
        // Each packet is copied out and xmllint checks them all in one run.
        const fs::path checks = dir / "checks";
        fs::remove_all(checks);
        fs::create_directories(checks);
        std::string xmllint_args;
        for (int i = 0; i < kPhotos; ++i) {
            SCOPED_TRACE(photo_path(dir.path(), i).filename().string());
            if (i % 2 == 0) {
                ASSERT_TRUE(quillo_test::jpeg_decodes(photo_path(dir.path(), i)));
            }
            const auto packet = packet_of(dir.path(), i);
            if (!packet) {
                // Never written yet: only possible before its first write.
                ASSERT_FALSE(fs::exists(target_of(dir.path(), i)) && i % 2 == 1);
                continue;
            }
            const fs::path copy = checks / (std::to_string(i) + ".xml");
            quillo_test::xmp_util::write_text(copy, *packet);
            xmllint_args += " " + quote(copy.string());
            const auto title = xmp::read_lang_alt_in_packet(*packet, "dc:title", "x-default");
            ASSERT_TRUE(title);
            EXPECT_EQ(exif_titles[target_of(dir.path(), i).filename().string()], *title) << "exiftool agrees";
            if (*title == title_for(round)) ++written;
            if (*title == title_for(round) && pending.contains(lr_id(i))) ++written_and_pending;
            if (replay) {
                EXPECT_TRUE(*title == title_for(round) || pending.contains(lr_id(i)))
                    << "neither written nor pending: " << *title;
            } else {
                EXPECT_TRUE(title->starts_with("Round ")) << "an earlier round's or this one's: " << *title;
            }
        }
        if (!xmllint_args.empty()) {
            EXPECT_EQ(std::system(("xmllint --noout" + xmllint_args + " 2>&1").c_str()), 0)
                << "every packet is well-formed XML";
        }
        if (!replay) {
            EXPECT_TRUE(pending.empty()) << "routing lists no photo whose file it wrote";
        }
        if (replay) {
            // A photo leaves the backlog right after its write: only the one
            // being replayed at the kill can be written and still listed.
            EXPECT_LE(written_and_pending, 1);
        }
        // The kill fell where it was meant to: past the share asked for,
        // before the end of the run.
        EXPECT_TRUE(cut_short) << "the run ended before " << target << " photos were written";
        EXPECT_GE(written, target);
        if (cut_short) {
            EXPECT_LT(written, kPhotos) << "killed after the last write: nothing was cut short";
            if (replay) replay_progress.push_back(written);
        }
        RecordProperty("round" + std::to_string(round), written);
    }
    EXPECT_GE(killed, 8) << "the rounds must be cut short to test anything";
    // The replays were cut early, midway and late.
    const auto in = [&](int lo, int hi) {
        return std::ranges::any_of(replay_progress, [&](int w) { return w >= lo && w < hi; });
    };
    EXPECT_TRUE(in(0, kPhotos / 3) && in(kPhotos / 3, 2 * kPhotos / 3) && in(2 * kPhotos / 3, kPhotos))
        << ::testing::PrintToString(replay_progress);
}
