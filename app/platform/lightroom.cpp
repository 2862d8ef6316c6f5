#include "app/platform/lightroom.h"

#include "core/support/applog.h"

namespace quillo_tauri::platform {

namespace {

// Lines about opening catalogs and launching share one prefix in the log.
void open_in_lr_log(const std::string& msg) { quillo_core::applog::durable("[open-in-lr] " + msg); }

// A path as the log shows it: in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted(const std::string& path) {
    return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

UnavailableLightroom::UnavailableLightroom(std::function<bool(std::string_view)> is_catalog)
    : is_catalog_(std::move(is_catalog)) {}

std::optional<std::string> UnavailableLightroom::launch_lightroom(const std::optional<std::string>& catalog) {
    open_in_lr_log("launch: Lightroom Classic, catalog " + (catalog ? "Some(" + quoted(*catalog) + ")" : "None") +
                   ": " + std::string(kLightroomUnavailable));
    return std::string(kLightroomUnavailable);
}

nlohmann::json UnavailableLightroom::open_catalog_path_as(const std::string& path) {
    if (!is_catalog_ || !is_catalog_(path)) {
        open_in_lr_log("catalog/open: refused, not an existing .lrcat (moved? volume unplugged?) — " + quoted(path));
        return {{"error", "not_a_catalog"}, {"ok", false}, {"path", path}};
    }
    auto failed = launch_lightroom(path);
    open_in_lr_log("catalog/open: could not launch Lightroom for " + quoted(path) + ": " + *failed);
    return {{"detail", *failed}, {"error", "lr_launch_failed"}, {"ok", false}, {"path", path}};
}

namespace {

std::string not_queued_line(const nlohmann::json& action) {
    return "[lightroom] plug-in action not queued (" + std::string(kLightroomUnavailable) +
           "): " + action.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> UnavailableLightroom::push_action(nlohmann::json action) {
    quillo_core::applog::durable_only(not_queued_line(action));
    return std::string(kLightroomUnavailable);
}

void UnavailableLightroom::push_actions(std::vector<nlohmann::json> actions) {
    std::vector<std::string> lines;
    lines.reserve(actions.size());
    for (const auto& a : actions) lines.push_back(not_queued_line(a));
    quillo_core::applog::durable_only_lines(lines);
}

std::optional<std::string> RecordingLightroom::launch_lightroom(const std::optional<std::string>& catalog) {
    quillo_core::applog::durable_only("[lightroom] launch requested" + (catalog ? ": " + *catalog : std::string()));
    std::lock_guard lock(mu_);
    launches_.push_back(catalog);
    return launch_result_;
}

bool RecordingLightroom::lr_process_running() {
    std::lock_guard lock(mu_);
    return running_;
}

void RecordingLightroom::set_process_running(bool running) {
    std::lock_guard lock(mu_);
    running_ = running;
}

void RecordingLightroom::set_launch_result(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    launch_result_ = std::move(error);
}

std::vector<std::optional<std::string>> RecordingLightroom::launches() const {
    std::lock_guard lock(mu_);
    return launches_;
}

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

std::optional<std::string> RecordingLightroom::push_action(nlohmann::json action) {
    quillo_core::applog::durable_only("[lightroom] plug-in action queued: " + action.dump());
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(action));
    return std::nullopt;
}

void RecordingLightroom::push_actions(std::vector<nlohmann::json> actions) {
    std::vector<std::string> lines;
    lines.reserve(actions.size());
    for (const auto& a : actions) lines.push_back("[lightroom] plug-in action queued: " + a.dump());
    quillo_core::applog::durable_only_lines(lines);
    std::lock_guard lock(mu_);
    for (auto& a : actions) actions_.push_back(std::move(a));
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
