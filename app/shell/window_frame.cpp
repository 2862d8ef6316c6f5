#include "app/shell/window_frame.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::shell::window_frame {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool finite(const Frame& f) {
    return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height);
}

double overlap_area(const Frame& f, const MonitorRect& m) {
    const double w = std::min(f.x + f.width, m.x + m.width) - std::max(f.x, m.x);
    const double h = std::min(f.y + f.height, m.y + m.height) - std::max(f.y, m.y);
    return (w > 0 && h > 0) ? w * h : 0.0;
}

// Clamp without std::clamp's precondition: a high edge below the low one
// (never the case once the size is capped) keeps the low edge.
double clamp_into(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

MonitorRect logical(const platform::MonitorInfo& m) {
    const double s = (std::isfinite(m.scale) && m.scale > 0) ? m.scale : 1.0;
    return {m.x / s, m.y / s, m.width / s, m.height / s};
}

}  // namespace

std::optional<Frame> fit(const Frame& frame, std::span<const MonitorRect> monitors) {
    if (!finite(frame)) return std::nullopt;
    if (monitors.empty()) return std::nullopt;
    if (frame.width < 480 || frame.height < 320) return std::nullopt;
    std::size_t best = 0;
    double best_area = -1;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const double a = overlap_area(frame, monitors[i]);
        if (a >= best_area) {  // a later monitor wins a tie
            best = i;
            best_area = a;
        }
    }
    const MonitorRect& m = best_area > 0 ? monitors[best] : monitors[0];
    Frame out = frame;
    out.width = std::min(frame.width, m.width);
    out.height = std::min(frame.height, m.height);
    out.x = clamp_into(frame.x, m.x, m.x + m.width - out.width);
    out.y = clamp_into(frame.y, m.y, m.y + m.height - out.height);
    return out;
}

std::string to_json(const Frame& f) {
    nlohmann::ordered_json j;
    j["x"] = number_or_null(f.x);
    j["y"] = number_or_null(f.y);
    j["width"] = number_or_null(f.width);
    j["height"] = number_or_null(f.height);
    j["maximized"] = f.maximized;
    return j.dump();
}

quillo_core::Result<Frame> parse(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(quillo_core::Error("window frame: not a JSON object"));
    Frame f;
    for (auto [key, field] : {std::pair{"x", &f.x}, {"y", &f.y}, {"width", &f.width}, {"height", &f.height}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number())
            return std::unexpected(quillo_core::Error(std::string("window frame: missing number ") + key));
        *field = it->get<double>();
    }
    if (auto it = j.find("maximized"); it != j.end()) {
        if (!it->is_boolean()) return std::unexpected(quillo_core::Error("window frame: maximized is not a boolean"));
        f.maximized = it->get<bool>();
    }
    return f;
}

FrameStore::FrameStore(std::chrono::milliseconds debounce) : debounce_(debounce) {}

void FrameStore::set_path_once(fs::path path) {
    std::lock_guard lk(path_mu_);
    if (!path_) path_ = std::move(path);
}

std::optional<fs::path> FrameStore::path() const {
    std::lock_guard lk(path_mu_);
    return path_;
}

std::optional<Frame> FrameStore::last() const {
    std::lock_guard lk(last_mu_);
    return last_;
}

void FrameStore::record(const platform::ShellWindow& window) {
    if (window.is_minimized().value_or(false)) return;
    if (window.is_fullscreen().value_or(false)) return;
    const bool maximized = window.is_maximized().value_or(false);
    Frame candidate;
    std::uint64_t gen = 0;
    {
        std::lock_guard lk(last_mu_);
        if (maximized) {
            // Keep the geometry from before the window was maximised.
            if (!last_) return;
            candidate = *last_;
            candidate.maximized = true;
        } else {
            auto scale = window.scale_factor();
            auto pos = window.outer_position();
            auto size = window.inner_size();
            if (!scale || !pos || !size) return;
            const double s = *scale;
            candidate = {static_cast<double>(pos->first) / s, static_cast<double>(pos->second) / s,
                         static_cast<double>(size->first) / s, static_cast<double>(size->second) / s, false};
        }
        if (last_ && *last_ == candidate) return;
        last_ = candidate;
        gen = generation_.fetch_add(1) + 1;
    }
    // Only the last change of a burst is written, once the burst is over.
    std::thread([self = shared_from_this(), gen, candidate] {
        try {
            std::this_thread::sleep_for(self->debounce_);
            if (self->generation_.load() != gen) return;
            // Already saved by a flush in the meantime.
            if (self->written_.load() >= gen) return;
            self->write(candidate);
            self->written_.store(gen);
        } catch (...) {
            quillo_core::applog::durable("window frame: the delayed write failed");
        }
    }).detach();
}

void FrameStore::write(const Frame& frame) {
    auto target = path();
    if (!target) return;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    // A unique temporary sibling and a rename; concurrent writers of the
    // file are serialised, so the file is always one whole frame.
    if (quillo_core::write_file_atomic(*target, to_json(frame))) writes_.fetch_add(1);
}

void FrameStore::flush() {
    const std::uint64_t gen = generation_.load();
    if (gen == written_.load()) return;
    {
        std::lock_guard lk(last_mu_);
        if (last_) write(*last_);
    }
    written_.store(gen);
}

void FrameStore::restore(platform::ShellWindow& window, const std::optional<fs::path>& config_dir, LaunchState* launch) {
    if (!config_dir) return;
    const fs::path file = *config_dir / kFileName;
    // Set before the read, so a missing or broken file still lets later
    // changes be saved.
    set_path_once(file);
    auto text = quillo_core::read_file(file);
    if (!text) return;
    auto saved = parse(*text);
    if (!saved) return;
    std::vector<MonitorRect> monitors;
    auto add = [&](const platform::MonitorInfo& m) {
        const MonitorRect r = logical(m);
        if (std::find(monitors.begin(), monitors.end(), r) == monitors.end()) monitors.push_back(r);
    };
    if (auto p = window.primary_monitor()) add(*p);
    for (const auto& m : window.available_monitors()) add(m);
    auto fitted = fit(*saved, monitors);
    if (!fitted) return;
    (void)window.set_inner_size(fitted->width, fitted->height);
    (void)window.set_outer_position(fitted->x, fitted->y);
    if (fitted->maximized) {
        if (launch != nullptr) maximize_or_defer(*launch, window);
        else (void)window.maximize();
    }
    std::lock_guard lk(last_mu_);
    last_ = *fitted;
}

const std::shared_ptr<FrameStore>& store() {
    static const std::shared_ptr<FrameStore> s = std::make_shared<FrameStore>();
    return s;
}

bool on_main_window_event(const MainWindowContext& ctx, const platform::ShellWindow& window, MainWindowEvent event) {
    switch (event) {
    case MainWindowEvent::Moved:
    case MainWindowEvent::Resized:
        if (ctx.frames) ctx.frames->record(window);
        return false;
    case MainWindowEvent::FocusGained:
    case MainWindowEvent::FocusLost:
        if (ctx.window_focused) ctx.window_focused->store(event == MainWindowEvent::FocusGained);
        return false;
    case MainWindowEvent::CloseRequested: {
        const bool running = ctx.analysis_running && ctx.analysis_running();
        const bool forced = ctx.force_quit != nullptr && ctx.force_quit->load();
        if (!running || forced) {
            if (ctx.request_exit) ctx.request_exit();
        } else if (ctx.shell != nullptr) {
            ctx.shell->emit_event("close-requested-during-analysis", nullptr);
        }
        return true;
    }
    case MainWindowEvent::Other:
        return false;
    }
    return false;
}

}  // namespace quillo_tauri::shell::window_frame
