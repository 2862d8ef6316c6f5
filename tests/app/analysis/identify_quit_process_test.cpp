// A quit right after the plug-in's last answer: /identify answers once the
// photo is received and stores it on a task of its own, so the program
// must finish those stores before it leaves, or the plug-in, told they
// arrived, never sends them again.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;

const int kPosted = quillo_test::kSanitized ? 120 : 400;

std::string small_jpeg() {
    std::vector<std::uint8_t> rgb(std::size_t{64} * 64 * 3, 120);
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 64, 64, 90);
    return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

}  // namespace

TEST(IdentifyQuitProcess, EveryAnsweredPhotoIsStoredBeforeTheProgramLeaves) {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const fs::path data = home / "data", duck = data / "quillo.duckdb";
    fs::create_directories(data);
    const std::string jpeg = small_jpeg();
    ASSERT_FALSE(jpeg.empty());

    std::set<std::string> answered;
    {
        quillo_test::Program p(home.path(), "post");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        std::atomic<int> next{1};
        std::mutex mu;
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t)
            senders.emplace_back([&] {
                quillo_test::Client client = p.client();
                for (int i = next++; i <= kPosted; i = next++) {
                    const std::string id = "q" + std::to_string(i);
                    quillo_test::PluginForm form;
                    form.field("lr_id", id).field("catalog", "Birds").field("catalog_path", "/nowhere/Birds.lrcat");
                    form.image = jpeg;
                    if (form.post(client, std::nullopt, p.auth).status != 200) continue;
                    std::lock_guard lock(mu);
                    answered.insert(id);
                }
            });
        for (auto& s : senders) s.join();
        // The quit comes as soon as the last answer is in.
        EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kPosted));

    auto gate = db::DbGate::open(duck.string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    std::set<std::string> stored;
    auto rows = w->query("SELECT lr_id FROM images WHERE catalog = 'Birds'");
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
        stored.insert(r.str(0));
        return true;
    }));
    std::vector<std::string> lost;
    std::set_difference(answered.begin(), answered.end(), stored.begin(), stored.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " answered photo(s) never stored, e.g. " << (lost.empty() ? "" : lost.front());
}

// A quit while photos are still arriving: whatever the plug-in was told it
// received is stored; a request the quit cut off got no answer to trust.
TEST(IdentifyQuitProcess, AQuitDuringTheSendsKeepsEveryAnsweredPhoto) {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const fs::path data = home / "data", duck = data / "quillo.duckdb";
    fs::create_directories(data);
    const std::string jpeg = small_jpeg();
    ASSERT_FALSE(jpeg.empty());

    std::set<std::string> answered;
    {
        quillo_test::Program p(home.path(), "post");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        std::atomic<int> next{1};
        std::mutex mu;
        std::vector<std::thread> senders;
        // Each sender goes on until the program no longer answers.
        for (int t = 0; t < 8; ++t)
            senders.emplace_back([&] {
                quillo_test::Client client = p.client();
                for (int i = next++; i <= 4 * kPosted; i = next++) {
                    const std::string id = "q" + std::to_string(i);
                    quillo_test::PluginForm form;
                    form.field("lr_id", id).field("catalog", "Birds").field("catalog_path", "/nowhere/Birds.lrcat");
                    form.image = jpeg;
                    const auto r = form.post(client, std::nullopt, p.auth);
                    if (r.status == 0) break;  // the program is gone
                    if (r.status != 200) continue;
                    std::lock_guard lock(mu);
                    answered.insert(id);
                }
            });
        // The quit lands while the senders are still busy.
        while (next.load() < kPosted / 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);
        for (auto& s : senders) s.join();
    }
    EXPECT_FALSE(answered.empty());

    auto gate = db::DbGate::open(duck.string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    std::set<std::string> stored;
    auto rows = w->query("SELECT lr_id FROM images WHERE catalog = 'Birds'");
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_TRUE(rows->for_each([&](const db::Row& r) {
        stored.insert(r.str(0));
        return true;
    }));
    std::vector<std::string> lost;
    std::set_difference(answered.begin(), answered.end(), stored.begin(), stored.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " answered photo(s) never stored, e.g. " << (lost.empty() ? "" : lost.front());
}

namespace {

std::set<std::string> stored_ids(const fs::path& duck) {
    std::set<std::string> stored;
    auto gate = db::DbGate::open(duck.string());
    EXPECT_TRUE(gate) << gate.error().to_string();
    if (!gate) return stored;
    auto w = gate->writer->lock();
    auto rows = w->query("SELECT lr_id FROM images WHERE catalog = 'Birds'");
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows)
        EXPECT_TRUE(rows->for_each([&](const db::Row& r) {
            stored.insert(r.str(0));
            return true;
        }));
    return stored;
}

}  // namespace

// One photo in flight at a time: at the quit, the photos waiting for their
// turn are answered "send it again" (503 with a Retry-After, the answer the
// plug-in gives another try), not a success for a photo nobody stores. The
// plug-in sends those to the next run, which stores them: no photo is lost
// and none is told it arrived when it did not.
TEST(IdentifyQuitProcess, PhotosWaitingForTheirTurnAtTheQuitAreToldToComeAgainAndTheNextRunStoresThem) {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const fs::path data = home / "data", duck = data / "quillo.duckdb";
    fs::create_directories(data);
    const std::string jpeg = small_jpeg();
    ASSERT_FALSE(jpeg.empty());
    auto form_of = [&](const std::string& id) {
        quillo_test::PluginForm form;
        form.field("lr_id", id).field("catalog", "Birds").field("catalog_path", "/nowhere/Birds.lrcat");
        form.image = jpeg;
        return form;
    };

    std::set<std::string> answered, again;
    std::vector<std::string> bad_replies;
    {
        quillo_test::Program p(home.path(), "post", {"QUILLO_INGEST_INFLIGHT=1"});
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        std::atomic<int> next{1};
        std::mutex mu;
        std::vector<std::thread> senders;
        for (int t = 0; t < 12; ++t)
            senders.emplace_back([&] {
                quillo_test::Client client = p.client();
                for (int i = next++; i <= 4 * kPosted; i = next++) {
                    const std::string id = "w" + std::to_string(i);
                    const auto r = form_of(id).post(client, std::nullopt, p.auth);
                    if (r.status == 0) break;  // the program is gone
                    std::lock_guard lock(mu);
                    if (r.status == 200) {
                        answered.insert(id);
                    } else if (r.status == 503 && r.header("retry-after") == "1" &&
                               nlohmann::json::parse(r.body, nullptr, false).value("lr_id", "") == id) {
                        again.insert(id);
                    } else {
                        bad_replies.push_back(id + ": " + std::to_string(r.status) + " " + r.body);
                    }
                }
            });
        while (next.load() < kPosted / 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);
        for (auto& s : senders) s.join();
    }
    EXPECT_TRUE(bad_replies.empty()) << bad_replies.front();
    EXPECT_FALSE(answered.empty());
    EXPECT_FALSE(again.empty()) << "no photo waiting for its turn was told to come again";

    std::set<std::string> stored = stored_ids(duck);
    for (const auto& id : answered) EXPECT_TRUE(stored.contains(id)) << id << " was answered and never stored";
    for (const auto& id : again) EXPECT_FALSE(stored.contains(id)) << id << " was told to come again yet stored";

    // The plug-in sends them again to the next run.
    {
        quillo_test::Program p(home.path(), "again");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        quillo_test::Client client = p.client();
        for (const auto& id : again) EXPECT_EQ(form_of(id).post(client, std::nullopt, p.auth).status, 200) << id;
        EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);
    }
    stored = stored_ids(duck);
    for (const auto& id : again) EXPECT_TRUE(stored.contains(id)) << id << " sent again and never stored";
}
