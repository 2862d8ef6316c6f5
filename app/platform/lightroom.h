// Control of Lightroom Classic: asking it to open a catalog, and queueing an
// action for its plug-in to fetch.
//
// Lightroom Classic does not run on Linux. `RecordingLightroom` stands in for
// it until the bridge to the plug-in lands: it remembers every request and
// answers an open-catalog request as a catalog opened; a test can make it
// refuse, or run a callback when a catalog opens (as the plug-in reporting
// the newly open catalog would).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_tauri::platform {

class LightroomController {
public:
    virtual ~LightroomController() = default;
    // Asks Lightroom Classic to open the catalog at `path`; the reply is
    // {"ok": bool, "error": text}. "lr_busy_same_catalog" means it is open already.
    virtual nlohmann::json open_catalog_path_as(const std::string& path) = 0;
    // Queues an action for the plug-in ({"type": ..., ...}).
    virtual void push_action(nlohmann::json action) = 0;
};

class RecordingLightroom final : public LightroomController {
public:
    nlohmann::json open_catalog_path_as(const std::string& path) override;
    void push_action(nlohmann::json action) override;

    // The reply to give to the next open requests ({"ok": true} by default).
    void set_open_reply(nlohmann::json reply);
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
};

}  // namespace quillo_tauri::platform
