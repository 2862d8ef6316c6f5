/*
 * Turns a scan request into a queued batch or a refusal code. The decoder fills in defaults, then
 * the handler looks the source up by name, checks the import switch and reachability, and branches
 * on the kind. Folders and Apple albums are queued from here, while cloud and stored-scope rescans
 * are handed to their own modules. The writer lock is held only for short database steps, never
 * across the probe or the queueing.
 */
#include "app/sources/scan_request.h"

#include <fmt/format.h>

#include "app/batch/import_switches.h"
#include "app/batch/routes.h"
#include "app/cloud/source_add.h"
#include "core/db/gate.h"
#include "app/http/extract.h"
#include "app/batch/dispatch.h"
#include "app/photos/apple_source.h"
#include "app/photos/photos_state.h"
#include "app/sources/folder_scan.h"
#include "app/sources/lookup.h"
#include "app/sources/sources_context.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::source {

namespace db = quillo_core::db;
namespace ex = quillo_tauri::server::extract;
using nlohmann::json;
using quillo_core::applog::durable;

namespace {

json refusal(std::string_view code) { return json{{"ok", false}, {"error", code}}; }

// Expects a root that is not empty, which the caller has checked. The lock is released before the
// scan is queued.
json queue_folder_scan(const SourcesContext& state, const std::string& name, const std::string& root,
                       const SourceScanBody& body) {
    {
        auto w = state.writer->lock();
        // The scan goes ahead without the mark: it only arms later scans.
        if (auto r = w->execute("UPDATE catalogs SET scan_armed = TRUE WHERE name = ?", db::params(name)); !r)
            durable(fmt::format("source scan {:?}: scan_armed not set ({})", name, r.error().to_string()));
    }
    // Blank nodes are dropped and the rest kept as sent, untrimmed: "a" and "  " leave just "a".
    // If all are blank the list is empty, which stands for the whole scope.
    std::vector<std::string> selection;
    for (const auto& node : body.selection)
        if (!quillo_core::taxonomy::trim_unicode(node).empty()) selection.push_back(node);
    const std::uint64_t id = queue_folder_scan(state, name, root, body.full, std::move(selection), body.chain);
    return json{{"ok", true}, {"name", name}, {"queued", is_queued(state, id)}};
}

// The stored scope again, or the albums a selection chooses.
json queue_apple_scan(const SourcesContext& state, const std::string& name, const SourceRow& source,
                      const SourceScanBody& body) {
    std::vector<std::string> selection;
    for (const auto& node : body.selection)
        if (!quillo_core::taxonomy::trim_unicode(node).empty()) selection.push_back(node);
    // `whole` wins over any selection sent with it. A selection of blanks counts as none, so it
    // rescans the stored scope.
    if (body.whole || selection.empty()) return apple_photos::apple_rescan(state, source.import_scope, body.chain);
    auto& access = *state.photos->access;
    // Asked before the albums are read, so a refusal leaves nothing queued.
    if (!access.authorize(120)) return refusal("apple_not_authorized");
    auto albums = apple_photos::apple_selection_albums(access, selection);
    if (albums.empty()) return refusal("empty_selection");
    const std::uint64_t id = enqueue_batch_in_chain(state, "apple", name, AppleScan{name, std::move(albums)}, body.chain);
    try_dispatch_next(state);
    // `queued` is read after the dispatcher has had its turn, so it tells how the batch stands
    // then, not merely that it was added.
    return json{{"ok", true}, {"name", name}, {"queued", is_queued(state, id)}};
}

}  // namespace

quillo_core::Result<SourceScanBody> decode_source_scan_body(const json& body) {
    SourceScanBody b;
    b.name = TRY(ex::optional_field<std::string>(body, "name")).value_or("");
    b.full = TRY(ex::optional_field<bool>(body, "full")).value_or(false);
    b.whole = TRY(ex::optional_field<bool>(body, "whole")).value_or(false);
    // A null selection is treated like a missing one; any other value must decode or the whole
    // body is refused.
    if (auto it = body.find("selection"); it != body.end() && !it->is_null())
        b.selection = TRY(batch::decode_selection(*it));
    b.chain = BatchChain::from_body(body);
    return b;
}

json handle_source_scan(const SourcesContext& state, const SourceScanBody& body) {
    const std::string name(quillo_core::taxonomy::trim_unicode(body.name));

    // A name that is not a source, and a failed look-up, read as a
    // Lightroom catalog: not something this route scans.
    std::optional<SourceRow> row;
    {
        // Held for the look-up alone: the probe below may wait, and queueing a folder scan takes
        // this lock again.
        auto w = state.writer->lock();
        row = read_source_row(*w, name);
    }
    const SourceRow source = row.value_or(SourceRow{"lightroom", std::nullopt, std::nullopt});
    const SourceKind kind = source.kind();
    // The number is carried across unchanged, so both enumerations must number the kinds alike.
    const auto code = static_cast<SourceKindCode>(static_cast<std::uint8_t>(kind.value));

    // The switch comes before the probe, so a kind that is off is answered without touching the
    // source. An unknown name is weighed as Lightroom here too.
    if (!import_on(state, code)) return forbidden_source(code);
    if (source_scan_offline(state, kind, name, source.path))
        return json{{"ok", false}, {"error", "source_offline"}, {"name", name}};

    switch (kind) {
        case SourceKind::Folder:
            // Guards the dereference on the next line.
            if (!source.path || source.path->empty()) return refusal("unknown folder source");
            return queue_folder_scan(state, name, *source.path, body);
        case SourceKind::Apple: return queue_apple_scan(state, name, source, body);
        case SourceKind::Google: return refusal("google_needs_picker");
        // The selection goes over unfiltered, as decoded.
        case SourceKind::LrCloud: return lrcloud_source::rescan(state, name, body.whole, body.selection, body.chain);
        case SourceKind::Independent: return refusal("independent_not_rescannable");
        case SourceKind::Vantor: return refusal("vantor_not_rescannable");
        case SourceKind::Lightroom:
        default: return refusal("not a managed source");
    }
}

}  // namespace quillo_tauri::server::source
