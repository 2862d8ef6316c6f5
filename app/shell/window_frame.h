// The main window's frame: recorded on every move and resize, written to
// `window-frame.json` 400 ms after the last change of a burst (and at exit),
// restored at start-up after being fitted onto the monitors connected now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/platform/window_shell.h"
#include "app/shell/launch_state.h"
#include "core/support/error.h"

namespace quillo_tauri::shell::window_frame {

inline constexpr std::string_view kFileName = "window-frame.json";

// Logical points; the position is the outer frame's, the size the content's.
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool operator==(const Frame&) const = default;
};

// One monitor in logical points.
struct MonitorRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const MonitorRect&) const = default;
};

// The frame moved (and shrunk when larger) onto the monitor it overlaps
// most, the later one on a tie, the first one when it touches none; nothing
// for a non-finite or too small frame (below 480 x 320) or no monitor.
std::optional<Frame> fit(const Frame& frame, std::span<const MonitorRect> monitors);

// The compact JSON object with the keys in the order x, y, width, height,
// maximized; a non-finite number as null.
std::string to_json(const Frame& frame);
// x, y, width and height required numbers, maximized optional; other keys
// ignored.
quillo_core::Result<Frame> parse(std::string_view text);

// The frame store: the last recorded frame (LAST), the file (PATH, set at
// most once), the change counter (GENERATION) and the generation last
// written (WRITTEN).
class FrameStore : public std::enable_shared_from_this<FrameStore> {
public:
    explicit FrameStore(std::chrono::milliseconds debounce = std::chrono::milliseconds(400));

    // Records the window's geometry when it changed and schedules the write.
    void record(const platform::ShellWindow& window);
    // Writes the file through a unique temporary sibling and a rename;
    // nothing without PATH, failures ignored.
    void write(const Frame& frame);
    // Writes the recorded frame at once unless it was already written.
    void flush();
    // Sets PATH from the configuration folder, then reads, fits and applies
    // the saved frame.
    // A maximised frame goes through `maximize_or_defer` with `launch`;
    // without one the window is maximised at once.
    void restore(platform::ShellWindow& window, const std::optional<std::filesystem::path>& config_dir,
                 LaunchState* launch = nullptr);

    std::optional<Frame> last() const;
    std::optional<std::filesystem::path> path() const;
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t written() const { return written_.load(); }
    // Completed file writes (for observation).
    std::uint64_t writes() const { return writes_.load(); }

private:
    void set_path_once(std::filesystem::path path);

    const std::chrono::milliseconds debounce_;
    mutable std::mutex last_mu_;
    std::optional<Frame> last_;
    mutable std::mutex path_mu_;
    std::optional<std::filesystem::path> path_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> writes_{0};
};

// The process's store.
const std::shared_ptr<FrameStore>& store();

// What the main window's own events need.
struct MainWindowContext {
    std::shared_ptr<FrameStore> frames;
    std::shared_ptr<std::atomic<bool>> window_focused;
    std::atomic<bool>* force_quit = nullptr;
    // Whether the analysis batch is running now.
    std::function<bool()> analysis_running;
    std::function<void()> request_exit;
    platform::WindowShell* shell = nullptr;
};

enum class MainWindowEvent { Moved, Resized, FocusGained, FocusLost, CloseRequested, Other };

// Handles one event of the main window; answers whether the window's own
// close was prevented (always, for a close request: closing the main
// window either quits the application or is held back during analysis).
bool on_main_window_event(const MainWindowContext& ctx, const platform::ShellWindow& window, MainWindowEvent event);

}  // namespace quillo_tauri::shell::window_frame
