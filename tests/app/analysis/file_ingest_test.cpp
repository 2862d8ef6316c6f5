/*
 * Sends photo files through ingest_one and the independent_files_worker threads, then checks the
 * image rows, skip records and batch state they leave in the fixture's database. ingest_one
 * answers false when a photo is stored, skipped as rejected or cannot be opened, and true when the
 * file was read but gave no usable picture. One breaker lives as long as a test, so failures add
 * up from call to call and can pause the batch. The worker tests share one import among threads,
 * which obey the batch's control and sequence number. A last table covers the parsing of the
 * worker count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/analysis/file_ingest.h"
#include "app/analysis/identify_session.h"
#include "core/migrations/settings.h"
#include "core/db/duckdb.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/wiring/state_fixture.h"
#include "core/decode/image_source.h"
#include "support/test_support.h"
#include "tests/core/decode/image_source/cjpeg_quadrants.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace db = quillo_core::db;
namespace fs = std::filesystem;
namespace scan = quillo_core::source_scan;
using quillo_core::ingest_breaker::IngestBreaker;

const std::string kXmpHead =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)";
const std::string kXmpTail = "</rdf:RDF></x:xmpmeta>";

// The caller gives only the attributes, such as xmp:Rating="-1", and gets a whole packet that
// serves both as the text of a sidecar and as the payload embedded in a JPEG.
std::string xmp_description(const std::string& attrs) {
    return kXmpHead +
           R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:exif="http://ns.adobe.com/exif/1.0/" )" +
           attrs + "/>" + kXmpTail;
}

struct FileIngest : ingest_test::StateFixture {
    fs::path dir;
    // GoogleTest builds a new fixture for each test, so the count of failures starts afresh there
    // and carries over between the calls within one.
    IngestBreaker breaker;

    void SetUp() override {
        // The base goes first: the lines below use its state and its temporary folder.
        StateFixture::SetUp();
        // A photo is stored only once a detector has looked at it.
        quillo_test::load_tiny_detector(state);
        dir = tmp / "photos";
        fs::create_directories(dir);
    }
    void write(const fs::path& p, const fixtures::Bytes& b) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    void write_text(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
    fs::path photo(const std::string& name, std::uint32_t w = 900, std::uint32_t h = 600) {
        auto p = dir / name;
        write(p, fixtures::encode_jpeg(fixtures::quadrants(w, h), w, h));
        return p;
    }
    // Takes time, size and inode from the real file, so a test can compare them with the stored
    // row. For a missing file st keeps its zeros, which lets a test list a file that does not
    // exist.
    scan::IngestItem item(const fs::path& p, const std::string& lr_id) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return scan::IngestItem{lr_id, p.string(), "sub/dir", static_cast<std::uint64_t>(st.st_mtime),
                                static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
    }
    // The 7 is the session id, which the first test reads back from the row.
    bool ingest(const scan::IngestItem& it, const std::string& catalog = "Folder A") {
        return ingest_one(state, catalog, 7, it, "folder", breaker);
    }
    // "reason|detail" of the photo's skip rows, in order.
    std::string skips(const std::string& lr_id) {
        // No skip rows give an empty string, because string_agg over nothing is NULL. A NULL
        // detail shows as "-", so a rejected photo reads "rejected|-", and "?" means that the
        // query gave no value.
        return str("SELECT COALESCE(string_agg(reason || '|' || COALESCE(detail, '-'), ';' ORDER BY id), '') "
                   "FROM analysis_skips WHERE lr_id = ?",
                   db::params(lr_id))
            .value_or("?");
    }
    void setting(const char* key, const char* value) {
        // The writer lock ends with this function, before the test calls ingest, which writes to
        // the same database.
        auto w = state.writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(*w, key, value));
    }
    // seq 5 is the number the imports built by IndependentFiles carry, so their workers take this
    // batch for their own.
    void running_batch() {
        state.batches->batch.with([](BatchState& b) {
            b.status = BatchStatus::running;
            b.control = BatchControl::run;
            b.total = 40;
            b.seq = 5;
        });
    }
};

TEST_F(FileIngest, StoresAPhotoWithWhatIsKnownOfItsFile) {
    const auto p = photo("a.jpg");
    // The sidecar shares the photo's name apart from the extension. Its positions are degrees and
    // decimal minutes: 48 + 51.5 / 60 = 48.858 and 2 + 21 / 60 = 2.35, the values expected below.
    write_text(dir / "a.xmp", xmp_description(R"(exif:GPSLatitude="48,51.5N" exif:GPSLongitude="2,21.0E")"));
    const auto it = item(p, "fp:a");
    EXPECT_FALSE(ingest(it));
    EXPECT_EQ(skips("fp:a"), "");
    auto r = state.read_pool->lock();
    auto row = r->query_row(
        "SELECT catalog, session_id, lr_path, rel_dir, file_size, file_ino, file_mtime, sidecar_sig, pixel_sig, "
        "dop_sig, lat, lon FROM images WHERE lr_id = 'fp:a'");
    // The first test is for a query that failed, the second for one that found no row; the order
    // matters, since the inner value exists only if the outer one does.
    ASSERT_TRUE(row && *row);
    const auto& x = **row;
    EXPECT_EQ(x.str(0), "Folder A");
    EXPECT_EQ(x.i64(1), 7);
    EXPECT_EQ(x.str(2), p.string());
    EXPECT_EQ(x.str(3), "sub/dir");
    EXPECT_EQ(x.i64(4), static_cast<std::int64_t>(it.size));
    EXPECT_EQ(x.i64(5), static_cast<std::int64_t>(it.ino));
    EXPECT_EQ(x.i64(6), static_cast<std::int64_t>(it.mtime));
    EXPECT_NE(x.str(7), "absent");  // the sidecar exists
    EXPECT_TRUE(x.str(8).starts_with("jpeg:")) << x.str(8);
    EXPECT_TRUE(x.is_null(9));
    EXPECT_NEAR(x.f64(10), 48.858, 1e-3);  // the sidecar's position wins
    EXPECT_NEAR(x.f64(11), 2.35, 1e-3);
}

TEST_F(FileIngest, FailuresAreRecordedWithTheirReason) {
    setting("skip_rejected", "1");
    // Owned by another source: the file is never read (it does not exist).
    exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('fp:taken', 'Other \"src\"', '/x/y.jpg')");
    // Rejected in the sidecar: never read either.
    write_text(dir / "rej.xmp", xmp_description(R"(xmp:Rating="-1")"));
    // Rejected only in the file's embedded packet: read, then skipped.
    const std::string packet = xmp_description(R"(xmp:Rating="-1")");
    fixtures::Bytes app1;
    const std::string id = "http://ns.adobe.com/xap/1.0/";
    app1.insert(app1.end(), id.begin(), id.end());
    // An XMP segment is the namespace name, a zero byte, then the packet. The string's iterators
    // leave out its terminator, so the zero is added by hand; without it the packet would not be
    // recognised.
    app1.push_back(0);
    app1.insert(app1.end(), packet.begin(), packet.end());
    write(dir / "embedded.jpg",
          fixtures::with_segment(fixtures::encode_jpeg(fixtures::quadrants(900, 600), 900, 600), 0xE1, app1));
    // Can be read but is no picture, so it must give decode_error and not the read_error of a
    // missing file.
    write(dir / "garbage.jpg", fixtures::Bytes(500, 0x33));
    // Three planes of nothing but 255: a uniformly white composite is recorded as no_composite and
    // not stored as a photo.
    fixtures::PsdSpec blank;
    blank.planes.assign(3, fixtures::Bytes(16, 255));
    write(dir / "flat.psd", fixtures::build_psd(blank));

    // want is the answer of ingest_one: false for the collision and the two rejected photos, true
    // for the two files that were read without yielding a picture.
    struct Case {
        std::string name, lr_id;
        fs::path path;
        bool want;
        std::string skips;
    };
    const std::vector<Case> cases{
        {"collision", "fp:taken", dir / "missing1.jpg", false,
         "id_collision|fp:taken already belongs to source \"Other \"src\"\" (/x/y.jpg)"},
        {"sidecar reject", "fp:rej", dir / "rej.jpg", false, "rejected|-"},
        {"embedded reject", "fp:emb", dir / "embedded.jpg", false, "rejected|-"},
        {"undecodable", "fp:garbage", dir / "garbage.jpg", true,
         "decode_error|could not decode image " + (dir / "garbage.jpg").string()},
        {"no composite", "fp:flat", dir / "flat.psd", true, "no_composite|"},
    };
    for (const auto& c : cases) {
        // The file's numbers are made up: two of the paths do not exist, and these cases check
        // only the answer and the skip record.
        scan::IngestItem it{c.lr_id, c.path.string(), "", 1, 1, 1};
        EXPECT_EQ(ingest(it), c.want) << c.name;
        const auto got = skips(c.lr_id);
        // An expected text ending in "|" leaves the detail open and is compared as a prefix;
        // "rejected|-" ends in "-" and must match whole.
        if (c.skips.ends_with("|"))
            EXPECT_TRUE(got.starts_with(c.skips)) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.skips) << c.name;
    }
    EXPECT_EQ(i64("SELECT COUNT(*) FROM images"), 1);  // only the other source's photo
    // Collisions, rejections and undecodable files do not trip the breaker.
    EXPECT_FALSE(breaker.tripped());

    // With the setting off, rejected photos are analysed.
    setting("skip_rejected", "0");
    // The same file under a new id, so the row counted next can only come from this call.
    EXPECT_FALSE(ingest({"fp:emb2", (dir / "embedded.jpg").string(), "", 1, 1, 1}));
    EXPECT_EQ(i64("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:emb2'"), 1);
}

TEST_F(FileIngest, ARunOfUnreadableFilesPausesTheBatchOnce) {
    running_batch();
    testing::internal::CaptureStderr();
    // The breaker trips at 20 failures in a row. i == 18 is the 19th, with the batch still
    // running; i == 19 pauses it; the 21st shows that a tripped breaker does not report or pause
    // again.
    for (int i = 0; i < 21; ++i) {
        EXPECT_FALSE(ingest({fmt::format("fp:gone{}", i), (dir / fmt::format("gone{}.jpg", i)).string(), "", 1, 1, 1}));
        if (i == 18) {
            EXPECT_EQ(state.batches->batch.get().status, BatchStatus::running);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const auto b = state.batches->batch.get();
    EXPECT_EQ(b.status, BatchStatus::paused);
    EXPECT_EQ(b.control, BatchControl::pause);
    EXPECT_TRUE(b.halted.starts_with("source_not_found: ")) << b.halted;
    EXPECT_NE(b.halted.find("gone0.jpg"), std::string::npos) << b.halted;  // the first failure of the run
    std::size_t breaker_lines = 0, paused_lines = 0;
    // Moves one character past each hit, so find goes on to the next one and the loop ends at
    // npos. The log must hold one line of each kind for the 21 failures.
    for (std::size_t at = 0; (at = err.find("INGEST BREAKER — 20 échecs", at)) != std::string::npos; ++at)
        ++breaker_lines;
    for (std::size_t at = 0; (at = err.find("BATCH PAUSED (source_not_found: ", at)) != std::string::npos; ++at)
        ++paused_lines;
    EXPECT_EQ(breaker_lines, 1u) << err;
    EXPECT_EQ(paused_lines, 1u) << err;
    EXPECT_NE(err.find("sur \"Folder A\""), std::string::npos);
    // The failures after the trip are still recorded, so no file goes missing from the skip list.
    EXPECT_EQ(i64("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'read_error'"), 21);
}

TEST_F(FileIngest, ADecodedFileEndsTheRunOfFailures) {
    running_batch();
    // 19 failures, one file that can be read, 19 more: 38 failures in total but never 20 in a row.
    // The garbage file does not decode, yet reading it is enough to reset the count.
    for (int i = 0; i < 19; ++i) ingest({fmt::format("fp:g{}", i), (dir / "nope.jpg").string(), "", 1, 1, 1});
    write(dir / "garbage.jpg", fixtures::Bytes(500, 0x33));
    EXPECT_TRUE(ingest({"fp:garbage", (dir / "garbage.jpg").string(), "", 1, 1, 1}));
    for (int i = 0; i < 19; ++i) ingest({fmt::format("fp:h{}", i), (dir / "nope.jpg").string(), "", 1, 1, 1});
    EXPECT_FALSE(breaker.tripped());
    EXPECT_EQ(state.batches->batch.get().status, BatchStatus::running);
}

// A 151-megapixel JPEG, the size of today's largest camera frames, made by
// cjpeg: analysed and stored like any photo, with its 800 px thumbnail. A
// progressive JPEG declaring 20000 x 15000 (about 900 MB of coefficients,
// past every decode's reach) is read but recorded as too large, with its
// size, and answers true so a RAW+JPEG pair can fall back on the other file.
TEST_F(FileIngest, ACameraSizeJpegIsAnalysedAndOneBeyondReachIsTooLarge) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    const fs::path big = dir / "big.jpg";
    ASSERT_TRUE(cjpeg_quadrants::write(big, 14204, 10652));
    const fs::path small = tmp / "small.jpg";
    ASSERT_TRUE(cjpeg_quadrants::write(small, 64, 48, {"-progressive"}));
    const fs::path huge = dir / "huge.jpg";
    // A 64 x 48 file whose header is made to claim 20000 x 15000, so the size limit is tested
    // without writing a file of that size.
    write(huge, cjpeg_quadrants::declaring(fixtures::read_file(small), 20000, 15000));

    EXPECT_FALSE(ingest(item(big, "fp:big")));
    EXPECT_EQ(skips("fp:big"), "");
    const auto thumb = str("SELECT thumbnail_path FROM images WHERE lr_id = 'fp:big'");
    ASSERT_TRUE(thumb);
    const auto dims = quillo_core::image_source::jpeg_frame_dims(fixtures::read_file(*thumb), 0);
    ASSERT_TRUE(dims) << *thumb;
    // The shorter side is the one brought to 800; at 14204 x 10652 the longer one comes to about
    // 1067.
    EXPECT_EQ(std::min(dims->first, dims->second), 800u);
    EXPECT_GT(dims->first, dims->second);  // landscape, as the photo

    EXPECT_TRUE(ingest(item(huge, "fp:huge")));
    EXPECT_EQ(skips("fp:huge"),
              "too_large|image of 20000 x 15000 pixels is larger than the decoder accepts: " + huge.string());
    EXPECT_EQ(i64("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:huge'"), 0);
}

struct IndependentFiles : FileIngest {
    std::unique_ptr<IndependentImport> import(const std::vector<fs::path>& files) {
        auto imp = std::make_unique<IndependentImport>();
        // Ids follow the position in the list: if:0, if:1 and so on.
        for (std::size_t i = 0; i < files.size(); ++i) imp->items.push_back(item(files[i], fmt::format("if:{}", i)));
        imp->session_id = 3;
        // Workers go on only while the batch has this same number.
        imp->seq = 5;
        return imp;
    }
    // The threads work on one import by reference and are joined before returning, so the counters
    // a test reads afterwards are final.
    void run(IndependentImport& imp, int workers) {
        std::vector<std::thread> ts;
        for (int i = 0; i < workers; ++i) ts.emplace_back([&] { independent_files_worker(state, imp); });
        for (auto& t : ts) t.join();
    }
};

// The generated detector finds a box in every photo: no stored file gets a
// "no_detection" record, and the source row is made once.
TEST_F(IndependentFiles, WorkersShareTheListAndReportProgress) {
    running_batch();
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) files.push_back(photo(fmt::format("p{}.jpg", i)));
    files.push_back(dir / "missing.jpg");
    auto imp = import(files);
    run(*imp, 3);

    EXPECT_EQ(i64("SELECT COUNT(*) FROM images WHERE catalog = '__independent_files__'"), 6);
    // A photo can have several boxes and the join repeats it for each, so DISTINCT is needed to
    // count photos.
    EXPECT_EQ(i64("SELECT COUNT(DISTINCT i.id) FROM images i JOIN detections d ON d.image_id = i.id "
                  "WHERE i.catalog = '__independent_files__'"),
              6);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'no_detection'"), 0);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'read_error'"), 1);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM catalogs WHERE name = '__independent_files__' AND kind = 'independent'"), 1);
    // Progress counts files dealt with, not photos stored: 6 stored plus 1 missing make 7, in the
    // import, the batch and the progress record alike.
    EXPECT_EQ(imp->done.load(), 7u);
    EXPECT_EQ(state.batches->batch.get().done, 7u);
    const auto progress = state.identify->processing_progress.get();
    EXPECT_EQ(progress.max_index, 7u);
    EXPECT_EQ(progress.total, 7u);
    EXPECT_GT(progress.updated_at, 0u);
}

TEST_F(IndependentFiles, StopsForCancelAndForAnotherBatch) {
    std::vector<fs::path> files{photo("a.jpg"), photo("b.jpg")};
    struct Case {
        const char* name;
        BatchControl control;
        std::uint64_t seq;
    };
    // One reason to stop at a time: the first case has the right number but a cancel, the second
    // says run but belongs to batch 6 while the import carries 5.
    for (const auto& c : {Case{"cancelled", BatchControl::cancel, 5}, Case{"other batch", BatchControl::run, 6}}) {
        state.batches->batch.with([&](BatchState& b) {
            b.status = BatchStatus::running;
            b.control = c.control;
            b.seq = c.seq;
            b.done = 0;
        });
        auto imp = import(files);
        run(*imp, 2);
        // Workers must look at the batch before taking their first file, otherwise done would not
        // be 0.
        EXPECT_EQ(imp->done.load(), 0u) << c.name;
        EXPECT_EQ(state.batches->batch.get().done, 0u) << c.name;
    }
    EXPECT_EQ(i64("SELECT COUNT(*) FROM images"), 0);
}

TEST_F(IndependentFiles, PausedWorkersWaitThenGoOn) {
    std::vector<fs::path> files{photo("a.jpg")};
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::paused;
        b.control = BatchControl::pause;
        b.seq = 5;
    });
    auto imp = import(files);
    std::thread worker([&] { independent_files_worker(state, *imp); });
    // Long enough for a worker that ignored the pause to have most likely finished its single
    // photo, which done would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(imp->done.load(), 0u);
    // seq stays 5, so the waiting worker still sees its own batch and goes on; a worker that never
    // noticed the change would leave the join below hanging.
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.control = BatchControl::run;
    });
    worker.join();
    EXPECT_EQ(imp->done.load(), 1u);
}

TEST(ScanWorkers, ParsesTheWorkerCount) {
    struct Case {
        const char* text;
        std::optional<std::size_t> want;
    };
    // Accepted are the numbers 1 to 32 with at most one leading plus. Spaces are not trimmed, and
    // a text without digits, such as "" or "+", gives no value rather than 0.
    for (const auto& c : std::vector<Case>{{"+8", 8},
                                           {"1", 1},
                                           {"32", 32},
                                           {"0", std::nullopt},
                                           {"33", std::nullopt},
                                           {"abc", std::nullopt},
                                           {"", std::nullopt},
                                           {"+", std::nullopt},
                                           {"++8", std::nullopt},
                                           {"-3", std::nullopt},
                                           {" 4", std::nullopt},
                                           {"4 ", std::nullopt}})
        EXPECT_EQ(parse_worker_count(c.text), c.want) << c.text;
}

}  // namespace
