// A pick from Google Photos through the running program: the account's
// refresh token in the support folder's secret files, POST /source/add
// {"kind": "google"} over HTTP, the stand-in Picker serving JPEGs, the
// batch followed through GET /batch, the database read afterwards.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cloud/google_auth.h"
#include "app/platform/secret_store.h"
#include "core/db/duckdb.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "support/google_fake.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/app/cloud/google_pick_process_support.h"

namespace {

namespace fs = std::filesystem;
namespace google = quillo_tauri::google;
using quillo_test::GoogleFake;
using Json = nlohmann::json;

// A file that cannot be read gives an empty string, so the call can be streamed into a failure
// message without a check of its own.
std::string slurp_file(const fs::path& p) { return quillo_core::read_file(p).value_or(""); }

// Takes both shapes of answer, the batch wrapped under "batch" or the bare batch. When "batch" is
// absent or not an object, the whole answer comes back; a lookup of "kind" in it then matches
// nothing and the polling loop simply goes on.
Json batch_of(const Json& j) { return j.contains("batch") && j["batch"].is_object() ? j["batch"] : j; }

}  // namespace

// Two picks of the same 44 items run against one program process. Progress is checked over HTTP
// while it runs, the rows only after it has exited.
TEST(GooglePickProcess, PickOverHttpIsIngestedOnceWithItsSkips) {
    // The program stores a photo only once its detector has looked at it.
    const fs::path resources = quillo_core::config::resources_root();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({resources / "models" / "01ef96.pak"}));
    quillo_test::TempDir home;
    // Must be written before the program starts: it is what leads a program with this temporary
    // home to the detector's files.
    std::ofstream(home.path() / ".quillo-config.json") << Json{{"resources_dir", resources.string()}}.dump();
    GoogleFake fake;
    fake.poll_interval = "1s";
    fake.polls_before_set = 1;
    // 44 items at 15 a page make three pages of 15, 15 and 14, so the listing has to follow its
    // page tokens to the end.
    fake.page_size = 15;
    std::vector<Json> items;
    // The file name built here is what the skip rows carry as their label, and the make and ISO
    // are what the stored rows are compared with further down.
    auto item = [&](const std::string& id, const std::string& base, const char* type) {
        Json j{{"id", id},
               {"createTime", "2023-06-01T07:08:09.120Z"},
               {"type", type},
               {"mediaFile",
                {{"baseUrl", base},
                 {"filename", id + ".JPG"},
                 {"mediaFileMetadata", {{"cameraMake", "PickerMake"}, {"photoMetadata", {{"isoEquivalent", 400}}}}}}}};
        return j;
    };
    const int kPhotos = 40;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = "AF1Qp" + std::to_string(i);
        // The grey level runs from 150 to 189, which fits the byte and gives each photo different
        // content. 800 pixels is the smallest long side a pick stores, so a smaller frame would
        // not do.
        const auto f = quillo_test::textured_frame(800, 533, static_cast<std::uint8_t>(150 + i));
        const auto b = fixtures::encode_jpeg(f.rgba, 800, 533);
        fake.set_media(id, std::string(b.begin(), b.end()));
        items.push_back(item(id, fake.media_url(id), "PHOTO"));
    }
    // The address is one that really serves a JPEG, so only the type can keep this item out. If it
    // were fetched, the download count would go past 42.
    items.push_back(item("video", fake.media_url("AF1Qp0"), "VIDEO"));
    Json bare = item("noaddr", "", "PHOTO");
    // The key is removed, not left as an empty text, so the program meets an item that has no
    // address at all.
    bare["mediaFile"].erase("baseUrl");
    items.push_back(bare);
    // This download succeeds and the decoding fails, while the next item already fails at the
    // download. The two end under different skip reasons.
    fake.set_media("broken", "not a jpeg");
    items.push_back(item("broken", fake.media_url("broken"), "PHOTO"));
    fake.set_media("gone", "", 500);
    items.push_back(item("gone", fake.media_url("gone"), "PHOTO"));
    fake.set_items(items);
    fake.accept_refresh_token("1//seeded-refresh");

    quillo_tauri::platform::FileSecretStore store(home.path() / ".local/share/quillo/secrets");
    ASSERT_TRUE(store.write(google::kSecretService, google::kSecretAccount, "1//seeded-refresh"));

    const std::vector<std::string> env = {
        "QUILLO_GOOGLE_TOKEN_URL=" + fake.token_url(),
        "QUILLO_GOOGLE_PICKER_API=" + fake.picker_api(),
        "QUILLO_GOOGLE_CLIENT_ID=" + fake.client_id,
        "QUILLO_GOOGLE_CLIENT_SECRET=" + fake.client_secret,
    };
    auto p = quillo_test::start_quillo(home.path(), "pick", {}, env);
    struct StopOnExit {
        quillo_test::Proc& p;
        ~StopOnExit() {
            if (p.pid > 0) {
                kill(p.pid, SIGTERM);
                quillo_test::wait_exit(p.pid);
            }
        }
    } stop_on_exit{p};
    // Neither the token file nor the port is used until the log says that the server listens.
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << slurp_file(p.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client client(static_cast<std::uint16_t>(quillo_test::test_port()));

    // One whole pick, from the add to the end of its batch. It returns a value, so it can only use
    // EXPECT: the ASSERT macros need a function that returns void.
    auto pick = [&] {
        const auto r = client.request("POST", "/source/add", {auth, "Content-Type: application/json"},
                                      R"({"kind":"google"})", 30000);
        EXPECT_EQ(r.status, 200);
        const Json added = Json::parse(r.body);
        EXPECT_EQ(added["ok"], true) << r.body << slurp_file(p.err);
        EXPECT_EQ(added["name"], "Google Photos");
        EXPECT_TRUE(added["pickerUri"].is_string());
        Json b;
        // 1200 rounds with a pause of 100 ms give at least two minutes. When they run out, the
        // last batch seen falls through to the checks below and fails them with its contents
        // printed.
        for (int i = 0; i < 1200; ++i) {
            b = batch_of(Json::parse(client.get("/batch", {auth}).body));
            // During the second pick, GET /batch may still show the first one as done. Waiting for
            // this pick's own session to be deleted tells the two apart.
            if (b["kind"] == "google" && (b["status"] == "done" || b["status"] == "cancelled") &&
                fake.deleted_sessions().contains(added["sessionId"].get<std::string>()))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(b["status"], "done") << b.dump();
        EXPECT_EQ(b["halted"], "") << b.dump();
        // 42 = 40 photos, the broken one and the one answering 500. The video and the item without
        // address are dropped before the total is set, and failures count as done.
        EXPECT_EQ(b["total"], kPhotos + 2) << b.dump();
        EXPECT_EQ(b["done"], kPhotos + 2) << b.dump();
        return added;
    };
    pick();
    const std::size_t downloads = fake.count("GET", "/media/");
    // One request for each of the 42 items: the answer 500 is not asked again within the same
    // pick.
    EXPECT_EQ(downloads, static_cast<std::size_t>(kPhotos + 2));
    // The same pick again: only the two failures are asked again.
    pick();
    EXPECT_EQ(fake.count("GET", "/media/") - downloads, 2u);

    kill(p.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0);
    // Disarms the guard above, which would otherwise signal and wait for a process that has
    // already been waited for.
    p.pid = -1;

    // Opened only after the exit, because DuckDB lets a single process hold a database file for
    // writing.
    auto db = quillo_core::db::Database::open((home.path() / "data/quillo.duckdb").string());
    ASSERT_TRUE(db) << db.error().to_string();
    auto c = quillo_core::db::Connection::open(*db);
    ASSERT_TRUE(c);
    // A query that fails, or gives no value, is reported with its text and returns -1, which no
    // count below can equal.
    auto n = [&](const char* sql) {
        auto r = c->query_i64(sql);
        EXPECT_TRUE(r && *r) << sql;
        return r && *r ? **r : -1;
    };
    // Still 40 after two picks, so the second added no duplicate rows.
    EXPECT_EQ(n("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), kPhotos) << slurp_file(p.err);
    // The Picker sends the ISO as the number 400; the column is compared as text.
    EXPECT_EQ(n("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%' AND camera_make = 'PickerMake' AND iso = '400'"),
              kPhotos);
    // Both picks failed on this item, yet one row remains, since a run clears the skips of its
    // catalog first.
    EXPECT_EQ(n("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'decode_error' AND label = 'broken.JPG'"), 1);
    EXPECT_EQ(n("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'download_error' AND label = 'gone.JPG'"), 1);
    // Each pick opens a session of its own, even the second, which stores nothing new; both share
    // one catalog.
    EXPECT_EQ(n("SELECT COUNT(*) FROM sessions WHERE source = 'google_pick'"), 2);
    EXPECT_EQ(n("SELECT COUNT(*) FROM catalogs WHERE kind = 'google'"), 1);

    // No token reaches the log.
    const std::string log = slurp_file(p.err);
    for (const auto& s : fake.secrets()) EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find("1//seeded-refresh"), std::string::npos);
    EXPECT_EQ(log.find(fake.client_secret), std::string::npos);
}

// The pick the account's users make: 300 items over three pages, queued
// behind a folder scan that outlives the add's access token. The program
// polls with a renewed token, stores the 295 photos with the Picker's
// camera facts (never the facts of the served files), skips the three it
// cannot take, drops the video and the item without address, and a second
// pick of the same items downloads none of the photos it already holds.
TEST(GooglePickProcess, ThreeHundredItemsOverThreePagesQueuedBehindAFolderScan) {
    namespace gp = quillo_test::google_pick;
    const fs::path resources = quillo_core::config::resources_root();
    // exiftool is needed twice here: to write the camera facts into the served files and to read
    // them back at the end.
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({resources / "models" / "01ef96.pak", "/usr/bin/exiftool"}));
    quillo_test::TempDir home;
    GoogleFake fake;
    fake.poll_interval = "1s";
    fake.polls_before_set = 1;
    // Under the sanitizers, a third of the pick, still over three pages.
    const int photos = quillo_test::kSanitized ? 95 : 295;
    // Sanitized, 95 photos and 5 odd items make 100, in pages of 34, 34 and 32; otherwise 300
    // items make three full pages.
    fake.page_size = quillo_test::kSanitized ? 34 : 100;
    // Every token lives 61 s: the cache holds one for a single second.
    fake.expires_in = 61;
    const gp::Pick pick = gp::three_hundred_items(fake, home.path() / "served", photos);
    ASSERT_EQ(pick.items.size(), static_cast<std::size_t>(photos) + 5);
    const auto stored = static_cast<std::int64_t>(pick.photo_ids.size());
    fake.set_items(pick.items);
    gp::prepare_home(home.path(), fake, "1//seeded-refresh");
    const fs::path folder = home.path() / "folder";
    fs::create_directories(folder);
    // The scan must still be running when the pick is added, or the pick would not be queued and
    // the check on "queued" would fail.
    const int kFolderPhotos = quillo_test::kSanitized ? 30 : 60;
    // Numbers from 1000 keep these photos apart from the pick's. Photo 1000 has grey level 60 +
    // 1000 % 190 = 110, the same as photo 50, but the bits of its number marked on the top row
    // differ.
    for (int i = 0; i < kFolderPhotos; ++i)
        std::ofstream(folder / fmt::format("IMG_{:04}.jpg", i), std::ios::binary) << gp::photo_jpeg(1000 + i);

    quillo_test::Program p(home.path(), "pick300", gp::program_env(fake));
    ASSERT_TRUE(p.up) << slurp_file(p.proc.err);
    auto client = p.client();

    const auto scan = client.request("POST", "/source/add", {p.auth, "Content-Type: application/json"},
                                     Json{{"kind", "folder"}, {"path", folder.string()}}.dump(), 30000);
    ASSERT_EQ(scan.status, 200) << scan.body;
    ASSERT_EQ(Json::parse(scan.body)["ok"], true) << scan.body;
    const Json added = gp::add_pick(client, p.auth);
    ASSERT_EQ(added["ok"], true) << added.dump() << slurp_file(p.proc.err);
    EXPECT_EQ(added["queued"], true) << "the pick should wait behind the folder scan";
    EXPECT_EQ(added["pickerUri"], "https://photos.google.com/picker/" + added["sessionId"].get<std::string>());
    // The add's token dies while the pick waits in the queue.
    fake.expire_access_tokens();
    // Taken before the wait, so that a higher count afterwards means a token was requested after
    // the add.
    const std::size_t grants_before = fake.count("POST", "/token");

    // The wait covers the rest of the folder scan too. Batches of another kind are passed over, so
    // the scan's own end is not taken for the pick's.
    Json b = gp::wait_pick(client, p.auth, fake, added["sessionId"].get<std::string>());
    EXPECT_EQ(b["status"], "done") << b.dump();
    EXPECT_EQ(b["halted"], "") << b.dump();
    // 298 in the full pick: 295 photos and the three that get skipped.
    EXPECT_EQ(b["total"], pick.kept) << b.dump();
    EXPECT_EQ(b["done"], pick.kept) << b.dump();
    EXPECT_GT(fake.count("POST", "/token"), grants_before) << "the queued pick never renewed its token";
    // One listing request a page. This has to be checked before the second pick, which lists the
    // items again.
    EXPECT_EQ(fake.count("GET", "/v1/mediaItems"), 3u);
    // Photos, the broken one and the one answering 500; the other scheme
    // never reaches a server.
    const std::size_t downloads = fake.count("GET", "/media/");
    // 297 in the full pick, one less than the batch's "done", because the item with the other
    // scheme is finished without a request.
    EXPECT_EQ(downloads, pick.photo_ids.size() + 2);
    for (const auto& r : fake.requests())
        if (r.path.starts_with("/media/")) {
            // The items claim 4000 by 2667 pixels; the suffix asks for a copy that fits within 800
            // by 800 instead.
            EXPECT_TRUE(r.target.ends_with("=w800-h800")) << r.target;
        }

    // The same pick again: nothing already stored is fetched.
    const Json again = gp::add_pick(client, p.auth);
    ASSERT_EQ(again["ok"], true) << again.dump();
    b = gp::wait_pick(client, p.auth, fake, again["sessionId"].get<std::string>());
    EXPECT_EQ(b["status"], "done") << b.dump();
    EXPECT_EQ(b["done"], pick.kept) << b.dump();
    EXPECT_EQ(fake.count("GET", "/media/") - downloads, 2u);
    EXPECT_EQ(p.stop(), 0);
    const std::string log = slurp_file(p.proc.err);
    EXPECT_EQ(log.find("google poll error"), std::string::npos) << "a poll went out with a dead token";
    for (const auto& s : fake.secrets()) EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find("1//seeded-refresh"), std::string::npos);
    EXPECT_EQ(log.find(fake.client_secret), std::string::npos);

    // What the served files say of themselves, as exiftool reads them.
    const Json served = Json::parse(gp::shell("/usr/bin/exiftool -j -Make -Model -ISO -FNumber '" +
                                              (home.path() / "served" / "AF1Qp000.jpg").string() + "' '" +
                                              (home.path() / "served" / (pick.photo_ids.back() + ".jpg")).string() + "' 2>/dev/null"));
    // Shows that the first and last served files do carry facts of their own. Without this,
    // finding no ServedMake in the database would prove nothing.
    ASSERT_EQ(served.size(), 2u);
    for (const auto& f : served) {
        EXPECT_EQ(f["Make"], "ServedMake");
        EXPECT_EQ(f["ISO"], 100);
    }

    gp::Offline db(home.path());
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), stored);
    // All the facts stand in one condition, so a row with a single wrong one lowers the count. The
    // aperture 2.8 is stored as the text f/2.8, and the creation time keeps its milliseconds.
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%' AND camera_make = 'PickerMake' AND "
                   "camera_model = 'PickerModel' AND iso = '400' AND aperture = 'f/2.8' AND "
                   "captured_at = TIMESTAMP '2023-06-01 07:08:09.120'"),
              stored);
    // Not limited to the pick's rows: no image at all may carry the served files' make or model.
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM images WHERE camera_make = 'ServedMake' OR camera_model = 'ServedModel'"), 0);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM images WHERE lr_id IN ('gp:clip', 'gp:noaddr', 'gp:broken', 'gp:gone', "
                   "'gp:ftpitem')"),
              0);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM images WHERE catalog = (SELECT name FROM catalogs WHERE kind = 'folder')"),
              kFolderPhotos);
    // The skips of the last pick only: each run clears its catalog's first.
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'decode_error' AND label = 'broken.JPG'"), 1);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'download_error' AND label = 'gone.JPG'"), 1);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'download_error' AND label = 'ftpitem.JPG'"), 1);
    // Exactly the three above: the dropped video and the item without address leave no skip row.
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM analysis_skips WHERE lr_id LIKE 'gp:%'"), 3);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM sessions WHERE source = 'google_pick'"), 2);
    // The second session must add nothing to the sum, or photos already held would be counted
    // twice.
    EXPECT_EQ(db.n("SELECT COALESCE(SUM(image_count), 0) FROM sessions WHERE source = 'google_pick'"), stored);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM catalogs WHERE kind = 'google' AND provider_ref = 'default' AND path = ''"), 1);
}
