#include "app/runtime/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace applog = quillo_core::applog;

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    all_exited_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::default_max_threads() {
    // Tasks mostly wait on the database or the disk, so the ceiling is well
    // above the core count.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores * 8, 32, 256);
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_;
}

void BlockingPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        cv_.notify_one();
        return;
    }
    ++threads_;
    std::size_t id = next_id_++;
    lock.unlock();
    try {
        std::thread([this, id] {
            std::string name = fmt::format("qblk-{}", id % 10000);
            pthread_setname_np(pthread_self(), name.c_str());
            worker_loop();
        }).detach();
    } catch (const std::exception& e) {
        lock.lock();
        --threads_;
        bool none = threads_ == 0;
        lock.unlock();
        applog::durable(fmt::format("blocking pool: cannot start a thread: {}", e.what()));
        if (none) std::abort();  // nothing would ever run the queue
        cv_.notify_one();
    }
}

void BlockingPool::worker_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle too long
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            quillo_core::log_caught("blocking task failed");
        }
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
    --threads_;
    all_exited_.notify_all();
}

Handler blocking_handler(BlockingPool& pool, std::function<Response(Request&)> fn) {
    auto shared = std::make_shared<std::function<Response(Request&)>>(std::move(fn));
    return [&pool, shared](Request&, Responder res) {
        pool.spawn([shared, res] {
            Request& req = res.request();
            try {
                res.send((*shared)(req));
            } catch (const std::exception& e) {
                applog::durable(fmt::format("http: {} {} failed: {}", req.method, req.path, e.what()));
                res.send(Response::text(500, "internal error"));
            }
        });
    };
}

}  // namespace quillo_tauri::server
