// What keyword delivery keeps beside the plug-in state: the listener told
// of every action parked for the sync banner (the keyword rewrite job
// registers one, to count its rewrites waiting there as pending).
#pragma once

#include <functional>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

namespace quillo_tauri::server {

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

private:
    mutable std::mutex mu;
    ParkedListener on_parked;
};

}  // namespace quillo_tauri::server
