/*
 * Drives ingest_frame over a freshly migrated database in a temporary folder and reads the outcome
 * back with SQL. A test builds a synthetic frame and an identity, sends them through the fixture's
 * ingest helper, then checks the photo row, its boxes, the skip log, the change journal, the
 * session counter and the thumbnail folder. Several tests rename a table or column so that one
 * step of the write fails, then rename it back before looking at what is left. The detector must
 * sit in the state's slot before a frame goes in, since without one the photo is skipped. The
 * choose_classify_frame test stands apart and needs neither database nor detector.
 */
#include "app/analysis/ingest_frame.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../classify/classify_support.h"
#include "app/analysis/skip_log.h"
#include "app/classify/classify_hooks.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "ingest_support.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::IngestDb;

// Member order matters, because members are built in the order declared: the state opens its
// database under tmp, db holds a reference to state, and session is inserted through db.
// Destruction runs in reverse, so the state is gone before the folder it lives in.
class IngestFrameTest : public ::testing::Test {
protected:
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state = quillo_test::open_ingest_state(tmp.path());
    IngestDb db{state};
    std::int64_t session = db.new_session();

    // A photo is stored only once a detector has looked at it.
    IngestFrameTest() { quillo_test::load_tiny_detector(state); }

    // Passes lr_id twice, as the photo's id and again as a later argument, and drops the returned
    // IngestEnd. A test that needs the end value calls ingest_frame itself. The default minimum of
    // 800 is met by the longer edge: 800x600 gets past the size gate, 500x799 does not.
    void ingest(const std::string& lr_id, AcquiredFrame frame, IngestIdentity identity = {},
                std::uint32_t min_size = 800) {
        ingest_frame(state, "src", session, lr_id, std::move(frame), std::move(identity), min_size, lr_id, 3,
                     std::nullopt);
    }
    // Joins through images, so a photo without a row counts 0 rather than failing.
    std::int64_t boxes_of(const std::string& lr_id) {
        return db.count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = '" +
                        lr_id + "'");
    }
    // Walks the whole tree and leaves directories out of the count, so a leftover temporary file
    // at any depth would show up as one too many.
    std::size_t thumbnail_files() {
        std::size_t files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path() / "thumbnails"))
            files += e.is_regular_file() ? 1 : 0;
        return files;
    }
    // Reads the session's own counter, not the number of image rows. It grows with each stored
    // pass, so one photo ingested twice adds 2.
    std::int64_t image_count() { return db.count(fmt::format("SELECT image_count FROM sessions WHERE id = {}", session)); }
};

// Reads in binary so that two thumbnails can be compared byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the path alone. Everything else keeps its default, including seen_new, so the photo is
// treated as one that may already have a row.
IngestIdentity at_path(std::string path) {
    IngestIdentity id;
    id.path = std::move(path);
    return id;
}

// Checks the two gates in front of storage and how they combine. The size gate obeys the
// skip_small_images setting; the blank gate hits a uniform RAW frame only from 800 px up and
// leaves a uniform JPEG alone.
TEST_F(IngestFrameTest, SizeAndBlankGates) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        bool skip_small;
        bool uniform;
        const char* path;
        const char* skipped_as;  // nullptr: stored
        // Also compared for the skips that give none: blank_frame expects no detail at all, while
        // too_small records the size as text, such as 700x500.
        std::optional<std::string> detail = std::nullopt;
    };
    // The sizes sit on the boundary. A uniform RAW frame of 800 px is skipped as blank; one of 799
    // px is stored, with the size check switched off so that the small-frame gate does not catch
    // it first.
    const Case cases[] = {
        {"small frame skipped", 700, 500, true, false, "/p/a.jpg", "too_small", "700x500"},
        {"small upright frame skipped", 500, 799, true, false, "/p/f.jpg", "too_small", "500x799"},
        {"small frame analysed with the check off", 700, 500, false, false, "/p/b.jpg", nullptr},
        {"uniform RAW frame of 800 px", 800, 600, true, true, "/p/c.NEF", "blank_frame"},
        {"uniform JPEG frame", 800, 600, true, true, "/p/d.jpg", nullptr},
        {"uniform RAW frame of 799 px", 799, 600, false, true, "/p/e.nef", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the row on each turn, so the setting has to take effect on the very next ingest
        // without rebuilding the state.
        db.exec(std::string("INSERT OR REPLACE INTO settings VALUES ('skip_small_images', '") +
                (c.skip_small ? "1" : "0") + "')");
        // A new id per case keeps the rows and skips of earlier cases out of the queries below.
        std::string id = "p" + std::to_string(n++);
        auto frame = c.uniform ? quillo_test::grey_frame(c.w, c.h, 128) : quillo_test::textured_frame(c.w, c.h, 200);
        ingest(id, std::move(frame), at_path(c.path));
        auto stored = db.count("SELECT COUNT(*) FROM images WHERE lr_id = '" + id + "'");
        auto reason = db.str("SELECT reason FROM analysis_skips WHERE lr_id = '" + id + "'");
        if (c.skipped_as) {
            EXPECT_EQ(stored, 0);
            EXPECT_EQ(reason, c.skipped_as);
            EXPECT_EQ(db.str("SELECT label FROM analysis_skips WHERE lr_id = '" + id + "'"), c.path);
            EXPECT_EQ(db.str("SELECT detail FROM analysis_skips WHERE lr_id = '" + id + "'"), c.detail);
        } else {
            EXPECT_EQ(stored, 1);
            EXPECT_FALSE(reason.has_value());
        }
    }
    // The totals cover the whole table: of six frames two are too small, one is blank and three
    // are stored. A skipped frame does not raise the session counter.
    auto snap = skip_log_snapshot(state);
    EXPECT_EQ(snap.counts["too_small"], 2u);
    EXPECT_EQ(snap.counts["blank_frame"], 1u);
    EXPECT_EQ(image_count(), 3);
}

// A capture time the sources write in a form the database cannot read is
// no time: the photo is still stored and analysed, and the log names it.
TEST_F(IngestFrameTest, AnUnreadableCaptureTimeStoresThePhotoWithoutOne) {
    struct Case {
        const char* lr_id;
        std::optional<std::string> text;
        std::optional<std::string> stored;
        bool logged;
    };
    // Two cases mark the edges of the rule. A date with colons, 2023:06:01, is readable and is
    // stored with dashes; a text of blanks counts as no time given, so it is stored as NULL and
    // not logged.
    const Case cases[] = {
        {"t:exif-zero", "0000-00-00T00:00:00", std::nullopt, true},
        {"t:partial", "2019-05", std::nullopt, true},
        {"t:odd-zone", "2023-06-01T07:08:09 CEST", std::nullopt, true},
        {"t:exif", "2023:06:01 07:08:09", "2023-06-01 07:08:09", false},
        {"t:blank", "   ", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Textured and 1200 px wide, so neither the size gate nor the blank gate can interfere and
        // only the capture time differs between cases.
        auto frame = quillo_test::textured_frame(1200, 900, 210);
        frame.meta.captured_at = c.text;
        ingest(c.lr_id, std::move(frame), at_path(std::string("/p/") + c.lr_id + ".jpg"));
        EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM images WHERE analyzed_at IS NOT NULL AND lr_id = '") +
                           c.lr_id + "'"),
                  1)
            << c.lr_id;
        EXPECT_EQ(db.str(std::string("SELECT CAST(captured_at AS VARCHAR) FROM images WHERE lr_id = '") + c.lr_id + "'"),
                  c.stored)
            << c.lr_id;
    }
    // Read once, after all the cases have run. A log that cannot be read becomes empty text, which
    // makes the cases that expect a line fail.
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    for (const auto& c : cases) {
        const std::string line = std::string("capture time of \"") + c.lr_id + "\" not read: \"" + c.text.value_or("") + "\"";
        // Comparing the search result with the flag tests both directions: the line must be there
        // for an unreadable time and must be absent for a readable or blank one.
        EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << line << "\n" << log;
    }
}

TEST_F(IngestFrameTest, ThePhotoIsStoredWithThumbnailAndFileFacts) {
    quillo_test::load_tiny_detector(state);
    IngestIdentity id = at_path("/photos/2024/fox.jpg");
    id.file_mtime = 1700000000;
    id.file_size = 12345;
    id.file_ino = 77;
    id.content_hash = "abc";
    id.rel_dir = "2024";
    id.develop_sig = "dev1";
    id.pixel_sig = "px";
    auto frame = quillo_test::textured_frame(1200, 900, 220);
    frame.rating = 4;
    frame.color_label = "red";
    frame.meta.camera_make = "Canon";
    // Given in seconds as decimal text; it is stored as a fraction for display, 1 / 0.004 = 250,
    // hence 1/250 s below.
    frame.meta.shutter_speed = "0.004";
    ingest("fp:1", std::move(frame), id);

    // The cast lets one helper read columns of any type as text. NULL stays an empty optional,
    // which the checks on sidecar_sig and dop_sig depend on.
    auto row = [&](const std::string& col) { return db.str("SELECT CAST(" + col + " AS VARCHAR) FROM images WHERE lr_id = 'fp:1'"); };
    EXPECT_EQ(row("lr_path"), "/photos/2024/fox.jpg");
    EXPECT_EQ(row("catalog"), "src");
    EXPECT_EQ(row("file_size"), "12345");
    EXPECT_EQ(row("file_ino"), "77");
    EXPECT_EQ(row("develop_sig"), "dev1");
    EXPECT_EQ(row("pixel_sig"), "px");
    // Signatures the identity did not carry are stored as NULL, not as empty text.
    EXPECT_FALSE(row("sidecar_sig").has_value());
    EXPECT_FALSE(row("dop_sig").has_value());
    EXPECT_EQ(row("rating"), "4");
    EXPECT_EQ(row("color_label"), "red");
    EXPECT_EQ(row("camera_make"), "Canon");
    EXPECT_EQ(row("shutter_speed"), "1/250 s");
    EXPECT_TRUE(row("analyzed_at").has_value());
    EXPECT_GT(db.count("SELECT thumb_version FROM images WHERE lr_id = 'fp:1'"), 0);

    auto thumb = row("thumbnail_path");
    ASSERT_TRUE(thumb.has_value());
    std::ifstream in(*thumb, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Has to stop the test, because the checks below index from the end of the buffer.
    ASSERT_GT(bytes.size(), 4u);
    // A JPEG opens with FF D8 and closes with FF D9. Finding the closing pair shows that the file
    // was written to its end.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
    // Only the published file: the temporary sibling was renamed.
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(*thumb).parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // Every pass through the store counts, new photo or known one.
    ingest("fp:1", quillo_test::textured_frame(1200, 900, 220), at_path("/photos/2024/fox.jpg"));
    // The second pass finds the same row: one image, but a session count of 2 and two journal
    // entries.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:1'"), 1);
    EXPECT_EQ(image_count(), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done' AND lr_id = 'fp:1'"), 2);
}

// A photo no detector looked at is not stored as analysed: stored with no
// boxes, a later run would pass over it for good. A new photo gets no row,
// a known one keeps what it had, the skip names why, and once a detector
// runs the photo is analysed with its boxes.
TEST_F(IngestFrameTest, APhotoNoDetectorLookedAtIsSkippedNotStoredAsAnalysed) {
    struct Case {
        const char* name;
        const char* model;  // nullptr: no detector loaded
        const char* reason;
        IngestEnd end;
    };
    const Case cases[] = {
        {"no detector loaded", nullptr, "detector_not_loaded", IngestEnd::no_detector},
        {"the detector's run fails", "detector_no_labels.onnx", "detector_error", IngestEnd::detector_failed},
    };
    // A null model empties the slot. A real one is loaded before the lock is taken, so the mutex
    // is held only for the swap. ASSERT_TRUE returns without a value, so the lambda has to return
    // void.
    auto set_detector = [&](const char* model) {
        std::shared_ptr<quillo_core::inference::ModelSession> session;
        if (model) {
            auto s = quillo_core::inference::load_rtdetr_from_file(quillo_test::tiny_models_dir() / model, false);
            ASSERT_TRUE(s) << s.error().to_string();
            session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*s));
        }
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::move(session);
    };
    auto analysed_at = [&](const std::string& lr_id) {
        return db.str("SELECT CAST(analyzed_at AS VARCHAR) FROM images WHERE lr_id = '" + lr_id + "'");
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fresh = fmt::format("fp:new{}", n), known = fmt::format("fp:known{}", n);
        ++n;
        // The known photo was analysed before, with its boxes.
        quillo_test::load_tiny_detector(state);
        // A white frame makes the tiny detector find boxes, which gives the known photo something
        // to lose in the failed pass.
        ingest(known, quillo_test::grey_frame(1200, 900, 255), at_path("/p/" + known + ".jpg"));
        const auto boxes_before = boxes_of(known);
        ASSERT_GT(boxes_before, 0);
        const auto at_before = analysed_at(known);
        const auto counted_before = image_count();

        set_detector(c.model);
        // Called directly because the ingest helper discards the end value, and here it must tell
        // a missing detector from one whose run failed.
        EXPECT_EQ(ingest_frame(state, "src", session, fresh, quillo_test::grey_frame(1200, 900, 255),
                               at_path("/p/" + fresh + ".jpg"), 800, fresh, 3, std::nullopt),
                  c.end);
        // Black on purpose: had this pass been stored, the boxes found on the white frame would
        // have been replaced and the count below would drop.
        ingest(known, quillo_test::grey_frame(1200, 900, 0), at_path("/p/" + known + ".jpg"));
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id = '" + fresh + "'"), 0);
        EXPECT_EQ(db.str("SELECT reason FROM analysis_skips WHERE lr_id = '" + fresh + "'"), c.reason);
        EXPECT_EQ(db.str("SELECT label FROM analysis_skips WHERE lr_id = '" + fresh + "'"), "/p/" + fresh + ".jpg");
        EXPECT_EQ(analysed_at(known), at_before);
        EXPECT_EQ(boxes_of(known), boxes_before);
        EXPECT_EQ(image_count(), counted_before);

        // The next run, with the detector back, analyses it.
        quillo_test::load_tiny_detector(state);
        ingest(fresh, quillo_test::grey_frame(1200, 900, 255), at_path("/p/" + fresh + ".jpg"));
        EXPECT_GT(boxes_of(fresh), 0);
    }
    // Each case skips twice, once for the fresh photo and once for the known one. The count stays
    // at 2 although the fresh photo has been analysed since.
    auto snap = skip_log_snapshot(state);
    EXPECT_EQ(snap.counts["detector_not_loaded"], 2u);
    EXPECT_EQ(snap.counts["detector_error"], 2u);
}

TEST_F(IngestFrameTest, DetectedBoxesAreStoredAndDecidedOnesSurviveReanalysis) {
    quillo_test::load_tiny_detector(state);
    ingest("fp:w", quillo_test::grey_frame(1000, 800, 255), at_path("/p/w.jpg"));
    auto n = boxes_of("fp:w");
    // At least two boxes are needed: one to mark as decided and another to stay undecided.
    ASSERT_GE(n, 2);
    // No species engine is installed here, so the candidates stay an empty list, while focus and
    // aesthetics are already filled in. The query has no photo filter because this is the only
    // photo in the database.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE state = 'to_review' AND candidates = '[]' "
                       "AND focus_label IS NOT NULL AND aesthetics_score IS NOT NULL"),
              n);

    auto validated = db.count("SELECT MIN(id) FROM detections");
    db.exec(fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Vulpes vulpes' WHERE id = {}",
                        validated));
    // Remembers the id of an undecided box. After the next pass that id must be gone, which shows
    // the box was replaced by a new row even though the total stays the same.
    auto undecided_before = db.count(fmt::format("SELECT MAX(id) FROM detections WHERE id <> {}", validated));

    ingest("fp:w", quillo_test::grey_frame(1000, 800, 255), at_path("/p/w.jpg"));
    // The decided box stays as it was; the detector's copy of it is not added.
    EXPECT_EQ(boxes_of("fp:w"), n);
    EXPECT_EQ(db.str(fmt::format("SELECT state FROM detections WHERE id = {}", validated)), "validated");
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {}", undecided_before)), 0);

    // A frame where the detector finds nothing keeps only the decided box.
    auto thumb_path = db.str("SELECT thumbnail_path FROM images WHERE lr_id = 'fp:w'");
    ASSERT_TRUE(thumb_path);
    auto thumb = file_bytes(*thumb_path);
    ingest("fp:w", quillo_test::grey_frame(1000, 800, 0), at_path("/p/w.jpg"));
    // Counts only from 0.5 up, because a black frame is known to give nothing at that level;
    // weaker boxes are left out of the claim.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE rtdetr_confidence >= 0.5"), 1);
    EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {}", validated)), 1);
    // The committed pass replaced the thumbnail in place.
    EXPECT_FALSE(file_bytes(*thumb_path) == thumb);
    // Still one file after three passes, since each of them wrote to the same path.
    EXPECT_EQ(thumbnail_files(), 1u);
}

TEST_F(IngestFrameTest, PlaceIsKeptUnlessTheFrameBringsABetterOne) {
    struct Case {
        const char* name;
        std::optional<float> lat, lon;
        std::optional<std::string> country_code;
        bool manual;
        float want_lat;
        const char* want_code;
    };
    // Every photo starts at 45.0, 5.0 in France. A latitude of 95 lies outside the range of -90 to
    // 90, so the whole position is ignored even though the longitude is usable. A place set by
    // hand wins even over good GPS.
    const Case cases[] = {
        {"no GPS, no country", std::nullopt, std::nullopt, std::nullopt, false, 45.0f, "FR"},
        {"latitude out of range", 95.0f, 10.0f, std::nullopt, false, 45.0f, "FR"},
        {"usable GPS moves the photo", 52.5f, 13.4f, std::string("DE"), false, 52.5f, "DE"},
        {"placed by hand", 52.5f, 13.4f, std::string("DE"), true, 45.0f, "FR"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "pl" + std::to_string(n++);
        // The row is inserted before the ingest, so the pass meets a known photo that already has
        // a place. fmt writes the flag as true or false, which SQL reads as a boolean.
        db.exec(fmt::format("INSERT INTO images (lr_id, lat, lon, country, country_code, location_manual) "
                            "VALUES ('{}', 45.0, 5.0, 'France', 'FR', {})",
                            id, c.manual));
        auto frame = quillo_test::textured_frame(900, 900, 200);
        frame.meta.lat = c.lat;
        frame.meta.lon = c.lon;
        IngestIdentity identity;
        identity.country_code = c.country_code;
        ingest(id, std::move(frame), identity);
        auto lat = db.str("SELECT CAST(lat AS VARCHAR) FROM images WHERE lr_id = '" + id + "'");
        // Guards the std::stof below, which needs a value to read.
        ASSERT_TRUE(lat.has_value());
        EXPECT_FLOAT_EQ(std::stof(*lat), c.want_lat);
        EXPECT_EQ(db.str("SELECT country_code FROM images WHERE lr_id = '" + id + "'"), c.want_code);
    }
}

// A photo the file ingest saw without a row is written without looking its
// row up; when a row appeared meanwhile, the failed insert costs a second
// write that finds it, never a lost pass nor a skip.
TEST_F(IngestFrameTest, APhotoSeenNewIsStoredOnceWhetherOrNotARowAppearedSince) {
    quillo_test::load_tiny_detector(state);
    IngestIdentity seen_new = at_path("/p/s.jpg");
    seen_new.seen_new = true;
    ingest("fp:s", quillo_test::grey_frame(1000, 800, 255), seen_new);  // really new
    const auto boxes = boxes_of("fp:s");
    ASSERT_GE(boxes, 1);
    // The helper takes the identity by value, so seen_new is still true here although the row now
    // exists.
    ingest("fp:s", quillo_test::grey_frame(1000, 800, 255), seen_new);  // the reader's word is stale

    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:s'"), 1);
    EXPECT_EQ(boxes_of("fp:s"), boxes);  // the undecided boxes replaced, not doubled
    // Two calls, two counted passes: the failed insert attempt inside the second call adds neither
    // to the counter nor to the journal.
    EXPECT_EQ(image_count(), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done' AND lr_id = 'fp:s'"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'fp:s'"), 0);
    EXPECT_EQ(thumbnail_files(), 1u);
}

// Breaks the schema in the middle of a pass and checks that a new photo leaves no row, that a
// known one keeps its boxes, version and thumbnail, and that counter and journal do not move.
TEST_F(IngestFrameTest, AFailedStatementRollsTheWholePhotoBack) {
    struct Case {
        const char* name;
        const char* sabotage;
        const char* repair;
    };
    // The second case fails in a step whose own error is swallowed: the
    // aborted transaction still refuses to commit.
    const Case cases[] = {
        {"file facts fail", "ALTER TABLE images RENAME COLUMN dop_sig TO dop_sig_gone",
         "ALTER TABLE images RENAME COLUMN dop_sig_gone TO dop_sig"},
        {"obstacle read fails", "ALTER TABLE detection_refusals RENAME TO refusals_gone",
         "ALTER TABLE refusals_gone RENAME TO detection_refusals"},
    };
    quillo_test::load_tiny_detector(state);
    IngestIdentity identity = at_path("/p/r.jpg");
    // The first case removes the dop_sig column, so the identity must carry a value for the write
    // to reach it.
    identity.dop_sig = "dop";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fresh = "new" + std::to_string(n), known = "known" + std::to_string(n);
        ++n;
        ingest(known, quillo_test::grey_frame(1000, 800, 255), identity);
        auto boxes = boxes_of(known);
        auto count = image_count();
        // Counts the whole journal, not one photo's entries, so a stray entry from either failed
        // pass would be noticed.
        auto journal = db.count("SELECT COUNT(*) FROM changes");
        auto thumb_version = db.count("SELECT thumb_version FROM images WHERE lr_id = '" + known + "'");
        auto thumb_path = db.str("SELECT thumbnail_path FROM images WHERE lr_id = '" + known + "'");
        ASSERT_TRUE(thumb_path);
        auto thumb = file_bytes(*thumb_path);
        db.exec(c.sabotage);
        ingest(fresh, quillo_test::grey_frame(1000, 800, 255), identity);
        // A black frame, so that its thumbnail and boxes would differ visibly from the stored
        // white ones if any part of this pass got through.
        ingest(known, quillo_test::grey_frame(1000, 800, 0), identity);
        // Comes before the checks and the next turn, whose first ingest has to succeed on the full
        // schema.
        db.exec(c.repair);

        // The known photo keeps the thumbnail its version names, and nothing
        // of the rolled-back passes is left among the thumbnails.
        EXPECT_EQ(db.count("SELECT thumb_version FROM images WHERE lr_id = '" + known + "'"), thumb_version);
        EXPECT_TRUE(file_bytes(*thumb_path) == thumb) << "thumbnail replaced by a rolled-back pass";
        // One thumbnail per known photo so far: n is already raised, so it is 1 in the first case
        // and 2 in the second.
        EXPECT_EQ(thumbnail_files(), static_cast<std::size_t>(n));

        EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id = '" + fresh + "'"), 0);
        EXPECT_EQ(boxes_of(known), boxes);
        EXPECT_EQ(image_count(), count);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes"), journal);
        // Both skips are on record although their photos were rolled back, so the skip has to be
        // written apart from the photo's transaction.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'persist_error' AND detail IS NOT NULL "
                           "AND lr_id IN ('" + fresh + "', '" + known + "')"),
                  2);
    }
}

TEST_F(IngestFrameTest, PhotosCommittedTogetherStayAllOrNothingEach) {
    // Four workers reach the writer while it is busy, so their photos make
    // one commit group: one of them cannot be written (it alone carries a
    // file fact whose column is gone), and one file comes twice.
    struct Photo {
        const char* lr_id;
        const char* captured_at;
        bool unwritable;
    };
    // g1 appears twice to put two passes over one photo into the same group. The threads may
    // arrive in any order, so the checks do not depend on who is first.
    const Photo photos[] = {{"g1", "2024-05-06T07:08:09", false}, {"g2", "2024-05-06T07:08:11", true},
                            {"g1", "2024-05-06T07:08:09", false}, {"g3", "2024-05-06T07:08:10", false}};
    const auto count = image_count();
    // Done before the writer is held, because db.exec takes the same lock.
    db.exec("ALTER TABLE images RENAME COLUMN dop_sig TO dop_sig_gone");
    {
        // While this lock is held no photo can be persisted, so the workers run through detection
        // and then pile up at the writer.
        auto held = state.writer->lock();
        std::vector<std::thread> workers;
        for (const auto& p : photos)
            workers.emplace_back([&, p] {
                // Each thread builds its own frame and identity from its own copy of the photo
                // entry, so the workers share nothing here but the fixture.
                auto frame = quillo_test::grey_frame(1000, 800, 200);
                frame.meta.captured_at = p.captured_at;
                IngestIdentity identity = at_path(fmt::format("/p/{}.jpg", p.lr_id));
                if (p.unwritable) identity.dop_sig = "dop";
                ingest(p.lr_id, std::move(frame), std::move(identity));
            });
        // Guards against a stage taking the writer before persistence.
        for (int i = 0; i < 30000 && state.writer->grouped_pending() < std::size(photos); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait above ends when all four are queued or after 30000 sleeps of 1 ms. This is an
        // EXPECT because leaving the test early would destroy threads that have not been joined,
        // which ends the program.
        EXPECT_EQ(state.writer->grouped_pending(), std::size(photos));
        // Must come before the joins: the workers are waiting for this lock and would never finish
        // while it is held.
        held.release();
        for (auto& w : workers) w.join();
    }
    // Only after every worker has been joined, so that g2 is certain to have met the missing
    // column.
    db.exec("ALTER TABLE images RENAME COLUMN dop_sig_gone TO dop_sig");
    // The others land whole; the failing photo left nothing but its skip.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id IN ('g1', 'g3')"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id = 'g2'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'g2'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'g2' AND reason = 'persist_error'"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id IN ('g1', 'g3')"), 0);
    // The file met twice was stored as two passes one after the other.
    EXPECT_EQ(db.count("SELECT rev FROM images WHERE lr_id = 'g1'"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'g1'"), 2);
    // Three passes count: g1 twice and g3 once. The failed g2 adds nothing.
    EXPECT_EQ(image_count(), count + 3);
}

// Compares the two ways a species gets stored. A photo seen as new is written together with its
// species; any other is written first and named in a second step. The boxes must come out
// identical.
TEST_F(IngestFrameTest, ANewPhotoIsStoredWithItsSpeciesInItsOwnTransaction) {
    quillo_test::load_tiny_detector(state);
    install_engine(*state.species, quillo_test::test_engine(tmp.path() / "engine", true));
    // Every box column but ids and times, in box order.
    auto boxes = [&](const std::string& lr_id) {
        // Turns the boxes of a photo into one text, ordered by position so that insertion order
        // does not matter. The ids and the creation time are left out because they differ between
        // two photos with equal boxes.
        return db.str(fmt::format(
            "SELECT string_agg(to_json(d)::VARCHAR, '\n' ORDER BY bbox_x, bbox_w) FROM (SELECT * EXCLUDE "
            "(id, image_id, created_at) FROM detections WHERE image_id = (SELECT id FROM images WHERE lr_id = "
            "'{}')) d",
            lr_id));
    };
    auto journal = [&](const std::string& lr_id) {
        return db.count("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done' AND lr_id = '" + lr_id + "'");
    };
    IngestIdentity fresh = at_path("/p/n.jpg");
    fresh.seen_new = true;
    ingest("fp:new", quillo_test::grey_frame(1000, 800, 255), fresh);
    // Not known to be new: stored first, its stored boxes named after.
    ingest("fp:known", quillo_test::grey_frame(1000, 800, 255), at_path("/p/k.jpg"));

    ASSERT_GE(boxes_of("fp:known"), 1);
    // The test engine names a white crop.
    ASSERT_EQ(db.count("SELECT COUNT(*) FROM detections WHERE candidates LIKE '[{%'"), 2 * boxes_of("fp:known"));
    EXPECT_EQ(boxes("fp:new"), boxes("fp:known"));
    // One journal entry shows a single write for the new photo; the known one has two, one for
    // storing and one for naming.
    EXPECT_EQ(journal("fp:new"), 1);
    EXPECT_EQ(journal("fp:known"), 2);

    // A failed species write takes the new photo with it, and only it.
    db.exec("ALTER TABLE detection_embeddings RENAME TO embeddings_gone");
    IngestIdentity lost = at_path("/p/l.jpg");
    // Needed for the point of this step: only a photo seen as new shares its transaction with the
    // species write, so only then does the missing embeddings table undo the photo row too.
    lost.seen_new = true;
    ingest("fp:lost", quillo_test::grey_frame(1000, 800, 255), lost);
    db.exec("ALTER TABLE embeddings_gone RENAME TO detection_embeddings");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:lost'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'fp:lost'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'fp:lost' AND reason = 'persist_error'"),
              1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM images WHERE lr_id IN ('fp:new', 'fp:known')"), 2);
}

TEST(ChooseClassifyFrame, ProviderSeesOnlyBoxesAboveTheThreshold) {
    using quillo_core::inference::Detection;
    auto box = [](float c) {
        Detection d;
        d.confidence = c;
        return d;
    };
    struct Case {
        const char* name;
        // Compared with a threshold of 0.5: of 0.2, 0.6 and 0.9 two pass, while 0.2 and 0.49 leave
        // nothing to ask the provider about.
        std::vector<float> confidences;
        bool provider_answers;
        int want_calls;
        std::size_t want_boxes;
        bool want_frame;
    };
    const Case cases[] = {
        {"two of three pass", {0.2f, 0.6f, 0.9f}, true, 1, 2, true},
        {"none pass: not called", {0.2f, 0.49f}, true, 0, 0, false},
        {"provider has nothing", {0.9f}, false, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Detection> boxes;
        for (float f : c.confidences) boxes.push_back(box(f));
        int calls = 0;
        std::size_t seen = 0;
        // Records how often it is called and how many boxes it is given. When it is not called,
        // seen stays 0, which is what the case with no passing box expects.
        ClassifyFrameProvider provider = [&](const std::vector<Detection>& passed) -> std::optional<ProvidedFrame> {
            ++calls;
            seen = passed.size();
            if (!c.provider_answers) return std::nullopt;
            // Sixteen bytes make a 2 by 2 frame at four bytes per pixel.
            return ProvidedFrame{std::vector<std::uint8_t>(16, 1), 2, 2};
        };
        auto chosen = choose_classify_frame(boxes, 0.5f, provider);
        EXPECT_EQ(calls, c.want_calls);
        EXPECT_EQ(seen, c.want_boxes);
        EXPECT_EQ(chosen.has_value(), c.want_frame);
    }
    // A provider that was never set must give no frame, even with a box well above the threshold.
    ClassifyFrameProvider none;
    std::vector<Detection> one{box(0.9f)};
    EXPECT_FALSE(choose_classify_frame(one, 0.5f, none).has_value());
}

TEST_F(IngestFrameTest, AnalysisDumpRowsComeOnlyWhileTheSettingIsOnAndOncePerRoad) {
    quillo_test::load_tiny_detector(state);
    const auto dir = tmp / "analysis_diag";
    ingest("fp:off", quillo_test::grey_frame(1000, 800, 255), at_path("/p/off.jpg"));
    // While the setting is off not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir));

    // Switches the state's in-memory mirror directly; the settings table is not touched.
    state.mirrors->diag_dump.set(true);
    ingest("fp:d", quillo_test::grey_frame(1000, 800, 255), at_path("/p/d.jpg"));
    // A road that writes its own dump (the direct catalog analysis) gets no second row.
    IngestIdentity own = at_path("/p/e.jpg");
    own.own_analysis_dump = true;
    ingest("fp:e", quillo_test::grey_frame(1000, 800, 255), std::move(own));

    std::ifstream csv(dir / "analysis_diag.csv");
    std::vector<std::string> lines;
    for (std::string l; std::getline(csv, l);) lines.push_back(l);
    // The header and one row: the photo from before the switch and the one with its own dump are
    // both absent.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("tag,id_global,filename,source,src_path,"));
    // The row carries the size of the ingested frame, 1000 by 800, while the text checked next
    // names the 576 px version the detector worked on.
    EXPECT_TRUE(lines[1].starts_with("source,\"fp:d\",\"d.jpg\",master,\"/p/d.jpg\",,,1000,800,")) << lines[1];
    EXPECT_NE(lines[1].find("The animal detector (RT-DETR) ran on a 576×576 version"), std::string::npos);
    // The colon of the id becomes an underscore in the file name: fp:d gives fp_d.
    EXPECT_TRUE(std::filesystem::exists(dir / "source_rtdetr_fp_d.png"));
}

}  // namespace
