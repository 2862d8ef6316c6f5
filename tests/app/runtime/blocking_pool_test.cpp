/*
 * Tests the pool that runs blocking work, first on its own and then as the heavy lane of a real
 * HTTP server. The first tests cover growth, shrinking, throwing tasks and draining on
 * destruction. The lane tests occupy the single request thread with /hold, so that later requests
 * must queue, and then look at what happens to a request too many and to one whose client has
 * left. Background threads do the work, so the tests poll for a state before they build on it.
 */
#include "app/runtime/blocking_pool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/http/server.h"
#include "tests/app/http/test_client.h"

namespace {

using namespace quillo_tauri::server;
using namespace std::chrono_literals;

// Polls up to 400 times, 5 ms apart, so a condition that never holds fails after about two
// seconds. One that holds returns at once, which keeps passing tests quick.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

TEST(BlockingPool, GrowsToTheCeilingAndShrinksWhenIdle) {
    BlockingPool pool(3, 50ms);
    std::latch release(1);
    std::atomic<int> done{0};
    // Five tasks block on the latch, so three occupy the threads and two wait. The count therefore
    // reaches the ceiling of 3 and stays there until the latch opens.
    for (int i = 0; i < 5; ++i) {
        pool.spawn([&] {
            release.wait();
            ++done;
        });
    }
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 3; }));
    release.count_down();
    EXPECT_TRUE(eventually([&] { return done == 5; }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    // Work after shrinking starts a thread again.
    pool.spawn([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 6; }));
}

TEST(BlockingPool, SurvivesThrowingTasksAndDrainsOnDestruction) {
    std::atomic<int> done{0};
    {
        // The pool lives in an inner scope so that its destructor has finished before the count is
        // checked. With 20 tasks on two threads most are still queued by then, and the destructor
        // must run them rather than drop them.
        BlockingPool pool(2);
        pool.spawn([] { throw std::runtime_error("task failed"); });
        for (int i = 0; i < 20; ++i) pool.spawn([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    }
    EXPECT_EQ(done, 20);
}

// A server whose heavy lane has one thread and room for two waiting
// requests. GET /hold blocks its thread until released; GET /count counts
// the tasks that started and keeps the last responder it queued.
class Lanes {
public:
    Lanes() : pool(BlockingPool::Options{.request_threads = 1, .queue_limit = 2}) {
        Router r;
        // The handlers capture this, so the object must stay in place until the server and the
        // pool are done.
        r.get("/hold", blocking_handler(pool, [this](Request&) {
            ++holding;
            while (!released) std::this_thread::sleep_for(1ms);
            return Response::text(200, "held");
        }));
        r.get("/count", [this](Request&, Responder res) {
            {
                // The handler runs on a server thread while the test thread reads the same field
                // through last_queued().
                std::lock_guard lock(mu);
                last = res;
            }
            // Handing the responder to spawn ties the task to its request: the pool can answer 503
            // when the queue is full, and pass over the task when the client has gone.
            pool.spawn(res, [this, res] {
                ++started;
                res.send(Response::text(200, "counted"));
            });
        });
        ServerOptions opt;
        // Port 0 lets the system choose a free port, which start() returns.
        opt.port = 0;
        opt.io_threads = 2;
        opt.stop_grace = 500ms;
        server = std::make_unique<HttpServer>(std::move(r), std::vector<Middleware>{}, opt);
        auto p = server->start();
        if (!p) throw std::runtime_error(p.error().message);
        port = *p;
    }
    ~Lanes() {
        // Must come before the stop: /hold loops until this flag is set, and its pool thread could
        // not finish otherwise.
        released = true;
        server->stop();
    }

    // get() blocks until the reply arrives, so it runs on its own thread and the test can go on
    // while the request is held.
    std::future<quillo_test::Reply> get_async(std::string path) {
        return std::async(std::launch::async, [port = port, path] { return quillo_test::Client(port).get(path); });
    }
    std::optional<Responder> last_queued() {
        std::lock_guard lock(mu);
        return last;
    }

    std::atomic<bool> released{false};
    std::atomic<int> holding{0};
    std::atomic<int> started{0};
    std::mutex mu;
    std::optional<Responder> last;
    // Members are destroyed in reverse order: the server goes first, then the pool, while the
    // counters and flags its tasks use still exist.
    BlockingPool pool;
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
};

TEST(BlockingPoolLanes, AFullQueueAnswers503AtOnce) {
    Lanes lanes;
    auto running = lanes.get_async("/hold");
    // The held request must occupy the thread before more are sent; otherwise it would still count
    // as queued itself.
    ASSERT_TRUE(eventually([&] { return lanes.holding == 1; }));
    auto queued_a = lanes.get_async("/hold");
    auto queued_b = lanes.get_async("/count");
    ASSERT_TRUE(eventually([&] { return lanes.pool.queued() == 2; }));

    // One request runs and two wait, which is the limit, so this third waiting request is turned
    // away.
    quillo_test::Reply refused = quillo_test::Client(lanes.port).get("/count");
    EXPECT_EQ(refused.error, "");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.body, R"({"error":"server busy: too many requests are waiting; retry shortly"})");

    // What was admitted still runs once the lane frees up.
    lanes.released = true;
    EXPECT_EQ(running.get().body, "held");
    EXPECT_EQ(queued_a.get().body, "held");
    EXPECT_EQ(queued_b.get().body, "counted");
    // Just the queued /count ran; the refused one would have made this 2.
    EXPECT_EQ(lanes.started, 1);
}

TEST(BlockingPoolLanes, WorkOfAClientThatLeftNeverStarts) {
    Lanes lanes;
    auto running = lanes.get_async("/hold");
    ASSERT_TRUE(eventually([&] { return lanes.holding == 1; }));

    // A client queues a request behind the held thread, then hangs up.
    int fd = quillo_test::send_raw(lanes.port, "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return lanes.pool.queued() == 1; }));
    // This copy of the responder lets the test watch the connection's state after the socket is
    // closed.
    auto gone = lanes.last_queued();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->client_gone());
    EXPECT_FALSE(gone->cancel_token().cancelled());
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return gone->client_gone(); }));
    EXPECT_TRUE(gone->cancel_token().cancelled());

    lanes.released = true;
    EXPECT_EQ(running.get().body, "held");
    // An empty queue shows that the task was taken, not yet that it was skipped.
    ASSERT_TRUE(eventually([&] { return lanes.pool.queued() == 0; }));
    // The one thread took the abandoned task before this one: once this is
    // answered, that one has been passed over.
    EXPECT_EQ(quillo_test::Client(lanes.port).get("/count").body, "counted");
    EXPECT_EQ(lanes.started, 1);
}

}  // namespace
