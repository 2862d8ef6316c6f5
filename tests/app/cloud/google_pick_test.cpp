// Picks from Google Photos through the real batch queue and analysis road,
// against the stand-in Picker serving JPEG renditions, over a migrated
// database with the generated detector.
#include "app/cloud/google_pick.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/skip_log.h"
#include "app/batch/dispatch.h"
#include "app/cloud/google_auth.h"
#include "app/cloud/google_picker.h"
#include "app/cloud/google_token.h"
#include "app/platform/secret_store.h"
#include "app/wiring/state.h"
#include "core/db/duckdb.h"
#include "core/migrations/settings.h"
#include "support/eventually.h"
#include "support/google_fake.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace gs = quillo_tauri::server::google_source;
namespace google = quillo_tauri::google;
namespace platform = quillo_tauri::platform;
namespace db = quillo_core::db;
using quillo_test::eventually;
using quillo_test::GoogleFake;
using quillo_test::ScopedEnv;
using Json = nlohmann::json;

// The download is really decoded further on, so this encodes a textured frame as a true JPEG; the
// copy into a std::string gives the type in which set_media() takes a body.
std::string animal_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    const auto f = quillo_test::textured_frame(w, h, level);
    const auto b = fixtures::encode_jpeg(f.rgba, w, h);
    return std::string(b.begin(), b.end());
}

struct GooglePickTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    GoogleFake fake;
    ScopedEnv token_url{"QUILLO_GOOGLE_TOKEN_URL", fake.token_url().c_str()};
    ScopedEnv picker{"QUILLO_GOOGLE_PICKER_API", fake.picker_api().c_str()};
    ScopedEnv id{"QUILLO_GOOGLE_CLIENT_ID", fake.client_id.c_str()};
    ScopedEnv secret{"QUILLO_GOOGLE_CLIENT_SECRET", fake.client_secret.c_str()};
    ServerState state;
    // Held by the fixture as well as by `state.google`, so a test can take the refresh token away,
    // or wrap the store, while the pick code uses the same object.
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();

    void SetUp() override {
        // Comes first because the assignment replaces the whole state; a detector or secret store
        // set before it would be lost.
        state = quillo_test::open_ingest_state(tmp.path());
        quillo_test::load_tiny_detector(state);
        state.google->secrets = secrets;
        fake.accept_refresh_token("1//rt");
        ASSERT_TRUE(google::store_refresh_token(*secrets, google::kSecretAccount, "1//rt"));
        fake.poll_interval = "1s";
    }
    void TearDown() override {
        // Background work can outlast the status a test waited for. Other holders of `batches`
        // raise its use count, so this waits until at most one holder besides `state` is left
        // before the server and the database directory are torn down.
        ASSERT_TRUE(eventually([&] { return state.batches.use_count() <= 2; }));
    }

    // A nullopt argument leaves its key out of the JSON, which is how the tests get an item
    // without an address, a name or a type. The parameter `id` hides the fixture's environment
    // override of the same name.
    Json item(const std::string& id, std::optional<std::string> filename, std::optional<std::string> base,
              std::optional<std::string> type = "PHOTO") {
        Json file = Json::object();
        if (base) file["baseUrl"] = *base;
        if (filename) file["filename"] = *filename;
        file["mimeType"] = "image/jpeg";
        // These facts are fixed, and no test puts a name like PickerMake into a JPEG, so finding
        // it in a row proves that it came from the listing. Width and height agree with the 800 by
        // 533 frames that photos() serves.
        file["mediaFileMetadata"] = {{"width", 800},
                                     {"height", 533},
                                     {"photoMetadata",
                                      {{"cameraMake", "PickerMake"},
                                       {"cameraModel", "PickerModel"},
                                       {"focalLength", 400},
                                       {"apertureFNumber", 5.6},
                                       {"isoEquivalent", 800},
                                       {"exposureTime", "0.002s"}}}};
        Json j{{"id", id}, {"createTime", "2023-06-01T07:08:09.120Z"}, {"mediaFile", file}};
        if (type) j["type"] = *type;
        return j;
    }
    // `n` photos served as renditions; their items.
    std::vector<Json> photos(int n, const std::string& prefix = "AF1Qp") {
        std::vector<Json> out;
        for (int i = 0; i < n; ++i) {
            const std::string id = prefix + std::to_string(i);
            // Levels run from 180 to 239: i = 0 gives 180, i = 59 gives 239 and i = 60 starts
            // again at 180. The cast therefore loses nothing, and the photos of a small pick
            // differ from each other.
            fake.set_media(id, animal_jpeg(800, 533, static_cast<std::uint8_t>(180 + i % 60)));
            out.push_back(item(id, "IMG_" + std::to_string(i) + ".JPG", fake.media_url(id)));
        }
        return out;
    }

    BatchState batch() {
        // Returns a copy, so the checks that follow look at one moment of the batch and do not
        // hold its guard while they compare.
        return state.batches->batch.with([](const BatchState& b) { return b; });
    }
    // Waits for the end of a pick, known by kind and status alone, so it cannot tell one google
    // batch from the next. The kind keeps the batch planted by hold_queue() from counting, and
    // rerun_active has to be down as well. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value; after a time-out the caller still gets the batch as it is.
    BatchState settle() {
        EXPECT_TRUE(eventually([&] {
            auto b = batch();
            return b.kind == "google" && (b.status == BatchStatus::done || b.status == BatchStatus::cancelled) &&
                   !state.identify->processing_progress.with([](const ProcessingProgress& p) { return p.rerun_active; });
        }));
        return batch();
    }
    void hold_queue() {
        // Puts a running batch of another kind straight into the slot, with no worker behind it.
        // Nothing ends it before release_queue(), so an add made meanwhile answers queued = true.
        state.batches->batch.with([](BatchState& b) {
            b = BatchState{};
            b.kind = "rerun";
            b.name = "busy";
            b.status = BatchStatus::running;
            b.seq = 900000;
        });
    }
    void release_queue() {
        // No worker will finish the planted batch, so the test marks it done and then dispatches
        // the next one itself. In the other order the slot would still look busy to the dispatch.
        state.batches->batch.with([](BatchState& b) { b.status = BatchStatus::done; });
        try_dispatch_next(state);
    }
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        // Takes the writer until it returns, so callers must have given up their own writer lock.
        auto w = state.writer->lock();
        auto r = w->query_i64(sql, p);
        EXPECT_TRUE(r) << sql;
        // A failed query or a missing value becomes -1, which no COUNT(*) can return, so the
        // caller's comparison fails too.
        return r && *r ? **r : -1;
    }
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        auto w = state.writer->lock();
        auto rows = w->query(sql);
        EXPECT_TRUE(rows) << sql;
        if (rows)
            (void)rows->for_each([&](const db::Row& r) {
                // Only the first column is kept, which is why the query joins reason and label
                // into one string. Returning true asks for the next row.
                out.push_back(r.str(0));
                return true;
            });
        return out;
    }
};

TEST_F(GooglePickTest, APickIsAnalysedOnceWithItsSkipsAndThePickersFacts) {
    // The pick grows to twelve items: these five, two that are dropped, four that fail and one
    // without name and type. Six of them become image rows.
    auto items = photos(5);
    // Dropped without a trace: a video and an item without an address.
    items.push_back(item("vid", "clip.mp4", fake.media_url("AF1Qp0"), "VIDEO"));
    items.push_back(item("noaddr", "x.jpg", std::nullopt));
    // Skipped: bytes that are no picture, a download answering 500, an
    // address of another scheme (never requested), a remote plain-http one.
    fake.set_media("broken", "definitely not a jpeg");
    items.push_back(item("broken", "broken.jpg", fake.media_url("broken")));
    fake.set_media("gone", "", 500);
    items.push_back(item("gone", "gone.jpg", fake.media_url("gone")));
    items.push_back(item("ftp", "ftp.jpg", "ftp://127.0.0.1/x"));
    items.push_back(item("plain", "plain.jpg", "http://photos.example.com/x"));
    // No file name: the id and ".jpg"; no type: kept.
    fake.set_media("bare", animal_jpeg(800, 533, 240));
    items.push_back(item("bare", std::nullopt, fake.media_url("bare"), std::nullopt));
    fake.set_items(items);
    // Twelve items at four a page take three listing calls, so the pick must follow the page token
    // to see them all.
    fake.page_size = 4;
    fake.polls_before_set = 1;

    const Json added = gs::add_google_source(state);
    ASSERT_EQ(added["ok"], true) << added.dump();
    EXPECT_EQ(added["name"], "Google Photos");
    const std::string session = added["sessionId"];
    EXPECT_EQ(added["pickerUri"], "https://photos.google.com/picker/" + session);
    EXPECT_EQ(added["queued"], false);

    const BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.halted, "");
    // Skipped photos count towards done just as stored ones do, 6 + 4 = 10, so failures do not
    // keep a pick from reaching its total. The two dropped items enter neither number.
    EXPECT_EQ(b.total, 10u);
    EXPECT_EQ(b.done, 10u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'google' AND path = '' AND provider_ref = 'default'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'gp:bare'"), 1);
    // The facts come from the Picker, not from the served file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%' AND camera_make = 'PickerMake' AND "
                    "camera_model = 'PickerModel' AND iso = '800' AND aperture = 'f/5.6'"),
              6);
    // The order by label makes the list independent of the order in which the photos were handled.
    EXPECT_EQ(strings("SELECT reason || ' ' || label FROM analysis_skips ORDER BY label"),
              (std::vector<std::string>{"decode_error broken.jpg", "download_error ftp.jpg", "download_error gone.jpg",
                                        "download_error plain.jpg"}));
    // In memory each skip shows the same file name, under the source kind.
    std::vector<std::string> memory;
    for (const SkipEntry& e : skip_log_snapshot(state).entries)
        if (e.lr_id.starts_with("gp:")) memory.push_back(e.reason + " " + e.label + " " + e.path);
    // Sorted for the same reason as the query above: the order of the entries in the log is not
    // part of what is checked.
    std::ranges::sort(memory);
    EXPECT_EQ(memory, (std::vector<std::string>{"decode_error google broken.jpg", "download_error google ftp.jpg",
                                                "download_error google gone.jpg", "download_error google plain.jpg"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'google_pick' AND catalog = 'Google Photos'"), 1);
    EXPECT_TRUE(fake.deleted_sessions().contains(session));
    // Three pages of four, one poll before the pick was set and one after.
    EXPECT_EQ(fake.count("GET", "/v1/mediaItems"), 3u);
    EXPECT_EQ(fake.count("GET", "/v1/sessions/"), 2u);
    // Five photos, bare, broken and gone make eight. The ftp and plain addresses were turned down
    // before a request was sent, and the video's address is not fetched either.
    EXPECT_EQ(fake.count("GET", "/media/"), 8u);

    // The same pick again: nothing is downloaded, the row is reused, the
    // old skips are cleared and made again only for what failed again.
    const std::size_t downloads = fake.count("GET", "/media/");
    const Json again = gs::add_google_source(state);
    ASSERT_EQ(again["ok"], true);
    EXPECT_EQ(again["name"], "Google Photos");
    // settle() would be content with the first pick's finished batch. Waiting for the deletion of
    // the second session ties the checks that follow to the new pick.
    EXPECT_TRUE(eventually([&] { return fake.deleted_sessions().contains(again["sessionId"].get<std::string>()); }));
    EXPECT_EQ(settle().done, 10u);
    // Only the two failures that were requested are asked again.
    EXPECT_EQ(fake.count("GET", "/media/") - downloads, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'google'"), 1);
    // Four and not eight, because the old skips are replaced. The two refused addresses are among
    // them again, although they cost no request.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 6);
}

TEST_F(GooglePickTest, AddsAreRefusedWithTheirReasons) {
    // Three bad answers to the creation of a session follow: one without a pickerUri, an error
    // status whose body is carried into the message, and a reply without an id, which does not
    // parse.
    fake.with_picker_uri = false;
    EXPECT_EQ(gs::add_google_source(state), (Json{{"ok", false}, {"error", "no pickerUri in session"}}));
    fake.with_picker_uri = true;
    fake.script("POST /v1/sessions", {{403, R"({"error":"PERMISSION_DENIED"})"}});
    EXPECT_EQ(gs::add_google_source(state),
              (Json{{"ok", false}, {"error", R"(picker create_session failed (403 Forbidden): {"error":"PERMISSION_DENIED"})"}}));
    fake.script("POST /v1/sessions", {{200, R"({"pickerUri":"x"})"}});
    EXPECT_EQ(gs::add_google_source(state), (Json{{"ok", false}, {"error", "parse picker session"}}));
    // A refused session leaves neither a catalog row nor a batch behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'google'"), 0);
    EXPECT_EQ(batch().kind, "");

    // The catalog row cannot be written: said so, nothing queued.
    {
        // The view keeps reads of `catalogs` working, while DuckDB refuses an insert into a view,
        // so only the saving of the row fails. The braces give the writer back before the add
        // needs it.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE catalogs RENAME TO catalogs_real; "
                            "CREATE VIEW catalogs AS SELECT * FROM catalogs_real"));
    }
    EXPECT_EQ(gs::add_google_source(state), (Json{{"ok", false}, {"error", "source_not_saved"}}));
    EXPECT_EQ(batch().kind, "");

    // The grant revoked: not connected any more.
    secrets->remove(google::kSecretService, google::kSecretAccount);
    // Removing the stored grant is not enough: an access token still in the cache would let the
    // add go on without a look at the secret store.
    state.google->tokens.set({});
    EXPECT_EQ(gs::add_google_source(state), (Json{{"ok", false}, {"error", "google_reauth_required"}}));
    // The missing grant changes the shared connection state too, not just the answer to this one
    // add.
    EXPECT_EQ(state.google->connection.get(), gs::Connection::not_connected);
}

TEST_F(GooglePickTest, TheFirstGoogleRowByNameServesEveryPick) {
    {
        auto w = state.writer->lock();
        // The name that sorts first is inserted second, so a lookup by insertion order would
        // answer "Google Photos (2)" and fail the check below.
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind, provider_ref) VALUES "
                               "('Google Photos (2)', '', 'google', 'default'), ('Google Photos', '', 'google', 'default')"));
    }
    // No media is registered for this address, and none is needed: a video is dropped by its type
    // before its address is fetched.
    fake.set_items({item("v", "v.mp4", fake.media_url("v"), "VIDEO")});
    const Json added = gs::add_google_source(state);
    EXPECT_EQ(added["name"], "Google Photos");
    // A pick of videos only: done, nothing counted, no session row.
    const BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.total, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'google_pick'"), 0);
    EXPECT_TRUE(fake.deleted_sessions().contains(added["sessionId"].get<std::string>()));
    // These are the two rows inserted above; the pick adds no third.
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE kind = 'google'"), 2);
}

TEST_F(GooglePickTest, UnfinishedPicksEndWithTheirReasonAndLoseNothing) {
    // A photo of an earlier pick, which no failure may touch.
    auto first = photos(1, "keep");
    fake.set_items(first);
    ASSERT_EQ(gs::add_google_source(state)["ok"], true);
    ASSERT_EQ(settle().halted, "");
    ASSERT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'gp:keep0'"), 1);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string halted;
        // True for the time-out alone. After the other failures the session is left undeleted.
        bool session_deleted;
    };
    // In each case the add succeeds and the batch fails later. A thousand polls a second apart
    // cannot fit into a time-out of one second. A repeated page token needs a second page to show,
    // hence one item a page for three photos. A token of 30 seconds lies under the 60 second
    // margin, so in the last case the add uses up the only renewal allowed and the pick's own is
    // refused.
    const Case cases[] = {
        {"time-out", [&] { fake.timeout_in = "1s"; fake.polls_before_set = 1000; }, "google_pick_timeout", true},
        {"listing refused", [&] { fake.script("GET /v1/mediaItems", {{500, "backend"}}); }, "google_list_error", false},
        {"malformed page", [&] { fake.script("GET /v1/mediaItems", {{200, R"({"mediaItems":[{"type":"PHOTO"}]})"}}); },
         "google_list_error", false},
        {"page token repeated", [&] { fake.repeat_page_token = true; fake.page_size = 1; }, "google_list_error", false},
        // The add's token dies at once and the grant is revoked.
        {"renewal refused", [&] { fake.expires_in = 30; fake.refreshes_allowed = 1; }, "google_reauth_required", false},
    };
    for (const auto& c : cases) {
        fake.timeout_in = "60s";
        fake.polls_before_set = 0;
        fake.repeat_page_token = false;
        fake.page_size = 100;
        fake.expires_in = 3600;
        fake.refreshes_allowed.reset();
        // A token of an hour cached by an earlier case would still be good, and the refused
        // renewal would then never be asked for.
        state.google->tokens.set({});
        fake.set_items(photos(3, "new"));
        c.arrange();
        const Json added = gs::add_google_source(state);
        ASSERT_EQ(added["ok"], true) << c.what;
        const BatchState b = settle();
        // A failed pick also ends as done; what went wrong is told by `halted` and not by the
        // status.
        EXPECT_EQ(b.status, BatchStatus::done) << c.what;
        EXPECT_EQ(b.halted, c.halted) << c.what;
        EXPECT_EQ(fake.deleted_sessions().contains(added["sessionId"].get<std::string>()), c.session_deleted) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:new%'"), 0) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'gp:keep0'"), 1) << c.what;
        // This one row belongs to the earlier pick. A pick that fails before its first photo
        // writes no session row.
        EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'google_pick'"), 1) << c.what;
        EXPECT_EQ(fake.count("GET", "/media/new"), 0u) << c.what;
    }
}

// The keychain behind the token renewals, which throws once `when` says so.
class ThrowingSecrets final : public platform::SecretStore {
public:
    explicit ThrowingSecrets(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}
    // Asked on reads only; writes and removals pass straight through. While it is unset or
    // nullptr, no read throws.
    std::function<bool()> when;
    quillo_core::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        // The test for emptiness comes first because calling an empty std::function throws an
        // error of its own. The failure is thrown and not returned, so it passes by any check of
        // the Result.
        if (when && when()) throw std::runtime_error("keychain unreadable");
        return inner_->read(service, account);
    }
    quillo_core::Result<> write(std::string_view service, std::string_view account, std::string_view secret) override {
        return inner_->write(service, account, secret);
    }
    quillo_core::Result<> remove(std::string_view service, std::string_view account) override {
        return inner_->remove(service, account);
    }

private:
    std::shared_ptr<platform::SecretStore> inner_;
};

// What a photo's turn throws outside its decode (here the keychain read of
// a token renewal) ends the pick with the reason: done, halted, counting
// only the photos it took, those stored stay, and the program goes on: the
// next pick of the same photos stores the rest.
TEST_F(GooglePickTest, AThrowInAPhotosTurnEndsThePickWithItsReasonAndKeepsWhatWasStored) {
    // Wraps the store that SetUp() filled, so the refresh token is still found until the condition
    // turns true.
    auto throwing = std::make_shared<ThrowingSecrets>(secrets);
    state.google->secrets = throwing;
    // Every call renews its token, so every photo's turn reads the keychain.
    fake.expires_in = 30;
    const auto items = photos(5);
    fake.set_items(items);
    // The third photo's renewal throws, once two photos were downloaded.
    throwing->when = [&] { return fake.count("GET", "/media/") >= 2; };
    ASSERT_EQ(gs::add_google_source(state)["ok"], true);
    BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.halted, "scan_thread_error: keychain unreadable");
    // The listing was complete, so all five photos stay in the total, while done stops at 2: the
    // turn that threw is not counted.
    EXPECT_EQ(b.total, 5u);
    EXPECT_EQ(b.done, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 2);
    // Checks which two rows are there and not only how many: the photos are taken in listing
    // order, so the first two must be the ones kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id IN ('gp:AF1Qp0', 'gp:AF1Qp1')"), 2);

    throwing->when = nullptr;
    fake.set_items(items);
    ASSERT_EQ(gs::add_google_source(state)["ok"], true);
    b = settle();
    EXPECT_EQ(b.halted, "");
    // Photos stored by the first pick count as done again, 2 + 3 = 5, and the row count below
    // shows that they were not stored twice.
    EXPECT_EQ(b.done, 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 5);
}

TEST_F(GooglePickTest, APickWithoutItsSessionRowStoresNothing) {
    fake.set_items(photos(2));
    // Reads of `sessions` work, inserts fail.
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE sessions RENAME TO sessions_real; "
                            "CREATE VIEW sessions AS SELECT * FROM sessions_real"));
    }
    // The add still succeeds, since it is the batch and not the add that writes the session row.
    ASSERT_EQ(gs::add_google_source(state)["ok"], true);
    const BatchState b = settle();
    // Only the prefix is compared, because the rest of the text is the cause of the failed insert.
    EXPECT_TRUE(b.halted.starts_with("session_unavailable: ")) << b.halted;
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 0);
    // The session row has to exist before the first photo is fetched, so its failure costs no
    // download.
    EXPECT_EQ(fake.count("GET", "/media/"), 0u);
}

TEST_F(GooglePickTest, ACancelWhileWaitingLeavesTheSessionOpen) {
    // Far more polls than the test waits for, so the photos are never reported as picked and the
    // batch stays in its wait.
    fake.polls_before_set = 1000;
    fake.set_items(photos(2));
    const Json added = gs::add_google_source(state);
    ASSERT_EQ(added["ok"], true);
    // Shows that the wait has begun. A cancel sent earlier could reach the batch before its first
    // poll.
    ASSERT_TRUE(eventually([&] { return fake.count("GET", "/v1/sessions/") >= 1; }));
    // A pause does not hold the wait: polls go on.
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::pause; });
    // Read after the pause is set, so the growth awaited next happens under the pause.
    const std::size_t polls = fake.count("GET", "/v1/sessions/");
    ASSERT_TRUE(eventually([&] { return fake.count("GET", "/v1/sessions/") > polls; }));
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::cancel; });
    EXPECT_EQ(settle().status, BatchStatus::cancelled);
    // Unlike the time-out, a cancel leaves the session undeleted.
    EXPECT_TRUE(fake.deleted_sessions().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'google_pick'"), 0);
}

TEST_F(GooglePickTest, PickQueuedBehindAnotherPollsWithARenewedToken) {
    fake.set_items(photos(2));
    fake.timeout_in = "3s";
    // One second above the 60 second margin: good enough for the add itself, but due for renewal
    // about a second later.
    fake.expires_in = 61;
    hold_queue();
    const Json added = gs::add_google_source(state);
    ASSERT_EQ(added["queued"], true);
    // Copied now because the renewal replaces the cached token, and the loop at the end compares
    // against the old one.
    const std::string add_token = *state.google->tokens.get().access_token;
    // The long batch ahead outlived the add's token.
    fake.expire_access_tokens();
    state.google->tokens.with([](gs::GoogleTokenCache& c) { c.expires_at = gs::unix_now() + 59; });
    release_queue();
    const BatchState b = settle();
    EXPECT_EQ(b.halted, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 2);
    // The slash at the end of the prefix leaves out the POST to /v1/sessions, which did carry the
    // add's token, and keeps the calls on a single session.
    for (const auto& r : fake.requests())
        if (r.path.starts_with("/v1/sessions/")) {
            EXPECT_NE(r.authorization, "Bearer " + add_token);
        }
}

// One renewal whose connection drops while the pick waits is one failed
// poll: the wait goes on, the pick is stored and the account stays
// connected.
TEST_F(GooglePickTest, ARenewalDroppedWhileWaitingIsAPollErrorAndThePickGoesOn) {
    fake.set_items(photos(2));
    // Every token lives under the 60 s margin, so each call renews.
    fake.expires_in = 30;
    fake.polls_before_set = 1;
    // Holding the queue gets the add's own renewal over before the drop is armed. Otherwise the
    // add, and not the waiting pick, would meet the dropped connection.
    hold_queue();
    const Json added = gs::add_google_source(state);
    ASSERT_EQ(added["ok"], true) << added.dump();
    ASSERT_EQ(added["queued"], true);
    const std::size_t renewals = fake.count("POST", "/token");
    fake.drop_token_requests(1);
    release_queue();
    const BatchState b = settle();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.halted, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%'"), 2);
    // At least two further requests are asked for, so the dropped one alone does not satisfy this.
    EXPECT_GT(fake.count("POST", "/token"), renewals + 1) << "the dropped renewal was tried again";
    // A dropped connection says nothing about the grant, so neither the live state nor the stored
    // setting may change, unlike after a refused renewal.
    EXPECT_EQ(state.google->connection.get(), gs::Connection::connected);
    // Locked only after the last count(), which takes the same writer.
    auto w = state.writer->lock();
    EXPECT_EQ(quillo_core::database_migrations::get_setting(*w, "google_connected"), "1");
}

TEST(GooglePicker, DownloadsAskTheSizeAndRefuseOtherAddresses) {
    GoogleFake fake;
    ScopedEnv picker{"QUILLO_GOOGLE_PICKER_API", fake.picker_api().c_str()};
    fake.set_media("m1", "bytes-of-m1");
    // Without a token the stand-in refuses: the status is in the message.
    auto refused = google_picker::download_media("no-such-token", fake.media_url("m1"), 800);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "picker download failed (401 Unauthorized)");
    // The size asked for becomes a suffix of the item's address: 800 gives =w800-h800.
    EXPECT_EQ(fake.requests().back().target, "/media/m1=w800-h800");
    EXPECT_EQ(fake.requests().back().authorization, "Bearer no-such-token");

    // The first two are refused for their scheme, the third for being plain http to a remote host.
    for (const char* url : {"ftp://127.0.0.1/m1", "file:///etc/passwd", "http://example.com/m1"}) {
        const std::size_t before = fake.requests().size();
        auto r = google_picker::download_media("tok", url, 800);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(gs::outermost(r.error()), "download picker media") << url;
        EXPECT_EQ(fake.requests().size(), before) << url;
    }
    // A rendition above 64 MiB is no rendition; one at the cap is taken.
    fake.accept_refresh_token("1//rt");
    ScopedEnv token_url{"QUILLO_GOOGLE_TOKEN_URL", fake.token_url().c_str()};
    ScopedEnv id{"QUILLO_GOOGLE_CLIENT_ID", fake.client_id.c_str()};
    ScopedEnv secret{"QUILLO_GOOGLE_CLIENT_SECRET", fake.client_secret.c_str()};
    const auto granted = gs::refresh_access_token("1//rt");
    ASSERT_TRUE(granted);
    // The cap is 67108864 bytes. The first body has one byte more and is refused, the second has
    // exactly that many and is taken, so the limit is inclusive.
    fake.set_media("huge", std::string(google_picker::kMaxDownloadBytes + 1, 'x'));
    fake.set_media("cap", std::string(google_picker::kMaxDownloadBytes, 'y'));
    auto huge = google_picker::download_media(granted->access_token, fake.media_url("huge"), 800);
    ASSERT_FALSE(huge);
    EXPECT_EQ(gs::outermost(huge.error()), "read picker media bytes");
    auto cap = google_picker::download_media(granted->access_token, fake.media_url("cap"), 800);
    ASSERT_TRUE(cap) << cap.error().to_string();
    EXPECT_EQ(cap->size(), google_picker::kMaxDownloadBytes);

    auto list = google_picker::list_media_items("tok", "s");
    ASSERT_FALSE(list);
    // A failed listing carries the body of the reply in its message; the download's message above
    // ends with the status.
    EXPECT_EQ(list.error().to_string(), "picker list_media_items failed (401 Unauthorized): {\"error\":\"UNAUTHENTICATED\"}");
}

// A Picker call or a download answered with a redirect to another host is
// a failure of its kind: the Bearer token never travels to that host.
TEST(GooglePicker, RedirectsAreNotFollowedSoTheTokenStaysWithItsHost) {
    GoogleFake fake, elsewhere;
    ScopedEnv picker{"QUILLO_GOOGLE_PICKER_API", fake.picker_api().c_str()};
    ScopedEnv token_url{"QUILLO_GOOGLE_TOKEN_URL", fake.token_url().c_str()};
    ScopedEnv id{"QUILLO_GOOGLE_CLIENT_ID", fake.client_id.c_str()};
    ScopedEnv secret{"QUILLO_GOOGLE_CLIENT_SECRET", fake.client_secret.c_str()};
    fake.accept_refresh_token("1//rt");
    const auto granted = gs::refresh_access_token("1//rt");
    ASSERT_TRUE(granted);
    const std::string token = granted->access_token;
    elsewhere.set_media("moved", "bytes");
    // The script is keyed by the path with its size suffix, because that is what the client
    // requests. It points at media that the second server does hold.
    fake.script("GET /media/moved=w800-h800",
                {{302, "", {"Location: " + elsewhere.media_url("moved") + "=w800-h800"}}});
    auto moved = google_picker::download_media(token, fake.media_url("moved"), 800);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(), "picker download failed (302 Found)");

    fake.script("GET /v1/sessions/s1", {{307, "", {"Location: " + elsewhere.picker_api() + "/sessions/s1"}}});
    auto polled = google_picker::get_session(token, "s1");
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().to_string(), "picker get_session failed (307 Temporary Redirect): ");
    // The error texts alone would not show whether the other host had been contacted; its empty
    // request log does, for both calls.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(GooglePickerFacts, MediaItemFacts) {
    namespace gw = quillo_core::google;
    gw::MediaItem it;
    it.id = "a";
    it.create_time = "2023-06-01T07:08:09.000Z";
    gw::PhotoMetadata pm;
    // The make stands only in the photo metadata, the model there and at file level. The file's
    // value wins where there is one, and the photo's fills in where there is none.
    pm.camera_make = "OnlyHere";
    pm.camera_model = "ModelHere";
    // The .04 is rounded away, so 400.0 comes out. The aperture of 4 below likewise becomes f/4
    // without decimals, while the 5.6 of the pick test stays f/5.6.
    pm.focal_length = 400.04;
    pm.aperture_f_number = 4;
    pm.iso_equivalent = 1600;
    pm.exposure_time = "1/500";
    gw::MediaFileMetadata fm;
    fm.camera_model = "FileModel";
    // Each assignment copies, so the item is filled from the inside out; a later change to `pm`
    // would not reach `it`.
    fm.photo_metadata = pm;
    gw::MediaFile f;
    f.media_file_metadata = fm;
    it.media_file = f;
    const auto m = google_picker::media_item_to_photo_meta(it);
    // The fraction of a second and the Z are cut off.
    EXPECT_EQ(m.captured_at, "2023-06-01T07:08:09");
    EXPECT_EQ(m.camera_make, "OnlyHere");
    EXPECT_EQ(m.camera_model, "FileModel");
    EXPECT_EQ(m.aperture, "f/4");
    EXPECT_EQ(m.iso, "1600");
    EXPECT_EQ(m.shutter_speed, "1/500");
    ASSERT_TRUE(m.focal_mm);
    EXPECT_NEAR(*m.focal_mm, 400.0, 1e-9);
    // Facts that the item does not give stay unset and do not turn into a default such as zero.
    EXPECT_FALSE(m.lat);
    EXPECT_FALSE(m.lens);
    EXPECT_FALSE(m.orientation);
    EXPECT_FALSE(m.rating);
}

}  // namespace
