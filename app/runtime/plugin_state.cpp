/*
 * Queues actions for the Lightroom Classic plug-in, counts a backlog replay down to its end, and
 * remembers the plug-in's last heartbeat and open catalog. An action given as JSON passes through
 * read_pending_action and write_pending_action before queue_and_wake stores it and wakes the
 * waiting polls. The queue and heartbeat functions take their own locks, whereas the
 * KeywordDeliveries functions take none and work on what the caller passes in. Callbacks and
 * wake-ups run after the lock is released.
 */
#include "app/runtime/plugin_state.h"

#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;

// The action must be a JSON object, since value throws on other kinds; an object without a type
// reads as empty text and gives false.
bool is_per_photo_write(const json& action) {
    const std::string type = action.value("type", "");
    return type == "write_keywords" || type == "remove_keywords" || type == "rewrite_keywords" ||
           type == "write_location" || type == "write_fields";
}

std::string_view keyword_op_of(const json& action) {
    const std::string type = action.value("type", "");
    if (type == "write_keywords") return "write";
    if (type == "remove_keywords") return "remove";
    if (type == "rewrite_keywords") return "rewrite";
    return {};
}

std::vector<std::string> keywords_of(const json& action) {
    std::vector<std::string> out;
    auto it = action.find("keywords");
    if (it == action.end() || !it->is_array()) return out;
    for (const auto& k : *it)
        if (k.is_string()) out.push_back(k.get<std::string>());
    return out;
}

// An entry goes as soon as its photo has no per-photo write in flight; other kinds of action do
// not keep it.
void KeywordDeliveries::prune_confirmed_after_older() {
    if (confirmed_after_older.empty()) return;
    std::set<std::string, std::less<>> photos;
    for (const auto& d : in_flight)
        if (is_per_photo_write(d.action)) photos.insert(d.action.value("lr_id", ""));
    std::erase_if(confirmed_after_older, [&](const auto& e) { return !photos.contains(e.first); });
}

void settle_flush(KeywordDeliveries& deliveries, std::span<const json> actions, FlushOutcome outcome) {
    auto& t = deliveries.flush;
    // A settled tracker ignores later answers, which keeps the durable line below to a single one
    // per replay.
    if (!t || t->settled() || actions.empty()) return;
    for (const auto& a : actions) {
        if (!is_per_photo_write(a)) continue;
        auto it = t->outstanding.find(a.value("lr_id", ""));
        // A photo outside the replay, or one whose replayed writes are all accounted for, must not
        // raise the counters, or the tracker would settle too early.
        if (it == t->outstanding.end() || it->second == 0) continue;
        // With two writes outstanding and rows 7 and 8, the first answer lowers the count to 1 and
        // the rows stay; the second reaches 0 and moves both to settled_rows.
        if (--it->second == 0) {
            if (auto r = t->rows.find(it->first); r != t->rows.end()) {
                t->settled_rows.insert(t->settled_rows.end(), r->second.begin(), r->second.end());
                t->rows.erase(r);
            }
        }
        switch (outcome) {
            case FlushOutcome::Confirmed: ++t->confirmed; break;
            case FlushOutcome::Missing: ++t->missing; break;
            case FlushOutcome::Parked: ++t->parked; break;
        }
    }
    if (t->settled())
        quillo_core::applog::durable(fmt::format(
            "[keywords] banner flush {} settled: {} replayed, {} confirmed by Lightroom, {} dropped (photo not in the "
            "catalog), {} back in the banner",
            json(t->catalog).dump(-1, ' ', false, json::error_handler_t::replace), t->replayed, t->confirmed,
            t->missing, t->parked));
}

std::vector<std::int64_t> take_settled_rows(KeywordDeliveries& deliveries) {
    if (!deliveries.flush) return {};
    // Leaves an empty list behind, so that a settled row is handed out once.
    return std::exchange(deliveries.flush->settled_rows, {});
}

namespace {

// The action's written form, or none (logged) when the reader refuses it.
std::optional<json> checked(const json& action) {
    auto a = read_pending_action(action);
    if (!a) {
        quillo_core::applog::durable("[quillo] plug-in action refused, not queued: " + a.error().to_string() + " — " +
                                     action.dump(-1, ' ', false, json::error_handler_t::replace));
        return std::nullopt;
    }
    return write_pending_action(*a);
}

void queue_and_wake(PluginState& plugin, std::vector<json> actions, bool front) {
    if (actions.empty()) return;
    std::vector<WaitingPoll> wake;
    {
        std::lock_guard lock(plugin.queue_mu);
        for (auto& a : actions) {
            // Several actions pushed to the front would end up in reverse order; the one caller
            // that asks for the front passes a single action.
            if (front) plugin.pending_actions.push_front(std::move(a));
            else plugin.pending_actions.push_back(std::move(a));
        }
        // Taking the whole list means that a poll is woken once per registration.
        wake.swap(plugin.waiting_polls);
    }
    for (auto& w : wake) w.wake();
}

}  // namespace

void push_action(PluginState& plugin, const PendingAction& action) {
    std::vector<json> one;
    one.push_back(write_pending_action(action));
    queue_and_wake(plugin, std::move(one), false);
}

quillo_core::Result<void> push_action(PluginState& plugin, const json& action) {
    auto a = read_pending_action(action);
    // On a refusal, checked reads the action again only to write the log line; the error returned
    // comes from the first reading.
    if (!a) {
        (void)checked(action);
        return std::unexpected(std::move(a).error());
    }
    push_action(plugin, *a);
    return {};
}

void push_actions(PluginState& plugin, std::vector<json> actions) {
    std::vector<json> ok;
    for (const auto& a : actions)
        if (auto w = checked(a)) ok.push_back(std::move(*w));
    // Refused actions are left out and the rest keep their order; if none remain, no poll is
    // woken.
    queue_and_wake(plugin, std::move(ok), false);
}

void push_action_front(PluginState& plugin, const PendingAction& action) {
    std::vector<json> one;
    one.push_back(write_pending_action(action));
    queue_and_wake(plugin, std::move(one), true);
}

void wake_polls(PluginState& plugin) {
    std::vector<WaitingPoll> wake;
    {
        std::lock_guard lock(plugin.queue_mu);
        wake.swap(plugin.waiting_polls);
    }
    for (auto& w : wake) w.wake();
}

void PluginState::set_bring_forward(std::function<void()> fn) {
    std::lock_guard lock(listener_mu_);
    bring_forward_ = std::move(fn);
}

void PluginState::bring_forward() {
    std::function<void()> fn;
    {
        std::lock_guard lock(listener_mu_);
        // Calling a copy outside the lock lets the callback set a new one without deadlock.
        fn = bring_forward_;
    }
    if (fn) fn();
}

void PluginState::set_ack_listener(AckListener fn) {
    std::lock_guard lock(listener_mu_);
    on_settled_ = std::move(fn);
}

void PluginState::notify_settled(std::span<const json> confirmed, std::span<const json> dropped) {
    if (confirmed.empty() && dropped.empty()) return;
    AckListener fn;
    {
        std::lock_guard lock(listener_mu_);
        fn = on_settled_;
    }
    if (fn) fn(confirmed, dropped);
}

bool lr_is_connected(PluginState& plugin, std::uint64_t now) {
    std::lock_guard lock(plugin.heartbeat_mu);
    if (!plugin.lr_heartbeat_at) return false;
    // A clock set back gives age 0, where the plain unsigned subtraction would wrap to a huge age.
    // A heartbeat at 100 counts as connected at 129 and no longer at 130.
    const std::uint64_t age = now > *plugin.lr_heartbeat_at ? now - *plugin.lr_heartbeat_at : 0;
    return age < 30;
}

std::optional<std::string> reported_lr_catalog(PluginState* plugin) {
    if (!plugin) return std::nullopt;
    std::lock_guard lock(plugin->heartbeat_mu);
    return plugin->lr_catalog;
}

std::optional<std::string> reported_lr_catalog_path(PluginState* plugin) {
    if (!plugin) return std::nullopt;
    std::lock_guard lock(plugin->heartbeat_mu);
    return plugin->lr_catalog_path;
}

namespace {

// With the heartbeat's lock held.
bool report_catalog(PluginState& plugin, std::string name, std::optional<std::string> path) {
    // An unset catalog differs from every name, so the first report counts as a switch too.
    const bool switched = plugin.lr_catalog != name;
    plugin.lr_catalog = std::move(name);
    if (path) {
        plugin.lr_catalog_path = std::move(path);
        return false;
    }
    if (!switched) return false;
    plugin.lr_catalog_path.reset();
    return true;
}

}  // namespace

bool set_reported_lr_catalog(PluginState& plugin, std::string name, std::optional<std::string> path) {
    std::lock_guard lock(plugin.heartbeat_mu);
    return report_catalog(plugin, std::move(name), std::move(path));
}

bool note_heartbeat(PluginState& plugin, std::optional<std::string> catalog, std::uint64_t now) {
    std::lock_guard lock(plugin.heartbeat_mu);
    plugin.lr_heartbeat_at = now;
    // A heartbeat without a catalog updates the time alone and leaves the name and path as they
    // are.
    return catalog && report_catalog(plugin, std::move(*catalog), std::nullopt);
}

void adopt_reported_lr_catalog_path(PluginState& plugin, const std::string& name, std::string path) {
    std::lock_guard lock(plugin.heartbeat_mu);
    // An empty stored path counts as unknown here and may be replaced.
    if (plugin.lr_catalog != name || (plugin.lr_catalog_path && !plugin.lr_catalog_path->empty())) return;
    plugin.lr_catalog_path = std::move(path);
}

std::uint64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace quillo_tauri::server::bridge
