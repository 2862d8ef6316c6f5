/*
 * Merges stored sources, photo counts and the catalog reported by the plug-in into one row per
 * name, then turns the rows into JSON entries. Database reads come first, under one reader; the
 * Photos check and the reachability probe, which can wait, run after that reader is released. What
 * they find is gathered in a context that is complete before the first entry is built. The
 * external route reuses the same list and adds the declared sources to it.
 */
#include "app/sources/source_list.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "app/batch/plugin_link.h"
#include "app/runtime/blocking_pool.h"
#include "app/photos/apple_online.h"
#include "app/photos/photos_state.h"
#include "app/runtime/db_fatal.h"
#include "app/api/source_object.h"
#include "app/sources/lookup.h"
#include "core/sources/source_health.h"
#include "core/store/catalogs.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::source {

using nlohmann::json;

namespace {

// How long the list waits for the reachability of the sources' roots.
constexpr std::chrono::milliseconds kReachabilityWait{150};

}  // namespace

SourceList build_source_list(const SourcesContext& state, std::atomic<bool>& db_fatal) {
    SourceList out;
    std::vector<SourceListRow> rows;
    SourceListContext ctx;
    std::vector<std::string> apple_sample;
    bool has_apple = false;
    {
        auto r = state.read_pool->lock();
        // The reads below fall back to empty results when they fail, so without this probe a dead
        // database would pass for a library with no sources.
        if (!r->exec("SELECT 1")) {
            if (note_db_fatal_once(db_fatal, state.data_dir, "/catalogs"))
                quillo_core::applog::durable(
                    "/catalogs: la base ne répond plus — instance DuckDB invalidée, une relance est nécessaire");
            out.db_fatal = true;
            return out;
        }
        auto counts = quillo_core::store::photo_counts_by_source(*r).value_or(std::map<std::string, std::int64_t>{});
        std::map<std::string, SourceListRow> by_name;
        if (auto listed = quillo_core::store::listed_sources(*r))
            for (auto& s : *listed) by_name[s.name] = SourceListRow{s.name, std::move(s.path), 0, std::move(s.kind)};
        for (const auto& [name, n] : counts) {
            // An existing row keeps its path and kind and only gets its count. With "A" listed as
            // a folder and counts A=12, B=3, A stays a folder with 12 images and B becomes a
            // "lightroom" row with 3 and no path.
            auto [it, fresh] = by_name.try_emplace(name, SourceListRow{name, std::nullopt, 0, "lightroom"});
            it->second.images = n;
        }
        // The catalog the plug-in reported is listed even before it has a
        // row: Lightroom may have it open with nothing stored yet.
        const std::optional<std::string> reported = lr_catalog_name(state);
        if (reported && !reported->empty())
            by_name.try_emplace(*reported, SourceListRow{*reported, std::nullopt, 0, "lightroom"});
        // The map hands the rows over sorted by name, the order the final partition relies on.
        for (auto& [_, row] : by_name) rows.push_back(std::move(row));
        ctx.scanned_folders = quillo_core::store::scanned_sources(*r).value_or(std::set<std::string>{});
        for (const auto& row : rows)
            if (SourceKind::from_kind(row.kind_text) == SourceKind::Apple && state.photos) {
                // The sample needs the reader, so it is taken here, while the library itself is
                // asked only after the lock is gone.
                apple_sample = apple_photos::apple_online_sample(*r, row.name);
                has_apple = true;
                break;
            }
    }
    // Whether the Photos library still answers for the Apple source's photos.
    if (has_apple)
        ctx.photos_library_answers =
            apple_photos::apple_source_online(state.photos->online, state.photos->access, std::move(apple_sample));
    std::vector<std::string> roots;
    // Sources whose reachability needs no probe are never probed: a
    // picked, cloud or library source has no root of its own to stat.
    for (const auto& row : rows) {
        switch (SourceKind::from_kind(row.kind_text)) {
            case SourceKind::Google:
            case SourceKind::Vantor:
            case SourceKind::Apple:
            case SourceKind::LrCloud:
            case SourceKind::Independent:
                continue;
            default:
                if (row.path && !row.path->empty()) roots.push_back(*row.path);
        }
    }
    state.reachability->refresh(roots, kReachabilityWait);
    // A borrowed pointer: the shared pointer in `state` keeps the object alive while the entries
    // are built.
    ctx.reachability = state.reachability.get();
    ctx.last_lr_catalog = lr_catalog_name(state);
    if (lr_is_connected(state)) ctx.connected_lr_catalog = ctx.last_lr_catalog;
    for (const auto& row : rows)
        if (auto entry = source_list_entry(row, ctx)) out.entries.push_back(std::move(*entry));
    // Stability keeps the name order within both groups: a (independent), b (folder), c
    // (independent), d (folder) becomes b, d, a, c.
    std::stable_partition(out.entries.begin(), out.entries.end(),
                          [](const json& e) { return e.value("kind", "") != "independent"; });
    return out;
}

json v1_sources(const SourcesContext& state, std::atomic<bool>& db_fatal) {
    const SourceList list = build_source_list(state, db_fatal);
    std::map<std::string, quillo_core::store::DeclaredSource> declared;
    if (!list.db_fatal) {
        // build_source_list has already given its reader back, so this request never holds two at
        // once.
        auto r = state.read_pool->lock();
        declared = quillo_core::store::declared_sources(*r).value_or(declared);
    }
    json sources = json::array();
    for (const auto& e : list.entries) sources.push_back(v1::source_object(e, declared));
    return {{"sources", std::move(sources)}};
}

void register_v1_routes(Router& v1, const SourcesContext& state, std::shared_ptr<std::atomic<bool>> db_fatal) {
    // The handler outlives this call, so it captures copies: the context's shared pointers and the
    // shared flag.
    v1.get("/sources", blocking_handler(*state.blocking, [state, db_fatal](Request&) {
               return Response::json(v1_sources(state, *db_fatal));
           }));
}

}  // namespace quillo_tauri::server::source
