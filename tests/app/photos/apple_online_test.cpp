// Whether the Photos library still answers for an Apple source, over the
// manifest stand-in, and the access request with its main-thread prompt.
#include "app/photos/apple_online.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/platform/window_shell.h"
#include "core/support/config.h"
#include "tests/app/photos/photos_standin.h"
#include "tests/support/eventually.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ap = quillo_tauri::server::apple_photos;
using quillo_tauri::platform::HeadlessWindowShell;
using quillo_tauri::platform::ManifestPhotoKit;

// Checks the online answer given for an Apple source when the library knows, lacks or is slow to
// look up a sample of asset identifiers. A Library writes a JSON manifest into a temporary folder,
// loads it as a kit and wraps that in an access object; calls go through apple_source_online, and
// the kit's fetch counter shows whether the library was really asked. The AppleOnline object
// carries the cached answer, its fresh period and the probing flag from call to call, so the order
// of calls within a test matters. The last test drives the access request instead and reads the
// log it leaves.
std::vector<std::string> ids(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{:02}/L0/001", prefix, i));
    return out;
}

// The folder is declared first and so destroyed last, after this struct has dropped its kit. Each
// Library has its own AppleOnline, so no cached answer passes from one to another.
struct Library {
    quillo_test::TempDir dir;
    std::shared_ptr<ManifestPhotoKit> kit;
    std::shared_ptr<ap::PhotoKitAccess> access;
    std::shared_ptr<ap::AppleOnline> online = std::make_shared<ap::AppleOnline>();
    explicit Library(json manifest) {
        kit = quillo_test::load_standin(dir.path(), manifest);
        // A manifest that fails to load leaves access null; the tests assert on it before they use
        // the kit.
        if (kit) access = std::make_shared<ap::PhotoKitAccess>(kit);
    }
};

// Status follows PhotoKit's numbering: 0 not determined, 1 restricted, 2 denied, 3 authorized, 4
// limited. The default is therefore full access.
json with_assets(const std::vector<std::string>& present, int status = 3) {
    json a = json::array();
    for (const auto& id : present) a.push_back({{"id", id}});
    return {{"status", status}, {"assets", a}};
}

TEST(AppleOnline, AllSampledPhotosGoneIsOfflineAndTheAnswerIsCached) {
    Library lib(with_assets(ids("kept", 3)));
    ASSERT_TRUE(lib.access);
    const auto gone = ids("gone", 24);
    EXPECT_FALSE(ap::apple_source_online(lib.online, lib.access, gone));
    // Read after the first probe and compared later, so the check is about growth and does not
    // depend on how many fetches one probe makes.
    const auto fetches = lib.kit->counters().fetch_assets;
    // Within the fresh period the library is not asked again.
    EXPECT_FALSE(ap::apple_source_online(lib.online, lib.access, gone));
    EXPECT_EQ(lib.kit->counters().fetch_assets, fetches);
    // One of the sample still known: online (after the answer went stale).
    lib.online->fresh = 0ms;
    auto mixed = gone;
    // Adds kept00/L0/001, the one identifier of the 25 that the manifest holds: a single known
    // asset is enough for online.
    mixed.push_back(ids("kept", 1)[0]);
    EXPECT_TRUE(ap::apple_source_online(lib.online, lib.access, mixed));
}

TEST(AppleOnline, UnknownAnswersCountAsOnline) {
    // No access (denied): the library is not asked, the answer is online.
    Library denied(with_assets({}, 2));
    ASSERT_TRUE(denied.access);
    EXPECT_TRUE(ap::apple_source_online(denied.online, denied.access, ids("gone", 24)));
    // The counter is what proves the point. The manifest has no assets, so a probe that did run
    // would have found the whole sample gone.
    EXPECT_EQ(denied.kit->counters().fetch_assets, 0u);
    // An empty sample answers at once without a probe.
    Library lib(with_assets({}));
    ASSERT_TRUE(lib.access);
    EXPECT_TRUE(ap::apple_source_online(lib.online, lib.access, {}));
    EXPECT_EQ(lib.kit->counters().fetch_assets, 0u);
    // The platform without Photos: restricted, so online.
    auto none = std::make_shared<ap::PhotoKitAccess>(std::make_shared<quillo_tauri::platform::UnavailablePhotoKit>());
    EXPECT_TRUE(ap::apple_source_online(std::make_shared<ap::AppleOnline>(), none, ids("x", 3)));
}

TEST(AppleOnline, SlowLibraryLeavesCallersWithTheKnownAnswerAndOneProbe) {
    Library lib(with_assets(ids("kept", 1)));
    ASSERT_TRUE(lib.access);
    const auto gone = ids("gone", 24);
    // The first call ever, with a library taking 2 s: online, within the wait.
    lib.kit->set_fetch_delay(2000ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ap::apple_source_online(lib.online, lib.access, gone));
    // The fetch takes 2000 ms, so a return under 1500 ms means the caller stopped waiting and got
    // the default answer, not the probe's.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // Callers arriving while that probe runs wait on it: no second probe.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] { (void)ap::apple_source_online(lib.online, lib.access, gone); });
    // All four calls are over before the counter is read, so a count still at 1 shows that they
    // shared the first probe.
    for (auto& t : callers) t.join();
    EXPECT_EQ(lib.kit->counters().fetch_assets, 1u);
    // Its answer (offline) refreshes the cache for later callers.
    ASSERT_TRUE(quillo_test::eventually([&] {
        // The probe may still be running and writes these fields, so they are read under its
        // mutex.
        std::lock_guard l(lib.online->mu);
        return lib.online->at.has_value();
    }));
    EXPECT_FALSE(ap::apple_source_online(lib.online, lib.access, gone));
    // Stale and slow again: the previous answer comes back in time.
    lib.online->fresh = 0ms;
    t0 = std::chrono::steady_clock::now();
    // The sample is now an asset the library knows, so a finished probe would say online. False
    // can only be the earlier answer, which is given back even though the sample has changed.
    EXPECT_FALSE(ap::apple_source_online(lib.online, lib.access, ids("kept", 1)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // Waits the slow probe out, so that it is not still using the library when the test's objects
    // are destroyed.
    ASSERT_TRUE(quillo_test::eventually([&] {
        std::lock_guard l(lib.online->mu);
        return !lib.online->probing;
    }));
}

TEST(AppleOnline, SampleComesFromTheCatalogsPhotos) {
    quillo_test::MigratedDb db;
    ASSERT_TRUE(db.c.execute("INSERT INTO catalogs (name, path, kind) VALUES ('Apple Photos', '', 'apple')"));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(db.c.execute(fmt::format("INSERT INTO images (lr_id, catalog) VALUES ('ap:ap:U{:02}/L0/001', "
                                             "'Apple Photos')",
                                             i)));
    // Two rows that must stay out of the sample: one of this catalog without the ap: prefix, and
    // one with the prefix in another catalog.
    ASSERT_TRUE(db.c.execute("INSERT INTO images (lr_id, catalog) VALUES ('fp:/x.jpg', 'Apple Photos'), "
                             "('ap:other', 'Other')"));
    const auto sample = ap::apple_online_sample(db.c, "Apple Photos");
    // Thirty rows qualify and the sample stops at 24.
    ASSERT_EQ(sample.size(), 24u);
    // The rows are stored as ap:ap:U00/L0/001 and the sample gives U00/L0/001, so both leading
    // prefixes must be gone.
    for (const auto& id : sample) EXPECT_TRUE(id.starts_with("U") && id.ends_with("/L0/001")) << id;
    EXPECT_TRUE(ap::apple_online_sample(db.c, "Nobody").empty());
}

TEST(ApplePhotoAccess, AsksOnlyWhenNeverAskedAndLogsEachStep) {
    quillo_test::IsolatedHome home;
    // status is what the library reports beforehand and answer what the prompt would set.
    // refuse_job makes the shell turn the main-thread job away, so no prompt can appear.
    struct Case {
        int status;
        int answer;
        bool refuse_job;
        bool granted;
        int prompts;
    };
    // With status 2 the answer 3 is never reached, because a decided status is not asked about
    // again. With status 0 and answer 4 there is one prompt, and limited access counts as granted.
    for (const Case c : {Case{3, 3, false, true, 0}, Case{2, 3, false, false, 0}, Case{1, 3, false, false, 0},
                         Case{0, 4, false, true, 1}, Case{0, 2, false, false, 1}, Case{0, 3, true, false, 0}}) {
        SCOPED_TRACE(fmt::format("status {} answer {} refuse {}", c.status, c.answer, c.refuse_job));
        Library lib(json{{"status", c.status}, {"prompt_answer", c.answer}});
        ASSERT_TRUE(lib.access);
        HeadlessWindowShell shell;
        shell.refuse_main_thread_jobs(c.refuse_job);
        EXPECT_EQ(ap::apple_photo_access(lib.access, shell, 5s), c.granted);
        EXPECT_EQ(lib.kit->counters().prompts, static_cast<std::uint64_t>(c.prompts));
    }
    auto dir = quillo_core::config::log_dir();
    ASSERT_TRUE(dir);
    // One log gathers the lines of all six cases, so the searches below look for text from the
    // granted, the denied and the refused ones together.
    std::ifstream log(*dir / "quillo-apple-debug.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("apple_photo_access: RESULT granted=true status_now=4"), std::string::npos) << text;
    EXPECT_NE(text.find("begin_authorization: HANDLER fired new_status=4"), std::string::npos) << text;
    EXPECT_NE(text.find("apple_photo_access: status determined-but-not-authorized → false (Settings only)"),
              std::string::npos);
    EXPECT_NE(text.find("apple_photo_access: run_on_main_thread dispatched ok=false"), std::string::npos);
}

}  // namespace
