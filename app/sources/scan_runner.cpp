#include "app/sources/scan_runner.h"

#include <atomic>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "app/runtime/periodic.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace {

using quillo_core::applog::durable;

// What the threads of one run share with the runner.
class Shared {
public:
    explicit Shared(const ScanThreads& scan) : scan_(scan) {}

    void close() noexcept {
        if (!scan_.close) return;
        try {
            scan_.close();
        } catch (...) {
            // A queue that cannot be closed has nothing left to say.
        }
    }

    // The first failure halts the batch; later ones are only logged.
    void fail(std::string reason) noexcept {
        try {
            durable(fmt::format("{}: {}", scan_.log_name, reason));
            bool first = false;
            {
                std::lock_guard lock(mu_);
                if (!failure_) {
                    failure_ = reason;
                    first = true;
                }
            }
            if (first && scan_.halt) scan_.halt(reason);
        } catch (...) {
            // Out of memory while reporting: the batch stays as it is.
        }
    }

    // Runs one body; whatever it throws becomes the batch's halt reason.
    template <class F>
    void guarded(F&& body) noexcept {
        try {
            body();
        } catch (const std::exception& e) {
            fail(fmt::format("scan_thread_error: {}", e.what()));
        } catch (...) {
            fail("scan_thread_error: unknown exception");
        }
    }

    void worker_left() noexcept {
        if (workers_left_.fetch_sub(1) == 1) close();
    }
    void set_workers(std::size_t n) { workers_left_.store(n); }

    std::optional<std::string> failure() {
        std::lock_guard lock(mu_);
        return failure_;
    }

private:
    const ScanThreads& scan_;
    std::mutex mu_;
    std::optional<std::string> failure_;
    std::atomic<std::size_t> workers_left_{0};
};

void name_thread(const std::string& prefix, std::string_view suffix) noexcept {
    try {
        set_thread_name(fmt::format("{}-{}", prefix, suffix));
    } catch (...) {
        // An unnamed thread works the same.
    }
}

}  // namespace

ScanThreadsEnd run_scan_threads(const ScanThreads& scan) {
    Shared shared(scan);
    ScanThreadsEnd end;
    // Counted before any worker starts, so that an early one leaving does
    // not close the queue on the others.
    shared.set_workers(scan.workers);
    {
        std::vector<std::jthread> threads;
        try {
            threads.reserve(1 + scan.helpers.size() + scan.workers);
            if (scan.lister)
                threads.emplace_back([&] {
                    name_thread(scan.thread_prefix, "list");
                    shared.guarded(scan.lister);
                    // Listed, broken off or failed: the workers drain what
                    // was queued and end.
                    shared.close();
                });
            for (const auto& helper : scan.helpers)
                threads.emplace_back([&shared, &scan, &helper] {
                    name_thread(scan.thread_prefix, "help");
                    shared.guarded(helper);
                });
            for (std::size_t i = 0; i < scan.workers; ++i) {
                threads.emplace_back([&shared, &scan, i] {
                    name_thread(scan.thread_prefix, std::to_string(i));
                    shared.guarded([&] { scan.worker(i); });
                    shared.worker_left();
                });
            }
        } catch (const std::exception& e) {
            // The threads that did start are joined below; the workers never
            // started never leave, so the queue is closed here.
            end.started_all = false;
            shared.fail(fmt::format("worker_start_failed: {}", e.what()));
            shared.close();
        }
        // The threads join as they leave this scope.
    }
    shared.close();
    end.failure = shared.failure();
    return end;
}

}  // namespace quillo_tauri::server
