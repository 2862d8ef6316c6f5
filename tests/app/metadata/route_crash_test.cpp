// Crash safety of metadata routing and of the backlog replay: a child
// process routes or replays 300 photos (JPEGs written into themselves and
// raw files with sidecars) and is killed at a random point, ten times,
// each round with a new title template. After each kill every file is
// whole (it decodes, its packet is well-formed XML, exiftool reads it), and
// after a replay every photo either carries the round's title or is still
// listed in the backlog.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <random>

#include "app/metadata/file_sync.h"
#include "app/metadata/route_metadata.h"
#include "app/wiring/state.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/packet.h"
#include "core/migrations/migrations.h"
#include "core/store/file_sync_pending.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/app/wiring/state_on_disk.h"
#include "tests/support/test_child.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
using quillo_test::xmp_util::quote;
using quillo_test::xmp_util::run;

namespace {

constexpr const char* kDirEnv = "QUILLO_ROUTE_CRASH_DIR";
constexpr const char* kModeEnv = "QUILLO_ROUTE_CRASH_MODE";
constexpr int kPhotos = 300;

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

bool jpeg_decodes(const fs::path& p) {
    const auto b = quillo_test::xmp_util::read_bytes(p);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, b.data(), b.size(), &w, &h, &sub, &cs) == 0;
    if (ok) {
        std::vector<unsigned char> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        ok = tjDecompress2(tj, b.data(), b.size(), px.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

std::optional<srv::ServerState> open_state(const fs::path& dir) { return quillo_test::open_state_in(dir); }

quillo_test::TestChild spawn_child(const fs::path& dir, const char* mode) {
    return quillo_test::spawn_test_child("RouteCrashChild.Run", {{kDirEnv, dir.string()}, {kModeEnv, mode}});
}

}  // namespace

TEST(RouteCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = open_state(dir);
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
        auto state = open_state(dir.path());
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

    std::mt19937 rng(20261219);
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool replay = round % 2 == 0;
        {
            auto state = open_state(dir.path());
            ASSERT_TRUE(state);
            auto w = state->writer->lock();
            ASSERT_TRUE(w->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.title.template', ?)",
                                   quillo_core::db::params("Round " + std::to_string(round) + " {specie}")));
            ASSERT_TRUE(w->exec("DELETE FROM file_sync_pending"));
            if (replay) {
                ASSERT_TRUE(w->exec("INSERT INTO file_sync_pending (lr_id) SELECT lr_id FROM images"));
            }
        }
        const auto child = spawn_child(dir.path(), replay ? "replay" : "route");
        ASSERT_TRUE(quillo_test::wait_child_ready(child.out));
        // One routing call takes tens of milliseconds (each write is flushed),
        // so this spreads the kills over the first part of the backlog.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 6000));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.out);
        if (WIFSIGNALED(status)) ++killed;

        // Every file whole: JPEGs decode, every packet is well-formed XML,
        // and exiftool reads all of them in one pass.
        std::set<std::string> pending;
        {
            auto state = open_state(dir.path());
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
        for (int i = 0; i < kPhotos; ++i) {
            SCOPED_TRACE(photo_path(dir.path(), i).filename().string());
            if (i % 2 == 0) {
                ASSERT_TRUE(jpeg_decodes(photo_path(dir.path(), i)));
            }
            const auto packet = packet_of(dir.path(), i);
            if (!packet) {
                // Never written yet: only possible before its first write.
                ASSERT_FALSE(fs::exists(target_of(dir.path(), i)) && i % 2 == 1);
                continue;
            }
            const fs::path copy = dir / "check.xml";
            quillo_test::xmp_util::write_text(copy, *packet);
            ASSERT_EQ(std::system(("xmllint --noout " + quote(copy.string()) + " 2>/dev/null").c_str()), 0);
            const auto title = xmp::read_lang_alt_in_packet(*packet, "dc:title", "x-default");
            ASSERT_TRUE(title);
            EXPECT_EQ(exif_titles[target_of(dir.path(), i).filename().string()], *title) << "exiftool agrees";
            if (*title == title_for(round)) ++written;
            if (replay) {
                EXPECT_TRUE(*title == title_for(round) || pending.contains(lr_id(i)))
                    << "neither written nor pending: " << *title;
            } else {
                EXPECT_TRUE(title->starts_with("Round ")) << "an earlier round's or this one's: " << *title;
            }
        }
        if (!replay) {
            EXPECT_TRUE(pending.empty()) << "routing lists no photo whose file it wrote";
        }
        RecordProperty("round" + std::to_string(round), written);
    }
    EXPECT_GE(killed, 5) << "most rounds must be cut short to test anything";
}
