#include "app/sources/independent_ingest.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/analysis/file_ingest.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/scan_workers.h"
#include "app/analysis/skip_log.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/runtime/events.h"
#include "app/sources/detector_wait.h"
#include "app/sources/folder_scan.h"
#include "app/sources/refresh_known.h"
#include "core/db/gate.h"
#include "core/decode/image_source.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/sources/scan_log.h"
#include "core/sources/source.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/drop_sessions.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;
using quillo_core::scan_log;
using Clock = std::chrono::steady_clock;

namespace {

// A dropped path that is not a photo the application reads, and neither a
// folder nor a hidden file (which are passed over without a word).
bool unsupported_drop(const std::string& path) {
    if (quillo_core::image_source::is_supported_photo(path)) return false;
    const std::string bytes = quillo_core::path_text::path_bytes(path);
    if (fs::path(bytes).filename().native().starts_with('.')) return false;
    std::error_code ec;
    return !fs::is_directory(bytes, ec);
}

// Why the drop stopped short, shown on its batch.
void halt(const SourcesContext& state, std::uint64_t seq, const std::string& reason) {
    quillo_core::applog::durable(fmt::format("independent drop: {}", reason));
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq == seq) b.halted = reason;
    });
}

// Checkpoint, progress cleared, the batch settled (done with every photo
// counted, or cancelled), data-changed, and the next batch dispatched. A
// drop whose batch was replaced touches neither that batch nor its
// progress; the interface still hears that data changed.
void end_drop(const SourcesContext& state, std::uint64_t seq) {
    const bool current = state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return false;
        if (b.control != BatchControl::cancel && b.total > 0) b.done = b.total;
        return true;
    });
    if (current)
        end_runner_batch(state, seq);
    else
        state.events->send(UIEvent{UIEvent::DataChanged{}});
}

std::string_view outcome_text(std::optional<bool> outcome) {
    if (!outcome) return "None";
    return *outcome ? "Some(true)" : "Some(false)";
}

// The refresh of a held photo whose file at the dropped path changed: read
// again under its stored identifier, its sidecar signature kept as stored.
scan::RefreshItem refresh_of(const scan::IngestItem& item, const scan::KnownFile& held) {
    scan::RefreshItem r;
    r.lr_id = held.lr_id;
    r.path = item.path;
    r.rel_dir = "";
    r.sidecar_sig = held.sidecar_sig.value_or(scan::sidecar_sig_of(std::nullopt));
    const auto dop = quillo_core::dop::find_dop(quillo_core::path_text::path_bytes(item.path));
    r.dop_sig = dop ? scan::sidecar_sig_of(scan::file_stat_quick(dop->string())) : scan::sidecar_sig_of(std::nullopt);
    r.dop_changed = held.dop_sig != std::optional<std::string>(r.dop_sig);
    r.mtime = item.mtime;
    r.size = item.size;
    r.ino = 0;
    r.file_changed = true;
    return r;
}

std::size_t worker_count(const SourcesContext& state, std::size_t items) {
    std::size_t workers = 1;
    {
        auto r = state.read_pool->lock();
        workers = scan_workers(r.conn());
    }
    return std::max<std::size_t>(1, std::min(workers, items));
}

void run_workers(const SourcesContext& state, IndependentImport& import, std::size_t workers) {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads.emplace_back([&state, &import, i] {
            const std::string name = fmt::format("q-drop-{}", i);
            pthread_setname_np(pthread_self(), name.c_str());
            try {
                independent_files_worker(state, import);
            } catch (...) {
                quillo_core::log_caught(fmt::format("independent drop: ingest worker {} ended on an exception", i));
            }
        });
    }
    // The jthreads join as they leave scope.
}

}  // namespace

std::unordered_set<std::string> known_independent_ids(quillo_core::db::Connection& conn) {
    auto ids = store::catalog_lr_ids(conn, kIndependentCatalog);
    return ids ? std::move(*ids) : std::unordered_set<std::string>{};
}

std::optional<scan::IngestItem> drop_item(const std::string& path) {
    if (!quillo_core::image_source::is_supported_photo(path)) return std::nullopt;
    const std::string bytes = quillo_core::path_text::path_bytes(path);
    // The system reads a path only up to a NUL: such a text names no file.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(bytes.c_str(), &st) != 0) return std::nullopt;
    const std::uint64_t mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return scan::IngestItem{quillo_core::source::new_independent_lr_id(path, mtime, size), path, "", mtime, size, 0};
}

void register_independent_files_runner(const SourcesContext& state) {
    // As for the folder scan: the runner keeps the state without the batch
    // slice (which owns the runner table) and takes it at each call.
    SourcesContext rest = state;
    rest.batches.reset();
    register_batch_runner<IndependentFiles>(
        state, [rest](const BatchContext& batch, const QueuedWork& work, std::uint64_t seq) {
            SourcesContext st = rest;
            st.batches = batch.batches;
            run_independent_ingest(st, seq, std::get<IndependentFiles>(work).paths);
        });
}

void run_independent_ingest(const SourcesContext& state, std::uint64_t dispatched_seq,
                            const std::vector<std::string>& paths) {
    // 1. A fresh batch status under a new id.
    RunnerBatch init;
    init.kind = "independent";
    const auto fresh = begin_runner_batch(state, dispatched_seq, init);
    if (!fresh) {
        if (batch_is_current(state, dispatched_seq)) end_runner_batch(state, dispatched_seq);
        return;
    }
    const std::uint64_t seq = *fresh;
    if (!wait_for_detector(state, seq)) {
        end_drop(state, seq);
        return;
    }

    // 2. What the application cannot read is reported by its path.
    for (const auto& path : paths)
        if (unsupported_drop(path))
            record_skip_detail(state, kIndependentCatalog, path, "unsupported_format", kIndependentLabel, path, path);

    // 3. The drop items, in drop order.
    std::vector<scan::IngestItem> items;
    for (const auto& path : paths)
        if (auto item = drop_item(path)) items.push_back(std::move(*item));

    // 4. A file dropped again unchanged has the identifier of the photo
    // already held: nothing more is done with it. Without the held photos
    // the drop would take such a file for a new one, so a failed read
    // stops the drop.
    quillo_core::Result<std::unordered_set<std::string>> known = std::unordered_set<std::string>{};
    {
        auto w = state.writer->lock();
        known = store::catalog_lr_ids(w.conn(), kIndependentCatalog);
    }
    if (!known) {
        halt(state, seq, fmt::format("known_photos_unreadable: {}", known.error().to_string()));
        end_drop(state, seq);
        return;
    }
    std::erase_if(items, [&](const scan::IngestItem& i) { return known->contains(i.lr_id); });

    // 5. The held photos by path: a changed file at a held path is the same
    // photo, read again, never a second one.
    quillo_core::Result<std::unordered_map<std::string, scan::KnownFile>> by_path =
        std::unordered_map<std::string, scan::KnownFile>{};
    {
        auto w = state.writer->lock();
        by_path = independent_rows_by_path(w.conn());
    }
    if (!by_path) {
        halt(state, seq, fmt::format("known_photos_unreadable: {}", by_path.error().to_string()));
        end_drop(state, seq);
        return;
    }

    // 6. New files go to the ingest list; changed ones are re-read in place.
    std::vector<scan::IngestItem> ingest;
    for (auto& item : items) {
        auto held = by_path->find(item.path);
        if (held == by_path->end()) {
            ingest.push_back(std::move(item));
            continue;
        }
        if (held->second.mtime == item.mtime && held->second.size == item.size) continue;
        const std::optional<bool> outcome = refresh_known_photo_with(state, refresh_of(item, held->second), false);
        scan_log(fmt::format("independent drop: {} déjà connu ({}) — relu au même identifiant, pixels changés : {}",
                             item.path, held->second.lr_id, outcome_text(outcome)));
    }

    // 7. Nothing new: no session, no scan-log line.
    if (ingest.empty()) {
        end_drop(state, seq);
        return;
    }

    // 8. Ingest under one drop session.
    const std::size_t n = ingest.size();
    const auto start = Clock::now();
    set_server_run_active(state, true, n, std::nullopt);
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq == seq) b.total = n;
    });
    quillo_core::Result<std::int64_t> session = quillo_core::fail("no session");
    {
        auto w = state.writer->lock();
        session = store::open_session(w.conn(), kIndependentCatalog, "independent_drop");
    }
    if (!session) {
        // Photos filed under a session that does not exist would be lost to
        // every session-based view and removal.
        halt(state, seq, fmt::format("session_unavailable: {}", session.error().to_string()));
        end_drop(state, seq);
        return;
    }
    const std::size_t workers = worker_count(state, n);
    IndependentImport import;
    import.items = std::move(ingest);
    import.session_id = *session;
    import.seq = seq;
    run_workers(state, import, workers);

    if (!import.source_ensured.load()) {
        // Only this drop's own session can go: its id came from its insert.
        auto w = state.writer->lock();
        quillo_core::best_effort(store::delete_session_if_empty(w.conn(), *session),
                                 "independent drop: empty session not deleted");
    }
    end_drop(state, seq);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    scan_log(fmt::format("independent drop: {}/{} ingested in {}ms ({} workers)", import.done.load(), n, ms, workers));
}

}  // namespace quillo_tauri::server
