// Rendering Photos assets in a helper child process, so that a render that
// crashes or freezes takes the child down instead of the application.
//
// The application starts its own executable again with "--photokit-helper"
// and keeps that one child for every request. Each request is one JSON line
// on the child's standard input; each reply is a line on its standard
// output that begins with the marker, followed for a frame by exactly the
// announced pixel bytes. A watchdog thread kills a child whose request has
// been in flight too long; any failed exchange kills and reaps the child,
// and the next request starts a fresh one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/photos/apple_helper_wire.h"
#include "app/photos/apple_library.h"
#include "core/support/error.h"

namespace quillo_tauri::server::apple_helper {

using apple_photos::Rendered;

// Renders through the helper child (started when none runs).
quillo_core::Result<Rendered> render(const std::string& local_id, std::uint32_t target, bool analyse);

// The child's main loop over standard input and output; never returns.
[[noreturn]] void run_child();

// The start-up probe: {"status":S,"assets":N,"render":"R"} of this process's
// Photos library, as one compact line.
std::string photokit_probe_line(apple_photos::PhotoKitAccess& access);

// Process-wide state of the parent side.
struct Helper;
std::mutex& helper_slot_lock();
std::chrono::steady_clock::time_point boot_instant();
// Whole seconds from boot_instant to the start of the request in flight
// (at least 1); 0 when none is in flight.
extern std::atomic<std::uint64_t> REQ_STARTED;
// The running child's process id, for the watchdog (0 when none).
extern std::atomic<int> CHILD_PID;
void start_watchdog();

// What tests change before the first render: the executable started as
// the child, the watchdog's tick and the age at which it kills.
struct HelperSettings {
    std::filesystem::path exe = "/proc/self/exe";
    std::chrono::milliseconds tick{std::chrono::seconds(5)};
    std::uint64_t kill_after_s = 180;
};
void set_helper_settings_for_tests(HelperSettings s);
// The process id of the child now kept, 0 when none (tests).
int helper_pid_for_tests();

}  // namespace quillo_tauri::server::apple_helper
