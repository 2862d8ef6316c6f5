/*
 * Answers three requests about a photo source: which folders it holds, whether a sub-folder is
 * excluded, and how large a chosen Photos scope is. A route decodes its input, hands the work to
 * the blocking pool, and sends the JSON that a plain handler function returns. An exclusion change
 * takes the removal gate, then the writer, updates the stored list, moves photos to match it, and
 * only after both are released sends an event and perhaps queues a scan. The tree and scope
 * handlers only read, through the read pool. Refusals built here are JSON with ok false, while
 * input rejected before a handler runs gets a 400.
 */
#include "app/sources/source_exclusions/routes.h"

#include <exception>
#include <map>

#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/import_switches.h"
#include "app/runtime/blocking_pool.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/sources/lookup.h"
#include "app/lightroom/catalog_services.h"
#include "app/photos/apple_scan.h"
#include "app/photos/apple_source.h"
#include "app/photos/photos_state.h"
#include "app/http/extract.h"
#include "app/sources/source_exclusions/source_exclusions.h"
#include "app/runtime/settings_mirrors.h"
#include "app/runtime/gates.h"
#include "core/review/collections/folder_animal_counts.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/sources/source_scan/walk.h"
#include "core/text/text.h"

namespace quillo_tauri::server::source_exclusions {

namespace db = quillo_core::db;
namespace ex = extract;
using nlohmann::json;
using quillo_core::source::SourceKind;

namespace {

// Converts by number and not by name, so SourceKindCode must number its kinds exactly as
// SourceKind does; a kind added to one alone would be checked against the wrong import switch.
SourceKindCode code_of(SourceKind kind) { return static_cast<SourceKindCode>(static_cast<std::uint8_t>(kind)); }

json refusal(std::string_view error) { return {{"ok", false}, {"error", error}}; }

// The source's folders with their photo counts: (rel_dir, photos).
std::vector<std::pair<std::string, std::int64_t>> folder_counts(db::Connection& conn, const std::string& name) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    // Grouping on the coalesced value puts photos with a null folder and photos with an empty one
    // in the same root entry.
    auto rows = conn.query(
        "SELECT COALESCE(rel_dir, '') AS d, COUNT(*) FROM images WHERE catalog = ? GROUP BY d ORDER BY d",
        db::params(name));
    if (!rows) return out;
    auto res = rows->for_each([&](const db::Row& r) {
        if (auto d = r.opt_str(0)) out.emplace_back(*d, r.i64(1));
        return true;
    });
    // A read that breaks off halfway gives no folders at all, so the caller never sums a partial
    // list into a total that looks complete.
    if (!res) out.clear();
    return out;
}

// Carries the results out of the locked section, so the handler can build its answer without
// taking the database again.
struct ExclusionOutcome {
    bool changed = false;
    Reconciled moved;
    std::vector<std::string> excluded;
};

// The writing part: removal gate (exclusive), then the writer.
quillo_core::Result<ExclusionOutcome> change_exclusion(const SourcesContext& state, const std::string& name,
                                                       const std::string& dir, bool excluded) {
    // Gate first, then writer; both stay held until the function returns, so the list read back at
    // the end is the one the reconcile worked from.
    auto gate = state.gates->removal_gate.write();
    auto w = state.writer->lock();
    ExclusionOutcome out;
    // The list must change before the reconcile, which reads it from the table to decide what
    // moves.
    out.changed = TRY(set_excluded(*w, name, dir, excluded));
    // Runs even when the list did not change, so repeating a request finishes a move that an
    // earlier failure cut short.
    out.moved = TRY(reconcile(*w, *state.journal_writes, name));
    out.excluded = TRY(excluded_dirs(*w, name));
    return out;
}

}  // namespace

quillo_core::Result<SourceExclusionBody> decode_exclusion_body(const json& body) {
    SourceExclusionBody b;
    b.name = TRY(ex::field<std::string>(body, "name"));
    b.dir = TRY(ex::field<std::string>(body, "dir"));
    b.excluded = TRY(ex::field<bool>(body, "excluded"));
    return b;
}

quillo_core::Result<ScopeCountBody> decode_scope_count_body(const json& body) {
    ScopeCountBody b;
    b.name = TRY(ex::field<std::string>(body, "name"));
    // A missing or null "nodes" leaves the list empty and is accepted; any other value must be an
    // array, so "nodes": 5 is refused.
    if (auto it = body.find("nodes"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return quillo_core::fail("nodes: invalid type: {}, expected a sequence",
                                                      ex::detail::json_kind(*it));
        // One element that is not a string fails the whole body; no partial scope gets through.
        for (const auto& v : *it) b.nodes.push_back(TRY(ex::detail::from_json_value<std::string>(v, "nodes")));
    }
    return b;
}

json handle_source_exclusion(const SourcesContext& state, const SourceExclusionBody& body) {
    // 1-5. The source, its kind, the switch and the folder.
    const std::string name(quillo_core::taxonomy::trim_unicode(body.name));
    auto source = source::source_kind_path(state, name);
    if (!source) return refusal("unknown_source");
    if (source->kind() != SourceKind::Folder) return refusal("not_a_folder_source");
    if (!import_on(state, SourceKindCode::folder)) return forbidden_source(SourceKindCode::folder);
    // set_excluded compares folders as exact text, so the folder has to be normalised first for a
    // lift to find the row that an exclusion stored.
    auto dir = quillo_core::source_scan::normalize_excluded_dir(body.dir);
    if (!dir) return refusal("invalid_dir");

    // 6-7. The change and the reconcile.
    quillo_core::Result<ExclusionOutcome> done = quillo_core::fail("exclusion task did not run");
    try {
        // Ordinary failures come back in the Result; the handlers below turn exceptions into a
        // refusal too, so the request still gets its answer.
        done = change_exclusion(state, name, *dir, body.excluded);
    } catch (const std::exception& e) {
        return refusal(fmt::format("exclusion task failed: {}", e.what()));
    } catch (...) {
        return refusal("exclusion task failed");
    }
    if (!done) return refusal(done.error().to_string());

    // 8. Every view reads the live tables: tell them the set changed.
    state.events->send(UIEvent{UIEvent::DataChanged{}});

    // 9. A folder that came back is scanned for what appeared meanwhile.
    json queued = nullptr;
    // Requiring a real change keeps a repeated lift from queueing a second scan. When any
    // condition fails, "queued" stays null.
    if (done->changed && !body.excluded && source->path && !source->path->empty()) {
        // The scan gets the folder as a prefixed node: "2023/June" is passed as "d:2023/June".
        FolderScan work{false, name, *source->path, {"d:" + *dir}};
        auto id = enqueue_batch_in_chain(state, "folder", name, std::move(work), std::nullopt);
        try_dispatch_next(state);
        // Asked after the dispatch attempt, so it tells whether the job is still waiting then, not
        // merely that it was enqueued.
        queued = is_queued(state, id);
    }

    // 10. The answer carries what moved, so the interface updates its
    // counts without reading the tree again.
    return {{"ok", true},
            {"name", name},
            {"dir", *dir},
            {"excluded", done->excluded},
            {"parked", done->moved.parked},
            {"restored", done->moved.restored},
            {"queued", queued}};
}

json handle_source_tree(const SourcesContext& state, const std::string& name) {
    // 1. The kind; an unknown or unreadable source reads as a folder.
    SourceKind kind = SourceKind::Folder;
    {
        auto r = state.read_pool->lock();
        auto text = r->query_str("SELECT COALESCE(kind, 'lightroom') FROM catalogs WHERE name = ?", db::params(name));
        // No row or a failed read keeps Folder, whereas a row whose kind is null reads as
        // 'lightroom' through the COALESCE.
        if (text && *text) kind = SourceKind::from_kind(**text);
    }
    // 2-3. A kind whose import is off shows nothing; Apple and Google
    // sources have no folders to show.
    if (!import_on(state, code_of(kind))) return forbidden_source(code_of(kind));
    // This short answer has no "excluded" key, unlike the full one at the end.
    if (kind == SourceKind::Apple || kind == SourceKind::Google)
        return {{"ok", true}, {"name", name}, {"kind", kind.text()}, {"folders", json::array()}, {"total", 0}};

    // 4. Animals are counted from the boxes the interface shows, at the
    // detector threshold.
    const float floor = state.mirrors->rtdetr_min_confidence.get();

    // 5. Excluded folders with their parked photos. This route only shows
    //    them: a failed read shows none.
    json excluded = json::array();
    {
        auto r = state.read_pool->lock();
        if (auto dirs = excluded_dirs(*r, name)) {
            if (auto counts = parked_counts(*r, name, *dirs)) {
                // These counts may overlap: with 1 parked photo in "2023" and 4 in "2023/June",
                // both excluded, the entries show 5 and 4. They are not to be summed.
                for (const auto& [dir, photos] : *counts) excluded.push_back({{"path", dir}, {"photos", photos}});
            } else {
                // The list was read but the counts were not: the folders still appear, with 0
                // photos.
                for (const auto& dir : *dirs) excluded.push_back({{"path", dir}, {"photos", 0}});
            }
        }
    }

    // 6. Live folders and their animals.
    std::vector<std::pair<std::string, std::int64_t>> rows;
    std::map<std::string, quillo_core::collections::FolderAnimalCount> animals;
    {
        auto r = state.read_pool->lock();
        rows = folder_counts(*r, name);
        // If this fails the map stays empty, and the folders are still listed with their photo
        // counts but no animals.
        if (auto counts = quillo_core::collections::folder_animal_counts(*r, name, floor))
            for (auto& c : *counts) animals.emplace(c.rel_dir, std::move(c));
    }

    // 7-8. Each live folder with its photo count and its animals; the total
    // sums the folders.
    std::int64_t total = 0;
    json folders = json::array();
    for (const auto& [dir, count] : rows) {
        // Each count covers one exact folder without its sub-folders, so nothing is added twice: 3
        // at the root, 10 in "2023" and 5 in "2023/June" give 18. Parked photos have left the
        // images table and are not in it.
        total += count;
        // Looked up by exact folder text; a folder without an entry shows 0 and an empty species
        // list.
        auto it = animals.find(dir);
        folders.push_back({{"path", dir},
                           {"count", count},
                           {"aphotos", it == animals.end() ? 0 : it->second.photos},
                           {"species", it == animals.end() ? json::array() : json(it->second.species)}});
    }
    return {{"ok", true},       {"name", name},   {"kind", kind.text()},
            {"folders", folders}, {"total", total}, {"excluded", excluded}};
}

json handle_source_scope_count(const SourcesContext& state, const ScopeCountBody& body) {
    auto source = source::source_kind_path(state, body.name);
    if (!source) return refusal("unknown_source");
    if (source->kind() != SourceKind::Apple) return refusal("unsupported");
    // Without access the library lists nothing: the count refuses (never
    // asking) instead of claiming an empty scope.
    auto& access = *state.photos->access;
    if (!apple_photos::is_granted(access.authorization_status())) return refusal("apple_not_authorized");
    const auto held = lrcat::known_lr_ids(*state.read_pool, body.name);
    const auto assets = apple_photos::apple_selection_asset_ids(access, body.nodes);
    const std::vector<std::string> ids(assets.begin(), assets.end());
    const auto cloud = apple_photos::apple_cloud_only(ids);
    std::uint64_t done = 0;
    // Held ids carry an "ap:" prefix that the library's own ids lack: asset "A1" counts as done
    // when "ap:A1" is held.
    for (const auto& id : assets) done += held.contains("ap:" + id) ? 1 : 0;
    return json{{"ok", true},
                {"count", assets.size()},
                {"done", done},
                {"toDownload", cloud ? json(cloud->size()) : json(nullptr)}};
}

// The handlers capture the state by value, so they do not depend on the caller's reference once
// registration is over.
void register_routes(Router& router, const SourcesContext& state) {
    router.post("/source/exclusion",
                ex::with_json<SourceExclusionBody>(decode_exclusion_body,
                                                   [state](Request&, SourceExclusionBody body, Responder res) {
                                                       // A folder name never holds a NUL or a control
                                                       // character: such a text names no folder of the source.
                                                       if (auto why = quillo_core::path_text::control_char_refusal(
                                                               "dir", body.dir)) {
                                                           // Answered before any work is spawned, and as a
                                                           // plain 400 instead of the JSON refusal the handler
                                                           // gives for an invalid folder.
                                                           res.send(Response::text(400, *why));
                                                           return;
                                                       }
                                                       // The job may run after this lambda has returned, so
                                                       // it owns its copies of state, body and responder.
                                                       state.blocking->spawn(res, [state, body = std::move(body), res] {
                                                           res.send(Response::json(
                                                               handle_source_exclusion(state, body)));
                                                       });
                                                   }),
                RouteOptions().json());
    router.get("/source/tree", [state](Request& req, Responder res) {
        auto name = ex::query_field<std::string>(req, "name");
        // An absent parameter is a success holding an empty optional. Turning it into a rejection
        // lets one branch answer both cases and makes the double dereference below valid.
        if (name && !*name)
            name = std::unexpected(ex::Rejection{400, "Failed to deserialize query string: missing field `name`"});
        if (!name) {
            res.send(name.error().response());
            return;
        }
        state.blocking->spawn(res, [state, name = std::move(**name), res] {
            res.send(Response::json(handle_source_tree(state, name)));
        });
    });
    router.post("/source/scope/count",
                ex::with_json<ScopeCountBody>(decode_scope_count_body,
                                              [state](Request&, ScopeCountBody body, Responder res) {
                                                  // Listing library assets and reading the database
                                                  // can take long, so this too runs on the blocking
                                                  // pool.
                                                  state.blocking->spawn(res, [state, body = std::move(body), res] {
                                                      res.send(Response::json(handle_source_scope_count(state, body)));
                                                  });
                                              }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::source_exclusions
