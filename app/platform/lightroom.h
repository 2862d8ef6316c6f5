// Control of Lightroom Classic: starting it, asking it to open a catalog,
// and queueing an action for its plug-in to fetch.
//
// Lightroom Classic does not run on Linux. `UnavailableLightroom` is the
// live controller here: it says so in every answer, in the shape the
// callers already act on, so nothing waits for a launch or a plug-in that
// cannot come. `RecordingLightroom` is for tests: it remembers every
// request and answers an open-catalog request as a catalog opened; a test
// can make it refuse, or run a callback when a catalog opens (as the
// plug-in reporting the newly open catalog would).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_tauri::platform {

// Why no Lightroom Classic request can be served on this system.
inline constexpr std::string_view kLightroomUnavailable = "Lightroom Classic is not available on this platform";

class LightroomController {
public:
    virtual ~LightroomController() = default;
    // Starts Lightroom Classic (on `catalog` when given) or brings a running
    // one forward: none on success, else the error text.
    virtual std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) = 0;
    // Whether a Lightroom Classic process runs. None ever runs here.
    virtual bool lr_process_running() { return false; }
    // Asks Lightroom Classic to open the catalog at `path`; the reply is
    // {"ok": bool, "error": text, ...}. "lr_busy_same_catalog" means it is
    // open already; "lr_launch_failed" carries the launcher's text as "detail".
    virtual nlohmann::json open_catalog_path_as(const std::string& path) = 0;
    // Queues an action for the plug-in ({"type": ..., ...}): none when it
    // was queued, else why no plug-in can take it.
    virtual std::optional<std::string> push_action(nlohmann::json action) = 0;
    // Queues several actions, in order, as push_action each: a controller
    // that logs every action flushes the whole run's lines to disk at once.
    virtual void push_actions(std::vector<nlohmann::json> actions) {
        for (auto& a : actions) (void)push_action(std::move(a));
    }
};

// The controller of a system without Lightroom Classic.
class UnavailableLightroom final : public LightroomController {
public:
    // `is_catalog` tells whether a path names an existing catalog file; a
    // path it refuses answers "not_a_catalog" before any launch is tried.
    explicit UnavailableLightroom(std::function<bool(std::string_view)> is_catalog);

    std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) override;
    nlohmann::json open_catalog_path_as(const std::string& path) override;
    std::optional<std::string> push_action(nlohmann::json action) override;
    void push_actions(std::vector<nlohmann::json> actions) override;

private:
    std::function<bool(std::string_view)> is_catalog_;
};

class RecordingLightroom final : public LightroomController {
public:
    std::optional<std::string> launch_lightroom(const std::optional<std::string>& catalog) override;
    nlohmann::json open_catalog_path_as(const std::string& path) override;
    std::optional<std::string> push_action(nlohmann::json action) override;
    void push_actions(std::vector<nlohmann::json> actions) override;

    bool lr_process_running() override;

    // The reply to give to the next open requests ({"ok": true} by default).
    void set_open_reply(nlohmann::json reply);
    // What the process check answers (false by default) and what the next
    // launches answer (none, a success, by default).
    void set_process_running(bool running);
    void set_launch_result(std::optional<std::string> error);
    std::vector<std::optional<std::string>> launches() const;
    // Runs after a successful open, with the path (outside the recorder's lock).
    void on_open(std::function<void(const std::string&)> fn);

    std::vector<std::string> opened() const;
    std::vector<nlohmann::json> actions() const;

private:
    mutable std::mutex mu_;
    nlohmann::json open_reply_ = {{"ok", true}};
    std::function<void(const std::string&)> on_open_;
    std::vector<std::string> opened_;
    std::vector<nlohmann::json> actions_;
    bool running_ = false;
    std::optional<std::string> launch_result_;
    std::vector<std::optional<std::string>> launches_;
};

}  // namespace quillo_tauri::platform
