#include "app/keywords/delivery.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge/plugin_state.h"
#include "app/keywords/delivery_state.h"
#include "app/platform/lightroom.h"
#include "app/runtime/settings_mirrors.h"
#include "core/keywords/lineage.h"
#include "core/keywords/parked_fate.h"
#include "core/store/catalogs.h"
#include "core/store/detections.h"
#include "core/store/pending_keywords.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keywords {

using nlohmann::json;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;

namespace {

constexpr std::uint64_t kHeartbeatFreshSecs = 30;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string names_json(std::span<const std::string> names) {
    json arr = json::array();
    for (const auto& n : names) arr.push_back(n);
    return dump(arr);
}

std::string trimmed(std::string_view s) { return std::string(quillo_core::taxonomy::trim_unicode(s)); }

std::uint64_t now_of(const KeywordsContext& ctx) {
    if (ctx.keyword_delivery && ctx.keyword_delivery->clock) return ctx.keyword_delivery->clock();
    return bridge::unix_now();
}

// The photo's catalog, path and kind; none (logged) when the photo cannot
// be looked up, so that nothing goes live to whatever catalog is open.
std::optional<store::PhotoSource> look_up(const KeywordsContext& ctx, std::string_view lr_id, bool remove,
                                          std::span<const std::string> names) {
    auto w = ctx.writer->lock();
    auto src = store::photo_source(*w, lr_id);
    if (src && *src) return **src;
    quillo_core::applog::durable(fmt::format("[keywords] keyword {} for {} not delivered ({}): {}",
                                             remove ? "removal" : "addition", lr_id,
                                             src ? "no such photo" : src.error().to_string(), names_json(names)));
    return std::nullopt;
}

// Queues a live action for the plug-in; the Lightroom Classic controller is
// handed it too (on this system it only records what Lightroom would get).
void push_live(const KeywordsContext& ctx, json action) {
    std::shared_ptr<platform::LightroomController> lr;
    if (ctx.keyword_delivery && ctx.keyword_delivery->lightroom) lr = ctx.keyword_delivery->lightroom->get();
    if (lr) lr->push_action(action);
    bridge::push_action(*ctx.plugin, std::move(action));
}

void park(const KeywordsContext& ctx, std::string_view lr_id, const std::string& catalog, bool remove,
          const std::string& keywords) {
    const char* op = remove ? "remove" : "write";
    quillo_core::Result<std::int64_t> parked = [&] {
        auto w = ctx.writer->lock();
        return store::insert_pending_keyword(*w, lr_id, catalog, op, keywords);
    }();
    if (!parked)
        quillo_core::applog::durable(fmt::format("[keywords] keyword {} for {} in {} lost, not parked ({}): {}", op,
                                                 lr_id, dump(json(catalog)), parked.error().to_string(), keywords));
}

void lightroom_branch(const KeywordsContext& ctx, std::string_view lr_id, const store::PhotoSource& src, bool remove,
                      const std::vector<std::string>& names, const std::string& root, bool explicit_root,
                      std::optional<std::uint64_t> as_of) {
    std::optional<std::uint64_t> heartbeat;
    std::string open;
    {
        std::lock_guard lock(ctx.plugin->heartbeat_mu);
        heartbeat = ctx.plugin->lr_heartbeat_at;
        open = ctx.plugin->lr_catalog.value_or("");
    }
    const bool live = src.catalog.empty() || (plugin_connected(heartbeat, now_of(ctx), as_of) && src.catalog == open);
    if (!live) {
        park(ctx, lr_id, src.catalog, remove,
             names_json(remove && explicit_root ? kw::park_with_root(root, names) : names));
        return;
    }
    store::mark_live_keyword_op(*ctx.writer, lr_id, src.catalog, remove ? "remove" : "write", names);
    json action = {{"keywords", names}, {"lr_id", std::string(lr_id)},
                   {"type", remove ? "remove_keywords" : "write_keywords"}};
    if (remove && !root.empty()) action["root"] = root;
    push_live(ctx, std::move(action));
}

}  // namespace

bool plugin_connected(std::optional<std::uint64_t> heartbeat_at, std::uint64_t now,
                      std::optional<std::uint64_t> as_of) {
    if (!heartbeat_at) return false;
    const auto age = [&](std::uint64_t t) { return t > *heartbeat_at ? t - *heartbeat_at : 0; };
    const std::uint64_t reference = as_of ? std::min(now, *as_of) : now;
    return age(now) < kHeartbeatFreshSecs || age(reference) < kHeartbeatFreshSecs;
}

Channel delivery_channel(std::string_view kind, bool remove, bool hierarchical) {
    if (kind == "apple") return Channel::Photos;
    if (kind == "google" || kind == "lrcloud") return Channel::Nothing;
    if (!remove && !hierarchical) return Channel::Nothing;
    if (kind == "folder" || kind == "vantor" || kind == "independent") return Channel::Files;
    return Channel::Lightroom;
}

bool honours_thesaurus_paths(std::string_view kind) {
    return store::is_lightroom_kind(kind) || kind == "independent" || kind == "folder" || kind == "vantor";
}

std::vector<RootedLeaves> group_remove_paths(std::span<const kw::ThesaurusPath> paths) {
    std::vector<RootedLeaves> groups;
    for (const auto& p : paths) {
        if (p.empty()) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const RootedLeaves& r) { return r.root == p.front(); });
        if (g == groups.end()) g = groups.insert(groups.end(), RootedLeaves{p.front(), {}});
        if (std::find(g->leaves.begin(), g->leaves.end(), p.back()) == g->leaves.end()) g->leaves.push_back(p.back());
    }
    return groups;
}

void route_kw_action(const KeywordsContext& ctx, const kw::KwAction& action, bool force,
                     std::optional<std::uint64_t> as_of) {
    bool honours = false;
    if (!action.add_paths.empty() || !action.remove_paths.empty()) {
        std::string kind = "lightroom";
        {
            auto w = ctx.writer->lock();
            if (auto src = store::photo_source(*w, action.lr_id); src && *src) kind = (*src)->kind;
        }
        honours = honours_thesaurus_paths(kind);
    }
    route_keywords_impl(ctx, action.lr_id, true, action.remove_names, force, as_of, std::nullopt);
    if (honours) {
        for (auto& g : group_remove_paths(action.remove_paths))
            route_keywords_impl(ctx, action.lr_id, true, std::move(g.leaves), force, as_of, std::move(g.root));
        if (!action.add_paths.empty()) {
            for (const auto& p : action.add_paths) route_keywords_impl(ctx, action.lr_id, false, p, force, as_of, "");
            return;
        }
    }
    route_keywords_impl(ctx, action.lr_id, false, action.add_lineage, force, as_of, std::nullopt);
}

void route_keywords_impl(const KeywordsContext& ctx, std::string_view lr_id, bool remove,
                         std::vector<std::string> names, bool force, std::optional<std::uint64_t> as_of,
                         std::optional<std::string> explicit_root) {
    (void)force;
    if (names.empty()) return;
    const std::string root = explicit_root ? trimmed(*explicit_root) : ctx.naming->keyword_root_node.get();
    if (!explicit_root) names = kw::with_root(names, root);

    auto src = look_up(ctx, lr_id, remove, names);
    if (!src) return;

    switch (delivery_channel(src->kind, remove, ctx.mirrors->auto_write_hierarchical.get())) {
        case Channel::Nothing: return;
        case Channel::Files: return;
        case Channel::Photos: return;
        case Channel::Lightroom:
            lightroom_branch(ctx, lr_id, *src, remove, names, trimmed(root), explicit_root.has_value(), as_of);
            return;
    }
}

std::uint64_t keywords_held_photos(const KeywordsContext& ctx, std::span<const std::int64_t> image_ids,
                                   bool auto_write_on, bool batch) {
    if (auto_write_on || image_ids.empty()) return 0;
    static const std::vector<std::string> kHeldKinds = {"folder", "independent", "vantor", "apple"};
    std::int64_t n = 0;
    {
        auto r = ctx.read_pool->lock();
        auto counted = store::count_images_of_kinds(*r, image_ids, kHeldKinds);
        if (counted) n = *counted;
    }
    if (n <= 0) return 0;
    std::string suffix;
    if (!batch) {
        if (ctx.keyword_delivery->held_single_logged.exchange(true)) return static_cast<std::uint64_t>(n);
        suffix = " (single validations: logged once per session)";
    }
    quillo_core::applog::durable(fmt::format(
        "[keywords] {} photo(s) validated without sending keywords: « write metadata on validation » "
        "(auto_write_keywords) is off{}",
        n, suffix));
    return static_cast<std::uint64_t>(n);
}

void mark_detection_keywords_written(const KeywordsContext& ctx, std::int64_t id) {
    auto w = ctx.writer->lock();
    if (auto r = store::mark_keywords_written(*w, id); !r)
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] keywords_written of detection {}: {}\n", id, r.error().to_string()));
}

}  // namespace quillo_tauri::server::keywords
