#include "app/platform/lightroom.h"

#include "core/support/applog.h"

namespace quillo_tauri::platform {

nlohmann::json RecordingLightroom::open_catalog_path_as(const std::string& path) {
    nlohmann::json reply;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mu_);
        opened_.push_back(path);
        reply = open_reply_;
        hook = on_open_;
    }
    quillo_core::applog::durable_only("[lightroom] open catalog requested: " + path);
    if (hook && reply.value("ok", false)) hook(path);
    return reply;
}

void RecordingLightroom::push_action(nlohmann::json action) {
    quillo_core::applog::durable_only("[lightroom] plug-in action queued: " + action.dump());
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(action));
}

void RecordingLightroom::set_open_reply(nlohmann::json reply) {
    std::lock_guard lock(mu_);
    open_reply_ = std::move(reply);
}

void RecordingLightroom::on_open(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    on_open_ = std::move(fn);
}

std::vector<std::string> RecordingLightroom::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

std::vector<nlohmann::json> RecordingLightroom::actions() const {
    std::lock_guard lock(mu_);
    return actions_;
}

}  // namespace quillo_tauri::platform
