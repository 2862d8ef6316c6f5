#include "app/runtime/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace applog = quillo_core::applog;

// One lane: threads started on demand up to a ceiling, one queue per worker
// slot. Under load a spawn locks one queue and touches a few atomics; the
// parking lock is taken only when a worker sleeps or must be woken.
class BlockingPool::WorkLane {
public:
    WorkLane(std::string prefix, std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t limit)
        : prefix_(std::move(prefix)), max_threads_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit),
          limit_(limit) {
        std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        std::size_t n = std::clamp<std::size_t>(max_threads_, 1, std::max<std::size_t>(4, cores));
        for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
    }

    ~WorkLane() {
        std::unique_lock lock(park_mu_);
        stopping_ = true;
        park_cv_.notify_all();
        all_exited_.wait(lock, [&] { return threads_.load() == 0; });
    }

    // Queues a task; false when the lane is bounded and its queue is full.
    // The bound is checked before the push, so spawns racing each other may
    // pass it by a few: it keeps backlogs small, it is not an exact count.
    bool push(std::function<void()> task) {
        if (limit_ != 0 && pending_.load() >= limit_) return false;
        Shard& s = *shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
        {
            std::lock_guard lock(s.mu);
            s.queue.push_back(std::move(task));
            // Counted under the queue's lock, so a taker never sees its task
            // before the count.
            pending_.fetch_add(1);
        }
        wake();
        return true;
    }

    std::size_t threads() const { return threads_.load(); }
    std::size_t queued() const { return pending_.load(); }

private:
    struct alignas(64) Shard {
        std::mutex mu;
        std::deque<std::function<void()>> queue;
    };

    // Wakes a sleeping worker, or starts one when the queued work outnumbers
    // the sleepers. A worker announces its sleep (sleepers_) before it looks
    // at pending_ a last time, and a spawn counts its task (pending_) before
    // it looks at sleepers_: one of the two always sees the other.
    void wake() {
        if (sleepers_.load() == 0 && threads_.load() >= max_threads_) return;  // all busy at the ceiling
        std::lock_guard lock(park_mu_);
        std::size_t sleeping = sleepers_.load();
        if (sleeping > 0) park_cv_.notify_one();
        if (pending_.load() > sleeping && threads_.load() < max_threads_) start_thread_locked();
    }

    void start_thread_locked() {
        threads_.fetch_add(1);
        std::size_t id = next_id_++;
        try {
            std::thread([this, id] {
                std::string name = fmt::format("{}-{}", prefix_, id % 1000);
                pthread_setname_np(pthread_self(), name.c_str());
                worker_loop(id % shards_.size());
            }).detach();
        } catch (const std::exception& e) {
            bool none = threads_.fetch_sub(1) == 1;
            applog::durable(fmt::format("blocking pool: cannot start a thread: {}", e.what()));
            if (none && pending_.load() > 0) std::abort();  // nothing would ever run the queue
        }
    }

    std::optional<std::function<void()>> take(std::size_t home) {
        for (std::size_t i = 0; i < shards_.size(); ++i) {
            Shard& s = *shards_[(home + i) % shards_.size()];
            std::lock_guard lock(s.mu);
            if (s.queue.empty()) continue;
            auto task = std::move(s.queue.front());
            s.queue.pop_front();
            pending_.fetch_sub(1);
            return task;
        }
        return std::nullopt;
    }

    void worker_loop(std::size_t home) {
        for (;;) {
            if (auto task = take(home)) {
                try {
                    (*task)();
                } catch (...) {
                    quillo_core::log_caught("blocking task failed");
                }
                continue;  // the task (and its captures) is destroyed here
            }
            std::unique_lock lock(park_mu_);
            sleepers_.fetch_add(1);
            bool work = pending_.load() > 0;
            if (!work && !stopping_)
                work = park_cv_.wait_for(lock, idle_exit_, [&] { return pending_.load() > 0 || stopping_; });
            if (work && pending_.load() > 0) {
                sleepers_.fetch_sub(1);
                continue;
            }
            // Idle too long, or stopping with nothing left. The thread count
            // drops before the sleepers do, so a spawn that no longer sees
            // this sleeper sees the free slot and starts a thread.
            threads_.fetch_sub(1);
            sleepers_.fetch_sub(1);
            all_exited_.notify_all();
            return;  // the lane may be destroyed once the lock is released
        }
    }

    const std::string prefix_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    const std::size_t limit_;  // 0: unbounded
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> pending_{0};
    std::atomic<std::size_t> sleepers_{0};
    std::atomic<std::size_t> threads_{0};
    std::mutex park_mu_;
    std::condition_variable park_cv_;
    std::condition_variable all_exited_;
    bool stopping_ = false;   // under park_mu_
    std::size_t next_id_ = 0;  // under park_mu_
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : BlockingPool(Options{.max_threads = max_threads, .idle_exit = idle_exit}) {}

BlockingPool::BlockingPool(const Options& o) {
    auto or_default = [](std::size_t n, std::size_t d) { return n == 0 ? d : n; };
    background_ = std::make_unique<WorkLane>("qblk", or_default(o.max_threads, default_max_threads()), o.idle_exit, 0);
    heavy_ = std::make_unique<WorkLane>("qreq", or_default(o.request_threads, default_request_threads()), o.idle_exit,
                                        o.queue_limit);
    light_ = std::make_unique<WorkLane>("qlight", or_default(o.light_threads, 2), o.idle_exit, o.queue_limit);
}

BlockingPool::~BlockingPool() {
    // Requests first: their work may still queue background work.
    light_.reset();
    heavy_.reset();
    background_.reset();
}

std::size_t BlockingPool::default_max_threads() {
    // Background work mostly waits on the database, the disk or a model, and
    // some of it holds its thread for as long as it runs, so the ceiling is
    // well above the core count.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores * 8, 32, 256);
}

std::size_t BlockingPool::default_request_threads() {
    // Request work is mostly database reads, which keep a core busy: more
    // threads than cores would only make every listing slower.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores, 4, 64);
}

std::size_t BlockingPool::thread_count() const {
    return background_->threads() + heavy_->threads() + light_->threads();
}

std::size_t BlockingPool::queued() const { return background_->queued() + heavy_->queued() + light_->queued(); }

void BlockingPool::spawn(std::function<void()> task) { background_->push(std::move(task)); }

void BlockingPool::spawn(Responder res, std::function<void()> task) {
    const RouteEntry* route = res.request().route;
    WorkLane& lane = route && route->options.lane != Lane::heavy ? *light_ : *heavy_;
    bool queued = lane.push([res, task = std::move(task)] {
        // Nobody would read the answer.
        if (res.client_gone()) {
            res.abandon();
            return;
        }
        task();
    });
    if (!queued) {
        const Request& req = res.request();
        refusals_.note("http: queue full", fmt::format("http: {} {} refused: the queue is full", req.method, req.path));
        res.send(busy_reply());
    }
}

Response busy_reply() {
    Response r = Response::json({{"error", "server busy: too many requests are waiting; retry shortly"}}, 503);
    r.set_header("retry-after", "1");
    return r;
}

Handler blocking_handler(BlockingPool& pool, std::function<Response(Request&)> fn) {
    auto shared = std::make_shared<std::function<Response(Request&)>>(std::move(fn));
    return [&pool, shared](Request& req, Responder res) {
        auto run = [shared, res] {
            Request& r = res.request();
            try {
                res.send((*shared)(r));
            } catch (const std::exception& e) {
                applog::durable(fmt::format("http: {} {} failed: {}", r.method, r.path, e.what()));
                res.send(Response::text(500, "internal error"));
            }
        };
        if (req.route && req.route->options.lane == Lane::io) {
            run();
            return;
        }
        pool.spawn(res, std::move(run));
    };
}

Handler in_route_lane(std::shared_ptr<BlockingPool> pool, Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [pool = std::move(pool), shared](Request& req, Responder res) {
        if (req.route && req.route->options.lane == Lane::io) {
            (*shared)(req, std::move(res));
            return;
        }
        pool->spawn(res, [shared, res] {
            Request& r = res.request();
            try {
                (*shared)(r, res);
            } catch (const std::exception& e) {
                applog::durable(fmt::format("http: {} {} failed: {}", r.method, r.path, e.what()));
                res.send(Response::text(500, "internal error"));
            } catch (...) {
                applog::durable(fmt::format("http: {} {} failed", r.method, r.path));
                res.send(Response::text(500, "internal error"));
            }
        });
    };
}

}  // namespace quillo_tauri::server
