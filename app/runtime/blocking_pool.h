// The pool for blocking work: database statements, file I/O, model runs.
//
// Threads are started on demand up to a ceiling and leave after a while
// without work, so a burst of slow tasks never starves the I/O threads and
// an idle application keeps few threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/http/http.h"

namespace quillo_tauri::server {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = default_max_threads(),
                          std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    ~BlockingPool();  // runs what is queued, then joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a task. Exceptions escaping it are caught and logged.
    void spawn(std::function<void()> task);

    // Threads alive now (for tests and diagnostics).
    std::size_t thread_count() const;

    static std::size_t default_max_threads();

private:
    void worker_loop();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_threads_;
    std::chrono::milliseconds idle_exit_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::condition_variable all_exited_;
    std::size_t next_id_ = 0;
};

// A handler that runs a plain synchronous function on the pool and answers
// with what it returns (500 when it throws). The I/O thread is free at once.
Handler blocking_handler(BlockingPool& pool, std::function<Response(Request&)> fn);

}  // namespace quillo_tauri::server
