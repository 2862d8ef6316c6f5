// Whether the Photos library still answers for an Apple source, answered
// from a 30-second cache or within 0.8 s, and the access request the
// interface makes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/photos/apple_library.h"
#include "app/platform/window_shell.h"
#include "core/db/duckdb.h"

namespace quillo_tauri::server::apple_photos {

// The last availability answer of the process (one Photos library per
// user), and the one probe that may be running.
struct AppleOnline {
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::chrono::steady_clock::time_point> at;  // none before the first probe
    bool answer = false;
    bool probing = false;
    std::uint64_t probes_finished = 0;
    // How long an answer stays fresh, and how long a caller waits (tests shorten them).
    std::chrono::milliseconds fresh{std::chrono::seconds(30)};
    std::chrono::milliseconds wait{800};
};

// Up to 24 Photos identifiers of the catalog's photos (every leading "ap:"
// removed); empty when the database cannot be read.
std::vector<std::string> apple_online_sample(quillo_core::db::Connection& conn, const std::string& catalog);

// False only when the library is readable and knows none of the sample;
// true for an empty sample, without access, or when no answer comes in
// time and none was known before.
bool apple_source_online(const std::shared_ptr<AppleOnline>& online, const std::shared_ptr<PhotoKitAccess>& access,
                         std::vector<std::string> sample);

// Whether the program may read and write the Photos library, asking the
// user (through the main thread) when never asked; waits at most `wait`.
bool apple_photo_access(const std::shared_ptr<PhotoKitAccess>& access, platform::WindowShell& shell,
                        std::chrono::milliseconds wait = std::chrono::seconds(120));

}  // namespace quillo_tauri::server::apple_photos
