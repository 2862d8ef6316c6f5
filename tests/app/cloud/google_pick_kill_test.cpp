// Crash safety of a Google pick through the running program: the pick of
// 300 items is cut by SIGKILL of the program at random points, ten times,
// each kill followed by a restart and the same pick again. After each kill
// the database opens, every stored photo is whole (its row with the
// Picker's facts and all the boxes an uninterrupted pick gives it, counted
// once in its session) or absent, and the last pick stores the rest.
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/cloud/google_pick_process_support.h"

namespace {

namespace fs = std::filesystem;
namespace gp = quillo_test::google_pick;
using quillo_test::GoogleFake;
using Json = nlohmann::json;

// lr_id → boxes, for every photo of the picks' catalog.
std::map<std::string, std::int64_t> boxes_by_photo(gp::Offline& db) {
    std::map<std::string, std::int64_t> out;
    auto r = db.conn->query(
        "SELECT i.lr_id, COUNT(d.id) FROM images i LEFT JOIN detections d ON d.image_id = i.id "
        "WHERE i.lr_id LIKE 'gp:%' GROUP BY i.lr_id");
    EXPECT_TRUE(r);
    if (!r) return out;
    auto rows = r->rows();
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) out[row.str(0)] = row.i64(1);
    return out;
}

}  // namespace

TEST(GooglePickKill, KilledPicksLeaveWholePhotosAndTheNextPickStoresTheRest) {
    const fs::path resources = quillo_core::config::resources_root();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({resources / "models" / "01ef96.pak", "/usr/bin/exiftool"}));
    const int photos = quillo_test::kSanitized ? 95 : 295;
    const int kills = quillo_test::kSanitized ? 3 : 10;
    quillo_test::TempDir work;
    GoogleFake fake;
    fake.poll_interval = "1s";
    fake.polls_before_set = 0;
    fake.page_size = quillo_test::kSanitized ? 34 : 100;  // three pages either way
    const gp::Pick pick = gp::three_hundred_items(fake, work.path() / "served", photos);
    fake.set_items(pick.items);
    const std::string refresh = "1//kill-loop-refresh";

    // The boxes each photo gets from a pick that nothing interrupts.
    std::map<std::string, std::int64_t> reference;
    {
        const fs::path home = work.path() / "reference";
        fs::create_directories(home);
        gp::prepare_home(home, fake, refresh);
        quillo_test::Program p(home, "reference", gp::program_env(fake));
        ASSERT_TRUE(p.up) << gp::slurp_file(p.proc.err);
        auto client = p.client();
        const Json added = gp::add_pick(client, p.auth);
        ASSERT_EQ(added["ok"], true) << added.dump();
        const Json b = gp::wait_pick(client, p.auth, fake, added["sessionId"].get<std::string>());
        ASSERT_EQ(b["status"], "done") << b.dump();
        ASSERT_EQ(p.stop(), 0);
        gp::Offline db(home);
        ASSERT_TRUE(db.ok());
        reference = boxes_by_photo(db);
        ASSERT_EQ(reference.size(), pick.photo_ids.size());
    }
    std::int64_t boxes_in_all = 0;
    for (const auto& [id, n] : reference) boxes_in_all += n;
    EXPECT_GT(boxes_in_all, 0) << "no photo has a box: wholeness would go unchecked";

    const fs::path home = work.path() / "killed";
    fs::create_directories(home);
    gp::prepare_home(home, fake, refresh);
    std::mt19937 rng(20261228);
    std::size_t stored = 0;
    int killed = 0;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // What this pick still downloads: the photos not stored, and the
        // two that fail every time.
        const std::size_t remaining = pick.photo_ids.size() - stored + 2;
        if (remaining <= 2) break;
        const std::size_t start = fake.count("GET", "/media/");
        // Some kills land before the first download: while waiting or listing.
        const std::size_t target =
            round % 4 == 1 ? start : start + 1 + rng() % std::min<std::size_t>(40, remaining - 1);
        {
            quillo_test::Program p(home, fmt::format("round{}", round), gp::program_env(fake));
            ASSERT_TRUE(p.up) << gp::slurp_file(p.proc.err);
            auto client = p.client();
            const Json added = gp::add_pick(client, p.auth);
            ASSERT_EQ(added["ok"], true) << added.dump() << gp::slurp_file(p.proc.err);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (fake.count("GET", "/media/") < target && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 2000));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
            EXPECT_EQ(p.stop(SIGKILL), 128 + SIGKILL);
            ++killed;
        }

        gp::Offline db(home);
        ASSERT_TRUE(db.ok()) << "the database does not open after the kill";
        const auto now = boxes_by_photo(db);
        for (const auto& [id, n] : now) {
            auto want = reference.find(id);
            ASSERT_NE(want, reference.end()) << id;
            EXPECT_EQ(n, want->second) << id << " stored without all its boxes";
        }
        EXPECT_EQ(db.n("SELECT COUNT(*) - COUNT(DISTINCT lr_id) FROM images"), 0);
        EXPECT_EQ(db.n("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'gp:%' AND (camera_make IS DISTINCT FROM "
                       "'PickerMake' OR iso IS DISTINCT FROM '400')"),
                  0);
        // Each stored photo is counted once, in the session of its pick.
        EXPECT_EQ(db.n("SELECT COALESCE(SUM(image_count), 0) FROM sessions WHERE source = 'google_pick'"),
                  static_cast<std::int64_t>(now.size()));
        EXPECT_GE(now.size(), stored);
        stored = now.size();
    }
    EXPECT_GE(killed, quillo_test::kSanitized ? 1 : 5);

    // The same pick once more, to its end.
    {
        quillo_test::Program p(home, "last", gp::program_env(fake));
        ASSERT_TRUE(p.up) << gp::slurp_file(p.proc.err);
        auto client = p.client();
        const std::size_t before = fake.count("GET", "/media/");
        const Json added = gp::add_pick(client, p.auth);
        ASSERT_EQ(added["ok"], true) << added.dump();
        const Json b = gp::wait_pick(client, p.auth, fake, added["sessionId"].get<std::string>());
        EXPECT_EQ(b["status"], "done") << b.dump();
        EXPECT_EQ(b["halted"], "") << b.dump();
        EXPECT_EQ(b["done"], pick.kept) << b.dump();
        EXPECT_EQ(fake.count("GET", "/media/") - before, pick.photo_ids.size() - stored + 2);
        EXPECT_EQ(p.stop(), 0);
    }
    gp::Offline db(home);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(boxes_by_photo(db), reference);
    EXPECT_EQ(db.n("SELECT COALESCE(SUM(image_count), 0) FROM sessions WHERE source = 'google_pick'"),
              static_cast<std::int64_t>(pick.photo_ids.size()));
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM analysis_skips WHERE lr_id LIKE 'gp:%'"), 3);
    EXPECT_EQ(db.n("SELECT COUNT(*) FROM catalogs WHERE kind = 'google'"), 1);
}
