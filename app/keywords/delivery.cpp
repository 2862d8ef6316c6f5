#include "app/keywords/delivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/runtime/plugin_state.h"
#include "app/keywords/delivery_state.h"
#include "app/metadata/file_target.h"
#include "app/metadata/file_writes.h"
#include "app/metadata/route_metadata.h"
#include "app/photos/apple_photos.h"
#include "app/platform/lightroom.h"
#include "app/runtime/settings_mirrors.h"
#include "core/keywords/lineage.h"
#include "core/keywords/parked_fate.h"
#include "core/metadata/metadata_sync/deferred_lineages.h"
#include "core/store/file_sync_pending.h"
#include "core/store/catalogs.h"
#include "core/store/detections.h"
#include "core/store/pending_keywords.h"
#include "core/sources/source.h"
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

// The photo's catalog, path and kind as read once for all of an action's
// lists, on a pooled reader: delivery workers do not queue on the writer
// to read.
using LookedUp = quillo_core::Result<std::optional<store::PhotoSource>>;
LookedUp read_source(const KeywordsContext& ctx, std::string_view lr_id) {
    // A batch worker read its photos' sources ahead, in one statement.
    if (auto ahead = read_ahead_source(lr_id)) return *ahead;
    auto r = ctx.read_pool->lock();
    return store::photo_source(*r, lr_id);
}

// The photo's source; none (logged) when the photo cannot be looked up, so
// that nothing goes live to whatever catalog is open.
std::optional<store::PhotoSource> look_up(const LookedUp& src, std::string_view lr_id, bool remove,
                                          std::span<const std::string> names) {
    if (src && *src) return **src;
    quillo_core::applog::durable(fmt::format("[keywords] keyword {} for {} not delivered ({}): {}",
                                             remove ? "removal" : "addition", lr_id,
                                             src ? "no such photo" : src.error().to_string(), names_json(names)));
    return std::nullopt;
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
    push_plugin_action(ctx, std::move(action));
}

// A photo's own files. The photo is listed as owing a file write before the
// write and taken off once it succeeded, so a crash in between leaves it for
// the replay; a listing made earlier for other writes is left alone, and so
// is one the caller made for this write (`listed`: the caller takes it off).
// False when the write was left owed.
bool files_branch(const KeywordsContext& ctx, std::string_view lr_id, const store::PhotoSource& src, bool remove,
                  const std::vector<std::string>& names, const std::string& root, bool force, bool listed) {
    std::vector<store::NewPendingMark> marked;
    if (!listed && (force || ctx.mirrors->auto_write_keywords.get())) {
        const std::string id(lr_id);
        auto w = ctx.writer->lock();
        auto m = store::mark_file_sync_pending_new(*w, std::span(&id, 1), std::span(&src.kind, 1));
        if (m)
            marked = std::move(*m);
        else
            quillo_core::applog::durable(
                fmt::format("[keywords] cannot list {} as owing a file write: {}", lr_id, m.error().to_string()));
    }
    const auto r = write_keywords_into_file(ctx, lr_id, src.kind, src.path, remove, names, root, force);
    if (r == KeywordWrite::Pending) return false;
    // Only this call's marking comes off: one another writer made meanwhile
    // stands for a write it still owes.
    if (r != KeywordWrite::Deferred && !marked.empty()) clear_file_sync_pending_if(ctx, lr_id, marked.front().seen());
    return true;
}

void photos_branch(const KeywordsContext& ctx, std::string_view lr_id, bool remove,
                   const std::vector<std::string>& names) {
    const apple_photos::PhotosContext photos(ctx);
    const std::string asset = apple_photos::asset_id(lr_id);
    if (ctx.mirrors->apple_write_albums.get()) {
        // One worker for every album edit, in the order they were asked for.
        ctx.keyword_delivery->albums.post([photos, asset, albums = std::vector<std::string>{names.back()}, remove] {
            auto r = remove ? apple_photos::remove_from_species_albums(photos, asset, albums)
                            : apple_photos::add_to_species_albums(photos, asset, albums);
            if (!r)
                quillo_core::applog::write_stderr(
                    fmt::format("[quillo] apple album write-back {}: {}\n", asset, r.error().to_string()));
        });
    }
    if (remove && ctx.mirrors->apple_write_keywords.get()) apple_photos::enqueue_keywords(photos, asset, {}, names);
}

// route_keywords_impl, with the photo's source as looked up (`looked_up`);
// false when a write into the photo's files was left owed.
bool deliver_list(const KeywordsContext& ctx, const LookedUp& looked_up, std::string_view lr_id, bool remove,
                  std::vector<std::string> names, bool force, std::optional<std::uint64_t> as_of,
                  std::optional<std::string> explicit_root, bool listed = false) {
    if (names.empty()) return true;
    const std::string root = explicit_root ? trimmed(*explicit_root) : ctx.naming->keyword_root_node.get();
    if (!explicit_root) names = kw::with_root(names, root);

    auto src = look_up(looked_up, lr_id, remove, names);
    if (!src) return true;

    switch (delivery_channel(src->kind, remove, ctx.mirrors->auto_write_hierarchical.get())) {
        case Channel::Nothing: return true;
        case Channel::Files: return files_branch(ctx, lr_id, *src, remove, names, root, force, listed);
        case Channel::Photos: photos_branch(ctx, lr_id, remove, names); return true;
        case Channel::Lightroom: {
            bool ok = true;
            if (ctx.mirrors->lr_write_xmp_sidecar.get())
                ok = write_keywords_into_file(ctx, lr_id, src->kind, src->path, remove, names, root, force) !=
                     KeywordWrite::Pending;
            lightroom_branch(ctx, lr_id, *src, remove, names, trimmed(root), explicit_root.has_value(), as_of);
            return ok;
        }
    }
    return true;
}

// route_kw_action; false when a write into the photo's files was left owed.
// `listed`: the caller holds the photo's owed-write listing (see
// KwAction::owed_write_listed).
bool deliver_action(const KeywordsContext& ctx, const kw::KwAction& action, bool force,
                    std::optional<std::uint64_t> as_of, bool listed) {
    const bool any_list = !action.remove_names.empty() || !action.add_lineage.empty() ||
                          !action.add_paths.empty() || !action.remove_paths.empty();
    if (!any_list) return true;
    const LookedUp src = read_source(ctx, action.lr_id);
    bool honours = false;
    if (!action.add_paths.empty() || !action.remove_paths.empty())
        honours = honours_thesaurus_paths(src && *src ? (*src)->kind : std::string("lightroom"));
    bool ok = deliver_list(ctx, src, action.lr_id, true, action.remove_names, force, as_of, std::nullopt, listed);
    if (honours) {
        for (auto& g : group_remove_paths(action.remove_paths))
            ok &= deliver_list(ctx, src, action.lr_id, true, std::move(g.leaves), force, as_of, std::move(g.root),
                               listed);
        if (!action.add_paths.empty()) {
            for (const auto& p : action.add_paths)
                ok &= deliver_list(ctx, src, action.lr_id, false, p, force, as_of, "", listed);
            return ok;
        }
    }
    ok &= deliver_list(ctx, src, action.lr_id, false, action.add_lineage, force, as_of, std::nullopt, listed);
    return ok;
}

// A worker commits the database work of a share of the batch's photos
// (their re-stamps, journal rows and owed-write marks) in one transaction,
// once their files are renamed. Until then a written photo stays listed as
// owing its write: a crash leaves it for the replay, which finds its file
// already written. The commits queue on the one writer and each costs
// DuckDB about as much for 50 photos as for 16, so a batch is cut into one
// share per worker, of 16 to 64 photos.
std::size_t photos_per_commit(std::size_t photos) {
    const std::size_t share = (photos + kBatchWorkers - 1) / kBatchWorkers;
    return std::clamp<std::size_t>(share, 16, 64);
}

}  // namespace

void push_plugin_action(const KeywordsContext& ctx, json action) { (void)bridge::push_action(*ctx.plugin, action); }

void push_plugin_actions(const KeywordsContext& ctx, std::vector<json> actions) {
    bridge::push_actions(*ctx.plugin, std::move(actions));
}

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
    return quillo_core::source::is_lightroom_kind(kind) || kind == "independent" || kind == "folder" || kind == "vantor";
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

bool route_kw_action(const KeywordsContext& ctx, const kw::KwAction& action, bool force,
                     std::optional<std::uint64_t> as_of) {
    return deliver_action(ctx, action, force, as_of, action.owed_write_listed);
}

bool deliver_decision(const KeywordsContext& ctx, const kw::KwAction& action,
                      const std::optional<store::PendingMark>& listed) {
    namespace ms = quillo_core::metadata_sync;
    const MetadataContext files(ctx);
    // The writes' database work waits for the group's one commit, made
    // while the read-ahead still holds the file.
    OwnWriteGroup group(files);
    const std::string photo[] = {action.lr_id};
    const RouteReadAhead ahead(files, photo, nullptr);
    bool ok = true;
    ms::start_deferring();
    try {
        ok = deliver_action(ctx, action, false, std::nullopt, listed.has_value());
        ok &= route_metadata_with(files, action.lr_id, false, nullptr);
    } catch (...) {
        // The thread is a pooled one: it must not go on deferring.
        (void)ms::stop_deferring();
        throw;
    }
    ok &= write_lineage_now(files, action.lr_id, ms::stop_deferring());
    if (ok && listed) group.clear_mark_on_commit(action.lr_id, *listed);
    return group.commit() && ok;
}

void route_keywords_impl(const KeywordsContext& ctx, std::string_view lr_id, bool remove,
                         std::vector<std::string> names, bool force, std::optional<std::uint64_t> as_of,
                         std::optional<std::string> explicit_root) {
    if (names.empty()) return;
    deliver_list(ctx, read_source(ctx, lr_id), lr_id, remove, std::move(names), force, as_of,
                 std::move(explicit_root));
}

BatchDeliveryReport deliver_validation_batch(const KeywordsContext& ctx, const BatchDelivery& batch) {
    // Actions grouped by photo, groups and actions in batch order.
    std::vector<std::vector<const kw::KwAction*>> groups;
    std::map<std::string, std::size_t, std::less<>> group_of;
    for (const auto& a : batch.actions) {
        auto [it, fresh] = group_of.emplace(a.lr_id, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&a);
    }
    BatchDeliveryReport report;
    if (groups.empty()) return report;

    // The batch's file-road photos are listed as owing a write in one
    // statement before any is written; each leaves the list once all its
    // writes succeeded. Each is kept with the marking that listed it, and
    // only that marking comes off: one another writer makes meanwhile (a
    // failed replay or metadata write, another decision) stays. The
    // decisions' own markings are the batch's already and are not moved on.
    std::map<std::string, store::PendingMark, std::less<>> marked;
    for (const auto& n : batch.premarked) marked.emplace(n.lr_id, n.seen());
    std::vector<std::string> photos;
    for (const auto& [photo, _] : group_of)
        if (!marked.contains(photo)) photos.push_back(photo);
    // Listed with the decisions already, the photos need not wait for the
    // writer here.
    if (!photos.empty()) {
        auto w = ctx.writer->lock();
        auto m = store::mark_file_sync_pending_new(*w, photos, store::file_road_kinds());
        if (m)
            for (const auto& n : *m) marked.emplace(n.lr_id, n.seen());
        else
            quillo_core::applog::durable(
                fmt::format("[keywords] cannot list the batch's photos as owing file writes: {}", m.error().to_string()));
    }

    const MetadataContext files(ctx);
    std::atomic<std::size_t> cursor{0};
    std::atomic<std::uint64_t> delivered{batch.total >= batch.actions.size() ? batch.total - batch.actions.size() : 0};
    std::atomic<std::uint64_t> routing_ns{0}, file_ns{0};
    // The second half of the batch validation's progress record.
    auto raise_progress = [&](std::uint64_t done) {
        if (!ctx.batches) return;
        const std::uint64_t value = (batch.total + done) / 2;
        ctx.batches->validate_progress.with([&](ValidateProgress& p) {
            if (!p.active || p.done < value) p = ValidateProgress{true, value, batch.total};
        });
    };
    auto work = [&] {
        // A photo is told done once its writes are committed and it has
        // left the owed-write list, as when each photo committed alone.
        std::optional<OwnWriteGroup> commit_group;
        std::vector<std::string> done;
        auto settle = [&] {
            if (commit_group) commit_group->commit();
            commit_group.reset();
            if (batch.photo_done)
                for (const auto& p : done) batch.photo_done(p);
            done.clear();
        };
        try {
            auto deliver_photo = [&](std::size_t g) {
                bool ok = true;
                const std::string& photo = groups[g].front()->lr_id;
                const auto held = marked.find(photo);
                for (const auto* a : groups[g]) {
                    namespace ms = quillo_core::metadata_sync;
                    ms::start_deferring();
                    const auto t0 = std::chrono::steady_clock::now();
                    ok &= deliver_action(ctx, *a, false, batch.as_of, held != marked.end());
                    const auto t1 = std::chrono::steady_clock::now();
                    ok &= route_metadata_with(files, a->lr_id, false, batch.settings);
                    ok &= write_lineage_now(files, a->lr_id, ms::stop_deferring());
                    const auto t2 = std::chrono::steady_clock::now();
                    routing_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(t1 - t0).count());
                    file_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(t2 - t1).count());
                    raise_progress(++delivered);
                }
                if (ok && held != marked.end()) commit_group->clear_mark_on_commit(photo, held->second);
                done.push_back(photo);
            };
            // A worker takes the photos of one commit at a time and reads
            // their sources and facts ahead, in a few statements for all.
            const std::size_t per_commit = photos_per_commit(groups.size());
            for (std::size_t g0 = cursor.fetch_add(per_commit); g0 < groups.size();
                 g0 = cursor.fetch_add(per_commit)) {
                const std::size_t g1 = std::min(groups.size(), g0 + per_commit);
                std::vector<std::string> ids;
                for (std::size_t g = g0; g < g1; ++g) ids.push_back(groups[g].front()->lr_id);
                std::vector<std::size_t> busy;
                {
                    commit_group.emplace(files);
                    const RouteReadAhead ahead(files, ids, batch.settings);
                    for (std::size_t g = g0; g < g1; ++g)
                        if (ahead.busy(groups[g].front()->lr_id)) busy.push_back(g);
                        else deliver_photo(g);
                    settle();
                }
                // A photo whose file another thread holds is waited for only
                // now, with none of this worker's files held meanwhile: the
                // photos delivered above are committed and answer decisions.
                if (busy.empty()) continue;
                commit_group.emplace(files);
                for (std::size_t g : busy) deliver_photo(g);
                settle();
            }
            settle();
        } catch (const std::exception& e) {
            quillo_core::applog::durable(fmt::format("[keywords] batch delivery worker failed: {}", e.what()));
        } catch (...) {
            quillo_core::applog::durable("[keywords] batch delivery worker failed");
        }
        // The photos finished before a failure are still told (their group
        // commits as it closes).
        try {
            commit_group.reset();
            if (batch.photo_done)
                for (const auto& p : done) batch.photo_done(p);
        } catch (...) {
        }
    };
    {
        std::vector<std::jthread> workers;
        const std::size_t n = std::min<std::size_t>(kBatchWorkers, groups.size());
        for (std::size_t i = 0; i < n; ++i)
            workers.emplace_back([&] {
                pthread_setname_np(pthread_self(), "quillo-kwbatch");
                work();
            });
    }
    report.delivered = delivered.load();
    report.routing_ns = routing_ns.load();
    report.file_ns = file_ns.load();
    return report;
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
