#include "app/sources/refresh_known.h"

#include <fmt/format.h>

#include "core/db/gate.h"
#include "core/sources/path_text.h"
#include "app/analysis/file_ingest.h"
#include "app/sources/sources_context.h"
#include "app/runtime/gates.h"
#include "core/support/applog.h"
#include "core/db/duckdb.h"
#include "core/decode/pixel_sig.h"
#include "core/decode/raw_read.h"
#include "core/store/images.h"

namespace quillo_tauri::server {

namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;

namespace {

// A failed read finds no photo.
std::optional<store::KnownImage> held_photo(const SourcesContext& state, const std::string& lr_id) {
    auto w = state.writer->lock();
    auto row = store::find_known_image(*w, lr_id);
    if (!row) return std::nullopt;
    return std::move(*row);
}

// The file's facts as walked, on the photo's row.
bool store_file_facts(const SourcesContext& state, const scan::RefreshItem& item) {
    auto gate = state.gates->removal_gate.write();
    auto w = state.writer->lock();
    auto n = store::store_walked_file(*w, item.lr_id, {item.path, item.rel_dir, item.mtime, item.size, item.ino},
                                      item.sidecar_sig, item.dop_sig);
    if (!n) {
        quillo_core::applog::durable(
            fmt::format("refresh {}: file facts not stored ({})", item.lr_id, n.error().to_string()));
        return false;
    }
    return *n > 0;
}

}  // namespace

std::optional<bool> refresh_known_photo_with(const SourcesContext& state, const scan::RefreshItem& item, bool force) {
    const auto held = held_photo(state, item.lr_id);
    if (!held) return std::nullopt;

    if (!item.file_changed && !force) {
        if (!store_file_facts(state, item)) return std::nullopt;
        return false;
    }

    auto read = quillo_core::raw_read::read_for_analysis(quillo_core::path_text::path_bytes(item.path));
    if (!read) {
        fmt::print(stderr, "[quillo] refresh read {}: {}\n", item.path, read.error().to_string());
        return std::nullopt;
    }
    const std::optional<std::string> sig = quillo_core::pixel_sig::pixel_sig(read->bytes);
    std::vector<std::uint8_t>().swap(read->bytes);
    const bool pixels_changed = force || !sig || !held->pixel_sig || *sig != *held->pixel_sig;
    if (!pixels_changed) {
        if (!store_file_facts(state, item)) return std::nullopt;
        return false;
    }

    // New pixels: the photo goes down the ingest road again under its own
    // identifier and session.
    quillo_core::ingest_breaker::IngestBreaker breaker;
    const scan::IngestItem again{item.lr_id, item.path, item.rel_dir, item.mtime, item.size, item.ino};
    const bool undecodable = ingest_one(state, held->catalog, held->session_id, again, "folder", breaker);
    if (!store_file_facts(state, item) || undecodable) return std::nullopt;
    // The road stores the new pixel signature only when it stored the photo.
    const auto after = held_photo(state, item.lr_id);
    if (!after || after->pixel_sig != sig) return std::nullopt;
    return true;
}

}  // namespace quillo_tauri::server
