// The batch machinery's shared records: the one active batch (`BatchState`),
// the queue of waiting batches, the work each batch carries, and the chain
// position the interface asked for.
//
// Exactly one batch is active (running or paused) at a time. Everything here
// lives in `Batches`, which the server state holds; each member has its own
// lock. Lock order: `batch`, then `batch_queue`, then the switches and the
// plug-in's catalog and liveness records, then `active_work` and `active_chain`. None is held across a
// wait, a blocking task or a database call.
//
// A runner or worker that must stop when another batch takes over keeps the
// `seq` of the batch it works for and compares it under the batch lock before
// every step (see dispatch.h: `batch_is_current`, `runner_checkpoint`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/guarded.h"
#include "core/sync/fair_rw_lock.h"
#include "app/batch/batch_context.h"
#include "app/runtime/validate_progress.h"
#include "app/lightroom/catalog_services.h"

namespace quillo_tauri::platform {
class LightroomController;
}

namespace quillo_tauri::server {

enum class BatchStatus : std::uint8_t { idle = 0, running = 1, paused = 2, cancelled = 3, done = 4 };
enum class BatchControl : std::uint8_t { run = 0, pause = 1, cancel = 2 };

std::string_view status_name(BatchStatus s);
std::string_view control_name(BatchControl c);

// The one active (or last) batch. Counters are unsigned 64-bit; times are
// Unix seconds.
struct BatchState {
    BatchStatus status = BatchStatus::idle;
    BatchControl control = BatchControl::run;
    std::string kind;  // queue kind: "lr", "folder", ...; "lrcat" for a direct catalog analysis
    std::string name;  // queue label
    std::string scope;
    std::vector<std::string> selection;  // only its length is shown
    std::string source_path;
    std::string halted;      // why the batch stopped short; emptied by "resume"
    std::string reason;      // a re-analysis reason
    std::string resume_key;  // key of the batch's resume-store row; empty when none
    std::unordered_set<std::string> processed_ids;  // photos the plug-in handed in
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t started_at = 0;
    std::uint64_t baseline = 0;
    std::uint64_t master_reads = 0;
    std::uint64_t icloud_fetches = 0;
    std::optional<std::uint64_t> icloud_to_download;
    std::uint64_t icloud_waiting = 0;
    std::uint64_t scanned = 0;
    std::uint64_t scan_total = 0;
    std::uint64_t scan_at = 0;
    std::uint64_t sent = 0;
    std::uint64_t skipped = 0;
    std::uint64_t seq = 0;
    std::uint64_t resumed_from = 0;
    bool recovering_lr = false;
    bool recycling_lr = false;

    // Running or paused: only an active batch blocks the next dispatch.
    bool active() const { return status == BatchStatus::running || status == BatchStatus::paused; }

    // The status JSON (without "chain").
    nlohmann::json to_json() const;
};

// Where a batch stands in a chain of 2..8 batches queued as one request.
struct BatchChain {
    std::string id;  // 1..64 bytes
    std::uint32_t step = 0;
    std::uint32_t of = 0;

    nlohmann::json to_json() const;
    // The body's "chain" member when it is well formed and within range;
    // anything else gives no chain (the batch is then queued alone).
    static std::optional<BatchChain> from_body(const nlohmann::json& body);

    bool operator==(const BatchChain&) const = default;
};

// --- the work of one batch ---------------------------------------------------

using Albums = std::optional<std::vector<std::string>>;

struct LightroomBatch {  // "lr"
    bool no_selection = false;
    std::optional<std::string> catalog;
    std::string scope = "all";
    std::vector<std::string> selection;
};
struct FolderScan {  // "folder"
    bool full = false;
    std::string source;
    std::string root;
    std::vector<std::string> selection;
};
struct MetadataRefresh {  // "metadata"
    std::string catalog;
    std::string source_kind;  // "folder" or "apple"
    std::vector<std::string> selection;
};
struct AppleScan {  // "apple"
    std::string source;
    Albums albums;
};
struct GooglePick {  // "google"; every pick is new work
    std::string source;
    nlohmann::json session;  // the picker session, as the Google source keeps it
    std::string extra;       // the Google source's further text
};
struct LrCloudScan {  // "lrcloud"
    std::string source;
    Albums albums;
};
struct IndependentFiles {  // "independent", label "__independent_files__"; every drop is new work
    std::vector<std::string> paths;
};
struct Rerun {  // "rerun"
    std::string scope = "all";
    std::optional<std::string> catalog;
    std::string reason;
    std::vector<std::string> selection;
    std::vector<std::string> lr_ids;
    bool reset = false;
    std::optional<std::uint64_t> concurrency;
    std::uint64_t queued_at = 0;               // not compared by meme_travail
    std::optional<std::string> queued_models;  // not compared by meme_travail
};
struct ReacquireFiles {  // "reacquire"
    std::string catalog;
    std::vector<std::string> lr_ids;
};
struct ReacquireApple {  // "apple"
    std::string catalog;
    std::vector<std::string> asset_ids;
};
struct ReacquireLightroom {  // "lr"
    std::string catalog;
    std::vector<std::string> lr_ids;
};

// The variant index is the work's tag (0..10).
using QueuedWork = std::variant<LightroomBatch, FolderScan, MetadataRefresh, AppleScan, GooglePick, LrCloudScan,
                                IndependentFiles, Rerun, ReacquireFiles, ReacquireApple, ReacquireLightroom>;

inline constexpr std::size_t kWorkKinds = std::variant_size_v<QueuedWork>;
// The variant's name, for log lines ("FolderScan").
std::string_view work_name(const QueuedWork& w);

// The same-work test of queue de-duplication.
bool meme_travail(const QueuedWork& a, const QueuedWork& b);

// One waiting batch.
struct QueueEntry {
    std::string label;
    std::optional<BatchChain> chain;
    QueuedWork work;
    std::string kind;
    std::uint64_t id = 0;  // never 0, never reused during a run
};

struct ActiveChain {
    std::string kind;
    std::string label;
    BatchChain chain;
};

// A rerun whose workers all returned on a halt: batch `seq` stays paused
// with nothing behind it, and a resume queues `entry` again.
struct HaltedRerun {
    std::uint64_t seq = 0;
    QueueEntry entry;
};

// --- source-kind import switches ---------------------------------------------

// One flag per source kind that can be switched off, read at start-up (see
// import_switches.h). Each flag has its own lock.
struct ImportSwitches {
    quillo_core::Guarded<bool> folder{true};
    quillo_core::Guarded<bool> apple{true};
    quillo_core::Guarded<bool> google{true};
    quillo_core::Guarded<bool> lrcloud{true};
    quillo_core::Guarded<bool> independent{true};
    quillo_core::Guarded<bool> lr_direct_analysis{true};
};

// --- runners -----------------------------------------------------------------

// Starts the work of a batch the dispatcher just made active with `seq`. It
// may run the whole batch on the calling (pool) thread or start its own
// tasks and return; the dispatcher calls `try_dispatch_next` once it returns
// either way, so a runner that returns having ended its batch never stalls
// the queue. A runner must settle its batch only while `seq` is current.
using BatchRunner = std::function<void(const BatchContext&, const QueuedWork&, std::uint64_t seq)>;

// What the Lightroom dispatch needs from the catalog subsystem; each hook
// is optional until that subsystem registers it.
struct LrcatScanArgs {
    std::string catalog;
    std::string path;
    std::string scope;
    std::vector<std::string> selection;
    std::uint64_t seq = 0;
};
struct LrCatalogHooks {
    // The catalog folders holding photos already known (the implicit scope).
    std::function<std::optional<std::vector<std::string>>(const BatchContext&, const std::string& catalog)>
        implicit_lr_scope;
    // The direct catalog analysis; runs on a pool thread and settles its batch.
    std::function<void(const BatchContext&, const LrcatScanArgs&)> run_lrcat_scan;
    // Makes a catalog file the one open in Lightroom Classic (the catalog
    // opening procedure and its answers). Blocking.
    std::function<nlohmann::json(const BatchContext&, const std::string& path)> open_catalog;
};

struct RunnerTable {
    std::vector<BatchRunner> by_tag = std::vector<BatchRunner>(kWorkKinds);
    LrCatalogHooks lr;
};

// --- thumbnail recalculation ----------------------------------------------------

// The recalculation of every stored thumbnail to the thumbnail size: the
// Lightroom Classic photos whose thumbnail is too small are asked of the
// plug-in, a few at a time.
struct RecalcProgress {
    std::deque<std::string> queue;  // still to request, oldest first
    std::set<std::string> pending;  // requested or queued, not delivered
    std::optional<std::chrono::steady_clock::time_point> last_activity;
    std::uint64_t total = 0;            // photos queued for re-export at the last start
    std::uint64_t completed = 0;        // delivered since
    std::uint64_t recalculated = 0;     // handled locally at the last start
    std::uint64_t needs_lightroom = 0;  // needed the plug-in while it was not connected
    std::uint64_t sent = 0;             // requests handed to the plug-in since the start
    std::uint32_t size = 0;
    bool active = false;
    bool lr_connected = false;
};

// --- the records in the server state -----------------------------------------

struct Batches {
    quillo_core::Guarded<BatchState> batch;
    quillo_core::Guarded<std::deque<QueueEntry>> batch_queue;
    quillo_core::Guarded<std::optional<QueuedWork>> active_work;
    quillo_core::Guarded<std::optional<ActiveChain>> active_chain;
    quillo_core::Guarded<std::uint64_t> queue_seq{0};
    // The next batch sequence number. It starts at 1 so no dispatched batch
    // shares its seq with the idle state of a fresh launch.
    std::atomic<std::uint64_t> batch_seq{1};
    // Batch keys restored at launch that must start paused.
    quillo_core::Guarded<std::set<std::string>> paused_on_restore;
    // Unix seconds until which a "cancel" counts as an echo of a stopped
    // plug-in loop.
    quillo_core::Guarded<std::uint64_t> echo_window_until{0};
    // Bulk metadata writes take it exclusively.
    quillo_core::sync::FairRwLock bulk_write_gate;
    // Bounds the analysed-photo count of `analyzed_count_active` to one at a time.
    std::mutex count_permit;

    // The Lightroom dispatch task's wait for a catalog to open: checks and
    // the pause between them (tests shorten it).
    std::atomic<int> lr_wait_checks{60};
    std::atomic<std::int64_t> lr_wait_interval_ms{3000};

    ImportSwitches switches;
    quillo_core::Guarded<RunnerTable> runners;
    // Lightroom Classic control (open a catalog, queue a plug-in action).
    quillo_core::Guarded<std::shared_ptr<platform::LightroomController>> lightroom;
    quillo_core::Guarded<std::optional<HaltedRerun>> halted_rerun;
    quillo_core::Guarded<RecalcProgress> recalc;
    // The batch validation of boxes: its planning and its keyword delivery
    // both raise this one record.
    quillo_core::Guarded<ValidateProgress> validate_progress;
};

// --- queue operations ---------------------------------------------------------

// Queues a batch unless the same work already waits (returns that entry's
// id) or is the active batch (returns 0). Never starts anything: callers
// call `try_dispatch_next` right after. De-duplication and append happen
// under one queue lock.
std::uint64_t enqueue_batch_in_chain(const BatchContext& state, std::string_view kind, std::string label,
                                     QueuedWork work, std::optional<BatchChain> chain);

// Whether an entry with that id still waits in the queue.
bool is_queued(const BatchContext& state, std::uint64_t id);

// `to_json` plus "chain". The caller holds the batch lock and passes the
// guarded state; this takes `active_chain` inside it.
nlohmann::json batch_json(const BatchContext& state, const BatchState& batch);
// Takes the batch lock itself.
nlohmann::json batch_json(const BatchContext& state);

// The waiting batches in queue order.
nlohmann::json batch_queue_json(const BatchContext& state);

// Unix seconds now; 0 when the clock reads before 1970.
std::uint64_t batch_now();

}  // namespace quillo_tauri::server
