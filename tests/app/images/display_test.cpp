/*
 * Tests how display images are chosen, built and stored: from a Lightroom preview, from the
 * original file, from a remembered preview, or from a JPEG pushed by a client. Catalog writes
 * small SQLite files that play the Lightroom side, while DisplayDb opens a migrated database with
 * two photos, and DisplayPublish adds a way to make version writes fail. A local build returns a
 * staged file that reaches its final path only when it is published, so the tests publish before
 * they read the result. The later tests cover the extra small images made from thumbnails and the
 * shrinking of thumbnails that are too large.
 */
#include "app/images/display.h"

#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/sources/path_text.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/images/image_fixtures.h"
#include "tests/support/test_support.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::images;
namespace db = quillo_core::db;
using quillo_test::images::make_jpeg;

namespace {

// A 3 x 2 frame whose pixels are their own letters (in the red byte).
Frame letters() {
    // Six letters fill 3 x 2 pixels exactly, so spell() gives "ABC/DEF" for the untouched frame.
    Frame f;
    f.width = 3;
    f.height = 2;
    for (char c : std::string("ABCDEF")) f.rgba.insert(f.rgba.end(), {static_cast<std::uint8_t>(c), 0, 0, 255});
    return f;
}
// Reads the red byte of each pixel, row by row with '/' between rows, so a turn or a mirror can be
// compared as text.
std::string spell(const Frame& f) {
    std::string s;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        if (y) s += '/';
        for (std::uint32_t x = 0; x < f.width; ++x) s += static_cast<char>(f.rgba[(y * f.width + x) * 4]);
    }
    return s;
}

// "BC" is a quarter turn clockwise: the left column, read upwards, becomes the first row, so
// ABC/DEF turns into DA/EB/FC and the frame is 2 x 3. The last three codes are not valid ones and
// must leave the picture as it is.
TEST(PreviewOrient, CodesTurnAndMirror) {
    struct Case {
        std::string code, want;
    } cases[] = {
        {"AB", "ABC/DEF"},    {"BC", "DA/EB/FC"},   {"CD", "FED/CBA"}, {"DA", "CF/BE/AD"},
        {"BA", "CBA/FED"},    {"DC", "DEF/ABC"},    {"AD", "AD/BE/CF"}, {"CB", "FC/EB/DA"},
        {"ab", "ABC/DEF"},    {"ABC", "ABC/DEF"},   {"", "ABC/DEF"},
    };
    for (const auto& c : cases) {
        const auto o = PreviewOrient::from_lr_code(c.code);
        EXPECT_EQ(spell(o.apply(letters())), c.want) << c.code;
        // The way back to letters is checked only where the code gave a value.
        if (o.value) {
            EXPECT_EQ(o.code(), c.code);
        }
    }
}

// Writes a file and creates its parent folders first, since a stream does not make them. Without
// `bytes` the file is empty, enough for tests that look only at names.
void touch(const fs::path& p, const std::vector<std::uint8_t>& bytes = {}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(PickPreviewLevel, ChoosesTheSmallestLargeEnough) {
    quillo_test::TempDir tmp;
    const fs::path dir = tmp / "Cat Previews.lrdata";
    const std::string uuid = "A1B2-C3D4", digest = "d1";
    // Levels lie two folders deep: the first character of the uuid, then its first four.
    const fs::path folder = dir / "A" / "A1B2";
    // "+1024" is there to show that a leading plus sign is accepted as part of the number: asking
    // for 1000 has to find it.
    for (const char* n : {"320", "640", "1280", "2048", "+1024"}) touch(folder / (uuid + "-" + digest + "_" + n));
    // Names whose ending is not a plain number are no levels. If "4096.jpg" were read as 4096, the
    // request for 4000 would pick it.
    for (const char* n : {"4096.jpg", "+", ""}) touch(folder / (uuid + "-" + digest + "_" + n));
    // This one belongs to another digest; were the digest ignored, its 9999 would answer the
    // request for 4000.
    touch(folder / (uuid + "-other_9999"));
    // The smallest level not below the wanted size wins, so 1600 gives 2048 and 640 gives itself.
    // When all are too small the largest is taken: 4000 gives 2048.
    struct Case {
        std::uint32_t wanted, want;
    } cases[] = {{1600, 2048}, {4000, 2048}, {640, 640}, {1000, 1024}, {1, 320}};
    for (const auto& c : cases) {
        auto l = pick_preview_level(dir, uuid, digest, c.wanted);
        ASSERT_TRUE(l) << c.wanted;
        EXPECT_EQ(l->size, c.want) << c.wanted;
        EXPECT_EQ(l->path.parent_path(), folder);
    }
    EXPECT_FALSE(pick_preview_level(dir, "A1B", digest, 100));
    // A uuid from the database never leads outside the preview folder.
    for (const char* bad : {"../../x", "/etc", "A1B2/../..", "A1B2 C"})
        EXPECT_FALSE(pick_preview_level(dir, bad, digest, 100)) << bad;
}

// A Lightroom Classic catalog and its preview cache, as SQLite files.
struct Catalog {
    fs::path catalog, lrdata;

    // Three photos are in the catalog either way. Without previews the cache folder is not even
    // created. With them, photo 8 is stored turned ("BC") and photo 9 has a uuid that climbs out
    // of the folder.
    Catalog(const fs::path& dir, bool with_previews) {
        catalog = dir / "My Cat.lrcat";
        lrdata = dir / "My Cat Previews.lrdata";
        exec(catalog, "CREATE TABLE Adobe_images (id_local INTEGER, id_global TEXT);"
                      "INSERT INTO Adobe_images VALUES (7, 'LR-1'), (8, 'LR-2'), (9, 'LR-3');");
        if (with_previews) {
            exec(lrdata / "previews.db",
                 "CREATE TABLE ImageCacheEntry (imageId INTEGER, uuid TEXT, digest TEXT, orientation TEXT);"
                 "INSERT INTO ImageCacheEntry VALUES (7, 'ABCD-0001', 'dg', NULL), (8, 'BCDE-0002', 'dg', 'BC'),"
                 " (9, '../../../tmp', 'dg', NULL);");
        }
    }
    // A function of its own because the ASSERT macros return from where they stand, which a
    // constructor does not allow. SQLite creates the file but not its folder, so the folder comes
    // first.
    static void exec(const fs::path& file, const char* sql) {
        fs::create_directories(file.parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // The path where a level has to lie to match the rows above, whose digest is "dg": "ABCD-0001"
    // at 2048 is A/ABCD/ABCD-0001-dg_2048.
    fs::path level(const std::string& uuid, std::uint32_t n) const {
        return lrdata / uuid.substr(0, 1) / uuid.substr(0, 4) / (uuid + "-dg_" + std::to_string(n));
    }
};

// A file that cannot be read gives no bytes, so a missing file shows up as a failed comparison.
std::vector<std::uint8_t> slurp(const fs::path& p) { return read_cache_file(p).value_or(Bytes{}); }

TEST(BuildLocalDisplay, PrefersTheLightroomPreview) {
    quillo_test::TempDir tmp;
    Catalog cat(tmp.path(), true);
    const auto small = make_jpeg(640, 480), big = make_jpeg(2048, 1536);
    // Of 640 and 2048, only the second covers the wanted 1600.
    touch(cat.level("ABCD-0001", 640), small);
    touch(cat.level("ABCD-0001", 2048), big);
    touch(cat.level("BCDE-0002", 1024), make_jpeg(40, 20));
    const fs::path root = tmp / "thumbnails";
    // Shared with the build, which records in it the source it used; the test reads it afterwards.
    auto stage = std::make_shared<quillo_core::Guarded<std::string>>(std::string("start"));

    LocalDisplayInputs in;
    in.catalog_path = cat.catalog.string();
    in.lr_id = "LR-1";
    in.wanted = 1600;
    in.root = root;
    in.stage = stage;
    auto r = build_local_display_staged(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->long_edge, 2048u);
    ASSERT_TRUE(r->preview);
    EXPECT_EQ(r->preview->first, cat.level("ABCD-0001", 2048).string());
    EXPECT_EQ(r->preview->second, "AB");
    // The build has only staged its file. publish() moves it to the path that is read below.
    ASSERT_TRUE(r->file && r->file->publish());
    // Upright levels are copied byte for byte, even when larger than wanted.
    EXPECT_EQ(slurp(thumb_path_for(root, cache_key("LR-1"), true)), big);
    EXPECT_EQ(stage->get(), "lr_preview");

    // A turned preview is re-encoded upright.
    in.lr_id = "LR-2";
    r = build_local_display_staged(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->preview->second, "BC");
    ASSERT_TRUE(r->file && r->file->publish());
    // The stored level is 40 x 20, and the quarter turn of "BC" makes it 20 x 40.
    EXPECT_EQ(jpeg_header_dims(slurp(thumb_path_for(root, cache_key("LR-2"), true))), (std::pair{20u, 40u}));

    // A hostile uuid finds no level, and nothing else is given.
    in.lr_id = "LR-3";
    EXPECT_FALSE(build_local_display_staged(in));
}

// The stored path of an original named outside UTF-8 is its text form: the
// file is read by the bytes it stands for.
TEST(BuildLocalDisplay, AnOriginalNamedOutsideUtf8IsReadByItsBytes) {
    quillo_test::TempDir tmp;
    Catalog cat(tmp.path(), false);
    // The byte E9 followed by an ASCII letter is not valid UTF-8, so the name cannot be kept as
    // plain text.
    const fs::path original = tmp / "photo_\xE9t\xE9.jpg";
    touch(original, make_jpeg(3000, 2000));
    LocalDisplayInputs in;
    in.catalog_path = cat.catalog.string();
    in.lr_path = quillo_core::path_text::path_text(original.string());
    in.lr_id = "LR-1";
    in.wanted = 1600;
    in.root = tmp / "thumbnails";
    in.stage = std::make_shared<quillo_core::Guarded<std::string>>(std::string("start"));
    auto r = build_local_display_staged(in);
    ASSERT_TRUE(r);
    // The 3000 x 2000 file brought down to 1600 shows that it was really opened and decoded.
    EXPECT_EQ(r->long_edge, 1600u);
    EXPECT_EQ(in.stage->get(), "original");
}

TEST(BuildLocalDisplay, FallsBackToTheOriginalThenTheRememberedPreview) {
    quillo_test::TempDir tmp;
    Catalog cat(tmp.path(), false);  // no preview cache at all
    const fs::path root = tmp / "thumbnails";
    const fs::path original = tmp / "photo.jpg";
    touch(original, make_jpeg(3000, 2000));
    auto stage = std::make_shared<quillo_core::Guarded<std::string>>(std::string("start"));

    LocalDisplayInputs in;
    in.catalog_path = cat.catalog.string();
    in.lr_path = original.string();
    in.lr_id = "LR-1";
    in.wanted = 1600;
    in.root = root;
    in.stage = stage;
    auto r = build_local_display_staged(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->long_edge, 1600u);
    EXPECT_FALSE(r->preview);
    EXPECT_EQ(stage->get(), "original");
    ASSERT_TRUE(r->file && r->file->publish());
    // 2000 * 1600 / 3000 is 1066.7, rounded to 1067.
    EXPECT_EQ(jpeg_header_dims(slurp(thumb_path_for(root, cache_key("LR-1"), true))), (std::pair{1600u, 1067u}));

    // A missing original: the remembered preview, its edge from its name.
    const fs::path remembered = tmp / "prev" / "x-y_1024";
    touch(remembered, make_jpeg(64, 48));
    in.lr_path = (tmp / "gone.jpg").string();
    in.preview_path = remembered.string();
    r = build_local_display_staged(in);
    ASSERT_TRUE(r);
    // The picture itself is 64 x 48, so 1024 can only come from the "_1024" in the name.
    EXPECT_EQ(r->long_edge, 1024u);
    EXPECT_EQ(stage->get(), "cached_preview");
    touch(tmp / "prev" / "preview.jpg", make_jpeg(64, 48));
    in.preview_path = (tmp / "prev" / "preview.jpg").string();
    r = build_local_display_staged(in);
    ASSERT_TRUE(r);
    // "preview.jpg" carries no size, so the edge is reported as 0 although the build succeeds.
    EXPECT_EQ(r->long_edge, 0u);

    // With the preview cache, the original and the remembered preview all missing, there is no
    // result.
    in.preview_path = (tmp / "prev" / "missing").string();
    EXPECT_FALSE(build_local_display_staged(in));
}

TEST(DecodeToDisplay, SizesAndEmbeddedFallback) {
    // 1200 is already below the limit of 1600: a small picture keeps its size and is never
    // enlarged here.
    auto small = decode_to_display_jpeg(make_jpeg(1200, 800), "/x/a.JPG", 1600);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->long_edge, 1200u);
    EXPECT_EQ(jpeg_header_dims(small->jpeg), (std::pair{1200u, 800u}));
    // A file that does not decode but carries a JPEG inside still gives one.
    std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    const auto inner = make_jpeg(300, 200);
    // The JPEG starts after twelve bytes of text, so it has to be searched for inside the data.
    junk.insert(junk.end(), inner.begin(), inner.end());
    auto emb = decode_to_display_jpeg(junk, "/x/a.jpg", 1600);
    ASSERT_TRUE(emb);
    EXPECT_EQ(emb->long_edge, 300u);
    // A hundred equal bytes neither decode nor contain a JPEG.
    EXPECT_FALSE(decode_to_display_jpeg(std::vector<std::uint8_t>(100, 7), "/x/a.png", 1600));
}

// The pair is previews first, photos second. A catalog without a cache gives 0 of 3, while a
// missing catalog gives no pair at all. The count goes by rows of the cache database: no level
// file exists here, yet all 3 count.
TEST(PreviewCoverage, CountsPreviewsAndPhotos) {
    quillo_test::TempDir tmp;
    Catalog none(tmp / "a", false);
    EXPECT_EQ(preview_coverage(none.catalog), (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
    Catalog some(tmp / "b", true);
    EXPECT_EQ(preview_coverage(some.catalog), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
    EXPECT_FALSE(preview_coverage(tmp / "missing.lrcat"));
}

TEST(DecodePreviewRgba, OrientsAndCaps) {
    // Turned, 3200 x 1000 becomes 1000 x 3200; the cap of 1600 on the long side then halves it to
    // 500 x 1600.
    auto f = decode_preview_rgba_bytes(make_jpeg(3200, 1000), PreviewOrient::from_lr_code("BC"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 500u);
    EXPECT_EQ(f->height, 1600u);
    EXPECT_EQ(f->rgba.size(), 500u * 1600u * 4u);
}

// A fresh migrated database per test with the photos LR-1 and fp:1, neither with a thumbnail path.
// `gate` is declared after `tmp` and so is destroyed before it, while the folder of its file still
// exists.
struct DisplayDb : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    db::DbGate gate;
    fs::path root;
    void SetUp() override {
        gate = std::move(*db::DbGate::open((tmp / "q.duckdb").string()));
        // The writer stays locked until SetUp returns, which frees it for the test body.
        auto w = gate.writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO images (lr_id, thumbnail_path) VALUES ('LR-1', NULL), ('fp:1', NULL)"));
        root = tmp / "thumbnails";
    }
    // Gives -1 when the query yields no value, so a check for a version above 0 also proves that
    // the row was found.
    std::int64_t display_version(const char* id) {
        auto r = gate.read_pool->lock();
        return r->query_i64("SELECT display_version FROM images WHERE lr_id = ?", quillo_core::db::params(id))
            ->value_or(-1);
    }
};

// 2000 x 1500 is scaled to 1600 x 1200. A JPEG already within the limit is stored byte for byte,
// without another lossy encoding.
TEST_F(DisplayDb, PushedJpegsAreShrunkToTheDisplaySize) {
    ASSERT_TRUE(write_pushed_display(root, "LR-1", make_jpeg(2000, 1500), 1600, *gate.writer));
    EXPECT_EQ(jpeg_header_dims(slurp(thumb_path_for(root, "LR-1", true))), (std::pair{1600u, 1200u}));
    EXPECT_GT(display_version("LR-1"), 0);
    const auto as_sent = make_jpeg(1024, 768);
    ASSERT_TRUE(write_pushed_display(root, "fp:1", as_sent, 1600, *gate.writer));
    // The id "fp:1" is stored under the file key "fp_1", with the colon replaced.
    EXPECT_EQ(slurp(thumb_path_for(root, "fp_1", true)), as_sent);
}

// Every display writer stores the new display_version first and only then
// moves its file into place: a failed store leaves the old display file
// (or none) and no staged bytes beside it.
struct DisplayPublish : DisplayDb {
    // Renaming the column makes every later write to display_version fail while the rest of the
    // table stays usable. The lock is released on return, so the code under test can take the
    // writer.
    void break_versions() {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE images RENAME COLUMN display_version TO display_version_gone"));
    }
    // Staged files are recognised by a leading dot in their name. If `root` does not exist, the
    // walk ends at once and the count is 0.
    std::size_t staged_left() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(".")) ++n;
        return n;
    }
};

TEST_F(DisplayPublish, APushedJpegWaitsForItsVersion) {
    const fs::path dest = thumb_path_for(root, "LR-1", true);
    const auto old_bytes = make_jpeg(300, 200), pushed = make_jpeg(640, 480);
    ASSERT_TRUE(write_cache_file(dest, old_bytes));
    break_versions();
    // The two calls cover both starting points: LR-1 has an old display file that must survive
    // unchanged, and fp:1 has none, so none may appear.
    EXPECT_FALSE(write_pushed_display(root, "LR-1", pushed, 1600, *gate.writer));
    EXPECT_EQ(slurp(dest), old_bytes);
    EXPECT_FALSE(write_pushed_display(root, "fp:1", pushed, 1600, *gate.writer));
    EXPECT_FALSE(fs::exists(thumb_path_for(root, "fp_1", true)));
    EXPECT_EQ(staged_left(), 0u);
}

TEST_F(DisplayPublish, ALocalBuildIsStagedUntilItsVersionIsStored) {
    const fs::path original = tmp / "photo.jpg";
    ASSERT_TRUE(write_cache_file(original, make_jpeg(2000, 1000)));
    const fs::path dest = thumb_path_for(root, "LR-1", true);
    const auto old_bytes = make_jpeg(300, 200);
    ASSERT_TRUE(write_cache_file(dest, old_bytes));
    LocalDisplayInputs in;
    in.lr_path = original.string();
    in.lr_id = "LR-1";
    in.root = root;

    // Built, but the display file is the old one until it is published.
    auto good = build_local_display_staged(in);
    ASSERT_TRUE(good && good->file);
    EXPECT_EQ(slurp(dest), old_bytes);
    EXPECT_TRUE(fs::exists(good->file->staged()));
    {
        // The block ends the writer lock before break_versions() takes the same lock further down.
        auto w = gate.writer->lock();
        ASSERT_TRUE(publish_display(*w, "LR-1", *good->file, 1234));
    }
    // `wanted` was left at its default, which takes 2000 x 1000 to 1600 x 800 here.
    EXPECT_EQ(jpeg_header_dims(slurp(dest)), (std::pair{1600u, 800u}));
    EXPECT_EQ(display_version("LR-1"), 1234);

    // A build whose version cannot be stored never replaces it.
    const auto published = slurp(dest);
    auto bad = build_local_display_staged(in);
    ASSERT_TRUE(bad && bad->file);
    // Broken only after the second build, so the build itself succeeds and the failure falls on
    // storing the version.
    break_versions();
    {
        auto w = gate.writer->lock();
        EXPECT_FALSE(publish_display(*w, "LR-1", *bad->file, 5678));
    }
    EXPECT_EQ(slurp(dest), published);
    // `bad` is still alive at this point, so the failed publish has removed the staged file itself
    // and did not leave that to the destructor.
    EXPECT_EQ(staged_left(), 0u);

    // A build nobody records leaves nothing behind either.
    in.lr_id = "LR-2";
    { auto dropped = build_local_display_staged(in); ASSERT_TRUE(dropped); }
    // `dropped` went out of scope unpublished: its destructor removes the staged file, and the
    // final path was never written.
    EXPECT_FALSE(fs::exists(thumb_path_for(root, "LR-2", true)));
    EXPECT_EQ(staged_left(), 0u);
}

TEST_F(DisplayDb, ExtraSmallIsBuiltOnceFromTheThumbnail) {
    const fs::path thumb = thumb_path_for(root, "LR-1", false);
    const fs::path xs = xs_path_for(root, "LR-1");
    // There is neither a thumbnail file nor a stored path yet, so nothing can be built.
    EXPECT_FALSE(build_xs(xs, thumb, "LR-1", root, "LR-1", *gate.read_pool));
    ASSERT_TRUE(write_cache_file(thumb, make_jpeg(800, 600)));
    auto b = build_xs(xs, thumb, "LR-1", root, "LR-1", *gate.read_pool);
    ASSERT_TRUE(b);
    // The long side becomes 96: 800 x 600 gives 96 x 72.
    EXPECT_EQ(jpeg_header_dims(*b), (std::pair{96u, 72u}));
    // The bytes returned are also the ones written to the cache path.
    EXPECT_EQ(slurp(xs), *b);
    // Through the stored path when the cache file is elsewhere.
    const fs::path elsewhere = tmp / "old" / "t.jpg";
    ASSERT_TRUE(write_cache_file(elsewhere, make_jpeg(50, 100)));
    {
        auto w = gate.writer->lock();
        ASSERT_TRUE(w->execute("UPDATE images SET thumbnail_path = ? WHERE lr_id = 'fp:1'",
                               quillo_core::db::params(elsewhere.string())));
    }
    // "fp:1" finds the database row and "fp_1" names the files. No thumbnail exists under that
    // key, so the source is the 50 x 100 file from the row, which gives 48 x 96.
    auto c = build_xs(xs_path_for(root, "fp_1"), thumb_path_for(root, "fp_1", false), "fp:1", root, "fp_1",
                      *gate.read_pool);
    ASSERT_TRUE(c);
    EXPECT_EQ(jpeg_header_dims(*c), (std::pair{48u, 96u}));
}

TEST(RecalculateThumbnails, ShrinksLargeAndListsSmallLightroomPhotos) {
    quillo_test::TempDir tmp;
    const fs::path root = tmp / "thumbnails";
    ASSERT_TRUE(write_cache_file(thumb_path_for(root, "LR-small", false), make_jpeg(400, 300)));
    ASSERT_TRUE(write_cache_file(thumb_path_for(root, "fp_small", false), make_jpeg(400, 300)));
    ASSERT_TRUE(write_cache_file(thumb_path_for(root, "LR-big", false), make_jpeg(2400, 1200)));
    ASSERT_TRUE(write_cache_file(thumb_path_for(root, "LR-exact", false), make_jpeg(1600, 1000)));
    // Each row is one case. LR-small is below 1600 and is listed; fp:small is as small but is not
    // a Lightroom photo, so it is left out. LR-big is shrunk, LR-exact already fits, and "gone"
    // has no file and lands in neither list.
    std::vector<RecalcRow> rows = {{"LR-small", {}}, {"fp:small", {}}, {"LR-big", {}}, {"LR-exact", {}}, {"gone", {}}};
    auto out = recalculate_thumbnails(rows, root, 1600);
    EXPECT_EQ(out.too_small, std::vector<std::string>{"LR-small"});
    EXPECT_EQ(out.examined, 2u);
    EXPECT_EQ(out.shrunk, std::vector<std::string>{"LR-big"});
    EXPECT_EQ(jpeg_header_dims(slurp(thumb_path_for(root, "LR-big", false))), (std::pair{1600u, 800u}));
}

}  // namespace
