/*
 * Runs the metadata refresh batch: it works out the target photos, reads their facts from the
 * files or the Photos library, and stores them slice by slice. All reading happens before the
 * first slice is written, so the writer is not held during slow file access. The batch state is
 * shared with other threads, so each change to it first checks that this run's seq is still
 * current. Apart from runs that have gone stale, each run ends through end_runner_batch, which
 * also starts the next batch.
 */
#include "app/batch/metadata_refresh.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/analysis/scan_workers.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/local_scope_ids.h"
#include "app/batch/plugin_link.h"
#include "app/lightroom/catalog_services.h"
#include "app/metadata/read_back.h"
#include "app/metadata/source_metadata.h"
#include "app/runtime/events.h"
#include "app/sources/folder_scan.h"
#include "app/sources/lookup.h"
#include "core/photos/apple_db.h"
#include "core/sources/path_text.h"
#include "core/sources/scan_log.h"
#include "core/stacks/stacks.h"
#include "core/store/source_photos.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

using quillo_core::debug_quoted;
using quillo_core::source::SourceKind;

namespace {

// A node of nothing but whitespace does not count, so {"", "  "} is treated like an empty
// selection.
bool has_node(const std::vector<std::string>& nodes) {
    for (const auto& n : nodes)
        if (n.find_first_not_of(" \t\r\n\f\v") != std::string::npos) return true;
    return false;
}

// The facts of the target photos of a folder source, read from their files.
std::map<std::string, SourceFacts> read_folder(const BatchContext& state, const std::string& catalog,
                                               const std::set<std::string>& targets) {
    std::vector<ReadBackItem> items;
    std::size_t workers = 1;
    {
        auto r = state.read_pool->lock();
        auto rows = quillo_core::store::catalog_photo_paths(*r, catalog);
        if (!rows) {
            quillo_core::applog::durable(fmt::format("metadata refresh {}: photos not read ({})",
                                                     debug_quoted(catalog), rows.error().to_string()));
            return {};
        }
        for (auto& [lr_id, path] : *rows)
            if (targets.contains(lr_id)) items.push_back({std::move(lr_id), std::move(path)});
        // Asked for here because it needs the connection, which is given back at the end of this
        // block.
        workers = scan_workers(r.conn());
    }
    // The files are read without holding a database connection.
    return read_back_photos(items, std::max<std::size_t>(workers, 1));
}

// Stores one slice in one transaction; the photos and positions updated.
quillo_core::Result<quillo_core::store::SourceFactsOutcome> apply_slice(const BatchContext& state,
                                                                       const std::string& catalog,
                                                                       const std::map<std::string, SourceFacts>& slice) {
    // The gate is taken before the writer, and both are held until the transaction is finished,
    // since locals are destroyed in reverse order. Keep this order when adding steps. The commit
    // is reached only if the whole slice was applied.
    auto gate = state.batches->bulk_write_gate.read();
    auto w = state.writer->lock();
    auto tx = TRY(quillo_core::db::Transaction::begin(*w));
    auto out = TRY(apply_source_metadata_with(*w, state.geo_index.get(), catalog, slice, false));
    TRY(tx.commit());
    return out;
}

// The facts the Photos library's database holds for the target photos;
// none when no library on this machine knows them.
std::optional<std::map<std::string, SourceFacts>> read_photos_library(const std::set<std::string>& targets) {
    const std::vector<std::string> ids(targets.begin(), targets.end());
    // The target ids are handed over so that a library can be looked for that knows them; finding
    // none is reported as no value, which the caller tells apart from an empty result.
    auto db = quillo_core::apple_db::AppleMetaDb::open_for(ids);
    if (!db) return std::nullopt;
    std::map<std::string, SourceFacts> out;
    // Only the meta part is filled; the other facts keep their defaults.
    for (auto& [lr_id, meta] : db->bulk(ids)) out[lr_id].meta = std::move(meta);
    return out;
}

}  // namespace

void run_metadata_batch(const BatchContext& state, std::uint64_t dispatched, const std::string& catalog,
                        SourceKind kind, const std::vector<std::string>& selection) {
    const auto started = std::chrono::steady_clock::now();
    RunnerBatch init;
    init.kind = "metadata";
    // From here on the run goes by the new seq, not the dispatched one. No value means another
    // batch took over before the start, so nothing has to be ended.
    auto seq = begin_runner_batch(state, dispatched, init);
    if (!seq) return;
    // Runs fn under the batch lock, and only while this run owns the state; the result says
    // whether it ran. Check and change share one lock, so a batch that takes over in between
    // cannot be overwritten. fn must stay short and must not lock the batch again.
    auto still_ours = [&](auto&& fn) {
        return state.batches->batch.with([&](BatchState& b) {
            if (b.seq != *seq) return false;
            fn(b);
            return true;
        });
    };

    // No usable node means the whole source: {} and {" "} refresh everything, {"d:2024"} only a
    // part. Only a whole-source run can mark the metadata as current below.
    const bool whole_source = !has_node(selection);
    std::set<std::string> targets;
    std::optional<std::string_view> unreadable;
    if (whole_source) {
        targets = lrcat::known_lr_ids(*state.read_pool, catalog);
    } else if (auto local = local_scope_ids(state, catalog, selection)) {
        // No value, for a source that is unknown or of another kind, becomes an empty set of
        // targets, so it never widens to the whole source.
        targets = std::move(*local).value_or(std::set<std::string>{});
    } else {
        // The selection's photos could not be read: no refresh of none
        // reported done in its place.
        quillo_core::applog::durable(fmt::format("metadata refresh {}: {}", debug_quoted(catalog),
                                                 local.error().to_string()));
        unreadable = "database_error";
    }

    std::map<std::string, SourceFacts> read;
    if (unreadable) {
        // ended below with the reason
    } else if (kind == SourceKind::Folder)
        read = read_folder(state, catalog, targets);
    else if (kind == SourceKind::Apple) {
        if (auto facts = read_photos_library(targets))
            read = std::move(*facts);
        else
            unreadable = "photos_db_unreadable";
    }
    else
        unreadable = "not_a_local_source";
    if (unreadable) {
        quillo_core::scan_log(
            fmt::format("metadata refresh {} : lecture impossible ({})", debug_quoted(catalog), *unreadable));
        // The reason must be stored before the batch is ended: end_runner_batch dispatches the
        // next one, after which this seq may no longer be current and the write would be dropped.
        still_ours([&](BatchState& b) { b.halted = std::string(*unreadable); });
        end_runner_batch(state, *seq);
        return;
    }

    // Counts the photos whose facts were read, not the targets, so progress can reach its total
    // even when some targets gave nothing.
    const std::uint64_t total = read.size();
    still_ours([&](BatchState& b) { b.total = total; });
    note_server_run_progress(state, 0, total);

    std::uint64_t done = 0, updated = 0, moved = 0, failed = 0;
    auto it = read.begin();
    while (it != read.end()) {
        // Pause and cancel take effect only here, between slices; a slice once begun is finished.
        // Slices already stored stay stored after a cancel.
        auto step = runner_checkpoint(state, *seq);
        // The state and the progress record now belong to another batch, so the run leaves without
        // ending anything.
        if (step == RunnerStep::stale) return;
        if (step == RunnerStep::cancel) {
            end_runner_batch(state, *seq);
            return;
        }
        std::map<std::string, SourceFacts> slice;
        // With 2500 photos read, the slices hold 1000, 1000 and 500, and done goes 1000, 2000,
        // 2500. The iterator carries over from one slice to the next.
        while (it != read.end() && slice.size() < kMetadataSlice) {
            slice.insert(*it);
            ++it;
        }
        if (auto out = apply_slice(state, catalog, slice)) {
            updated += static_cast<std::uint64_t>(out->updated);
            moved += static_cast<std::uint64_t>(out->moved);
        } else {
            // A failed slice does not stop the run: the next ones are still tried, and done still
            // moves on so that the progress reaches its end. The count keeps the source from being
            // marked current.
            ++failed;
            std::cerr << fmt::format("[quillo] metadata refresh {} : tranche en échec ({})\n", debug_quoted(catalog),
                                     out.error().to_string());
        }
        done += slice.size();
        still_ours([&](BatchState& b) { b.done = done; });
        note_server_run_progress(state, done, total);
        state.events->send(UIEvent{UIEvent::DataChanged{}});
    }

    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    quillo_core::scan_log(fmt::format("metadata refresh {}: {} photo(s) visées, {} lues à la source, {} mises à jour, "
                                      "{} position(s) en {:.0f} ms",
                                      debug_quoted(catalog), targets.size(), total, updated, moved, ms));

    // Only a whole source read and stored without a failed slice is current;
    // a folder only while its root is there (an unmounted disk reads nothing).
    bool cancelled = false;
    // Read once more because a cancel that arrives during the last slice is seen by no checkpoint.
    // When the seq is stale the lambda does not run and current is false.
    const bool current = still_ours([&](BatchState& b) { cancelled = b.control == BatchControl::cancel; });
    if (whole_source && current && !cancelled && failed == 0) {
        bool mark = true;
        if (kind == SourceKind::Folder) {
            auto row = source::source_kind_path(state, catalog);
            std::error_code ec;
            // The error_code overload answers false for a missing or unreachable root instead of
            // throwing.
            mark = row && row->path &&
                   std::filesystem::is_directory(quillo_core::path_text::path_bytes(*row->path), ec);
        }
        if (mark) {
            // Done before end_runner_batch, so the mark is in place before the next batch can be
            // dispatched.
            auto w = state.writer->lock();
            quillo_core::stacks::mark_meta_rev(w.conn(), catalog);
        }
    }
    end_runner_batch(state, *seq);
}

void register_metadata_refresh_runner(const BatchContext& state) {
    // The template argument ties the runner to this kind of work, so the std::get inside must name
    // the same type.
    register_batch_runner<MetadataRefresh>(
        state, [](const BatchContext& st, const QueuedWork& work, std::uint64_t seq) {
            const auto& w = std::get<MetadataRefresh>(work);
            run_metadata_batch(st, seq, w.catalog, SourceKind::from_kind(w.source_kind), w.selection);
        });
}

}  // namespace quillo_tauri::server
