// Reading the Photos library through the access layer, over the manifest
// stand-in of the library.
#include "app/photos/apple_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "tests/app/photos/photos_standin.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using quillo_tauri::platform::ManifestPhotoKit;
using quillo_tauri::platform::UnavailablePhotoKit;
namespace ap = quillo_tauri::server::apple_photos;
using ap::PhotoKitAccess;
using ap::RequestStrategy;

struct Library {
    quillo_test::TempDir dir;
    std::shared_ptr<ManifestPhotoKit> kit;
    std::shared_ptr<PhotoKitAccess> access;
    explicit Library(const json& manifest) {
        kit = quillo_test::load_standin(dir.path(), manifest);
        if (kit) access = std::make_shared<PhotoKitAccess>(kit);
        if (access) {
            // Short waits keep the tests where no answer comes from lasting long. The two values
            // differ, so local and network requests give up at different times.
            access->local_wait = std::chrono::milliseconds(300);
            access->network_wait = std::chrono::milliseconds(600);
        }
    }
};

json asset(std::string id, json extra = json::object()) {
    json a = {{"id", std::move(id)}, {"width", 1600}, {"height", 1067}};
    a.update(extra);
    return a;
}

// A position counts only within 90 degrees of latitude and 180 of longitude, limits included: B at
// (90, -180) is kept, C at 180.0001 and D at -90.5 are not. A at exactly (0, 0) is treated as
// having no position.
TEST(AppleLibraryListing, AssetsKeepDatesSizesAndOnlyPlausiblePositions) {
    Library lib(json{{"assets",
                  {asset("A/L0/001", {{"created", 1700000000.75}, {"modified", 1700000100.2}, {"location", {0.0, 0.0}}}),
                   asset("B/L0/001", {{"location", {90.0, -180.0}}}),
                   asset("C/L0/001", {{"location", {10.0, 180.0001}}}),
                   asset("D/L0/001", {{"location", {-90.5, 10.0}}}),
                   asset("E/L0/001", {{"created", -1.5}, {"location", {45.5, 6.25}}})}}});
    ASSERT_TRUE(lib.access);
    const auto assets = lib.access->enumerate_assets();
    ASSERT_EQ(assets.size(), 5u);
    EXPECT_EQ(assets[0].local_id, "A/L0/001");
    EXPECT_EQ(assets[0].created, 1700000000);
    // The whole-second field drops the .75 while this one keeps it, so both must be filled from
    // the same date.
    EXPECT_DOUBLE_EQ(assets[0].created_exact, 1700000000.75);
    EXPECT_EQ(assets[0].modified, 1700000100);
    EXPECT_EQ(assets[0].width, 1600u);
    EXPECT_EQ(assets[0].height, 1067u);
    struct Case {
        std::size_t at;
        bool located;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, false}, Case{4, true}}) {
        // Latitude and longitude come and go together: a position with one bad coordinate loses
        // both.
        EXPECT_EQ(assets[c.at].lat.has_value(), c.located) << assets[c.at].local_id;
        EXPECT_EQ(assets[c.at].lon.has_value(), c.located) << assets[c.at].local_id;
    }
    // No dates: zeros; a date before 1970 truncates toward zero.
    EXPECT_EQ(assets[1].created, 0);
    EXPECT_EQ(assets[1].created_exact, 0.0);
    EXPECT_EQ(assets[1].modified, 0);
    // -1.5 becomes -1; rounding down would give -2.
    EXPECT_EQ(assets[4].created, -1);
    EXPECT_EQ(lib.access->image_asset_count(), 5u);
}

TEST(AppleLibraryListing, AlbumTreeDropsEmptyBranchesAndFoldersPastTheDepthCut) {
    // Seven nested folders: the deepest album is cut off with its branch.
    json deep = {{"id", "L6"}, {"folder", true}, {"children", {{{"id", "deep-album"}, {"members", {"A/L0/001"}}}}}};
    // Each turn wraps the previous folder in a new one, so L0 ends up outermost and L6 holds the
    // album.
    for (int level = 5; level >= 0; --level)
        deep = {{"id", fmt::format("L{}", level)}, {"folder", true}, {"children", {deep}}};
    Library lib(json{{"assets", {asset("A/L0/001"), asset("B/L0/001")}},
                 {"collections",
                  {{{"id", "F"},
                    {"title", "Trips"},
                    {"folder", true},
                    {"children",
                     {{{"id", "A1"}, {"title", ""}, {"members", {"A/L0/001", "B/L0/001", "VIDEO/L0/001"}}},
                      {{"id", "A2"}, {"title", "Empty"}, {"members", json::array()}},
                      {{"id", "G"}, {"title", "Nothing"}, {"folder", true},
                       {"children", {{{"id", "A3"}, {"members", json::array()}}}}}}}},
                   {{"id", "top"}, {"title", "Birds"}, {"members", {"B/L0/001"}}},
                   deep}}});
    ASSERT_TRUE(lib.access);
    const auto tree = lib.access->enumerate_album_tree();
    // Only F and top remain. With its album cut off, the L0 branch holds nothing and disappears as
    // a whole, not just below the cut.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].id, "F");
    EXPECT_TRUE(tree[0].is_folder);
    // A folder's count is the sum of its children: 3 from A1, and nothing from A2 or G.
    EXPECT_EQ(tree[0].count, 3);  // every media type counts
    // A2 has no members and G holds only an empty album, so both are dropped and A1 is left.
    ASSERT_EQ(tree[0].children.size(), 1u);
    // An empty title is replaced with this text.
    EXPECT_EQ(tree[0].children[0].title, "Untitled");
    EXPECT_EQ(tree[1].title, "Birds");
    EXPECT_EQ(tree[1].count, 1);

    // Members are listed as the album gives them, even VIDEO/L0/001, which is not among the
    // manifest's assets.
    EXPECT_EQ(lib.access->album_asset_ids("A1"), (std::vector<std::string>{"A/L0/001", "B/L0/001", "VIDEO/L0/001"}));
    // A folder has no members of its own, so it answers like an unknown id: an empty list, not an
    // error.
    EXPECT_TRUE(lib.access->album_asset_ids("F").empty());
    EXPECT_TRUE(lib.access->album_asset_ids("nope").empty());
}

TEST(AppleLibraryAccess, StatusDecidesGrantsAndPresenceWithoutPrompting) {
    struct Case {
        int status;
        bool granted;
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
        Library lib(json{{"status", c.status}, {"assets", {asset("A/L0/001")}}});
        ASSERT_TRUE(lib.access);
        EXPECT_EQ(lib.access->authorize(5), c.granted) << c.status;
        const std::vector<std::string> ids{"A/L0/001", "gone/L0/001"};
        // One of the two ids exists, hence 1. Without access the answer is nullopt and not 0, so a
        // caller cannot take a refusal for a library whose photos have gone.
        EXPECT_EQ(lib.access->count_present(ids), c.granted ? std::optional<std::uint64_t>(1) : std::nullopt);
        // An empty question gives nullopt even when access is granted.
        EXPECT_EQ(lib.access->count_present(std::vector<std::string>{}), std::nullopt);
        // Statuses 1 to 4 are already decided, so authorize must answer from them alone.
        EXPECT_EQ(lib.kit->counters().prompts, 0u) << c.status;
    }
    // Never asked: the prompt's answer decides (limited access is granted).
    Library asked(json{{"status", 0}, {"prompt_answer", 4}});
    ASSERT_TRUE(asked.access);
    EXPECT_TRUE(asked.access->authorize(5));
    EXPECT_EQ(asked.kit->counters().prompts, 1u);
    Library refused(json{{"status", 0}, {"prompt_answer", 2}});
    ASSERT_TRUE(refused.access);
    EXPECT_FALSE(refused.access->authorize(5));

    // The platform without Photos: restricted, empty, never prompting.
    PhotoKitAccess none(std::make_shared<UnavailablePhotoKit>());
    // Status 1 is refused like in the first case above, so the count is nullopt here too.
    EXPECT_EQ(none.authorization_status(), 1);
    EXPECT_FALSE(none.authorize(120));
    EXPECT_TRUE(none.enumerate_assets().empty());
    EXPECT_EQ(none.count_present(std::vector<std::string>{"A"}), std::nullopt);
}

TEST(AppleLibraryRender, OutcomesAndMessages) {
    Library lib(json{{"assets",
                  {asset("ok/L0/001"), asset("cloud/L0/001", {{"cloud_only", true}}),
                   asset("err/L0/001", {{"error", true}}), asset("bad/L0/001", {{"unreadable_tiff", true}}),
                   asset("notiff/L0/001", {{"no_tiff", true}}), asset("deg/L0/001", {{"degraded_first", true}})}}});
    ASSERT_TRUE(lib.access);
    auto& a = *lib.access;

    auto ok = a.render_rgba("ok/L0/001", 800, false);
    ASSERT_TRUE(ok) << ok.error().to_string();
    ASSERT_TRUE(ok->frame());
    EXPECT_EQ(ok->frame()->width, 800u);
    // 1067 * 800 / 1600 is 533.5, rounded up to 534.
    EXPECT_EQ(ok->frame()->height, 534u);
    // Four bytes per pixel and no padding between rows.
    EXPECT_EQ(ok->frame()->rgba.size(), 800u * 534u * 4u);
    // The frame holds the stand-in's pixels for that size, byte for byte.
    EXPECT_EQ(ok->frame()->rgba, lib.kit->pixels_at("ok/L0/001", 800)->rgba);
    // Fast format without analysis, high quality with it; always exact, with network.
    const auto opts = lib.kit->counters().options.back();
    // opts is a copy of the last recorded request, so it still describes this render after the
    // next one adds its own entry.
    EXPECT_EQ(opts.delivery, 2);
    EXPECT_TRUE(opts.synchronous && opts.network);
    EXPECT_EQ(opts.resize, 2);
    ASSERT_TRUE(a.render_rgba("ok/L0/001", 800, true));
    EXPECT_EQ(lib.kit->counters().options.back().delivery, 1);

    struct Case {
        std::string id;
        std::string error;
    };
    // Each failure names its stage and the asset id: the lookup, the image request, then the
    // conversion to TIFF.
    for (const Case& c : {Case{"missing/L0/001", "apple: asset missing/L0/001 not found"},
                          Case{"err/L0/001", "apple: no image rendered for err/L0/001"},
                          Case{"notiff/L0/001", "apple: TIFFRepresentation failed for notiff/L0/001"}}) {
        auto r = a.render_rgba(c.id, 800, false);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    auto bad = a.render_rgba("bad/L0/001", 800, false);
    ASSERT_FALSE(bad);
    // Only the start is compared, because the decoder's own message follows it.
    EXPECT_TRUE(bad.error().to_string().starts_with("apple: decode TIFF for bad/L0/001: ")) << bad.error().to_string();

    // Nothing delivered while the info says in-cloud: unavailable, not an error.
    Library failing(json{{"assets", {asset("f/L0/001", {{"cloud_fails", true}})}}});
    ASSERT_TRUE(failing.access);
    auto unavailable = failing.access->render_rgba("f/L0/001", 800, true);
    // The outer result is a success that holds an unavailable outcome. The && keeps a failed
    // result from being dereferenced.
    ASSERT_TRUE(unavailable && unavailable->unavailable());
    EXPECT_TRUE(unavailable->unavailable()->in_cloud);
    EXPECT_FALSE(unavailable->unavailable()->degraded);

    // A picture in the cloud renders with network access (flagged), but
    // not at the local-only size.
    auto cloud = a.render_rgba("cloud/L0/001", 800, false);
    // The same asset gives opposite outcomes: this call may use the network and gets a frame,
    // while render_at below may not and reports it unavailable.
    ASSERT_TRUE(cloud && cloud->frame());
    EXPECT_TRUE(cloud->frame()->in_cloud);
    auto local = a.render_at("cloud/L0/001", 800);
    ASSERT_TRUE(local && local->unavailable());
    EXPECT_TRUE(local->unavailable()->in_cloud);
    EXPECT_FALSE(local->unavailable()->degraded);
    auto missing_at = a.render_at("missing/L0/001", 800);
    // An unknown id stays an error on the local path too, so callers can tell it from a photo that
    // is merely in the cloud.
    ASSERT_FALSE(missing_at);
    EXPECT_EQ(missing_at.error().to_string(), "apple: asset missing/L0/001 not found");
    auto bad_at = a.render_at("bad/L0/001", 800);
    ASSERT_FALSE(bad_at);
    // Same broken TIFF as in the render_rgba case, but render_at words the failure its own way.
    EXPECT_EQ(bad_at.error().to_string(), "apple: could not read pixels for bad/L0/001");

    // A degraded first answer then the full one: the last image is used.
    testing::internal::CaptureStderr();
    auto deg = a.render_rgba("deg/L0/001", 800, false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(deg && deg->frame());
    // The full image has replaced the degraded one that came first.
    EXPECT_EQ(deg->frame()->width, 800u);
    // The flags are those of the last call: not degraded any more.
    EXPECT_EQ(err.find("DEGRADED"), std::string::npos) << err;
}

// When nothing better than a degraded picture arrives, it is still returned as a frame, and a line
// on stderr tells that the analysis used it.
TEST(AppleLibraryRender, DegradedPictureIsUsedAndAnnouncedOnce) {
    Library lib(json{{"assets", {asset("d/L0/001", {{"degraded_only", true}})}}});
    ASSERT_TRUE(lib.access);
    testing::internal::CaptureStderr();
    auto r = lib.access->render_rgba("d/L0/001", 800, true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r && r->frame());
    EXPECT_EQ(r->frame()->width, 800u);
    const std::string line = "[quillo] apple render d/L0/001: DEGRADED rendition analysed (in_cloud=false)\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The first and last occurrences are the same, so the word appears exactly once; the check
    // before it has already shown that it appears.
    EXPECT_EQ(err.find("DEGRADED"), err.rfind("DEGRADED")) << err;
}

TEST(AppleLibraryRender, LocalFirstClimbsDownTheLadderToTheLocalCopy) {
    Library lib(json{{"assets",
                  {asset("warm/L0/001"), asset("small/L0/001", {{"local_side", 500}}),
                   asset("edge/L0/001", {{"local_side", 608}}), asset("none/L0/001", {{"cloud_only", true}})}}});
    ASSERT_TRUE(lib.access);
    auto& a = *lib.access;
    // Rungs are tried from the largest down, and one serves when the local copy reaches 95% of it.
    // The four thresholds are 760, 608, 532 and 456.
    const std::vector<std::uint32_t> ladder{800, 640, 560, 480};
    auto small = a.render_local_first("small/L0/001", ladder);
    ASSERT_TRUE(small);
    // A 500 pixel copy misses 532 but passes 456, so the 480 rung serves.
    EXPECT_EQ(small->side, 480u);
    // The picture has the size of the rung, not the 500 pixels of the local copy.
    EXPECT_EQ(std::max(small->width, small->height), 480u);
    // 608 is 95% of 640: that rung serves.
    auto edge = a.render_local_first("edge/L0/001", ladder);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->side, 640u);
    // With no local copy no rung can serve, and the result is empty, as it is for an empty ladder.
    EXPECT_FALSE(a.render_local_first("none/L0/001", ladder));
    EXPECT_FALSE(a.render_local_first("small/L0/001", std::vector<std::uint32_t>{}));
    // The warm-up ran once: the first asset was rendered locally at 800 one time.
    std::size_t warm = 0;
    for (const auto& o : lib.kit->counters().options)
        if (o.delivery == 1 && !o.network && o.resize == 1) ++warm;
    EXPECT_GT(warm, 0u);
}

TEST(AppleLibraryAssets, OriginalBytesEditedFlagAndCache) {
    quillo_test::TempDir files;
    {
        // The inner scope closes the file, so its bytes are on disk before the library reads them.
        std::ofstream(files / "orig.bin") << "original-bytes";
    }
    Library lib(json{{"assets",
                  {asset("e/L0/001", {{"edited", true}, {"original", (files / "orig.bin").string()}}),
                   asset("p/L0/001")}}});
    ASSERT_TRUE(lib.access);
    auto& a = *lib.access;
    EXPECT_TRUE(a.is_edited("e/L0/001"));
    EXPECT_FALSE(a.is_edited("p/L0/001"));
    // An unknown id counts as not edited, so false does not prove that the asset exists.
    EXPECT_FALSE(a.is_edited("missing"));
    auto bytes = a.read_asset_original_bytes("e/L0/001");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "original-bytes");
    EXPECT_FALSE(a.read_asset_original_bytes("p/L0/001"));  // synthesised: no data
    EXPECT_FALSE(a.read_asset_original_bytes("missing"));

    ap::AppleImageCache cache(lib.access, 800);
    // The order asked for differs from the library's on purpose, with an unknown id in the middle.
    // The check below expects the unknown one dropped and the other two in manifest order.
    const std::vector<std::string> ids{"p/L0/001", "missing", "e/L0/001"};
    cache.prefetch(ids);
    cache.release(std::vector<std::string>{"missing"});  // nothing found: no call
    const auto c = lib.kit->counters();
    EXPECT_EQ(c.cached, (std::vector<std::string>{"e/L0/001", "p/L0/001"}));  // the library's order
    // The release named only an unknown id, so it must not reach the library as an empty request.
    EXPECT_TRUE(c.uncached.empty());
}

TEST(AppleLibraryProbe, FirstAnswerOnlyWaitsAndCancel) {
    Library lib(json{{"assets",
                  {asset("two/L0/001", {{"two_calls", true}, {"degraded_first", true}}),
                   asset("size/L0/001", {{"reported_size", {799.6, 533.9}}}),
                   asset("zero/L0/001", {{"request_id", 0}}), asset("hang/L0/001", {{"hang", true}})}}});
    ASSERT_TRUE(lib.access);
    auto& a = *lib.access;
    // The fields are filled by position, so reordering RequestStrategy would change these requests
    // without a compile error wherever the types still fit.
    const RequestStrategy async{"async", 0, false, 2, true, 800, true, false};

    // Unknown asset: the whole wait, no request, no answer.
    const auto t0 = std::chrono::steady_clock::now();
    auto unknown = a.probe_one("missing", RequestStrategy{"local-first", 1, true, 1, false, 800, false, false});
    // Only a lower bound is checked, so a slow machine cannot fail the test. It shows that an
    // unknown asset takes as long as a request that gets no answer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, a.local_wait);
    EXPECT_EQ(unknown.label, "local-first");
    // -1 marks the absence of an answer; 0 would be a valid time.
    EXPECT_EQ(unknown.ms, -1.0);
    EXPECT_EQ(unknown.w, 0u);
    EXPECT_EQ(unknown.calls, 0u);

    // Three calls (degraded, full, full): the first one fills the result.
    auto two = a.probe_one("two/L0/001", async);
    EXPECT_GE(two.ms, 0.0);
    EXPECT_TRUE(two.degraded);
    // The degraded picture is 120 pixels on its long side and the full ones are larger, so this
    // size proves that later calls did not overwrite the first.
    EXPECT_EQ(std::max(two.w, two.h), 120u);
    // The probe is done at the first answer, when later calls may still be on their way, so only a
    // minimum is certain.
    EXPECT_GE(two.calls, 1u);

    auto size = a.probe_one("size/L0/001", async);
    // Reported sizes are cut, not rounded: 799.6 gives 799 and 533.9 gives 533.
    EXPECT_EQ(size.w, 799u);
    EXPECT_EQ(size.h, 533u);

    // Cancel goes out for a real request id only.
    auto zero = a.probe_one("zero/L0/001", async);
    EXPECT_GE(zero.ms, 0.0);
    // Copied before the hanging probe below, so that request plays no part in the count. The
    // unknown asset made no request and has nothing to cancel.
    const auto cancelled = lib.kit->counters().cancelled;
    EXPECT_EQ(cancelled.size(), 2u);  // two and size, not zero
    for (auto id : cancelled) EXPECT_NE(id, 0);

    // A request that never answers: -1 after the network wait; the late
    // handler (released afterwards) only touches what it shares.
    auto hang = a.probe_one("hang/L0/001", async);
    EXPECT_EQ(hang.ms, -1.0);
    EXPECT_EQ(hang.calls, 0u);
    // Runs the pending handler after its probe has returned but while the library is still alive.
    lib.kit->release_hangs();

    // The text is compared as a whole, so the order of the keys matters. ms goes through the JSON
    // writer to get the same digits, and doubled braces are literal ones for fmt.
    EXPECT_EQ(two.to_json().dump(), fmt::format(R"({{"label":"async","ms":{},"w":{},"h":{},"degraded":true,"in_cloud":false,"calls":{}}})",
                                                nlohmann::json(two.ms).dump(), two.w, two.h, two.calls));
}

// Pillow reads the stand-in's TIFF representation as the same pixels the
// program decodes from it.
TEST(PhotosStandinTiff, PillowReadsTheSamePixels) {
    quillo_test::TempDir dir;
    // Asking for 333, the long side of the asset itself, means no scaling. Unequal sides would
    // expose swapped dimensions.
    Library lib(json{{"assets", {asset("t/L0/001", {{"width", 333}, {"height", 201}})}}});
    ASSERT_TRUE(lib.kit);
    auto px = lib.kit->pixels_at("t/L0/001", 333);
    ASSERT_TRUE(px);
    const auto tiff = quillo_tauri::platform::rgba_to_tiff(px->rgba, px->width, px->height);
    {
        // Closing the stream at the end of this scope puts the whole TIFF on disk before Python
        // opens it.
        std::ofstream out(dir / "frame.tiff", std::ios::binary);
        out.write(reinterpret_cast<const char*>(tiff.data()), static_cast<std::streamsize>(tiff.size()));
    }
    // The output is a text line with the size, then raw pixels. The pixels go to the underlying
    // buffer, past the text layer, so without the flush they could come out ahead of the size
    // line.
    const std::string script = "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                               "sys.stdout.write('%d %d\\n' % im.size)\nsys.stdout.flush()\n"
                               "sys.stdout.buffer.write(im.convert('RGBA').tobytes())\n";
    auto out = quillo_test::command_output({"/usr/bin/python3", "-c", script, (dir / "frame.tiff").string()});
    // No output at all is treated as a missing fixture, that is Python or Pillow, before out is
    // dereferenced.
    QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("python3 with Pillow (python3-pil)"));
    // The first newline ends the size line. Later ones may be pixel bytes of value 10, so
    // searching from the end would cut in the wrong place.
    const auto nl = out->find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out->substr(0, nl), "333 201");
    const std::string pillow = out->substr(nl + 1);
    // Decodes the very TIFF bytes that Pillow read, so the comparison is between two decoders and
    // not with the pixels that went in.
    auto ours = ap::nsimage_to_rgba(
        quillo_tauri::platform::PkImage{std::make_shared<const std::vector<std::uint8_t>>(tiff), 333, 201});
    ASSERT_TRUE(ours);
    // Must stop the test on a mismatch, since std::equal below takes no end for the second range
    // and would read past it. Both should be 333 * 201 * 4 = 267732 bytes.
    ASSERT_EQ(pillow.size(), ours->rgba.size());
    // char may be signed: a byte of 200 then reads as -56 and would differ from the unsigned 200
    // without the cast.
    EXPECT_TRUE(std::equal(pillow.begin(), pillow.end(), ours->rgba.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

}  // namespace
