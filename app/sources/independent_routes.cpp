#include "app/sources/independent_routes.h"

#include <filesystem>

#include "app/analysis/file_ingest.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/import_switches.h"
#include "app/http/extract.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "app/sources/independent_ingest.h"
#include "app/sources/photo_removal.h"
#include "core/db/gate.h"
#include "core/sources/path_text.h"
#include "core/store/drop_sessions.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::source {

namespace ex = quillo_tauri::server::extract;
namespace fs = std::filesystem;
namespace store = quillo_core::store;
using nlohmann::json;

namespace {

json refusal(std::string_view code) { return json{{"ok", false}, {"error", code}}; }

// The drop's paths trimmed, blank ones left out, in the order given.
std::vector<std::string> usable_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        const std::string_view t = quillo_core::taxonomy::trim_unicode(p);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// Whether the file name's extension, after its last '.', is "lrcat" in any
// letter case; a name whose only '.' leads it has none.
bool lrcat_name(const std::string& path) {
    const std::string_view name = [&] {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    }();
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return quillo_core::taxonomy::iequals_ascii(name.substr(dot + 1), "lrcat");
}

}  // namespace

quillo_core::Result<IndependentAddBody> decode_independent_add_body(const json& body) {
    auto list = TRY(ex::field<json>(body, "paths"));
    if (!list.is_array())
        return quillo_core::fail("paths: invalid type: {}, expected a sequence", ex::detail::json_kind(list));
    IndependentAddBody b;
    for (const auto& p : list) b.paths.push_back(TRY(ex::detail::from_json_value<std::string>(p, "paths")));
    return b;
}

quillo_core::Result<RemovePhotoBody> decode_remove_photo_body(const json& body) {
    return RemovePhotoBody{TRY(ex::field<std::string>(body, "lr_id"))};
}

json classify_drop(const IndependentAddBody& body) {
    json folders = json::array(), catalogs = json::array(), files = json::array();
    for (const auto& path : usable_paths(body.paths)) {
        std::error_code ec;
        if (fs::is_directory(quillo_core::path_text::path_bytes(path), ec))
            folders.push_back(path);
        else if (lrcat_name(path))
            catalogs.push_back(path);
        else
            files.push_back(path);
    }
    return {{"ok", true}, {"folders", folders}, {"catalogs", catalogs}, {"files", files}};
}

json independent_add(const SourcesContext& state, const IndependentAddBody& body) {
    // 1. Refused before the paths are looked at.
    if (!import_on(state, SourceKindCode::independent)) return forbidden_source(SourceKindCode::independent);

    // 2. The usable paths.
    std::vector<std::string> paths = usable_paths(body.paths);
    if (paths.empty()) return refusal("no paths");

    // 3-4. Which of the photos are held already, unchanged.
    std::vector<std::string> ids;
    for (const auto& p : paths)
        if (auto item = drop_item(p)) ids.push_back(std::move(item->lr_id));
    std::unordered_set<std::string> known;
    {
        auto w = state.writer->lock();
        known = known_independent_ids(w.conn());
    }
    json already = json::array();
    for (const auto& id : ids)
        if (known.contains(id)) already.push_back(id);

    // 5. Every usable path is queued; the batch sorts them out.
    const std::size_t count = paths.size();
    const std::uint64_t id = enqueue_batch_in_chain(state, "independent", std::string(kIndependentCatalog),
                                                    IndependentFiles{std::move(paths)}, std::nullopt);
    try_dispatch_next(state);
    return {{"ok", true},
            {"count", count},
            {"queued", is_queued(state, id)},
            {"alreadyKnown", already.size()},
            {"alreadyKnownIds", already}};
}

json independent_last_drop(const SourcesContext& state) {
    auto r = state.read_pool->lock();
    // 1. The newest drop session.
    auto session = store::newest_drop_session(r.conn(), kIndependentCatalog);
    if (!session || !*session) return {{"ok", true}, {"sessionId", nullptr}, {"count", 0}, {"lrIds", json::array()}};
    const std::int64_t id = **session;

    // 2-4. What it identified, at the detector threshold.
    const double floor = state.mirrors->rtdetr_min_confidence.get();
    const std::int64_t identified = store::session_identified_photos(r.conn(), id, floor).value_or(0);
    const std::int64_t insect_held = store::session_insect_held_photos(r.conn(), id, floor).value_or(0);

    // 5-6. Its photos in the order they were stored.
    auto lr_ids = store::session_lr_ids(r.conn(), id);
    if (!lr_ids) return {{"ok", false}, {"error", lr_ids.error().to_string()}};
    return {{"ok", true},          {"sessionId", id},          {"count", lr_ids->size()},
            {"identified", identified}, {"insectHeld", insect_held}, {"lrIds", *lr_ids}};
}

json independent_remove_photo(const SourcesContext& state, const RemovePhotoBody& body) {
    // 1. The photo.
    const std::string lr_id(quillo_core::taxonomy::trim_unicode(body.lr_id));
    if (lr_id.empty()) return refusal("missing lr_id");

    // 2-3. Only a dropped photo is removed here: a photo of any other source
    // keeps its row, its boxes and the user's decisions. The check and the
    // removal happen under the same locks.
    quillo_core::Result<RemovedCounts> removed = RemovedCounts{};
    {
        auto gate = state.gates->removal_gate.write();
        auto w = state.writer->lock();
        auto holder = store::find_holder(w.conn(), lr_id);
        if (!holder) return refusal(holder.error().to_string());
        if (*holder && (*holder)->catalog != kIndependentCatalog) return refusal("not_an_independent_photo");
        removed = remove_images_by_lr_ids(w.conn(), *state.journal_writes, {lr_id});
    }
    if (!removed) return refusal(removed.error().to_string());

    // 4. Its cached pictures; a missing one is no failure.
    const std::string key = images::cache_key(lr_id);
    std::error_code ec;
    fs::remove(images::thumb_path_for(state.thumbnails_dir, key, false), ec);
    fs::remove(images::thumb_path_for(state.thumbnails_dir, key, true), ec);

    // 5. Every view reads the live tables.
    state.events->send(UIEvent{UIEvent::DataChanged{}});
    return {{"ok", true}, {"images", removed->images}, {"detections", removed->detections}};
}

}  // namespace quillo_tauri::server::source
