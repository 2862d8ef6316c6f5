// The dropped files: the independent-files batch through the queue (what it
// records, stores, recognises and re-reads), the last-drop summary, the drop
// classifier, and the add and remove routes, through their services and
// over HTTP.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/events.h"
#include "app/sources/independent_ingest.h"
#include "app/sources/independent_routes.h"
#include "core/sources/source.h"
#include "core/support/applog.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/decode/image_source/fixtures.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::source;
using nlohmann::json;
namespace fs = std::filesystem;
namespace db = quillo_core::db;

namespace {

constexpr const char* kIndependent = "__independent_files__";

// Runs each test on the state, temporary directory and queue of the batch fixture, with a drop
// folder added. The helpers either go through the service and wait, or read the database directly.
struct IndependentDrop : quillo_test::batch::BatchFixture {
    fs::path dir;

    void SetUp() override {
        BatchFixture::SetUp();
        // Paths are compared as exact strings with images.lr_path and feed the identifiers, so a
        // symlink in the temporary path is resolved before any test path is built.
        dir = fs::canonical(tmp.path()) / "drop";
        fs::create_directories(dir);
        // The test photos are only 160 or 200 pixels wide, so the small-image setting is switched
        // off before the first drop.
        exec("INSERT OR REPLACE INTO settings VALUES ('skip_small_images', '0')");
    }

    // A JPEG of one grey level (the tiny detector finds animals in white).
    fs::path photo(const std::string& name, std::uint8_t level, std::uint32_t w = 160) {
        const auto p = dir / name;
        const auto bytes = fixtures::encode_jpeg_solid(w, 120, {level, level, level, 255});
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is returned. Calling photo again with the same name replaces the file in
        // place, which the edit step of the first test relies on.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // Works out the identifier expected for a file from its path, modification time and size as
    // they are now. Take it before the file is edited: afterwards the same path no longer leads to
    // the identifier under which the photo was stored.
    static std::string id_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return quillo_core::source::new_independent_lr_id(p.string(), static_cast<std::uint64_t>(st.st_mtime),
                                                          static_cast<std::uint64_t>(st.st_size));
    }

    // Queues the drop and waits until its batch has ended.
    json drop(const std::vector<std::string>& paths) {
        // The reply is what the caller gets when queueing, taken before the wait, so its counts
        // describe the moment of the drop and not the result of the batch.
        const json reply = independent_add(state, IndependentAddBody{paths});
        // All three conditions are needed. An empty queue alone also holds while the batch is
        // running, and an ended independent batch alone could be the one of the previous drop
        // while the new one still waits.
        EXPECT_TRUE(quillo_test::eventually([&] {
            auto b = batch();
            return b.kind == "independent" && !b.active() && queue_len() == 0;
        }));
        return reply;
    }

    // Gives the single number of a query, or -1 when it fails or returns nothing, a value no
    // expected count can equal. The writer lock is held until the function returns.
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto v = w->query_i64(sql, p);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
    // Without a log path the text is empty, so a search for an expected line fails the check
    // instead of reading a missing file.
    std::string scan_log_text() {
        auto path = quillo_core::applog::scan_perf_log_path();
        if (!path) return {};
        std::ifstream in(*path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

json refusal(const std::string& code) { return json{{"ok", false}, {"error", code}}; }

TEST_F(IndependentDrop, StoresNewFilesRecordsTheRestAndRecognisesThemAgain) {
    // Loaded before the drop because the batch looks for animals: the white photo must end with
    // boxes, while the grey one may have none.
    quillo_test::load_tiny_detector(state);
    const fs::path white = photo("white.jpg", 255);
    const fs::path grey = photo("grey.jpg", 128);
    std::ofstream(dir / "notes.txt") << "not a photo";
    std::ofstream(dir / ".DS_Store") << "hidden";
    fs::create_directories(dir / "Album");
    // Seven entries, one for each way a path can be treated: two photos, one of them padded with
    // spaces, an unsupported file, a hidden file, a folder, a missing photo and a blank string.
    const std::vector<std::string> paths{white.string(),
                                         "  " + grey.string() + " ",
                                         (dir / "notes.txt").string(),
                                         (dir / ".DS_Store").string(),
                                         (dir / "Album").string(),
                                         (dir / "missing.jpg").string(),
                                         "   "};

    // The first drop: every usable path counted and queued, nothing known.
    const json first = drop(paths);
    // The count is six because only the blank entry is dropped at this stage. The folder, the
    // hidden file and the missing photo are still counted, since they are sorted out later by the
    // batch.
    EXPECT_EQ(first, json({{"ok", true}, {"count", 6}, {"queued", false}, {"alreadyKnown", 0},
                           {"alreadyKnownIds", json::array()}}));
    EXPECT_EQ(batch().status, BatchStatus::done);
    // Two of the six queued paths count as done: the photos. The others do not stop the batch,
    // hence the normal end and the empty halt reason.
    EXPECT_EQ(batch().done, 2u);
    EXPECT_EQ(batch().halted, "");

    // Two photos, each under the identifier of its path, time and size.
    const std::string white_id = id_of(white), grey_id = id_of(grey);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = ?", db::params(kIndependent)), 2);
    // The grey path was dropped with spaces around it but must be stored trimmed, so the lookup
    // uses the clean path together with the identifier computed from it.
    for (const auto& [id, path] : {std::pair{white_id, white}, std::pair{grey_id, grey}})
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ? AND lr_path = ? AND rel_dir = '' AND "
                        "file_ino = 0 AND file_size = ?",
                        db::params(id, path.string(), static_cast<std::int64_t>(fs::file_size(path)))),
                  1)
            << path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE name = ? AND kind = 'independent' AND path = ''",
                    db::params(kIndependent)),
              1);
    // One drop session counting both photos.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'independent_drop' AND catalog = ? AND "
                    "image_count = 2",
                    db::params(kIndependent)),
              1);

    // Only the text file is reported: not the hidden file, the folder or the
    // photo that is gone.
    const std::string notes = (dir / "notes.txt").string();
    // An unsupported file has no photo identifier in this row, so its path fills lr_id, label and
    // detail alike.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'unsupported_format' AND lr_id = ? AND "
                    "label = ? AND detail = ?",
                    db::params(notes, notes, notes)),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'unsupported_format'"), 1);
    // A stored photo with no box at all is reported; one with boxes is not.
    const std::int64_t grey_boxes =
        count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
              db::params(grey_id));
    EXPECT_GT(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                    db::params(white_id)),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'no_detection' AND lr_id = ? AND detail = ?",
                    db::params(grey_id, grey.string())),
              grey_boxes == 0 ? 1 : 0);
    // The log line counts the two photos out of two, not out of the six paths of the reply.
    EXPECT_NE(scan_log_text().find("independent drop: 2/2 ingested in "), std::string::npos);

    // The same drop again: both known at once, nothing stored, no session.
    const json again = drop(paths);
    EXPECT_EQ(again["alreadyKnown"], 2);
    // The known identifiers come in the order of the dropped paths, white before grey, and not in
    // the order the photos were stored.
    EXPECT_EQ(again["alreadyKnownIds"], json({white_id, grey_id}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(batch().status, BatchStatus::done);

    // The white photo edited in place: read again under its identifier,
    // never stored a second time.
    const std::string pixels_before =
        *state.writer->lock()->query_str("SELECT pixel_sig FROM images WHERE lr_id = ?", db::params(white_id)).value();
    // Both the level (255 to 250) and the width (160 to 200) change, so the edit does not depend
    // on the clock: the new file may well carry the same modification second as the old one.
    photo("white.jpg", 250, 200);
    const json edited = drop({white.string()});
    // The path is already stored, but the file no longer matches what was recorded, so the reply
    // does not count it as known. The batch then finds the row and refreshes it, which is why the
    // photo and session counts stay as they were.
    EXPECT_EQ(edited["alreadyKnown"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
    // The row is looked up under the identifier taken before the edit and must hold the new size
    // with a different signature: the content moved on, the identity did not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ? AND file_size = ? AND pixel_sig <> ?",
                    db::params(white_id, static_cast<std::int64_t>(fs::file_size(white)), pixels_before)),
              1);
    // The log text is matched word for word, French included, so rewording that message means
    // changing this line too.
    EXPECT_NE(scan_log_text().find(fmt::format("independent drop: {} déjà connu ({}) — relu au même identifiant, "
                                               "pixels changés : Some(true)",
                                               white.string(), white_id)),
              std::string::npos);

    // The same content from another path is another photo.
    fs::copy_file(grey, dir / "copy.jpg");
    // The copy has the same bytes as the grey photo. Its path is part of the identifier, so it
    // becomes a third row instead of being taken for a known photo.
    drop({(dir / "copy.jpg").string()});
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 3);
    EXPECT_NE(id_of(dir / "copy.jpg"), grey_id);
}

TEST_F(IndependentDrop, LastDropCountsTheNewestSessionAndSkipsAnEmptyOne) {
    // No drop yet: the short reply.
    EXPECT_EQ(independent_last_drop(state), json({{"ok", true}, {"sessionId", nullptr}, {"count", 0},
                                                  {"lrIds", json::array()}}));

    quillo_test::load_tiny_detector(state);
    // All three photos are white so that each gets at least one box; the updates below change
    // existing boxes and would have no effect on a photo without any.
    const fs::path a = photo("a.jpg", 255), b = photo("b.jpg", 255), c = photo("c.jpg", 255);
    drop({a.string(), b.string(), c.string()});
    const std::int64_t session = count("SELECT MAX(id) FROM sessions");
    // One photo identified by the user, one whose only boxes are under the
    // detector floor, one held back by the insect gate.
    exec(fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Passer domesticus' WHERE "
                     "image_id = (SELECT id FROM images WHERE lr_id = '{}')",
                     id_of(a)));
    // This photo is validated like the first one, so the confidence of 0.1 is the one thing that
    // keeps it out of the identified count.
    exec(fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Corvus corone', "
                     "rtdetr_confidence = 0.1 WHERE image_id = (SELECT id FROM images WHERE lr_id = '{}')",
                     id_of(b)));
    exec(fmt::format("UPDATE detections SET insect_gated = TRUE WHERE image_id = (SELECT id FROM images WHERE "
                     "lr_id = '{}')",
                     id_of(c)));
    // The photos in the order the workers stored them.
    json stored = json::array();
    {
        auto w = state.writer->lock();
        auto rows = w->query("SELECT lr_id FROM images ORDER BY id");
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
            stored.push_back(r.str(0));
            return true;
        }));
    }
    ASSERT_EQ(stored.size(), 3u);
    // The count covers all three photos, but the one under the floor is neither identified nor
    // held, so the two smaller figures add up to two.
    const json want = {{"ok", true},      {"sessionId", session}, {"count", 3},
                       {"identified", 1}, {"insectHeld", 1},      {"lrIds", stored}};
    EXPECT_EQ(independent_last_drop(state), want);

    // A session of another source with no photo, then a drop that stores
    // nothing (its file cannot be decoded): only the drop's own session goes.
    exec("INSERT INTO sessions (catalog, source, image_count) VALUES ('Lr', 'lr_plugin', 0)");
    // The .jpg extension gets the file past the format check, so it fails on decoding and is
    // recorded as decode_error, not as unsupported_format.
    std::ofstream(dir / "broken.jpg") << "not a jpeg at all";
    drop({(dir / "broken.jpg").string()});
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'decode_error'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'independent_drop'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'lr_plugin'"), 1);
    // With the empty drop session gone, the earlier session of three photos is the newest drop
    // again and the summary is unchanged.
    EXPECT_EQ(independent_last_drop(state), want);
}

TEST_F(IndependentDrop, ADropCancelledBeforeItStartsTakesNothing) {
    const fs::path a = photo("a.jpg", 255);
    // The running batch is written by hand with the cancel request already set. The ingest is then
    // called directly on this thread with the same sequence number, 77, so no queue or timing is
    // involved.
    state.batches->batch.with([](BatchState& b) {
        b = BatchState{};
        b.kind = "independent";
        b.status = BatchStatus::running;
        b.control = BatchControl::cancel;
        b.seq = 77;
    });
    run_independent_ingest(state, 77, {a.string()});
    EXPECT_EQ(batch().status, BatchStatus::cancelled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(IndependentDrop, AddRefusesBeforeQueueing) {
    std::ofstream(dir / "notes.txt") << "x";
    // A text file is counted and queued, but never reported as known.
    state.batches->batch.with([](BatchState& b) {
        b = BatchState{};
        b.status = BatchStatus::running;
        b.seq = 900000;
    });
    EXPECT_EQ(independent_add(state, IndependentAddBody{{(dir / "notes.txt").string()}}),
              json({{"ok", true}, {"count", 1}, {"queued", true}, {"alreadyKnown", 0},
                    {"alreadyKnownIds", json::array()}}));
    // Both entries are blank once trimmed, so the list counts as empty although it holds two
    // strings.
    EXPECT_EQ(independent_add(state, IndependentAddBody{{" ", "\t"}}), refusal("no paths"));
    // The body sent next has no paths either, yet the answer names the switch: the switch is
    // checked before the paths.
    state.batches->switches.independent.set(false);
    EXPECT_EQ(independent_add(state, IndependentAddBody{}), refusal("independent_import_disabled"));
    // Still one entry, the text file from the first call: neither refusal added anything to the
    // queue.
    EXPECT_EQ(queue_len(), 1u);
    // The entry is copied out while the queue is locked, so the checks below work on their own
    // copy.
    auto q = state.batches->batch_queue.with([](const auto& q) { return q.front(); });
    EXPECT_EQ(q.kind, "independent");
    EXPECT_EQ(q.label, kIndependent);
    EXPECT_EQ(std::get<IndependentFiles>(q.work).paths, std::vector<std::string>{(dir / "notes.txt").string()});
}

TEST_F(IndependentDrop, RemovesOnlyDroppedPhotos) {
    // One dropped photo and one photo of another catalog, each given one box by the next
    // statement, so a removal that reaches too far shows up in both counts.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('if:aa', '__independent_files__'), ('fp:bb', 'Birds')");
    exec("INSERT INTO detections (image_id, state) SELECT id, 'to_review' FROM images");
    // Cached pictures are stored under a key derived from the identifier, in two forms: the
    // thumbnail and the display size. Both are created here so that the removal has two files to
    // delete.
    const std::string key = images::cache_key("if:aa");
    for (bool display : {false, true}) {
        const fs::path p = images::thumb_path_for(state.thumbnails_dir, key, display);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "jpeg";
    }
    // Subscribed before the first call, so the events counted at the end cover all four removals
    // tried below.
    auto events = state.events->subscribe();

    EXPECT_EQ(independent_remove_photo(state, {"  "}), refusal("missing lr_id"));
    EXPECT_EQ(independent_remove_photo(state, {"fp:bb"}), refusal("not_an_independent_photo"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'fp:bb'"), 1);
    // The identifier is trimmed before the lookup, and the reply counts the rows actually deleted:
    // one photo and its one box.
    EXPECT_EQ(independent_remove_photo(state, {" if:aa "}), json({{"ok", true}, {"images", 1}, {"detections", 1}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 1);
    for (bool display : {false, true})
        EXPECT_FALSE(fs::exists(images::thumb_path_for(state.thumbnails_dir, key, display)));
    // An identifier nobody holds: nothing to remove, still announced.
    EXPECT_EQ(independent_remove_photo(state, {"if:gone"}), json({{"ok", true}, {"images", 0}, {"detections", 0}}));
    // Two is the expected total: the real removal and the one of an unknown identifier each
    // announce a change, while the two refusals announce nothing. Events of other kinds are read
    // and passed over.
    int changed = 0;
    for (auto r = events.try_recv(); r.status == Received::Status::Event; r = events.try_recv())
        if (std::holds_alternative<UIEvent::DataChanged>(r.event->value)) ++changed;
    EXPECT_EQ(changed, 2);
}

TEST(ClassifyDrop, SortsFoldersCatalogsAndFiles) {
    quillo_test::TempDir tmp;
    // A real directory with a catalog's extension: being a folder must win over the name.
    fs::create_directories(tmp / "x" / "folder.lrcat");
    const std::string folder = (tmp / "x" / "folder.lrcat").string();
    // Apart from that folder, the paths are sorted by name without having to exist. Case and outer
    // spaces are ignored, so Cat.LRCAT is a catalog. A bare .lrcat has no extension, a.lrcat.jpg
    // ends in .jpg and .lrcats is not an exact match, so all three are files. The blank entry
    // disappears.
    const json reply = classify_drop(IndependentAddBody{{"  /x/Cat.LRCAT\t", "", folder, "/missing/a.jpg", "/x/.lrcat",
                                                         "/x/a.lrcat.jpg", "/x/b.lrcats", "/x/c.lrcat"}});
    EXPECT_EQ(reply, json({{"ok", true},
                           {"folders", {folder}},
                           {"catalogs", {"/x/Cat.LRCAT", "/x/c.lrcat"}},
                           {"files", {"/missing/a.jpg", "/x/.lrcat", "/x/a.lrcat.jpg", "/x/b.lrcats"}}}));
}

TEST(IndependentBodies, MalformedBodiesAreRejected) {
    // The four ways to get the shape wrong: field missing, text instead of a list, a list element
    // that is not text, and a list in place of the object.
    for (const char* body : {R"({})", R"({"paths": "x"})", R"({"paths": [1]})", "[]"})
        EXPECT_FALSE(decode_independent_add_body(json::parse(body))) << body;
    for (const char* body : {R"({})", R"({"lr_id": 3})"}) EXPECT_FALSE(decode_remove_photo_body(json::parse(body)));
    // An unknown extra field is ignored and does not make the body invalid.
    auto ok = decode_independent_add_body(json::parse(R"({"paths": ["/a"], "other": 1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->paths, std::vector<std::string>{"/a"});
}

TEST_F(IndependentDrop, OverHttp) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};

    auto classified = client.request("POST", "/source/classify-drop", json_type, R"({"paths": ["/nowhere/a.jpg"]})");
    EXPECT_EQ(classified.status, 200);
    EXPECT_EQ(json::parse(classified.body)["files"], json({"/nowhere/a.jpg"}));
    // A body that is valid JSON of the wrong shape gives 422. The next request has a proper shape
    // but no content type, and is turned away with 415 for that reason.
    EXPECT_EQ(client.request("POST", "/source/classify-drop", json_type, R"({"paths": "x"})").status, 422);
    EXPECT_EQ(client.request("POST", "/source/independent/add", {}, R"({"paths": []})").status, 415);
    auto last = client.request("GET", "/source/independent/last-drop");
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(json::parse(last.body)["sessionId"], nullptr);
    // An empty identifier decodes correctly, so it is the service that refuses it, with the same
    // body as a direct call.
    auto removed = client.request("POST", "/source/independent/remove-photo", json_type, R"({"lr_id": ""})");
    EXPECT_EQ(json::parse(removed.body), refusal("missing lr_id"));
}

// A NUL cuts a path short where the system reads it: the file looked at
// would be another one than the one dropped. Both drop routes refuse the
// whole drop with the 400 the folder route gives, and queue nothing; other
// control characters can be part of a real file name and pass.
TEST_F(IndependentDrop, PathsHoldingANulAreRefusedOverHttp) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};
    // Nothing queued starts while a batch is active: the queue shows what
    // the routes queued.
    state.batches->batch.with([](BatchState& b) {
        b = BatchState{};
        b.status = BatchStatus::running;
        b.seq = 900000;
    });
    const std::string real = photo("owl.jpg", 200).string();
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> refusal;  // the body of a 400; none for a 200
    };
    // The strings holding a NUL are built with an explicit length, 10 and 8 bytes for the two
    // longer ones, because a plain literal would end at the NUL. The offset in the message counts
    // bytes within the offending path: the length of the real path when the NUL follows it, 0 when
    // it comes first, 2 in "/a\0b.jpg" even though that is the second path.
    const Case cases[] = {
        {"NUL before another file", {real + std::string("\0/../x.jpg", 10)},
         fmt::format("paths: a path may not hold a control character (U+0000 at byte {})", real.size())},
        {"NUL at the end", {real + std::string("\0", 1)},
         fmt::format("paths: a path may not hold a control character (U+0000 at byte {})", real.size())},
        {"NUL first", {std::string("\0", 1) + real},
         "paths: a path may not hold a control character (U+0000 at byte 0)"},
        {"NUL in the second path", {real, std::string("/a\0b.jpg", 8)},
         "paths: a path may not hold a control character (U+0000 at byte 2)"},
        {"a tab in a name", {(dir / "a\tb.jpg").string()}, std::nullopt},
        {"plain", {real}, std::nullopt},
    };
    std::size_t accepted = 0;
    for (const Case& c : cases) {
        for (const char* route : {"/source/classify-drop", "/source/independent/add"}) {
            SCOPED_TRACE(fmt::format("{} {}", c.name, route));
            auto r = client.request("POST", route, json_type, json({{"paths", c.paths}}).dump());
            if (c.refusal) {
                EXPECT_EQ(r.status, 400);
                EXPECT_EQ(r.body, *c.refusal);
            } else {
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_EQ(json::parse(r.body)["ok"], true) << r.body;
            }
        }
        // Counted once per case although two routes are called, because classifying a drop queues
        // nothing. The tab case and the plain case make an expected queue of two.
        if (!c.refusal) ++accepted;
    }
    // Only the accepted drops were queued.
    EXPECT_EQ(queue_len(), accepted);
    served.server->stop();
}

}  // namespace
