/*
 * Builds small Lightroom preview folders on disk and checks which picture the direct road picks
 * from them, at what size, turned which way and with which exact pixels. Each case names the
 * sources it wants, build() writes them, and lrcat_acquire_pixels is then asked for the photo's
 * pixels. One test runs a single set of buffers through several photos in a row, so its cases
 * depend on their order. The last test needs no files and checks how catalog facts are copied into
 * the photo's metadata.
 */
#include "app/lightroom/direct_acquire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/lightroom/previews.h"
#include "support/test_support.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;

// Both the folder names and the file names are derived from this id, so build() and the preview
// entries must use the same one.
constexpr const char* kUuid = "2A1B3C4D-0000-4000-8000-00000000ABCD";
constexpr const char* kDigest = "5e6f70";

void write_file(const fs::path& p, const fixtures::Bytes& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

fixtures::Bytes jpeg(std::uint32_t w, std::uint32_t h) { return fixtures::encode_jpeg(fixtures::quadrants(w, h), w, h); }

// A companion folder laid out as Lightroom Classic leaves it, holding only
// the sources a case asks for, and a master file beside it.
struct Sources {
    // Each value is width and height, and an empty one leaves that source out. The case tables
    // fill the four by position, so their order here must not change.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> level, lrprev, root, master;
};

// level_path is set only when a level was written, and master stays an empty path when no original
// was asked for.
struct Fixture {
    fs::path companion, master;
    std::optional<std::string> level_path;
};

// Writes just the sources asked for under `dir`. It returns a value, so the gtest checks inside
// can only be EXPECT ones: a failed step is reported and the build goes on.
Fixture build(const fs::path& dir, const Sources& s) {
    Fixture f;
    f.companion = dir / "Cat Previews.lrdata";
    fs::create_directories(f.companion);
    // Two nested folders, named by the first character and the first four characters of the id:
    // here "2" and then "2A1B".
    const fs::path bucket = f.companion / std::string(kUuid).substr(0, 1) / std::string(kUuid).substr(0, 4);
    if (s.level) {
        // A level's file name ends in its long edge: 1024 x 683 gives "..._1024", and an upright
        // 683 x 1024 would give the same.
        const std::uint32_t edge = std::max(s.level->first, s.level->second);
        const fs::path p = bucket / fmt::format("{}-{}_{}", kUuid, kDigest, edge);
        write_file(p, jpeg(s.level->first, s.level->second));
        f.level_path = p.string();
    }
    if (s.lrprev) {
        // Header bytes, a thumbnail, then the largest rendering.
        fixtures::Bytes file(37, 0x41);
        // The small picture comes first, so a reader that stopped at the first JPEG in the file
        // would return 64 x 48 and fail the size checks.
        const auto small = jpeg(64, 48);
        file.insert(file.end(), small.begin(), small.end());
        const auto big = jpeg(s.lrprev->first, s.lrprev->second);
        file.insert(file.end(), big.begin(), big.end());
        write_file(*lr::lrprev_path(f.companion, kUuid, kDigest), file);
    }
    if (s.root) {
        const fs::path blob = dir / "root.jpg";
        write_file(blob, jpeg(s.root->first, s.root->second));
        // readfile() is a function of the sqlite3 command-line tool, not of the SQLite library, so
        // the tool has to write this database.
        EXPECT_TRUE(quillo_test::command_output(
            {"sqlite3", (f.companion / "root-pixels.db").string(),
             fmt::format("CREATE TABLE RootPixels (uuid, digest, jpegData); INSERT INTO RootPixels VALUES ('{}', "
                         "'{}', readfile('{}'))",
                         kUuid, kDigest, blob.string())}));
    }
    if (s.master) {
        f.master = dir / "IMG_0001.jpg";
        write_file(f.master, jpeg(s.master->first, s.master->second));
    }
    return f;
}

// Tells two rules apart: a large enough picture ends the search at once, even when a later source
// is larger; without one, the largest candidate wins and a tie goes to the earlier source.
TEST(DirectAcquire, LadderTakesTheFirstGoodFrameElseTheFirstOfTheLargest) {
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"sqlite3", "-version"})
                             ? std::nullopt
                             : std::optional<std::string>("missing the sqlite3 command-line tool"));
    using P = std::pair<std::uint32_t, std::uint32_t>;
    // `entry` says whether the previews know the photo, and `master_path` whether a path to the
    // original is passed, which is separate from whether that file exists.
    struct Case {
        const char* name;
        Sources sources;
        bool entry, master_path, edited, skip_small;
        std::optional<std::string> tag;  // none: no pixels
        std::string label;               // "level", "master", or the text itself
        std::uint32_t w, h;
    };
    // Labels are compared as whole text. The one for root pixels begins "rootpixels.db:", while
    // the file build() writes is named root-pixels.db.
    const std::string lrprev_label = fmt::format("lrprev:{}-{}.lrprev", kUuid, kDigest);
    const std::string root_label = fmt::format("rootpixels.db:{}-{}", kUuid, kDigest);
    // In the first case the 1024 level is taken although the preview file holds 1600 and the
    // original 2000. In the second, 640 is too small to end the search, so it goes on to the 1600
    // rendering.
    const Case cases[] = {
        {"a 1024 level is good", {P{1024, 683}, P{1600, 1067}, P{320, 213}, P{2000, 1333}}, true, true, false, false,
         "preview", "level", 1024, 683},
        {"a 640 level, a 1600 preview file", {P{640, 427}, P{1600, 1067}, std::nullopt, std::nullopt}, true, false,
         false, false, "preview", lrprev_label, 1600, 1067},
        {"only small sources: the larger wins", {P{640, 427}, std::nullopt, P{320, 213}, std::nullopt}, true, false,
         false, false, "preview", "level", 640, 427},
        {"equal candidates: the earlier wins", {P{640, 427}, std::nullopt, P{640, 427}, std::nullopt}, true, false,
         false, false, "preview", "level", 640, 427},
        {"a larger root image beats a small level", {P{320, 213}, std::nullopt, P{500, 333}, std::nullopt}, true,
         false, false, false, "rootpixels", root_label, 500, 333},
        {"small previews, a good master", {P{640, 427}, std::nullopt, std::nullopt, P{1200, 800}}, true, true, false,
         false, "master", "master", 1200, 800},
        {"edited, small previews kept over the master", {P{640, 427}, std::nullopt, std::nullopt, P{1200, 800}}, true,
         true, true, false, "preview", "level", 640, 427},
        {"edited, master read when small images are skipped",
         {P{640, 427}, std::nullopt, std::nullopt, P{1200, 800}}, true, true, true, true, "master", "master", 1200,
         800},
        {"no preview entry: the master alone", {P{1024, 683}, std::nullopt, std::nullopt, P{900, 600}}, false, true,
         false, false, "master", "master", 900, 600},
        {"no entry, no master", {P{1024, 683}, std::nullopt, std::nullopt, std::nullopt}, false, false, false, false,
         std::nullopt, "", 0, 0},
        {"an entry whose files are all missing", {}, true, false, false, false, std::nullopt, "", 0, 0},
        {"a master path that does not exist", {}, false, true, false, false, std::nullopt, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir tmp;
        const Fixture f = build(tmp.path(), c.sources);
        std::optional<lr::PreviewEntry> entry;
        if (c.entry) entry = lr::PreviewEntry{kUuid, kDigest, std::nullopt};
        std::optional<std::string> master;
        // With a path wanted but no original built, the path names a file that does not exist,
        // which is how the last case gets its missing original.
        if (c.master_path) master = c.sources.master ? f.master.string() : (tmp.path() / "gone.jpg").string();
        auto got = lrcat_acquire_pixels(f.companion, entry, master, c.edited, c.skip_small);
        if (!c.tag) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->tag, *c.tag);
        // "level" and "master" stand for paths that are known only after the build, since each
        // case has its own temporary folder. If no level was written, "?" makes the comparison
        // fail instead of throwing.
        const std::string label = c.label == "level" ? f.level_path.value_or("?")
                                  : c.label == "master" ? f.master.string()
                                                         : c.label;
        EXPECT_EQ(got->label, label);
        EXPECT_EQ(got->width, c.w);
        EXPECT_EQ(got->height, c.h);
        // Four bytes a pixel with no row padding: 1024 x 683 gives 2,797,568 bytes. Widening the
        // first factor makes the whole product a size_t.
        EXPECT_EQ(got->rgba.size(), std::size_t{c.w} * c.h * 4);
    }
}

// The orientation code sits in the entry and not in the files, so one built folder serves every
// case.
TEST(DirectAcquire, PreviewsAreTurnedUprightByTheirCodeAndUprightWithoutOne) {
    quillo_test::TempDir tmp;
    const Fixture f = build(tmp.path(), {std::pair{1024u, 683u}, std::nullopt, std::nullopt, std::nullopt});
    struct Case {
        std::optional<std::string> code;
        std::uint32_t w, h;
    };
    // BC and DA are quarter turns and swap the sides, 1024 x 683 becoming 683 x 1024; AB and CD
    // keep them.
    const Case cases[] = {{std::nullopt, 1024, 683}, {"AB", 1024, 683}, {"BC", 683, 1024}, {"CD", 1024, 683},
                          {"DA", 683, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.value_or("none"));
        auto got = lrcat_acquire_pixels(f.companion, lr::PreviewEntry{kUuid, kDigest, c.code}, std::nullopt, false,
                                        false);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, c.w);
        EXPECT_EQ(got->height, c.h);
    }
}

// djpeg's RGB decode of a JPEG file as RGBA (libjpeg gives 255 alpha).
std::optional<std::vector<std::uint8_t>> djpeg_rgba(const fs::path& jpeg, const fs::path& ppm) {
    // For a colour JPEG, -pnm gives a binary PPM, whose magic is P6. A grey one would come out as
    // P5 and be refused below.
    if (!quillo_test::command_output({"djpeg", "-pnm", "-outfile", ppm.string(), jpeg.string()})) return std::nullopt;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    unsigned w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace freely
    // could swallow first pixels whose values happen to be whitespace codes.
    in.get();
    if (magic != "P6" || maxval != 255) return std::nullopt;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return std::nullopt;
    // Filled with 255 up front, so the loop writes only the three colours and the alpha bytes keep
    // their value.
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 255);
    for (std::size_t i = 0, n = std::size_t{w} * h; i < n; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = rgb[i * 3 + c];
    return rgba;
}

// One thread's buffers carry a photo's memory into the next: a smaller or
// damaged photo after a larger one must hold its own pixels only, exactly
// as a decode into fresh memory gives them.
TEST(DirectAcquire, AThreadsBuffersCarryNothingOfOnePhotoIntoTheNext) {
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"djpeg", "-version"}) &&
                                 quillo_test::command_output({"sqlite3", "-version"})
                             ? std::nullopt
                             : std::optional<std::string>("missing djpeg or the sqlite3 command-line tool"));
    using P = std::pair<std::uint32_t, std::uint32_t>;
    struct Case {
        const char* name;
        Sources sources;
        std::optional<std::string> code;  // the preview's orientation
        bool truncate_level;              // the level file cut short: libjpeg warns and still gives a picture
        std::uint32_t w, h;
        bool djpeg;  // also compared with djpeg's decode of the rendering
    };
    // The order is part of the test: the 1600 x 1067 frame needs 6,828,800 bytes and the 1200 x
    // 800 one after it 3,840,000, so the cut-short photo is decoded where an older, larger picture
    // may still lie.
    const Case cases[] = {
        {"a large preview file", {std::nullopt, P{1600, 1067}, std::nullopt, std::nullopt}, std::nullopt, false, 1600,
         1067, true},
        {"a level cut short after a larger photo", {P{1200, 800}, std::nullopt, std::nullopt, std::nullopt},
         std::nullopt, true, 1200, 800, false},
        {"a smaller level", {P{1024, 683}, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, false, 1024, 683,
         true},
        {"a turned level", {P{900, 600}, std::nullopt, std::nullopt, std::nullopt}, "BC", false, 600, 900, false},
        {"a small root image only", {std::nullopt, std::nullopt, P{320, 213}, std::nullopt}, std::nullopt, false, 320,
         213, true},
        {"a large preview file again", {std::nullopt, P{1600, 1067}, std::nullopt, std::nullopt}, std::nullopt, false,
         1600, 1067, true},
    };
    quillo_test::TempDir tmp;
    // Lives outside the loop on purpose; a new one for each case would have nothing to carry over.
    AcquireBuffers buffers;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp.path() / std::to_string(i++);
        const Fixture f = build(dir, c.sources);
        // Keeps the first 60 % of the file: 100,000 bytes become 60,000. Multiplying first
        // matters, as 3 / 5 alone is 0 in integers.
        if (c.truncate_level) fs::resize_file(*f.level_path, fs::file_size(*f.level_path) * 3 / 5);
        const lr::PreviewEntry entry{kUuid, kDigest, c.code};
        // The reference for every case, including the cut-short and turned ones that are not
        // compared with djpeg.
        auto fresh = lrcat_acquire_pixels(f.companion, entry, std::nullopt, false, false);
        auto got = lrcat_acquire_pixels(f.companion, entry, std::nullopt, false, false, buffers);
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, c.w);
        EXPECT_EQ(got->height, c.h);
        ASSERT_EQ(got->rgba.size(), std::size_t{c.w} * c.h * 4);
        // Compared inside EXPECT_TRUE so that a mismatch prints the message and not millions of
        // byte values.
        EXPECT_TRUE(got->rgba == fresh->rgba) << "the pixels differ from a decode into fresh memory";
        if (c.djpeg) {
            // The rendering the ladder decoded, written on its own for djpeg.
            const fs::path jpeg_file = dir / "rendering.jpg";
            const auto [w, h] = *(c.sources.level ? c.sources.level : c.sources.lrprev ? c.sources.lrprev
                                                                                     : c.sources.root);
            // Encodes the picture again instead of cutting it out of the preview file, which
            // relies on jpeg() giving the same bytes for the same size.
            write_file(jpeg_file, jpeg(w, h));
            const auto want = djpeg_rgba(jpeg_file, dir / "rendering.ppm");
            ASSERT_TRUE(want);
            EXPECT_TRUE(got->rgba == *want) << "the pixels differ from djpeg's";
        }
        // As the ingest road does once the photo is analysed.
        buffers.give_back(std::move(got->rgba));
        // Shows that the frame's memory really went back. Otherwise the next case would start from
        // an empty buffer and the comparison would prove nothing.
        EXPECT_GT(buffers.frame.capacity(), 0u);
    }
}

// The photo is given a rating and a colour label so that the empty rating below is a choice of the
// function and not a lack of input.
TEST(DirectAcquire, MetaCarriesTheCatalogFactsAndLeavesRatingLabelAndOrientationToTheCaller) {
    lr::LrcatPhoto p;
    p.id_global = "G1";
    p.rating = 4;
    p.color_label = "red";
    p.capture_time = "2023-05-17T14:03:22";
    p.gps_lat = 43.5f;
    p.gps_lon = 4.6f;
    p.focal_mm = 400.0;
    p.aperture = "f/5.6";
    p.shutter = "1/2000 s";
    p.iso = "800";
    p.camera_model = "Z 9";
    p.lens = "NIKKOR Z 800mm f/6.3 VR S";
    const auto m = lrcat_direct_meta(p, std::string("NIKON CORPORATION"));
    EXPECT_EQ(m.captured_at, "2023-05-17T14:03:22");
    EXPECT_EQ(m.camera_make, "NIKON CORPORATION");
    EXPECT_EQ(m.camera_model, "Z 9");
    EXPECT_EQ(m.lens, p.lens);
    EXPECT_EQ(m.iso, "800");
    EXPECT_EQ(m.aperture, "f/5.6");
    EXPECT_EQ(m.shutter_speed, "1/2000 s");
    EXPECT_EQ(m.focal_mm, 400.0);
    EXPECT_EQ(m.lat, 43.5f);
    EXPECT_EQ(m.lon, 4.6f);
    EXPECT_FALSE(m.rating);
    EXPECT_FALSE(m.orientation);
    EXPECT_FALSE(m.camera_serial);
    // The make comes only from the second argument, never from the photo.
    EXPECT_FALSE(lrcat_direct_meta(p, std::nullopt).camera_make);
    // Catalogs hold blank capture times; such a photo has none.
    for (const char* blank : {"", "  ", "\t"}) {
        p.capture_time = blank;
        EXPECT_FALSE(lrcat_direct_meta(p, std::nullopt).captured_at) << '"' << blank << '"';
    }
}

}  // namespace
