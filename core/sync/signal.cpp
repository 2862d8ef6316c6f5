/*
 * Counts notifications under one mutex and delivers them to blocked threads through cv_ and to
 * one-shot callbacks. Callbacks move from callbacks_ to firing_ before running unlocked, which
 * lets cancel() tell a pending registration from one in progress and wait for the latter on
 * fired_cv_.
 */
#include "core/sync/signal.h"

#include <exception>
#include <vector>

#include "core/support/applog.h"

namespace quillo_core::sync {

std::uint64_t Signal::version() const {
    std::lock_guard lk(mu_);
    return version_;
}

void Signal::notify_all() {
    std::vector<std::pair<std::uint64_t, Callback>> due;
    {
        std::lock_guard lk(mu_);
        ++version_;
        for (auto& [id, cb] : callbacks_) {
            firing_.emplace(id, std::this_thread::get_id());
            due.emplace_back(id, std::move(cb));
        }
        callbacks_.clear();
        cv_.notify_all();
    }
    for (auto& [id, cb] : due) {
        try {
            // An exception is logged and swallowed so that the remaining callbacks still run and
            // this id still leaves firing_.
            cb();
        } catch (const std::exception& e) {
            applog::durable(std::string("signal callback failed: ") + e.what());
        } catch (...) {
            applog::durable("signal callback failed");
        }
        std::lock_guard lk(mu_);
        firing_.erase(id);
    }
    if (!due.empty()) {
        std::lock_guard lk(mu_);
        fired_cv_.notify_all();
    }
}

bool Signal::wait_until(std::uint64_t seen, Clock::time_point deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return version_ != seen; });
}

std::uint64_t Signal::on_change(std::uint64_t seen, Callback cb) {
    {
        std::lock_guard lk(mu_);
        // Compared under the same lock that registers, so no notification can slip in between the
        // two.
        if (version_ == seen) {
            std::uint64_t id = ++next_id_;
            callbacks_.emplace(id, std::move(cb));
            return id;
        }
    }
    cb();
    return 0;
}

bool Signal::cancel(std::uint64_t id) {
    std::unique_lock lk(mu_);
    if (callbacks_.erase(id) > 0) return true;
    auto it = firing_.find(id);
    // A callback cancelling itself must not wait, because its id leaves firing_ only after it
    // returns.
    if (it != firing_.end() && it->second != std::this_thread::get_id())
        fired_cv_.wait(lk, [&] { return !firing_.contains(id); });
    return false;
}

}  // namespace quillo_core::sync
