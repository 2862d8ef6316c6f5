// What keyword delivery keeps beside the plug-in state: the listener told
// of every action parked for the sync banner (the keyword rewrite job
// registers one, to count its rewrites waiting there as pending), the
// one worker that edits Photos albums, and the clock the plug-in's
// heartbeat is judged by.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/support/guarded.h"

namespace quillo_tauri::server {

// Runs posted jobs one after the other on a single thread, started with the
// first job; the thread ends with the worker, after the jobs already posted.
class AlbumWorker {
public:
    AlbumWorker() = default;
    AlbumWorker(const AlbumWorker&) = delete;
    AlbumWorker& operator=(const AlbumWorker&) = delete;
    ~AlbumWorker();

    void post(std::function<void()> job);
    // Waits until every job posted so far has run.
    void drain();

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

struct KeywordDeliveryState {
    using ParkedListener = std::function<void(std::span<const nlohmann::json>)>;

    void set_parked_listener(ParkedListener fn) {
        std::lock_guard lock(mu);
        on_parked = std::move(fn);
    }
    ParkedListener parked_listener() const {
        std::lock_guard lock(mu);
        return on_parked;
    }

    AlbumWorker albums;
    // Whether the held-keywords line of single validations was written in this run.
    std::atomic<bool> held_single_logged{false};
    // Unix seconds now; tests fix it to judge a heartbeat's age exactly.
    std::function<std::uint64_t()> clock;

private:
    mutable std::mutex mu;
    ParkedListener on_parked;
};

}  // namespace quillo_tauri::server
