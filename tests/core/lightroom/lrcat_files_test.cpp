// Catalog file access, preview files and XMP text: the URI and companion
// rules, a catalog held by another process (exclusive lock, or frames
// waiting in its write-ahead log), damaged files, preview pyramids holding
// baseline, progressive and arithmetic streams, bound ids per statement.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "core/lightroom/audit.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/lightroom/lrcat_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;
using nlohmann::json;
using namespace quillo_test::lrcat;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters as raw bytes, with no terminator and no check of the encoding, so invalid
// UTF-8 can be passed on purpose.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LrcatPaths, UriCompanionFolderAndDirectAvailability) {
    // In a URI "#" would start the fragment, "?" the query and "%" an escape, so these three are
    // encoded or SQLite would open another path. Slashes and spaces stay as they are.
    EXPECT_EQ(lr::sqlite_uri("/Volumes/Photo #1/100% Birds?.lrcat"), "file:/Volumes/Photo %231/100%25 Birds%3f.lrcat");
    // A byte that is not UTF-8 becomes the replacement character, here the three bytes EF BF BD.
    EXPECT_EQ(lr::sqlite_uri(std::string("/a/\xff.lrcat")), "file:/a/\xEF\xBF\xBD.lrcat");
    EXPECT_EQ(lr::lrdata_dir("/a/b/My Catalog.lrcat"), fs::path("/a/b/My Catalog Previews.lrdata"));
    // Only the last extension is dropped, so a dot inside the catalog's name survives.
    EXPECT_EQ(lr::lrdata_dir("/a/b/birds.2024.lrcat"), fs::path("/a/b/birds.2024 Previews.lrdata"));
    // A name that is not UTF-8 gets no companion folder at all, unlike the URI above, where the
    // bad byte is replaced. A bare file name without a folder gets none either.
    EXPECT_EQ(lr::lrdata_dir(std::string("/a/b/\xff\xfe.lrcat")), std::nullopt);
    EXPECT_EQ(lr::lrdata_dir("Cat.lrcat"), std::nullopt);

    quillo_test::TempDir tmp;
    const fs::path cat = tmp / "Birds 2024.lrcat";
    const fs::path companion = tmp / "Birds 2024 Previews.lrdata";
    // The parts are added one at a time, then one is taken away, to show that the catalog and
    // previews.db are both required. One-byte files are enough: the answer rests on their
    // presence, not on their content.
    EXPECT_FALSE(lr::direct_available(cat));
    fs::create_directories(companion);
    std::ofstream(companion / "previews.db") << "x";
    EXPECT_FALSE(lr::direct_available(cat)) << "no catalog file";
    std::ofstream(cat) << "x";
    EXPECT_TRUE(lr::direct_available(cat));
    fs::remove(companion / "previews.db");
    EXPECT_FALSE(lr::direct_available(cat)) << "a companion folder without previews.db";
}

TEST(LrcatPaths, PreviewFileNamesAndUnsafeIds) {
    // The folders come from the uuid: its first character, then its first four, so "2A1B3C4D-AAAA"
    // lies under 2/2A1B. The file name joins the uuid and the digest with a hyphen.
    EXPECT_EQ(lr::lrprev_path("/c", "2A1B3C4D-AAAA", "5e6f"), fs::path("/c/2/2A1B/2A1B3C4D-AAAA-5e6f.lrprev"));
    // A uuid needs four characters for its folder, and neither it nor the digest may carry
    // anything that could lead out of the companion folder. The umlauts take eight bytes, so
    // length alone would let them pass.
    for (std::string_view uuid : {"2A1", "", "../../etc/passwd", "2A1B/x", "2A1B\\x", "ÄÄÄÄ"})
        EXPECT_EQ(lr::lrprev_path("/c", uuid, "5e6f"), std::nullopt) << uuid;
    for (std::string_view digest : {"", "../x", "a/b", "a.b", "x y"})
        EXPECT_EQ(lr::lrprev_path("/c", "2A1B3C4D", digest), std::nullopt) << digest;
    // The reader answers a refused uuid in the same way as a missing file: with nothing.
    EXPECT_EQ(lr::lrprev_largest_jpeg("/nonexistent", "2A1", "5e6f"), std::nullopt);
}

TEST(LrcatText, ColourLabels) {
    // Blanks around a label are dropped, the ideographic and the no-break space included, and case
    // is ignored beyond ASCII, as "GRÜN" shows. A label that names no colour gives nothing rather
    // than a default.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {" Rouge ", "red"}, {"GRÜN", "green"}, {"\u3000Gelb\u00a0", "yellow"}, {"藍色", "blue"}, {"パープル", "purple"},
        {"VIOLET", "purple"}, {"Review", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}};
    for (const auto& [label, want] : cases) EXPECT_EQ(lr::canonical_color_label(label), want) << label;
}

// Makes a packet of four leading bytes and a zlib stream, cut to keep bytes if asked. The leading
// bytes are the same for a short text and for one of nearly 16 MiB, and both are expected to read
// back, so they cannot serve the reader as an exact length.
Bytes compressed(std::string_view text, std::size_t keep = SIZE_MAX) {
    // The bound is the worst case for this input. compress replaces n by the size really used, and
    // the resize below drops the unused tail, which would otherwise follow the stream as zeros.
    uLongf n = compressBound(text.size());
    Bytes z(n);
    EXPECT_EQ(compress(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
    z.resize(std::min<std::size_t>(n, keep));
    Bytes out;
    out.reserve(4 + z.size());
    for (std::uint8_t b : {0, 0, 1, 0}) out.push_back(b);
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

TEST(LrcatText, XmpPacketText) {
    const std::string xml = "<x:xmpmeta tiff:Make=\"Canon\"/>";
    // Plain text is recognised behind leading blanks, and those blanks are kept in the result.
    EXPECT_EQ(lr::xmp_packet_text(bytes_of("  " + xml)), "  " + xml);
    // Plain text with a bad byte is repaired with the replacement character, whereas the same
    // fault in inflated bytes, further down, refuses the packet.
    EXPECT_EQ(lr::xmp_packet_text(bytes_of("\n<a>\xff</a>")), "\n<a>\xEF\xBF\xBD</a>");
    EXPECT_EQ(lr::xmp_packet_text(bytes_of("abcde")), std::nullopt);
    EXPECT_EQ(lr::xmp_packet_text(bytes_of(" \t\r\n")), std::nullopt);
    EXPECT_EQ(lr::xmp_packet_text(compressed(xml)), xml);
    EXPECT_EQ(lr::xmp_packet_text(compressed(xml, 10)), std::nullopt) << "a truncated stream";
    EXPECT_EQ(lr::xmp_packet_text(compressed("<a>\xff\xfe</a>")), std::nullopt) << "inflated bytes not UTF-8";
    Bytes garbage{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(lr::xmp_packet_text(garbage), std::nullopt);
    // A bomb: 32 MiB of blanks from a few kilobytes.
    const std::string big(32u << 20, ' ');
    const Bytes bomb = compressed(big);
    // Makes sure that the packet really is small, so its own size gives no hint of the 32 MiB it
    // inflates to.
    EXPECT_LT(bomb.size(), 64u * 1024);
    EXPECT_EQ(lr::xmp_packet_text(bomb), std::nullopt);
    // The counterpart of the bomb: with its two brackets the text is 6 bytes short of 16 MiB, and
    // it must come back whole.
    const std::string fits((16u << 20) - 8, ' ');
    EXPECT_EQ(lr::xmp_packet_text(compressed("<" + fits + ">")).value_or("").size(), fits.size() + 2);
}

// The attribute form wins over the element form whichever comes first in the text, and a value
// that is blank after trimming counts as none. Entities are decoded once only: "&amp;lt;" gives
// "&lt;" and not "<". Unclosed values are refused, not read to the end of the text.
TEST(LrcatText, XmpTagValue) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"(<rdf:Description tiff:Make="Canon"/>)", "Canon"},
        {"<tiff:Make>NIKON CORPORATION</tiff:Make>", "NIKON CORPORATION"},
        {R"(<d tiff:Make="AT&amp;T"/>)", "AT&T"},
        {R"(<d tiff:Make="   "/>)", std::nullopt},
        {R"(<d tiff:Make="Attr"/><tiff:Make>Elem</tiff:Make>)", "Attr"},
        {"<tiff:Make>Elem</tiff:Make><d tiff:Make=\"Attr\"/>", "Attr"},
        {R"(<d tiff:Make="unclosed/>)", std::nullopt},
        {"<tiff:Make>no close", std::nullopt},
        {"<tiff:Model>X</tiff:Model>", std::nullopt},
        {"<tiff:Make>&amp;lt;&quot;&apos;&gt;</tiff:Make>", "&lt;\"'>"},
        {"<tiff:Make>\u00a0Sony\n</tiff:Make>", "Sony"},
    };
    for (const auto& [xmp, want] : cases) EXPECT_EQ(lr::xmp_tag_value(xmp, "tiff:Make"), want) << xmp;
}

// Gives each test its own catalog of 300 photos without previews, so a test may lock, extend or
// damage it freely. A failed assertion in SetUp keeps the test body from running without a
// catalog.
class LrcatHeld : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLO_NEED_FIXTURES(missing_lrcat_tools());
        auto c = make_catalog(tmp_.path(), {"--photos", "300", "--no-previews"});
        ASSERT_TRUE(c);
        catalog_ = *c;
    }
    // A function that returns a value cannot use ASSERT, so a failed read is recorded here and 0
    // returned, which also fails the caller's comparison.
    std::size_t photos(sqlite3* db) {
        auto l = lr::enumerate_photos(db);
        EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
        return l ? l->photos.size() : 0;
    }
    quillo_test::TempDir tmp_;
    fs::path catalog_;
};

TEST_F(LrcatHeld, ALockedCatalogIsReadImmutableAndSaysSo) {
    // In exclusive locking mode the connection keeps its lock after COMMIT. In the normal mode the
    // lock would end with the transaction, and the live open below would succeed.
    Holder lightroom(catalog_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                               "UPDATE Adobe_images SET rating = 5 WHERE id_local = 1; COMMIT;");
    ASSERT_TRUE(lightroom.ok());
    // Taken once the holder has done its writing, so any later difference comes from the opens
    // under test.
    const auto before = folder_state(tmp_.path());

    auto live = lr::open_catalog_live(catalog_);
    ASSERT_FALSE(live);
    EXPECT_THAT(live.error().message(), ::testing::HasSubstr("database is locked"));
    auto conn = lr::open_catalog(catalog_);
    ASSERT_TRUE(conn) << conn.error().to_string();
    // The caller still gets its 300 photos but is told that they were read from the file as it
    // lies, not through a live connection.
    EXPECT_FALSE(conn->live);
    EXPECT_EQ(photos(conn->get()), 300u);
    // The connection is closed before the folders are compared, so that files left by closing
    // would show as well.
    conn = {};
    EXPECT_EQ(folder_state(tmp_.path()), before);

    // With the lock gone the same call is live again: the fallback follows from the state of the
    // catalog at each open and is not remembered.
    lightroom.stop();
    auto after = lr::open_catalog(catalog_);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->live);
}

// A reader of a write-ahead log writes to its shared-memory index, so the
// user's log is never read in place. While its writer holds it, the live
// open is refused and the file is read as it lies, marked not live; once
// the writer has gone and left its log, a private copy is read live. Every
// file beside the catalog, the index included, stays byte for byte, and no
// copy is left behind.
TEST_F(LrcatHeld, RowsWaitingInTheWriteAheadLogAreSeenOnlyLive) {
    // Automatic checkpoints are switched off so that the 25 new rows stay in the log. A checkpoint
    // would copy them into the catalog file, and the live and the immutable read would then agree
    // on 325.
    std::string sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN;";
    for (int i = 0; i < 25; ++i)
        sql += fmt::format("INSERT INTO Adobe_images (id_local, id_global, pick, rating) VALUES ({}, 'WAL-{}', 0, 0);",
                           5000 + i, i);
    sql += "COMMIT;";
    // Counts the entries in the temporary folder that bear the copies' prefix. The test compares
    // two counts rather than expecting 0, since other runs may have left or be using some.
    auto copies = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            n += e.path().filename().string().starts_with("quillo-lrcat-");
        return n;
    };
    const std::size_t copies_before = copies();
    Holder lightroom(catalog_, sql);
    ASSERT_TRUE(lightroom.ok());
    // Without a log beside the catalog the rest of the test would prove nothing.
    ASSERT_TRUE(fs::exists(lr::wal_path_of(catalog_)));
    const auto held = folder_state(tmp_.path());

    auto live = lr::open_catalog_live(catalog_);
    ASSERT_FALSE(live);
    // The refusal has a code of its own here, while the exclusive lock in the test above is
    // recognised by SQLite's message.
    EXPECT_EQ(live.error().code(), "catalog_in_use");
    auto conn = lr::open_catalog(catalog_);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_FALSE(conn->live);
    EXPECT_EQ(photos(conn->get()), 300u) << "read as the file lies";
    conn = {};
    EXPECT_EQ(folder_state(tmp_.path()), held);

    // The writer ends without a checkpoint: its log stays beside the catalog.
    lightroom.stop();
    // A clean close of the last connection would normally fold the log into the catalog and delete
    // it, so this checks that the holder ended without one.
    ASSERT_TRUE(fs::exists(lr::wal_path_of(catalog_)));
    const auto left = folder_state(tmp_.path());
    conn = lr::open_catalog(catalog_);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_TRUE(conn->live);
    // The 300 photos of the catalog file plus the 25 rows from the log.
    EXPECT_EQ(photos(conn->get()), 325u);
    auto frozen = lr::open_sqlite_immutable(catalog_);
    ASSERT_TRUE(frozen);
    EXPECT_EQ(photos(frozen->get()), 300u) << "the immutable read ignores the log";
    // Both connections are closed before the folder and the copies are compared, because a private
    // copy may exist for as long as its connection is open.
    conn = {};
    frozen = {};
    EXPECT_EQ(folder_state(tmp_.path()), left);
    EXPECT_EQ(copies(), copies_before);

    // With no temporary folder for the copy, the live read fails with its
    // reason (no exception out of the caller's thread), and the catalog is
    // read as its file lies.
    {
        // On POSIX the temporary folder is taken from TMPDIR, and asking for one that does not
        // exist is an error. For the same reason copies() is not called inside this block: it
        // would throw.
        quillo_test::ScopedEnv no_tmp("TMPDIR", (tmp_.path() / "no-such-folder").c_str());
        auto none = lr::open_catalog_live(catalog_);
        ASSERT_FALSE(none);
        EXPECT_THAT(none.error().message(), ::testing::HasSubstr("no temporary folder"));
        conn = lr::open_catalog(catalog_);
        ASSERT_TRUE(conn) << conn.error().to_string();
        // Failing to make the copy costs the 25 waiting rows but not the catalog: the read falls
        // back to the file and says so through live.
        EXPECT_FALSE(conn->live);
        EXPECT_EQ(photos(conn->get()), 300u);
        conn = {};
    }
    EXPECT_EQ(folder_state(tmp_.path()), left);
}

// A catalog left in write-ahead-log mode by a clean close has no log
// beside it; a read-only live open would create one (and its index).
TEST_F(LrcatHeld, ACatalogInLogModeWithoutItsLogIsReadWithoutCreatingIt) {
    {
        // The closing of this only connection moves the new row into the catalog file and removes
        // the log. The file itself stays marked as being in log mode, which is the state the test
        // needs.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(catalog_.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; INSERT INTO Adobe_images (id_local, id_global) VALUES (9000, 'W');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ASSERT_FALSE(fs::exists(lr::wal_path_of(catalog_)));
    const auto before = folder_state(tmp_.path());
    auto conn = lr::open_catalog(catalog_);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_FALSE(conn->live);
    // The 300 photos and the row inserted above: nothing waits in a log, so reading the file as it
    // lies misses nothing although it is marked not live.
    EXPECT_EQ(photos(conn->get()), 301u);
    EXPECT_FALSE(lr::open_catalog_live(catalog_));
    conn = {};
    EXPECT_EQ(folder_state(tmp_.path()), before);
}

TEST_F(LrcatHeld, MissingAndForeignFilesAnswerTheirSqliteError) {
    // SQLite creates a missing database on a plain open. The comparison after the three attempts
    // shows that none of them does so.
    const auto before = folder_state(tmp_.path());
    const fs::path missing = tmp_ / "Gone.lrcat";
    EXPECT_FALSE(lr::open_catalog(missing));
    EXPECT_FALSE(lr::open_catalog_live(missing));
    EXPECT_FALSE(lr::open_sqlite_immutable(missing));
    EXPECT_EQ(folder_state(tmp_.path()), before) << "an open created a file";

    const fs::path text = tmp_ / "Notes.lrcat";
    std::ofstream(text) << std::string(4096, 'x');
    // The failure may show at the open or at the first statement, and both are accepted as long as
    // SQLite's message gets through.
    auto conn = lr::open_catalog(text);
    // The immutable fallback opens lazily; the first statement answers.
    if (conn) {
        auto l = lr::enumerate_photos(conn->get());
        ASSERT_FALSE(l);
        EXPECT_THAT(l.error().message(), ::testing::HasSubstr("file is not a database"));
    } else {
        EXPECT_THAT(conn.error().message(), ::testing::HasSubstr("file is not a database"));
    }

    // A database that is no catalog: the live probe fails, the reads say why.
    const fs::path other = tmp_ / "Other.lrcat";
    {
        sqlite3* db = nullptr;
        sqlite3_open(other.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The live open tries the image table before it hands out a connection, so a sound database
    // without that table is refused at once.
    EXPECT_THAT(lr::open_catalog_live(other).error().message(), ::testing::HasSubstr("no such table: Adobe_images"));
    // The general open falls back to the immutable read, which does not look at the tables. The
    // caller therefore learns from the first read what is wrong.
    auto o = lr::open_catalog(other);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->live);
    EXPECT_THAT(lr::count_photos(o->get()).error().message(), ::testing::HasSubstr("no such table"));
    EXPECT_FALSE(lr::read_keyword_paths(o->get(), std::vector<std::string>{"a"}));
    // This read returns a plain set with no room for an error, so here a missing table looks the
    // same as no edited images.
    EXPECT_TRUE(lr::edited_image_ids(o->get()).empty());
}

// Damaged pages in the middle of the image table: the enumeration keeps its
// rows and says it stopped; the id set fails rather than come back short.
TEST_F(LrcatHeld, ADamagedCatalogIsNeverTakenForAShortOne) {
    // Both the table and img_global are damaged, because SQLite can answer a query from an index
    // without visiting the table. With only one of them hit, a read might pass the damage by.
    auto pages = cli_rows(catalog_, "SELECT name, pageno FROM dbstat WHERE pagetype = 'leaf' AND name IN "
                                    "('Adobe_images', 'img_global') ORDER BY pageno");
    ASSERT_TRUE(pages.is_array());
    // The catalog comes from the fixture tools, so its page size is asked for and not assumed.
    auto size = cli_rows(catalog_, "PRAGMA page_size");
    const std::int64_t page = size[0]["page_size"].get<std::int64_t>();
    std::map<std::string, std::vector<std::int64_t>> leaves;
    for (const auto& r : pages) leaves[r["name"]].push_back(r["pageno"]);
    // The middle is taken as size / 2: of three leaves that is the second, of two the last. Either
    // way a sound leaf comes first, so rows are found before the damage.
    ASSERT_GE(leaves["Adobe_images"].size(), 3u);
    ASSERT_GE(leaves["img_global"].size(), 2u);
    {
        // The inner block closes the stream, and so writes out its buffer, before the catalog is
        // opened again.
        std::fstream f(catalog_, std::ios::in | std::ios::out | std::ios::binary);
        for (const auto& name : {"Adobe_images", "img_global"}) {
            const auto& l = leaves[name];
            f.seekp((l[l.size() / 2] - 1) * page);
            const std::string junk(static_cast<std::size_t>(page), '\x5a');
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    }
    auto conn = lr::open_catalog(catalog_);
    ASSERT_TRUE(conn);
    auto listing = lr::enumerate_photos(conn->get());
    ASSERT_TRUE(listing);
    // A listing may be partial as long as it says so. The bounds below demand some rows but fewer
    // than 300, so neither an empty nor a full listing passes.
    EXPECT_FALSE(listing->complete());
    EXPECT_THAT(*listing->stopped, ::testing::HasSubstr("malformed"));
    EXPECT_GT(listing->photos.size(), 0u);
    EXPECT_LT(listing->photos.size(), 300u);
    auto ids = lr::all_photo_ids(conn->get());
    // An id set has no mark for being incomplete, and a missing id could be taken for a deleted
    // photo, so here damage is an error.
    ASSERT_FALSE(ids) << ids->ids.size() << " ids";
    EXPECT_THAT(ids.error().to_string(), ::testing::HasSubstr("malformed"));
}

// The statements a connection runs, with the number of their bound ids.
struct Traced {
    std::vector<std::pair<std::string, int>> stmts;
    // For a statement event SQLite passes the prepared statement as the third argument, and the
    // second is the pointer given at registration. sqlite3_sql returns the text with its
    // placeholders unfilled, and it is copied because it belongs to the statement.
    static int on(unsigned, void* self, void* p, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        static_cast<Traced*>(self)->stmts.emplace_back(sql, sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(p)));
        return 0;
    }
    // The counts come in the order the statements ran, one for each run whose text starts with
    // head.
    std::vector<int> binds_of(std::string_view head) const {
        std::vector<int> out;
        for (const auto& [sql, n] : stmts)
            if (sql.starts_with(head)) out.push_back(n);
        return out;
    }
};

TEST_F(LrcatHeld, BatchedReadsBindFiveHundredIdsAStatement) {
    auto conn = lr::open_catalog(catalog_);
    ASSERT_TRUE(conn);
    Traced t;
    sqlite3_trace_v2(conn->get(), SQLITE_TRACE_STMT, &Traced::on, &t);
    std::vector<std::string> ids;
    std::vector<std::int64_t> locals;
    // None of these ids is in the catalog. The test is about how the reads are split, so their
    // results do not matter.
    for (int i = 0; i < 1200; ++i) {
        ids.push_back(fmt::format("missing-{}", i));
        locals.push_back(100000 + i);
    }
    ASSERT_TRUE(lr::read_places(conn->get(), ids));
    ASSERT_TRUE(lr::read_capture_times(conn->get(), ids));
    ASSERT_TRUE(lr::read_camera_makes(conn->get(), locals));
    // An empty list must run no statement at all: one more would show as a fourth entry in the
    // first expectation below.
    ASSERT_TRUE(lr::read_places(conn->get(), {}));
    // One id more than a full batch: the last statement is bound to a single id, and no id is
    // dropped at the edge.
    ASSERT_TRUE(lr::read_keyword_paths(conn->get(), std::span(ids).first(501)));
    // 1200 ids make two full batches of 500 and a rest of 200.
    EXPECT_EQ(t.binds_of("SELECT i.id_global, ico.value"), (std::vector<int>{500, 500, 200}));
    EXPECT_EQ(t.binds_of("SELECT id_global, captureTime"), (std::vector<int>{500, 500, 200}));
    EXPECT_EQ(t.binds_of("SELECT image, xmp"), (std::vector<int>{500, 500, 200}));
    EXPECT_EQ(t.binds_of("SELECT i.id_global, CAST(ki.tag"), (std::vector<int>{500, 1}));
    // The keywords are read once for the whole call, without bound ids, although the links above
    // took two batches.
    EXPECT_EQ(t.binds_of("SELECT CAST(id_local AS INTEGER), name, CAST(parent"), (std::vector<int>{0}));
}

// Preview pyramids made of junk and cjpeg streams: the largest stream the
// decoder accepts (baseline or progressive, not arithmetic) comes back whole.
TEST(LrcatPreviews, LargestAcceptedStreamOfAPyramidAndRootPixels) {
    QUILLO_NEED_FIXTURES(missing_lrcat_tools());
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"cjpeg", "-version"}) ? std::nullopt
                                                                              : std::optional<std::string>("missing cjpeg (apt libjpeg-turbo-progs)"));
    quillo_test::TempDir tmp;
    // Noise compresses badly, so a stream's size follows its picture's.
    auto ppm = [&](const std::string& name, int w, int h) {
        std::ofstream f(tmp / name, std::ios::binary);
        f << "P6\n" << w << " " << h << "\n255\n";
        // A fixed nonzero seed makes the noise the same in each run. It must not be 0, since
        // shifting and combining zeros would yield zeros for ever, and such a picture compresses
        // to almost nothing.
        std::uint32_t x = 2463534242u;
        for (int i = 0; i < w * h * 3; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            f.put(static_cast<char>(x & 0xff));
        }
        return (tmp / name).string();
    };
    const auto small = ppm("s.ppm", 64, 48), mid = ppm("m.ppm", 320, 240), big = ppm("b.ppm", 640, 480);
    // Puts the options between the program name and the output and input paths, and returns the
    // path of the new file.
    auto cjpeg = [&](std::vector<std::string> opts, const std::string& in, const std::string& out) {
        opts.insert(opts.begin(), "cjpeg");
        opts.insert(opts.end(), {"-outfile", (tmp / out).string(), in});
        EXPECT_TRUE(quillo_test::command_output(opts)) << out;
        return (tmp / out).string();
    };
    const auto baseline = cjpeg({"-quality", "90"}, small, "base.jpg");
    const auto progressive = cjpeg({"-progressive", "-quality", "90"}, mid, "prog.jpg");
    const auto arithmetic = cjpeg({"-arithmetic", "-quality", "90"}, big, "arith.jpg");
    // The refused stream has to be the largest. Otherwise taking the largest without asking the
    // decoder would give the same answer, and the test could not tell the two apart.
    ASSERT_GT(fs::file_size(arithmetic), fs::file_size(progressive));

    auto cat = make_catalog(tmp / "cat", {"--photos", "40", "--lrprev-jpegs", baseline + "," + arithmetic + "," + progressive,
                                          "--lrprev-count", "4"});
    ASSERT_TRUE(cat);
    const auto before = folder_state(tmp / "cat");
    const fs::path companion = *lr::lrdata_dir(*cat);
    const Bytes want = read_file(progressive);
    int found = 0;
    const json manifest = manifest_of(*cat);
    for (const auto& [id, e] : manifest["previews"].items()) {
        const std::string uuid = e[0], digest = e[1];
        // Only some of the 40 photos have a preview file. For the others the reader must answer
        // with nothing, and they are not counted.
        if (!fs::exists(*lr::lrprev_path(companion, uuid, digest))) {
            EXPECT_EQ(lr::lrprev_largest_jpeg(companion, uuid, digest), std::nullopt);
            continue;
        }
        ++found;
        EXPECT_EQ(lr::lrprev_largest_jpeg(companion, uuid, digest), want) << uuid;
    }
    // Guards the loop: had no preview file been found, it would have passed without comparing a
    // single stream.
    EXPECT_EQ(found, 4);

    // Root pixels: found by uuid and digest together.
    auto rows = cli_rows(companion / "root-pixels.db", "SELECT uuid, digest, hex(jpegData) AS h FROM RootPixels LIMIT 3");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        auto got = lr::root_pixels_jpeg(companion, r["uuid"].get<std::string>(), r["digest"].get<std::string>());
        ASSERT_TRUE(got);
        // Upper-case digits, two to a byte, as SQLite's hex() writes them.
        std::string hex;
        for (auto b : *got) hex += fmt::format("{:02X}", b);
        EXPECT_EQ(hex, r["h"].get<std::string>());
        // The uuid exists but the digest does not match, so a picture stored for another state of
        // the photo is not handed out.
        EXPECT_EQ(lr::root_pixels_jpeg(companion, r["uuid"].get<std::string>(), "another"), std::nullopt);
    }
    EXPECT_EQ(folder_state(tmp / "cat"), before);
    EXPECT_EQ(lr::root_pixels_jpeg(tmp / "nowhere", rows[0]["uuid"].get<std::string>(),
                                   rows[0]["digest"].get<std::string>()),
              std::nullopt);
    // Asking for pixels in a folder that does not exist gives nothing, and must not create the
    // folder either.
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

}  // namespace
