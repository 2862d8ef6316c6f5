// The pool for blocking work: database statements, file I/O, model runs.
//
// Three lanes, each with threads of its own, so one kind of work never
// waits behind another:
//   - background work (passes, batch runners, builds a request waits for):
//     never refused, threads up to a high ceiling, since some of it holds a
//     thread for as long as it runs;
//   - requests of heavy routes: threads near the core count, a bounded
//     queue (a full queue answers 503 at once rather than growing a backlog
//     nobody will wait for);
//   - requests of light routes: a small lane of their own, so a flood of
//     heavy listings cannot hold up what the interface polls.
// In every lane threads start on demand up to its ceiling and leave after a
// while without work. A lane keeps one queue per worker slot; a worker takes
// from its own queue first and steals from the others, so spawning and
// taking under load lock only a short per-queue mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "app/http/http.h"
#include "app/http/refusal_log.h"
#include "app/http/router.h"

namespace quillo_tauri::server {

class BlockingPool {
public:
    struct Options {
        // Thread ceilings; 0 takes the default.
        std::size_t max_threads = 0;      // background lane
        std::size_t request_threads = 0;  // heavy request lane
        std::size_t light_threads = 2;
        // Requests waiting in one request lane before the next is refused.
        std::size_t queue_limit = 512;
        std::chrono::milliseconds idle_exit = std::chrono::seconds(10);
    };

    explicit BlockingPool(std::size_t max_threads = default_max_threads(),
                          std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    explicit BlockingPool(const Options& options);
    ~BlockingPool();  // runs what is queued, then joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues background work; it is never refused. Exceptions escaping it
    // are caught and logged.
    void spawn(std::function<void()> task);

    // Queues the work of a request in the lane its route names (a route
    // marked for the I/O thread that still needs a worker goes light). When
    // the lane's queue is full the request is answered 503 at once; when its
    // client has gone before a worker takes it, the work never starts.
    void spawn(Responder res, std::function<void()> task);

    // Threads alive now in every lane (for tests and diagnostics).
    std::size_t thread_count() const;
    // Tasks waiting for a thread in every lane (for tests and diagnostics).
    std::size_t queued() const;

    static std::size_t default_max_threads();
    static std::size_t default_request_threads();

    class WorkLane;

private:
    // Declared first: it outlives the lanes, whose last refusals it counts.
    RefusalLog refusals_;
    std::unique_ptr<WorkLane> background_;
    std::unique_ptr<WorkLane> heavy_;
    std::unique_ptr<WorkLane> light_;
};

// The reply to a request refused because its lane's queue is full.
Response busy_reply();

// A handler that runs a plain synchronous function in its route's lane and
// answers with what it returns (500 when it throws). The I/O thread is free
// at once, unless the route is marked to answer on it.
Handler blocking_handler(BlockingPool& pool, std::function<Response(Request&)> fn);

// `handler` called in its route's lane rather than on the I/O thread that
// read the request, unless the route is marked to answer there. A handler
// that does its work where it is called (a database read, a render, a
// network call) would otherwise hold that thread and every connection it
// serves; one that queues its work itself just queues it from a worker.
// A throw is answered 500.
Handler in_route_lane(std::shared_ptr<BlockingPool> pool, Handler handler);

}  // namespace quillo_tauri::server
