// Named background threads and the periodic tasks that run on them.
//
// Every long-lived loop of the server runs on a named std::jthread (Linux
// keeps at most 15 bytes of a thread name; longer names are cut). A thread
// body never lets an exception escape: it is caught and written to the
// durable log. Sleeps are interruptible, so stopping a runner ends its
// threads promptly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillo_tauri::server {

// Longest thread name Linux keeps.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread (cut to kThreadNameMax bytes).
void set_thread_name(std::string_view name);

// Starts `body` on a thread named `name`; an escaping exception is logged.
std::jthread spawn_named(std::string name, std::move_only_function<void(std::stop_token)> body);

// Sleeps for `d` unless a stop is requested first; false when stopped.
bool sleep_for(std::stop_token st, std::chrono::steady_clock::duration d);

struct PeriodicSpec {
    std::string name;                          // thread name
    std::chrono::steady_clock::duration interval;  // pause after each run
    std::chrono::steady_clock::duration first_delay{};  // pause before the first run
};

// Runs `tick` after `first_delay`, then again `interval` after each run ends,
// until stopped. A run that throws is logged and the schedule goes on.
std::jthread spawn_periodic(PeriodicSpec spec, std::function<void(std::stop_token)> tick);

// Runs `tick` in a loop; each run returns the pause before the next. A run
// that throws is logged and followed by the pause `after_failure`.
std::jthread spawn_loop(std::string name,
                        std::function<std::chrono::steady_clock::duration(std::stop_token)> tick,
                        std::chrono::steady_clock::duration after_failure);

// Owns the server's periodic tasks; stopping (or destroying) it asks every
// task to stop and joins them.
class PeriodicRunner {
public:
    PeriodicRunner() = default;
    PeriodicRunner(const PeriodicRunner&) = delete;
    PeriodicRunner& operator=(const PeriodicRunner&) = delete;
    ~PeriodicRunner() { stop(); }

    void every(PeriodicSpec spec, std::function<void(std::stop_token)> tick);
    void loop(std::string name, std::function<std::chrono::steady_clock::duration(std::stop_token)> tick,
              std::chrono::steady_clock::duration after_failure);
    // Adopts a thread started elsewhere (a worker with its own loop).
    void adopt(std::jthread t);

    void stop();
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::vector<std::jthread> threads_;
};

}  // namespace quillo_tauri::server
