// Heavy listings never starve the light routes: while many clients ask for
// the whole library at once, the heartbeat still answers promptly, and the
// listings of clients that hung up are dropped. A route whose handler works
// where it is called holds no I/O thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/home_index/home_index_slot.h"
#include "app/http/server.h"
#include "app/runtime/blocking_pool.h"
#include "app/wiring/routes.h"
#include "core/home_index/home_index.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/wiring/state_fixture.h"
#include "tools/listing_db.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 10s) {
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (cond()) return true;
    }
    return cond();
}

struct Flood : ingest_test::StateFixture {
    void SetUp() override {
        StateFixture::SetUp();
        auto w = state.writer->lock();
        auto filled = quillo_tools::fill_listing_db(*w, {4'000, 40'000});
        ASSERT_TRUE(filled) << filled.error().to_string();
    }
};

TEST_F(Flood, HeartbeatAnswersWhileWholeLibraryListingsQueue) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    // The heartbeat's connection is open before the flood, as the
    // interface's is: the client's own first-use costs stay out of the measure.
    quillo_test::Client client(served.port);
    ASSERT_EQ(client.get("/heartbeat").status, 200);
    // A heartbeat that waited behind a listing would take at least a
    // listing's time: an eighth of one (timed warm, alone) is the bound, and
    // never under 100 ms. The machine's load may change while the test runs
    // (a slow build, a busy scheduler): the bound follows the slower of two
    // listings timed before and after the heartbeats, and of heartbeats
    // timed before the flood, which answer as fast as the machine lets any
    // request answer.
    auto time_listing = [&] {
        const auto start = Clock::now();
        EXPECT_EQ(quillo_test::Client(served.port).get("/detections").status, 200);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };
    ASSERT_EQ(quillo_test::Client(served.port).get("/detections").status, 200);
    const auto listing_before = time_listing();
    std::chrono::milliseconds alone{0};
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        ASSERT_EQ(client.get("/heartbeat").status, 200);
        alone = std::max(alone, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        std::this_thread::sleep_for(10ms);
    }

    // Far more whole-library listings than the pool has threads; the
    // clients read nothing back.
    std::vector<int> flood;
    for (int i = 0; i < 128; ++i) {
        int fd = quillo_test::send_raw(served.port, "GET /detections HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return state.blocking->queued() > 0; }));

    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        quillo_test::Reply r = client.get("/heartbeat");
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        EXPECT_EQ(r.status, 200) << r.error;
        std::this_thread::sleep_for(10ms);
    }
    // Otherwise the listings were over before the heartbeats began and the
    // test showed nothing.
    EXPECT_GT(state.blocking->queued(), 0u);

    // Everyone hangs up: what is still queued is passed over at once.
    for (int fd : flood) ::close(fd);
    EXPECT_TRUE(eventually([&] { return state.blocking->queued() == 0; }));

    const auto listing_after = time_listing();
    const auto bound = std::max({std::chrono::milliseconds(100), std::max(listing_before, listing_after) / 8, 4 * alone});
    for (std::size_t i = 0; i < took.size(); ++i)
        EXPECT_LT(took[i], bound) << "heartbeat #" << i << " (the bound is an eighth of one listing: "
                                  << listing_before.count() << " ms before, " << listing_after.count()
                                  << " ms after; heartbeats alone up to " << alone.count() << " ms)";
}

// The dashboard routes read the database where their handler is called.
// With one I/O thread, a home index build that takes its time must not keep
// the next request (another connection on that thread) from its answer.
struct HeldIndexBuild : ingest_test::StateFixture {};

TEST_F(HeldIndexBuild, AnAnswerWaitingForItsBuildHoldsNoIoThread) {
    std::promise<void> entered, release;
    auto began = entered.get_future();
    std::shared_future<void> released = release.get_future().share();
    auto first = std::make_shared<std::atomic<bool>>(true);
    state.home_index = std::make_shared<quillo_tauri::server::HomeIndexSlot>(
        &quillo_core::db::monotonic_ms, [&entered, released, first](quillo_core::db::Connection& conn, std::uint64_t g) {
            if (first->exchange(false)) entered.set_value();
            released.wait();
            return quillo_core::home_index::HomeIndex::build(conn, g);
        });
    quillo_tauri::server::ServerOptions opt;
    opt.port = 0;
    opt.io_threads = 1;
    opt.stop_grace = std::chrono::milliseconds(500);
    quillo_tauri::server::HttpServer server(quillo_tauri::server::build_router(state), {}, opt);
    const auto port = server.start();
    ASSERT_TRUE(port);

    quillo_test::Reply cards;
    std::thread asker([&] { cards = quillo_test::Client(*port).get("/species-cards"); });
    const bool building = began.wait_for(30s) == std::future_status::ready;
    // Asked while the build is held: a generous wait, which only a held
    // thread can exhaust.
    quillo_test::Reply beat;
    if (building) beat = quillo_test::Client(*port).request("GET", "/heartbeat", {}, {}, 10000);
    release.set_value();
    asker.join();
    ASSERT_TRUE(building) << "the species page never asked for its index";
    EXPECT_EQ(beat.status, 200) << beat.error;
    EXPECT_EQ(cards.status, 200) << cards.error;
}

}  // namespace
