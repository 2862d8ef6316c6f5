/*
 * Starts named std::jthreads and keeps repeating tasks running on them until a stop is requested.
 * spawn_periodic and spawn_loop build their loops on spawn_named, and both pause through
 * sleep_for, whose false result ends the loop. PeriodicRunner collects such threads under mu_, and
 * its stop asks them to end before joining them. A tick that throws costs only that run, because
 * run_logged catches it inside the loop.
 */
#include "app/runtime/periodic.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace applog = quillo_core::applog;

namespace {

// Runs one step of a thread body, logging what escapes; false when it threw.
bool run_logged(std::string_view name, const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (...) {
        quillo_core::log_caught(fmt::format("task {} failed", name));
    }
    return false;
}

}  // namespace

void set_thread_name(std::string_view name) {
    // Linux refuses a longer name instead of cutting it, and a string_view need not end in a null
    // byte; the cut copy takes care of both.
    std::string cut(name.substr(0, kThreadNameMax));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::jthread spawn_named(std::string name, std::move_only_function<void(std::stop_token)> body) {
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) mutable {
        // Everything inside, the naming included, is guarded: nothing may
        // escape a thread's entry point.
        run_logged(name, [&] {
            set_thread_name(name);
            body(st);
        });
    });
}

bool sleep_for(std::stop_token st, std::chrono::steady_clock::duration d) {
    if (st.stop_requested()) return false;
    if (d <= std::chrono::steady_clock::duration::zero()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate stays false so that a spurious wake-up goes back to waiting; only the timeout
    // or the stop token ends the wait.
    cv.wait_for(lk, st, d, [] { return false; });
    return !st.stop_requested();
}

std::jthread spawn_periodic(PeriodicSpec spec, std::function<void(std::stop_token)> tick) {
    // Copied out first, since spec itself moves into the lambda, which still needs the name for
    // its log line.
    std::string name = spec.name;
    return spawn_named(std::move(name), [spec = std::move(spec), tick = std::move(tick)](std::stop_token st) {
        if (!sleep_for(st, spec.first_delay)) return;
        while (!st.stop_requested()) {
            run_logged(spec.name, [&] { tick(st); });
            if (!sleep_for(st, spec.interval)) return;
        }
    });
}

std::jthread spawn_loop(std::string name,
                        std::function<std::chrono::steady_clock::duration(std::stop_token)> tick,
                        std::chrono::steady_clock::duration after_failure) {
    std::string thread_name = name;
    return spawn_named(std::move(thread_name),
                       [name = std::move(name), tick = std::move(tick), after_failure](std::stop_token st) {
                           while (!st.stop_requested()) {
                               // Stays in force when tick throws, because the assignment below is
                               // then never reached.
                               std::chrono::steady_clock::duration pause = after_failure;
                               run_logged(name, [&] { pause = tick(st); });
                               if (!sleep_for(st, pause)) return;
                           }
                       });
}

void PeriodicRunner::every(PeriodicSpec spec, std::function<void(std::stop_token)> tick) {
    adopt(spawn_periodic(std::move(spec), std::move(tick)));
}

void PeriodicRunner::loop(std::string name,
                          std::function<std::chrono::steady_clock::duration(std::stop_token)> tick,
                          std::chrono::steady_clock::duration after_failure) {
    adopt(spawn_loop(std::move(name), std::move(tick), after_failure));
}

void PeriodicRunner::adopt(std::jthread t) {
    std::lock_guard lk(mu_);
    threads_.push_back(std::move(t));
}

void PeriodicRunner::stop() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(mu_);
        // Joining happens after the lock is released, so a task that calls size or adopt while it
        // ends cannot deadlock with stop. A second stop finds the list empty.
        threads.swap(threads_);
    }
    // All are asked first so that they wind down side by side and the joins do not add up their
    // delays.
    for (auto& t : threads) t.request_stop();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::size_t PeriodicRunner::size() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

}  // namespace quillo_tauri::server
