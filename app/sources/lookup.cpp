/*
 * Answers questions about the rows of the `catalogs` table: what a source is and where it lies,
 * whether a folder clashes with a folder source already held, whether a scan should be put off,
 * and how a source appears in the source list. Reachability is judged in two ways.
 * `source_scan_offline` refreshes the folder's probe and waits briefly for it, while
 * `source_list_entry` works from the context its caller filled and requests no refresh.
 */
#include "app/sources/lookup.h"

#include <chrono>
#include <filesystem>
#include <span>
#include <vector>

#include "core/db/gate.h"
#include "app/photos/apple_online.h"
#include "app/photos/photos_state.h"
#include "app/sources/sources_context.h"
#include "core/sources/source_health.h"

namespace quillo_tauri::server::source {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Raising this holds the caller up longer on a disk that does not answer; lowering it makes slow
// disks count as offline.
constexpr auto kOfflineProbeWait = std::chrono::milliseconds(150);

// `read_source_row` reads these columns by position, so their order must stay in step with it.
constexpr std::string_view kSourceRowSql =
    "SELECT COALESCE(kind, 'lightroom'), path, import_scope FROM catalogs WHERE name = ?";

// The path's components, without the empty and "." ones a trailing or
// doubled separator leaves.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    // Works on the text alone and keeps the root as a component: "/photos//2024/" gives "/",
    // "photos", "2024".
    for (const auto& c : fs::path(path)) {
        auto s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

// Whether `a` is `b` or one of its ancestors, component by component.
bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Equal paths count as a prefix. Comparing whole components keeps "/photos" from matching
    // "/photos2", which a plain string prefix would do.
    if (a.size() > b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool cached_reachable(const SourceListContext& ctx, const std::optional<std::string>& path) {
    if (!path || path->empty()) return false;
    return ctx.reachability ? ctx.reachability->reachable(*path) : false;
}

}  // namespace

std::optional<SourceRow> read_source_row(db::Connection& conn, const std::string& name) {
    auto row = conn.query_row(kSourceRowSql, db::params(name));
    // A failed query and an unknown name both come back as none, so a caller cannot tell them
    // apart.
    if (!row || !*row) return std::nullopt;
    const db::Row& r = **row;
    return SourceRow{r.str(0, "lightroom"), r.opt_str(1), r.opt_str(2)};
}

std::optional<SourceRow> source_kind_path(const SourcesContext& state, const std::string& name) {
    auto reader = state.read_pool->lock();
    return read_source_row(*reader, name);
}

std::optional<std::string> overlapping_folder_source(db::Connection& conn, const std::string& path) {
    auto rows = conn.query(
        "SELECT name, path FROM catalogs WHERE COALESCE(kind,'lightroom') = 'folder' AND path IS NOT NULL");
    if (!rows) return std::nullopt;
    const auto wanted = components(path);
    std::optional<std::string> found;
    auto walked = rows->for_each([&](const db::Row& r) {
        auto root = r.opt_str(1);
        auto name = r.opt_str(0);
        if (!root || !name) return true;
        const auto have = components(*root);
        // Both directions count: with "/photos" held, "/photos/2024" clashes, and so does
        // "/photos" when "/photos/2024" is the one held.
        if (is_prefix(have, wanted) || is_prefix(wanted, have)) {
            found = std::move(*name);
            return false;
        }
        return true;
    });
    if (!walked) return std::nullopt;
    return found;
}

bool source_scan_offline(const SourcesContext& state, SourceKind kind, const std::string& name,
                         const std::optional<std::string>& path) {
    switch (kind) {
        case SourceKind::Folder: {
            // Without a path there is nothing to probe, so the source is not reported offline.
            if (!path || path->empty()) return false;
            // Must come before the two checks below, which read the state this refresh leaves. The
            // span views the single path in place.
            state.reachability->refresh(std::span<const std::string>(&*path, 1), kOfflineProbeWait);
            // A root whose probe is still out after the wait is treated as
            // gone: a scan must not start on a disk that does not answer.
            return state.reachability->probing(*path) || !state.reachability->reachable(*path);
        }
        case SourceKind::Apple: {
            // Offline only when the library answers and knows none of the
            // source's sampled photos; an unknown answer counts as online.
            if (!state.photos) return false;
            std::vector<std::string> sample;
            {
                // The inner scope gives the pooled reader back before the photo library is asked,
                // so a slow answer does not hold a database connection.
                auto reader = state.read_pool->lock();
                sample = apple_photos::apple_online_sample(*reader, name);
            }
            return !apple_photos::apple_source_online(state.photos->online, state.photos->access, std::move(sample));
        }
        default:
            return false;
    }
}

// Gives none for a Lightroom catalog that holds no images, cannot be reached and is not the
// connected one; the caller then has no entry to list.
std::optional<json> source_list_entry(const SourceListRow& row, const SourceListContext& ctx) {
    const SourceKind kind = SourceKind::from_kind(row.kind_text);
    bool reachable = false;
    switch (kind) {
        // These kinds are listed as reachable without consulting the cache, even when the row has
        // no path.
        case SourceKind::Google:
        case SourceKind::Vantor:
        case SourceKind::LrCloud:
        case SourceKind::Independent:
            reachable = true;
            break;
        case SourceKind::Apple:
            reachable = ctx.photos_library_answers || cached_reachable(ctx, row.path);
            break;
        default:
            reachable = cached_reachable(ctx, row.path);
            break;
    }

    bool importable = false;
    // Only an empty catalog is offered for import. One with images stays listed even when
    // unreachable, with `importable` false.
    if (kind == SourceKind::Lightroom && row.images == 0) {
        const bool open_in_lightroom = ctx.connected_lr_catalog && *ctx.connected_lr_catalog == row.name;
        if (!reachable && !open_in_lightroom) return std::nullopt;
        importable = true;
    }

    json entry = json::object();
    entry["name"] = row.name;
    entry["path"] = row.path ? json(*row.path) : json(nullptr);
    entry["images"] = row.images;
    entry["active"] = ctx.last_lr_catalog && *ctx.last_lr_catalog == row.name;
    entry["reachable"] = reachable;
    entry["kind"] = row.kind_text;
    // Null for kinds other than folders, so that false means a folder not yet in
    // `scanned_folders`.
    entry["scanned"] = kind == SourceKind::Folder ? json(ctx.scanned_folders.contains(row.name)) : json(nullptr);
    entry["importable"] = importable;
    return entry;
}

}  // namespace quillo_tauri::server::source
