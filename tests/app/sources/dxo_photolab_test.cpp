// DxO PhotoLab renderings on the application side: the look-up the ingest
// uses, the display build, and opening a photo in PhotoLab (the version
// order and POST /photo/open-in-photolab).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include "app/images/dxo.h"
#include "app/images/images_state.h"
#include "app/images/thumb_cache.h"
#include "app/sources/photolab.h"
#include "core/decode/image_source.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

// Declared here to hand this process's environment on to the spawned programs.
extern char** environ;

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace dxo_cache = quillo_core::dxo_cache;
using nlohmann::json;

namespace {

// Runs a program directly, without a shell, so arguments need no quoting. True only if it started,
// ended normally and returned 0.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which is taken by value and lives until the child
    // has been waited for. The array has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's standard output to /dev/null; its standard error still shows in the test
    // output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks the program up on PATH and returns an error number on failure, which is how a missing
    // tool is noticed.
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_imagemagick() { return run({"convert", "-version"}); }

// Shared by the sidecar text and the rendering's file name, which is what ties an edit to its
// rendering in the cache.
const char* kUuid = "A7C0FFEE-1111-4222-8333-444455556666";

// A sidecar as PhotoLab 7 writes it, with one variant.
std::string sidecar(int orientation, const std::string& modified, bool crop) {
    std::string s = "Sidecar = {\n\tSoftware = \"DxO PhotoLab 7.1.0\",\n\tSource = {\n\t\tItems = {\n\t\t\t{\n";
    s += "\t\t\t\tModificationDate = \"" + modified + "\",\n";
    s += "\t\t\t\tOrientation = " + std::to_string(orientation) + ",\n";
    // The crop block is left out altogether when there is no crop; the look-up must then report
    // the full frame.
    if (crop)
        s += "\t\t\t\tSettings = {\n\t\t\t\t\tBase = {\n\t\t\t\t\t\tCropActive = true,\n\t\t\t\t\t\tCropRect = {\n"
             "\t\t\t\t\t\t\t0.1,\n\t\t\t\t\t\t\t0.2,\n\t\t\t\t\t\t\t0.5,\n\t\t\t\t\t\t\t0.6,\n\t\t\t\t\t\t}\n"
             "\t\t\t\t\t\t,\n\t\t\t\t\t}\n\t\t\t\t\t,\n\t\t\t\t}\n\t\t\t\t,\n";
    s += std::string("\t\t\t\tUuid = \"") + kUuid + "\",\n\t\t\t}\n\t\t\t,\n\t\t}\n\t\t,\n\t}\n\t,\n}\n";
    return s;
}

// A batch fixture with a photo folder and a PhotoLab 7 cache of its own, and a launcher that
// records what it is asked to open.
struct Dxo : quillo_test::batch::BatchFixture {
    fs::path photos, cache;
    std::shared_ptr<quillo_tauri::platform::RecordingLauncher> launcher =
        std::make_shared<quillo_tauri::platform::RecordingLauncher>();

    void SetUp() override {
        BatchFixture::SetUp();
        photos = tmp / "photos";
        // The cache folder is named but not created; it appears with the first rendering.
        cache = tmp / "com.dxo.PhotoLab7";
        fs::create_directories(photos);
        state.images->dxo_roots.set(std::vector<dxo_cache::CacheRoot>{{cache, 7u}});
        state.images->launcher = launcher;
    }

    // Writes a photo whose content is plain text, since these tests take pixels from the
    // rendering. The sidecar's name keeps the photo's extension: edited.nef gets edited.nef.dop.
    fs::path photo(const std::string& name, const std::optional<std::string>& dop) {
        const fs::path p = photos / name;
        std::ofstream(p) << "not decoded here";
        if (dop) std::ofstream(photos / (name + ".dop")) << *dop;
        return p;
    }

    // A real JPEG rendering in the cache, stamped `when`.
    fs::path rendering(const std::string& kind, const std::string& when, int w, int h, const std::string& tag = "1",
                       const std::string& source = "plasma:fractal") {
        // The two folders are the first two characters of the variant's id, A and 7. The tag lets
        // several renderings of the same variant exist side by side.
        const fs::path f = cache / kind / "A" / "7" / (std::string(kUuid) + "-" + tag + ".OPENTRY");
        fs::create_directories(f.parent_path());
        // The "jpg:" prefix sets the format, because the .OPENTRY extension does not tell convert
        // what to write.
        EXPECT_TRUE(run({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), source, "jpg:" + f.string()}));
        // Stamped after the file is written, as writing sets the time anew. The look-up compares
        // this time with the edit's.
        EXPECT_TRUE(run({"touch", "-d", when, f.string()}));
        return f;
    }
};

// Walks one edited photo through the states of the cache, in order: nothing, a thumbnail, a stale
// preview, a current preview, a broken one. Each step builds on the files left by the one before.
TEST_F(Dxo, LookupOutcomes) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    // The dividing time: a rendering stamped 10:00:01 or 10:00:05 is current, one stamped 09:00:00
    // is stale.
    const std::string edit = "2024-05-01T10:00:00Z";
    EXPECT_TRUE(std::holds_alternative<DxoNoEdit>(dxo_lookup(state, photo("plain.jpg", std::nullopt).string(), true)));
    // A sidecar that cannot be read counts as no edit, the same as having none.
    EXPECT_TRUE(std::holds_alternative<DxoNoEdit>(dxo_lookup(state, photo("junk.jpg", "not a sidecar").string(), true)));
    const fs::path edited = photo("edited.nef", sidecar(6, edit, true));
    // There is an edit but the cache is still empty, which is a different outcome from having no
    // edit.
    EXPECT_TRUE(std::holds_alternative<DxoNoRendering>(dxo_lookup(state, edited.string(), true)));

    // A thumbnail only: found, pending, from the thumbnails.
    rendering("thumbnails", "2024-05-01 10:00:05 UTC", 40, 30, "t");
    auto thumb = dxo_lookup(state, edited.string(), false);
    ASSERT_TRUE(std::holds_alternative<DxoRendering>(thumb));
    EXPECT_TRUE(std::get<DxoRendering>(thumb).pending);
    EXPECT_TRUE(std::get<DxoRendering>(thumb).from_thumbnails);

    // An older preview: still a stale preview over the current thumbnail?
    // No: a current thumbnail wins over a stale preview.
    const fs::path stale = rendering("previews", "2024-05-01 09:00:00 UTC", 60, 40, "p");
    auto r = dxo_lookup(state, edited.string(), false);
    ASSERT_TRUE(std::holds_alternative<DxoRendering>(r));
    EXPECT_TRUE(std::get<DxoRendering>(r).from_thumbnails);

    // A current preview: not pending, decoded only on request, turned by
    // the variant's orientation (6: a quarter turn).
    fs::remove(stale);
    // One second after the edit, so this preview is current and wins over the thumbnail, which is
    // still there.
    const fs::path fresh = rendering("previews", "2024-05-01 10:00:01 UTC", 60, 40, "p");
    auto without = dxo_lookup(state, edited.string(), false);
    ASSERT_TRUE(std::holds_alternative<DxoRendering>(without));
    const auto& w = std::get<DxoRendering>(without);
    // Without the decode request the pixels stay empty and the width 0, while rotation, crop and
    // signature are filled in.
    EXPECT_TRUE(w.pixels.empty());
    EXPECT_EQ(w.width, 0u);
    EXPECT_FALSE(w.pending);
    EXPECT_FALSE(w.from_thumbnails);
    EXPECT_EQ(w.variant, kUuid);
    EXPECT_EQ(w.rotation, 90u);
    EXPECT_EQ(w.crop, (std::array<float, 4>{0.1f, 0.2f, 0.5f, 0.6f}));
    // Rebuilds the expected signature from the file's path, size and time; 1714557601 is 10:00:01
    // UTC on the day of the edit, the stamp given above.
    dxo_cache::CachedPreview cp;
    cp.path = fresh;
    cp.size = fs::file_size(fresh);
    cp.modified = std::chrono::system_clock::time_point(std::chrono::seconds(1714557601));
    EXPECT_EQ(w.preview_sig, cp.sig());

    auto with = dxo_lookup(state, edited.string(), true);
    ASSERT_TRUE(std::holds_alternative<DxoRendering>(with));
    const auto& p = std::get<DxoRendering>(with);
    // The 60 x 40 preview comes out as 40 x 60 after the quarter turn, with four bytes per pixel:
    // 9,600 in all.
    EXPECT_EQ(p.width, 40u);
    EXPECT_EQ(p.height, 60u);
    EXPECT_EQ(p.pixels.size(), 40u * 60u * 4u);

    // Code 2 mirrors without turning; no crop reads as the full frame.
    const fs::path mirrored = photo("mirrored.nef", sidecar(2, edit, false));
    auto m = dxo_lookup(state, mirrored.string(), false);
    ASSERT_TRUE(std::holds_alternative<DxoRendering>(m));
    EXPECT_EQ(std::get<DxoRendering>(m).rotation, 0u);
    EXPECT_EQ(std::get<DxoRendering>(m).crop, (std::array<float, 4>{0, 0, 1, 1}));

    // A rendering that does not decode falls back to the file.
    std::ofstream(fresh, std::ios::trunc) << "broken";
    // Puts the old stamp back, so the preview still counts as current and only the decoding can
    // fail.
    EXPECT_TRUE(run({"touch", "-d", "2024-05-01 10:00:01 UTC", fresh.string()}));
    EXPECT_TRUE(std::holds_alternative<DxoNoRendering>(dxo_lookup(state, edited.string(), true)));
}

TEST_F(Dxo, DisplayBuildFitsTheAnalysedRenderingOrCopiesTheThumbnail) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const fs::path edited = photo("big.nef", sidecar(1, "2024-05-01T10:00:00Z", false));
    const fs::path big = rendering("previews", "2024-05-01 10:00:01 UTC", 6000, 4000, "1", "pattern:checkerboard");
    const auto roots = std::vector<dxo_cache::CacheRoot>{{cache, 7u}};
    // The signature stands for the rendering the analysis saw; the display build compares it with
    // what the cache holds now.
    const auto sig = std::get<DxoRendering>(dxo_lookup(state, edited.string(), false)).preview_sig;
    const fs::path out = tmp / "display-cache";
    // The last argument picks the display file; with false, as further down, the same key gives
    // the thumbnail's path.
    const auto display = images::thumb_path_for(out, images::cache_key("fp:big"), true);

    // 6000 x 4000 into 2048: 2048 x 1365, close to ImageMagick's Lanczos.
    auto [written, side] = build_dxo_display(edited, sig, roots, 2048, out, "fp:big");
    ASSERT_TRUE(written);
    EXPECT_EQ(side, 2048u);
    std::ifstream in(display, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto got = quillo_core::image_source::decode_content_full(bytes);
    ASSERT_TRUE(got);
    // The long side goes from 6000 to 2048, and 4000 x 2048 / 6000 = 1365.3 becomes 1365.
    EXPECT_EQ(got->width, 2048u);
    EXPECT_EQ(got->height, 1365u);
    const fs::path ref = tmp / "ref.png";
    // Resizing to 2048x2048 keeps the proportions in ImageMagick, so the reference has the same
    // size as the build. It is a PNG, which adds no loss of its own.
    ASSERT_TRUE(run({"convert", "jpg:" + big.string(), "-filter", "Lanczos", "-resize", "2048x2048", ref.string()}));
    std::ifstream rin(ref, std::ios::binary);
    std::vector<std::uint8_t> rbytes((std::istreambuf_iterator<char>(rin)), std::istreambuf_iterator<char>());
    const auto want = quillo_core::image_source::decode_content_full(rbytes);
    ASSERT_TRUE(want);
    // Both sizes must match before the loop below, which reads the two buffers by the same index.
    ASSERT_EQ(want->width, 2048u);
    ASSERT_EQ(want->height, 1365u);
    // Sums the differences over the colour channels and skips every fourth byte, the alpha.
    // Dividing by width x height x 3 gives the mean per channel.
    double diff = 0;
    for (std::size_t i = 0; i < got->rgba.size(); ++i)
        if (i % 4 != 3) diff += std::abs(int(got->rgba[i]) - int(want->rgba[i]));
    EXPECT_LT(diff / (2048.0 * 1365 * 3), 3.0);  // mean error per channel, JPEG q90 included

    // A rendering that already fits is written at its own size.
    fs::remove(big);
    // Written to the same path with the same stamp, so it is the file size that makes its
    // signature differ from the first one.
    rendering("previews", "2024-05-01 10:00:01 UTC", 1600, 1200);
    const auto sig2 = std::get<DxoRendering>(dxo_lookup(state, edited.string(), false)).preview_sig;
    // The number returned is the longer side of what was written, here 1600 rather than the limit
    // of 2048.
    EXPECT_EQ(build_dxo_display(edited, sig2, roots, 2048, out, "fp:big"), (std::pair<bool, std::uint32_t>{true, 1600}));

    // PhotoLab rendered again since the analysis: the thumbnail, not the
    // new rendering; without a thumbnail, nothing is written.
    EXPECT_EQ(build_dxo_display(edited, sig, roots, 2048, out, "fp:none").first, false);
    const auto thumb = images::thumb_path_for(out, images::cache_key("fp:big"), false);
    fs::create_directories(thumb.parent_path());
    ASSERT_TRUE(run({"convert", "-size", "320x200", "xc:navy", "jpg:" + thumb.string()}));
    // The same old signature, but now a thumbnail exists under this key; 320 is its longer side.
    EXPECT_EQ(build_dxo_display(edited, sig, roots, 2048, out, "fp:big"), (std::pair<bool, std::uint32_t>{true, 320}));
    std::ifstream a(thumb, std::ios::binary), b(display, std::ios::binary);
    // Equal byte for byte: the thumbnail is copied, not encoded again.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
}

TEST_F(Dxo, DopStat) {
    EXPECT_FALSE(dop_stat(photo("a.jpg", std::nullopt)));
    const fs::path p = photo("b.jpg", "Sidecar = {}");
    ASSERT_TRUE(run({"touch", "-d", "@1700000000", (photos / "b.jpg.dop").string()}));
    // The pair is the sidecar's time in seconds and its size; "Sidecar = {}" is 12 bytes long.
    EXPECT_EQ(dop_stat(p), (std::pair<std::uint64_t, std::uint64_t>{1700000000, 12}));
}

// Checks the order in which versions are tried: the hinted one first, then 15 down to 5 without
// repeating it, ending at the first that opens.
TEST(OpenInPhotolab, VersionOrder) {
    using quillo_tauri::platform::RecordingLauncher;
    auto ids = [](const RecordingLauncher& l) {
        std::vector<std::string> out;
        // Drops the 16 characters of "com.dxo.PhotoLab", leaving only the version number.
        for (const auto& o : l.app_opens()) out.push_back(o.app_id.substr(16));
        return out;
    };
    {
        RecordingLauncher none;
        // With nothing installed every attempt fails, so the whole list is recorded.
        EXPECT_FALSE(open_in_photolab(none, "/p/x.nef", std::nullopt));
        EXPECT_EQ(ids(none), (std::vector<std::string>{"15", "14", "13", "12", "11", "10", "9", "8", "7", "6", "5"}));
        EXPECT_EQ(none.app_opens()[0].argument, "/p/x.nef");
    }
    {
        RecordingLauncher seven;
        EXPECT_FALSE(open_in_photolab(seven, "/p/x.nef", 7u));
        EXPECT_EQ(ids(seven), (std::vector<std::string>{"7", "15", "14", "13", "12", "11", "10", "9", "8", "6", "5"}));
    }
    {
        RecordingLauncher future;
        future.install("com.dxo.PhotoLab6");
        EXPECT_EQ(open_in_photolab(future, "-rf.nef", 21u), "com.dxo.PhotoLab6");
        // Version 21 lies outside the usual list but is still tried first because it was the hint.
        // The list ends at 6, which opened, so 5 is never asked.
        EXPECT_EQ(ids(future),
                  (std::vector<std::string>{"21", "15", "14", "13", "12", "11", "10", "9", "8", "7", "6"}));
        // A relative name is handed over absolute: it cannot read as an option.
        EXPECT_EQ(future.app_opens()[0].argument.front(), '/');
    }
}

TEST_F(Dxo, OpenInPhotolabRoute) {
    const fs::path p = photo("edited.nef", sidecar(1, "2024-05-01T10:00:00Z", false));
    {
        // The writer lock is held only for this block and is free again before the server gets its
        // first request.
        auto w = state.writer->lock();
        // Three kinds of row: a photo with a real file, one whose path leads nowhere and one with
        // no path at all.
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, lr_path) VALUES ('fp:e', ?), ('fp:gone', '/no/such.nef'), "
                               "('fp:nopath', NULL)",
                               quillo_core::db::params(p.string())));
    }
    auto server = quillo_test::serve_routes(state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    auto post = [&](const std::string& body) {
        return client.request("POST", "/photo/open-in-photolab", {"Content-Type: application/json"}, body);
    };
    // A missing or non-string lr_id is a 400. An empty string is a valid value that matches no
    // photo, so it gets the same 404 as an unknown one.
    const struct {
        const char* body;
        long status;
        const char* reply;
    } cases[] = {
        {R"({"lr_id":"fp:e"})", 404, R"({"error":"photolab_not_found","ok":false})"},
        // A file that has gone is not tested for beforehand: no version opens it.
        {R"({"lr_id":"fp:gone"})", 404, R"({"error":"photolab_not_found","ok":false})"},
        {R"({"lr_id":"fp:nopath"})", 404, R"({"error":"no_file","ok":false})"},
        {R"({"lr_id":"fp:unknown"})", 404, R"({"error":"no_file","ok":false})"},
        {R"({"lr_id":""})", 404, R"({"error":"no_file","ok":false})"},
        {R"({})", 400, R"({"error":"lr_id","ok":false})"},
        {R"({"lr_id":5})", 400, R"({"error":"lr_id","ok":false})"},
        {R"({"lr_id":null})", 400, R"({"error":"lr_id","ok":false})"},
        {R"({"lr_id":["fp:e"]})", 400, R"({"error":"lr_id","ok":false})"},
        {R"(["fp:e"])", 400, R"({"error":"lr_id","ok":false})"},
        // Other members are ignored, whatever they hold.
        {R"({"lr_id":"fp:unknown","extra":{"a":[1]}})", 404, R"({"error":"no_file","ok":false})"},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // The sidecar's version is tried first, with the photo's path.
    EXPECT_EQ(launcher->app_opens().front(), (quillo_tauri::platform::RecordingLauncher::AppOpen{
                                                  "com.dxo.PhotoLab7", p.string()}));
    // The next request tries 7, then 15 downwards, and succeeds at 9, which the answer names.
    launcher->install("com.dxo.PhotoLab9");
    auto ok = post(R"({"lr_id":"fp:e"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"app":"com.dxo.PhotoLab9","ok":true})");
    // A failed read means no file, not a server error.
    {
        auto w = state.writer->lock();
        // Renaming the column makes the route's own query fail while the server and the row stay
        // in place.
        ASSERT_TRUE(w->execute("ALTER TABLE images RENAME COLUMN lr_path TO lr_path_gone"));
    }
    auto failed = post(R"({"lr_id":"fp:e"})");
    EXPECT_EQ(failed.status, 404);
    EXPECT_EQ(failed.body, R"({"error":"no_file","ok":false})");
}

}  // namespace
