#include "app/batch/reacquire_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/analysis/skip_log.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/sources/refresh_known.h"
#include "core/metadata/xmp/container.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/sources/scan_log.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/images.h"

namespace quillo_tauri::server::reacquire {

namespace scan = quillo_core::source_scan;

namespace {

bool opens_for_reading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The refresh of a photo whose file is taken as changed, with the
// signatures of its sidecars as they are now.
scan::RefreshItem refresh_item_of(const std::string& lr_id, const quillo_core::store::FilePlace& place,
                                  const scan::FileStat& stat) {
    scan::RefreshItem item;
    item.lr_id = lr_id;
    item.path = place.path;
    item.rel_dir = place.rel_dir;
    const auto photo = quillo_core::path_text::path_bytes(place.path);
    item.sidecar_sig = scan::sidecar_sig_of(scan::file_stat_quick(quillo_core::xmp::sidecar_path(photo).string()));
    const auto dop = quillo_core::dop::find_dop(photo);
    item.dop_sig = dop ? scan::sidecar_sig_of(scan::file_stat_quick(dop->string())) : scan::sidecar_sig_of(std::nullopt);
    item.mtime = stat.mtime;
    item.size = stat.size;
    item.ino = stat.ino;
    item.file_changed = true;
    item.dop_changed = true;
    return item;
}

// Why a photo was not re-read. A gate that turned the frame away has
// already recorded its own reason ("too_small", "blank_frame"), which a
// second line would only contradict.
struct ReacquireSkip {
    std::string_view reason;
    bool recorded = false;
};

// Why the photo could not be re-read, or none when it was.
std::optional<ReacquireSkip> reacquire_one(const BatchContext& state, const std::string& lr_id) {
    std::optional<quillo_core::store::FilePlace> place;
    {
        auto r = state.read_pool->lock();
        auto found = quillo_core::store::image_file_place(*r, lr_id);
        if (!found || !*found) return ReacquireSkip{"unknown_photo"};
        place = std::move(**found);
    }
    if (place->path.empty()) return ReacquireSkip{"source_missing"};
    auto stat = scan::file_stat(place->path);
    if (!stat) return ReacquireSkip{"source_missing"};
    if (!opens_for_reading(quillo_core::path_text::path_bytes(place->path))) return ReacquireSkip{"read_error"};
    auto refreshed = refresh_known_photo_outcome(state, refresh_item_of(lr_id, *place, *stat), true,
                                                 dxo_lookup_of(state));
    if (refreshed) return std::nullopt;
    switch (refreshed.error()) {
        case RefreshFailure::unknown_photo:
            return ReacquireSkip{"unknown_photo"};
        case RefreshFailure::undecodable:
        case RefreshFailure::not_analysed:
            return ReacquireSkip{"decode_error"};
        case RefreshFailure::gated:
            return ReacquireSkip{"gated", true};
        // No detector looked at the photo: nothing is wrong with its file,
        // and a later re-acquisition analyses it.
        case RefreshFailure::detector_not_loaded:
            return ReacquireSkip{"detector_not_loaded"};
        case RefreshFailure::detector_failed:
            return ReacquireSkip{"detector_error"};
        case RefreshFailure::not_stored:
            // The file was read; the database did not take what it says.
            return ReacquireSkip{"persist_error"};
    }
    return ReacquireSkip{"decode_error"};
}

}  // namespace

void run_reacquire_files(const BatchContext& state, std::uint64_t dispatched, const std::string& catalog,
                         const std::vector<std::string>& lr_ids) {
    const std::uint64_t total = lr_ids.size();
    RunnerBatch init;
    init.kind = "reacquire";
    init.total = total;
    auto seq = begin_runner_batch(state, dispatched, init);
    if (!seq) return;

    std::uint64_t position = 0, updated = 0, skipped = 0;
    for (const auto& lr_id : lr_ids) {
        ++position;
        auto step = runner_checkpoint(state, *seq);
        if (step == RunnerStep::stale) return;
        if (step == RunnerStep::cancel) break;

        if (auto skip = reacquire_one(state, lr_id)) {
            ++skipped;
            if (!skip->recorded) {
                std::string path;
                {
                    auto r = state.read_pool->lock();
                    if (auto p = quillo_core::store::image_lr_path(*r, lr_id); p && *p) path = **p;
                }
                record_skip_detail(state, catalog, lr_id, skip->reason, "reacquire", path, std::nullopt);
            }
        } else {
            ++updated;
        }
        state.batches->batch.with([&](BatchState& b) {
            if (b.seq == *seq) b.done = position;
        });
        note_server_run_progress(state, position, total);
    }

    // A batch another one replaced after its last photo still checkpoints,
    // but leaves the newer batch alone and writes no summary.
    if (!end_runner_batch(state, *seq)) return;
    quillo_core::scan_log(fmt::format("reacquire {}: {}/{} photo(s) updated from their file, {} skipped",
                                      quillo_core::debug_quoted(catalog), updated, total, skipped));
}

void register_reacquire_files_runner(const BatchContext& state) {
    register_batch_runner<ReacquireFiles>(state, [](const BatchContext& st, const QueuedWork& work, std::uint64_t seq) {
        const auto& w = std::get<ReacquireFiles>(work);
        run_reacquire_files(st, seq, w.catalog, w.lr_ids);
    });
}

}  // namespace quillo_tauri::server::reacquire
