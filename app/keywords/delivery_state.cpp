/*
 * Callers queue jobs under one mutex and a lazily started thread runs them in order, with a single
 * condition variable signalling new work, shutdown and each finished job.
 */
#include "app/keywords/delivery_state.h"

#include <pthread.h>

#include <exception>

#include "core/support/applog.h"

namespace quillo_tauri::server {

AlbumWorker::~AlbumWorker() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AlbumWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        // Started under the lock, so two first posts cannot each start a thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
}

void AlbumWorker::drain() {
    std::unique_lock lock(mu_);
    // An empty queue is not enough: run() removes a job before executing it, and busy_ covers that
    // gap. A job calling this would wait on itself forever.
    cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void AlbumWorker::run() {
    pthread_setname_np(pthread_self(), "quillo-albums");
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // Unlocked so that post() does not block during a slow job, and a job may itself post.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            quillo_core::applog::durable(std::string("[keywords] album worker: ") + e.what());
        } catch (...) {
            quillo_core::applog::durable("[keywords] album worker: unknown exception");
        }
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace quillo_tauri::server
