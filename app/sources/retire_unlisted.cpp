#include "app/sources/retire_unlisted.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/images/thumb_cache.h"
#include "app/runtime/gates.h"
#include "core/sources/scan_log.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
using quillo_core::scan_log;
using quillo_core::applog::durable;

std::optional<RemovedCounts> retire_unlisted(const SourcesContext& state, std::string_view log_name,
                                             const std::vector<std::string>& gone, const RetireVerdict& implausible) {
    if (gone.empty()) return RemovedCounts{};
    if (implausible) {
        // The user's photos stay.
        const std::string line = fmt::format("{}: {} — nothing retired", log_name, *implausible);
        scan_log(line);
        durable(line);
        return std::nullopt;
    }

    quillo_core::Result<RemovedCounts> removed = RemovedCounts{};
    {
        // Readers of aggregates across photos hold the gate's shared side:
        // none of them sees a removal half done.
        auto gate = state.gates->removal_gate.write();
        auto w = state.writer->lock();
        removed = remove_images_by_lr_ids(w.conn(), *state.journal_writes, gone);
    }
    if (!removed) {
        // The photos are still held: their cached images stay with them.
        durable(fmt::format("{}: retire error: {}", log_name, removed.error().to_string()));
        return std::nullopt;
    }
    for (const auto& lr_id : gone) {
        const std::string key = images::cache_key(lr_id);
        std::error_code ec;
        fs::remove(images::thumb_path_for(state.thumbnails_dir, key, false), ec);
        fs::remove(images::thumb_path_for(state.thumbnails_dir, key, true), ec);
    }
    scan_log(fmt::format("{}: retired {} photo(s), {} detection(s)", log_name, removed->images, removed->detections));
    return *removed;
}

}  // namespace quillo_tauri::server
