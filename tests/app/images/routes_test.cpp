/*
 * Drives the image routes over real HTTP: the fixture migrates a temporary DuckDB file, builds a
 * full server state on it, starts the server and talks to it with a test client. A test seeds rows
 * with SQL and files with write_cache_file, sends requests, then compares the answers with the
 * bytes, rows, stored uploads and events that the state holds. State and server share the same
 * pointers, so a test can change a setting or read a result behind the running server. Work that
 * may outlast a response is polled for with eventually. The reveal_command and share_item_json
 * tests call their functions directly and need no server.
 */
#include "app/images/routes.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/window_shell.h"
#include "app/runtime/blocking_pool.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/images/display.h"
#include "app/images/images_state.h"
#include "app/wiring/routes.h"
#include "app/http/server.h"
#include "core/migrations/migrations.h"
#include "core/sources/path_text.h"
#include "tests/app/images/image_fixtures.h"
#include "tests/app/http/test_client.h"
#include "app/batch/batch_state.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::images;
using namespace std::chrono_literals;
using quillo_test::Client;
using quillo_test::images::make_jpeg;
using nlohmann::json;

namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The image routes of a full server state over a real database, served on
// a free port without the token middleware.
struct ImageRoutes : ::testing::Test {
    // Members are destroyed in reverse order, so the receiver, client and server go before the
    // state they use, and the temporary folder and home go last. Keep that order when adding a
    // member.
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    // Held here as well as in the state, so a test can read which paths were revealed.
    std::shared_ptr<quillo_tauri::platform::RecordingLauncher> launcher =
        std::make_shared<quillo_tauri::platform::RecordingLauncher>();
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<Client> client;
    std::optional<EventReceiver> events;

    void SetUp() override {
        auto gate = db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate);
        {
            // The inner scope gives the writer lock back before the state is built on the same
            // gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        fs::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        // Replaced before the server starts, so no request can reach the launcher that build
        // installed.
        state.images->launcher = launcher;
        // Subscribed before the first request, so the events a test's own requests cause are there
        // for saw_image_updated to find.
        events.emplace(state.events->subscribe());
        ServerOptions opt;
        // Port 0 lets the system choose a free port; start() returns the number the client then
        // connects to.
        opt.port = 0;
        opt.io_threads = 2;
        opt.stop_grace = 500ms;
        server = std::make_unique<HttpServer>(build_router(state), std::vector<Middleware>{}, opt);
        auto port = server->start();
        ASSERT_TRUE(port);
        client = std::make_unique<Client>(*port);
    }

    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Gives -1 when the query yields no value, which keeps that case apart from the 0 of a photo
    // whose version was never stamped.
    std::int64_t i64(const std::string& sql) {
        auto r = state.read_pool->lock();
        return r->query_i64(sql)->value_or(-1);
    }
    fs::path root() const { return state.thumbnails_dir; }
    // Takes events off the receiver until one matches and returns false as soon as none is
    // waiting. It does not wait itself, so an event sent after the response has to be polled for.
    // Events skipped on the way are gone: asking for a second photo after the first can miss one
    // that came earlier.
    bool saw_image_updated(const std::string& lr_id) {
        for (;;) {
            auto got = events->try_recv();
            if (got.status == Received::Status::Empty || got.status == Received::Status::Closed) return false;
            // A status other than Empty or Closed may carry no event, so go on to the next one
            // instead of giving up.
            if (!got.event) continue;
            if (auto* u = std::get_if<UIEvent::ImageUpdated>(&got.event->value); u && u->lr_id == lr_id) return true;
        }
    }
};

TEST_F(ImageRoutes, BestImageOrderAndCaching) {
    // Three different sizes, so the body alone tells which source answered.
    const auto thumb = make_jpeg(80, 60), display = make_jpeg(160, 120), pushed = make_jpeg(320, 240);
    ASSERT_TRUE(write_cache_file(thumb_path_for(root(), "LR-1", false), thumb));

    // With no display file and no upload, the thumbnail is the best image. Without a v parameter
    // the address does not change when the image does, so the answer must not be cached.
    auto r = client->get("/thumbnail/LR-1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, str(thumb));
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "no-store");

    ASSERT_TRUE(write_cache_file(thumb_path_for(root(), "LR-1", true), display));
    // The display file now wins over the thumbnail. The presence of v is enough for the long-lived
    // cache header, even with nothing after the equals sign.
    EXPECT_EQ(client->get("/thumbnail/LR-1?v=").body, str(display));
    EXPECT_EQ(client->get("/thumbnail/LR-1?v=").header("cache-control"), "public, max-age=31536000, immutable");

    // Uploaded bytes rank above both files. Asking for s=1 still gives the plain thumbnail, and on
    // the /v1 route size=recognition does so too, even next to s=xs.
    state.images->hires.with([&](HiresStore& h) { h.insert("LR-1", pushed); });
    EXPECT_EQ(client->get("/thumbnail/LR-1").body, str(pushed));
    EXPECT_EQ(client->get("/thumbnail/LR-1?s=1").body, str(thumb));
    EXPECT_EQ(client->get("/v1/photos/LR-1/thumbnail").body, str(pushed));
    EXPECT_EQ(client->get("/v1/photos/LR-1/thumbnail?size=recognition&s=xs").body, str(thumb));

    // Extra-small images are never enlarged.
    auto xs = client->get("/thumbnail/LR-1?s=xs&v=3");
    EXPECT_EQ(xs.status, 200);
    EXPECT_EQ(jpeg_header_dims(Bytes(xs.body.begin(), xs.body.end())), (std::pair{80u, 60u}));
    EXPECT_EQ(xs.header("cache-control"), "public, max-age=31536000, immutable");

    auto missing = client->get("/thumbnail/nobody");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found");
    EXPECT_EQ(client->get("/thumbnail/nobody?s=xs").status, 404);
}

TEST_F(ImageRoutes, MovedThumbnailIsFoundThroughItsStoredPath) {
    const auto thumb = make_jpeg(30, 20);
    // This is not where thumb_path_for would look for the photo, so the file can be reached
    // through the stored path alone.
    const fs::path moved = root() / "old" / "place.jpg";
    ASSERT_TRUE(write_cache_file(moved, thumb));
    // The stored folder is elsewhere and spelled in capitals. What follows it, old/place.jpg, is
    // looked up under the present thumbnail folder.
    exec("INSERT INTO images (lr_id, thumbnail_path) VALUES ('fp:9', '/elsewhere/THUMBNAILS/old/place.jpg')");
    EXPECT_EQ(client->get("/thumbnail/fp%3A9?s=1").body, str(thumb));
    EXPECT_EQ(client->get("/thumbnail/fp%3A9").body, str(thumb));
}

TEST_F(ImageRoutes, RevealPicksTheOriginalThenCachedFiles) {
    const fs::path original = tmp / "photo.jpg";
    std::ofstream(original) << "x";
    // One row for each outcome: a1 has an original on disk, b2 names one that is gone, and c3
    // names none and has no cached file.
    exec(fmt::format("INSERT INTO images (lr_id, lr_path) VALUES ('a1', '{}'), ('b2', '/gone.jpg'), ('c3', NULL)",
                     original.string()));
    ASSERT_TRUE(write_cache_file(thumb_path_for(root(), "b2", false), make_jpeg(4, 4)));
    // With both cached files present, b2 must reveal the display and not the smaller thumbnail.
    ASSERT_TRUE(write_cache_file(thumb_path_for(root(), "b2", true), make_jpeg(4, 4)));

    EXPECT_EQ(json::parse(client->get("/thumbnail/a1/reveal").body), json({{"ok", true}}));
    EXPECT_EQ(client->get("/thumbnail/b2/reveal").status, 200);
    auto none = client->get("/thumbnail/c3/reveal");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(json::parse(none.body), json({{"error", "thumbnail not found"}}));
    // Two entries for three requests: the 404 for c3 launched nothing.
    EXPECT_EQ(launcher->revealed(),
              (std::vector<fs::path>{original, thumb_path_for(root(), "b2", true)}));

    // An original named outside UTF-8 is stored as text and revealed by its bytes.
    const fs::path latin = tmp / "photo_\xE9t\xE9.jpg";
    std::ofstream(latin) << "x";
    {
        // The path goes in as a bound parameter in its path_text form, and the writer is released
        // before the request needs the database.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, lr_path) VALUES ('d4', ?)",
                               quillo_core::db::params(quillo_core::path_text::path_text(latin.string()))));
    }
    EXPECT_EQ(json::parse(client->get("/thumbnail/d4/reveal").body), json({{"ok", true}}));
    EXPECT_EQ(launcher->revealed().back(), latin);
}

TEST(RevealCommand, OpensTheFolderWithAnAbsolutePath) {
    quillo_test::TempDir tmp;
    // The command gets the parent folder, so a file name that starts with a hyphen never reaches
    // xdg-open as an argument.
    const auto cmd = quillo_tauri::platform::reveal_command(tmp / "-rf.jpg");
    EXPECT_EQ(cmd, (std::vector<std::string>{"xdg-open", tmp.path().string()}));
    // A path that is itself a folder is opened as it stands, not through its parent.
    EXPECT_EQ(quillo_tauri::platform::reveal_command(tmp.path())[1], tmp.path().string());
    // The folder here would be the relative "-x", which reads like an option; made absolute, the
    // argument starts with a slash.
    EXPECT_EQ(quillo_tauri::platform::reveal_command("-x/y.jpg")[1].front(), '/');
}

// Builds a form body by hand: each part opens with two hyphens and the boundary, a blank line ends
// its headers, and two more hyphens close the last boundary. Values are copied in unescaped, so
// they must not contain the boundary line. Zero bytes in a JPEG survive, since std::string carries
// its own length.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--b0undary--\r\n";
}
// The boundary must be the one multipart() writes, or the server finds no parts in the body.
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=b0undary";

// GET /image-hires/{lr_id} answers only what the plug-in uploaded: the
// latest bytes of each of the 24 newest photos, under their exact id.
TEST_F(ImageRoutes, UploadedHiresBytesAreServedBackExactly) {
    auto upload = [&](const std::string& id, const std::string& bytes) {
        return client->request("POST", "/image-hires", {kMultipart}, multipart({{"lr_id", id}, {"image", bytes}})).status;
    };
    // One upload more than the store holds: after P-25 it keeps P-2 to P-25, and P-1 is gone.
    for (int i = 1; i <= 25; ++i) ASSERT_EQ(upload("P-" + std::to_string(i), "jpeg of " + std::to_string(i)), 200);
    // Uploaded again, a photo answers the new bytes and keeps its place in
    // the eviction order: the next new photo pushes it out.
    ASSERT_EQ(upload("P-2", "second upload of 2"), 200);
    EXPECT_EQ(client->get("/image-hires/P-2").body, "second upload of 2");
    // An image field with no bytes still counts as present and takes a slot. It pushes out P-2,
    // which leaves P-3 to P-25 and Empty.
    ASSERT_EQ(upload("Empty", ""), 200);

    struct Case {
        std::string id;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"P-1", 404, "not found"},
        {"P-2", 404, "not found"},
        {"P-3", 200, "jpeg of 3"},
        {"P-25", 200, "jpeg of 25"},
        {"Empty", 200, ""},
        {"p-25", 404, "not found"},  // letter case counts
        {"P%2D25", 200, "jpeg of 25"},  // percent-decoded like any path
        {"never", 404, "not found"},
    };
    for (const auto& c : cases) {
        auto r = client->get("/image-hires/" + c.id);
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.body, c.body) << c.id;
        // The type does not depend on the content: text such as "jpeg of 3" and the empty body are
        // both labelled image/jpeg.
        EXPECT_EQ(r.header("content-type"), c.status == 200 ? "image/jpeg" : "") << c.id;
    }
}

TEST_F(ImageRoutes, ImageHiresStoresThenWritesTheDisplay) {
    // The row must exist, because the last check reads the display version stored in it.
    exec("INSERT INTO images (lr_id) VALUES ('LR-7')");
    // A form without the image field is refused before anything enters the store, so its size
    // stays 0.
    auto bad = client->request("POST", "/image-hires", {kMultipart}, multipart({{"lr_id", "LR-7"}}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body), json({{"error", "missing lr_id or image"}}));
    EXPECT_EQ(state.images->hires.with([](HiresStore& h) { return h.size(); }), 0u);

    const auto first = make_jpeg(100, 50), second = make_jpeg(2000, 1500);
    // The unknown field "note" is ignored and does not fail the upload.
    auto ok = client->request("POST", "/image-hires", {kMultipart},
                              multipart({{"lr_id", "LR-7"}, {"image", str(first)}, {"note", "x"}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body), json({{"ok", true}}));
    ok = client->request("POST", "/image-hires", {kMultipart}, multipart({{"lr_id", "LR-7"}, {"image", str(second)}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(state.images->hires.with([](HiresStore& h) { return h.size(); }), 1u);
    // The store answers with the 2000x1500 upload itself, whether or not the smaller display file
    // is ready.
    EXPECT_EQ(client->get("/thumbnail/LR-7").body, str(second));
    // An event from either of the two uploads satisfies this.
    EXPECT_TRUE(saw_image_updated("LR-7"));
    // Polled, because the display may still be in the making when the response arrives. The longer
    // edge is brought down to 1600, so 2000x1500 becomes 1600x1200; a display left by the first
    // 100x50 upload does not match and the wait goes on.
    EXPECT_TRUE(quillo_test::eventually([&] {
        auto b = read_cache_file(thumb_path_for(root(), "LR-7", true));
        return b && jpeg_header_dims(*b) == std::pair{1600u, 1200u} &&
               i64("SELECT display_version FROM images WHERE lr_id = 'LR-7'") > 0;
    }));
}

TEST_F(ImageRoutes, ImageHiresCountsTheDeliveriesTheThumbnailRecalculationAwaits) {
    // Puts the state where a recalculation has asked for two photos and sent both requests, with
    // neither delivered.
    state.batches->recalc.with([](quillo_tauri::server::RecalcProgress& p) {
        p.pending = {"LR-1", "LR-2"};
        p.total = 2;
        p.sent = 2;
        p.active = true;
    });
    const auto jpeg = str(make_jpeg(100, 50));
    // Reads the three values under one lock, so they belong to the same moment.
    auto progress = [&] {
        return state.batches->recalc.with([](const quillo_tauri::server::RecalcProgress& p) {
            return std::tuple{p.completed, p.active, p.pending.size()};
        });
    };
    // A photo the recalculation did not ask for is not counted.
    ASSERT_EQ(client->request("POST", "/image-hires", {kMultipart}, multipart({{"lr_id", "LR-9"}, {"image", jpeg}})).status,
              200);
    EXPECT_EQ(progress(), (std::tuple{std::uint64_t{0}, true, std::size_t{2}}));
    ASSERT_EQ(client->request("POST", "/image-hires", {kMultipart}, multipart({{"lr_id", "LR-1"}, {"image", jpeg}})).status,
              200);
    EXPECT_EQ(progress(), (std::tuple{std::uint64_t{1}, true, std::size_t{1}}));
    ASSERT_EQ(client->request("POST", "/image-hires", {kMultipart}, multipart({{"lr_id", "LR-2"}, {"image", jpeg}})).status,
              200);
    // The delivery that empties the pending set also ends the recalculation: active turns false
    // once 2 of 2 are in.
    EXPECT_EQ(progress(), (std::tuple{std::uint64_t{2}, false, std::size_t{0}}));
}

// A build that cannot be done also answers 200 and gives its reason in the body, so the status
// check holds for refusals too. The id goes into the path unchanged; callers must percent-encode
// it themselves, as in "lc%3A".
json post_local_hires(Client& c, const std::string& id) {
    auto r = c.request("POST", "/thumbnail/" + id + "/local-hires");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
}

TEST_F(ImageRoutes, LocalHiresBuildsFromTheOriginal) {
    // The small and exact originals sit on either side of the lowRes limit: a longer edge of 1439
    // counts as low resolution, 1440 does not. The big one is shrunk, so its longEdge comes back
    // as 1600 and not 2400.
    const fs::path big = tmp / "big.jpg", small = tmp / "small.jpg", exact = tmp / "exact.jpg";
    ASSERT_TRUE(write_cache_file(big, make_jpeg(2400, 1600)));
    ASSERT_TRUE(write_cache_file(small, make_jpeg(1439, 200)));
    ASSERT_TRUE(write_cache_file(exact, make_jpeg(1440, 200)));
    exec(fmt::format("INSERT INTO images (lr_id, lr_path, display_version, frame_basis) VALUES "
                     "('LR-b', '{}', 0, NULL), ('LR-s', '{}', 0, NULL), ('LR-e', '{}', 0, 'dxo')",
                     big.string(), small.string(), exact.string()));
    // Stands for an earlier upload. The local build must drop it, since uploaded bytes would
    // otherwise go on winning over the new display file.
    state.images->hires.with([](HiresStore& h) { h.insert("LR-b", {1, 2, 3}); });

    auto r = post_local_hires(*client, "LR-b");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["longEdge"], 1600);
    EXPECT_EQ(r["lowRes"], false);
    // The answer carries the very version stored in the row, so a client can use it without asking
    // again.
    EXPECT_EQ(r["displayVersion"], i64("SELECT display_version FROM images WHERE lr_id = 'LR-b'"));
    EXPECT_GT(r["displayVersion"].get<std::int64_t>(), 0);
    EXPECT_FALSE(state.images->hires.with([](HiresStore& h) { return h.get("LR-b"); }));
    EXPECT_TRUE(saw_image_updated("LR-b"));

    EXPECT_EQ(post_local_hires(*client, "LR-s")["lowRes"], true);
    // A "dxo" frame basis without a signature still takes the local build.
    EXPECT_EQ(post_local_hires(*client, "LR-e")["lowRes"], false);

    const json unavailable = {{"ok", false}, {"reason", "unavailable"}};
    // Neither this id nor "lc:" has a row, so there is nothing to build from.
    EXPECT_EQ(post_local_hires(*client, "nobody"), unavailable);
    EXPECT_EQ(post_local_hires(*client, "lc%3A"), unavailable);
}

TEST_F(ImageRoutes, LocalHiresOfAPhotoLabFrameNeverFallsBackToTheFile) {
    // The analysed frame came from a PhotoLab rendering that is gone: the
    // display shows the photo's own thumbnail, never the unedited original.
    state.images->dxo_roots.set(std::vector<quillo_core::dxo_cache::CacheRoot>{});
    const fs::path original = tmp / "edited.jpg";
    ASSERT_TRUE(write_cache_file(original, make_jpeg(2400, 1600)));
    // Both rows name the same large original and carry a signature, unlike LR-e in the test above.
    // They differ in that LR-d gets a thumbnail on disk and LR-n does not.
    exec(fmt::format("INSERT INTO images (lr_id, lr_path, display_version, frame_basis, dxo_preview_sig) VALUES "
                     "('LR-d', '{0}', 0, 'dxo', 'a.jpg|1|1'), ('LR-n', '{0}', 0, 'dxo', 'a.jpg|1|1')",
                     original.string()));
    const auto thumb = make_jpeg(320, 200);
    ASSERT_TRUE(write_cache_file(thumb_path_for(root(), cache_key("LR-d"), false), thumb));

    auto r = post_local_hires(*client, "LR-d");
    EXPECT_EQ(r["ok"], true);
    // 320 is the thumbnail's longer edge; the original would have given 1600. Being under 1440, it
    // is flagged as low resolution.
    EXPECT_EQ(r["longEdge"], 320);
    EXPECT_EQ(r["lowRes"], true);
    EXPECT_EQ(r["displayVersion"], i64("SELECT display_version FROM images WHERE lr_id = 'LR-d'"));
    // The thumbnail becomes the display byte for byte, without being encoded again.
    EXPECT_EQ(read_cache_file(thumb_path_for(root(), cache_key("LR-d"), true)), thumb);
    EXPECT_TRUE(saw_image_updated("LR-d"));

    // With no thumbnail either, the build is refused although the original is readable, and the
    // stored version stays 0.
    EXPECT_EQ(post_local_hires(*client, "LR-n"), (json{{"ok", false}, {"reason", "unavailable"}}));
    EXPECT_EQ(i64("SELECT display_version FROM images WHERE lr_id = 'LR-n'"), 0);
}

TEST_F(ImageRoutes, LocalHiresKeepsTheRememberedPreviewOrientation) {
    // The picture holds 64x32 pixels, yet longEdge answers 512, the number that ends the file
    // name.
    const fs::path prev = tmp / "p" / "u-d_512";
    ASSERT_TRUE(write_cache_file(prev, make_jpeg(64, 32)));
    exec(fmt::format("INSERT INTO images (lr_id, preview_path, preview_orient) VALUES ('LR-p', '{}', 1)",
                     prev.string()));
    auto r = post_local_hires(*client, "LR-p");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["longEdge"], 512);
    // Orientation 1 is a quarter turn: the display is upright and tall.
    auto b = read_cache_file(thumb_path_for(root(), "LR-p", true));
    ASSERT_TRUE(b);
    EXPECT_EQ(jpeg_header_dims(*b), (std::pair{32u, 64u}));
}

TEST_F(ImageRoutes, TimedOutBuildStillBumpsTheVersionWhenItEnds) {
    // Reading a FIFO blocks until someone writes it: a build that hangs.
    const fs::path fifo = tmp / "slow.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    exec(fmt::format("INSERT INTO images (lr_id, lr_path, display_version) VALUES ('LR-t', '{}', 0)",
                     fifo.string()));
    // Shortened so the test gets the timeout answer quickly. The bound ends the wait for the
    // build, not the build itself.
    state.images->build_bound = 300ms;
    auto r = post_local_hires(*client, "LR-t");
    // The stage tells which step was running when time ran out, here the reading of the original.
    EXPECT_EQ(r, json({{"ok", false}, {"reason", "timeout"}, {"stage", "original"}}));
    EXPECT_EQ(i64("SELECT display_version FROM images WHERE lr_id = 'LR-t'"), 0);

    const auto jpeg = make_jpeg(200, 100);
    {
        // Opening the FIFO for writing frees the blocked reader, and closing it at the end of this
        // scope gives the reader its end of file. Without the close the build would keep waiting
        // for more bytes.
        std::ofstream w(fifo, std::ios::binary);
        w.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    // The version is stored just before the file is moved into place, so
    // wait for the window to be told: that comes after both.
    EXPECT_TRUE(quillo_test::eventually([&] { return saw_image_updated("LR-t"); }));
    EXPECT_GT(i64("SELECT display_version FROM images WHERE lr_id = 'LR-t'"), 0);
    EXPECT_TRUE(read_cache_file(thumb_path_for(root(), "LR-t", true)));
}

TEST(ShareItem, MeasuresVersionsAndLooksUpTheSpeciesNumber) {
    quillo_test::TempDir tmp;
    // A thumbnail but no display file: thumbVersion is measured from the file, and displayVersion
    // is 0.
    ASSERT_TRUE(write_cache_file(thumb_path_for(tmp.path(), "LR-1", false), make_jpeg(4, 4)));
    ShareRecord rec{"LR-1", "Fox", "Vulpes vulpes", std::nullopt, "2024-01-01", 0.5f};
    auto j = share_item_json(rec, tmp.path(), {{"Vulpes vulpes", 12}});
    // The number is looked up by the scientific name, not by "Fox".
    EXPECT_EQ(j["speciesNum"], 12);
    EXPECT_EQ(j["country"], nullptr);
    EXPECT_EQ(j["shareScore"], 0.5);
    EXPECT_GT(j["thumbVersion"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(j["displayVersion"], 0);
    rec.sci.reset();
    // JSON has no NaN, so the score must come out as null, just as the number does once the
    // scientific name is gone.
    rec.share_score = std::nanf("");
    j = share_item_json(rec, tmp.path(), {{"Vulpes vulpes", 12}});
    EXPECT_EQ(j["speciesNum"], nullptr);
    EXPECT_EQ(j["shareScore"], nullptr);
}

}  // namespace
