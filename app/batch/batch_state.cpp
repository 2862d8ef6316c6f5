/*
 * Renders the active batch and its queue as JSON and admits new work without queueing it twice. An
 * enqueue looks for the same work among the waiting entries, then in the running batch, and
 * appends only when neither has it. The batch, queue, active work, chain and sequence each sit
 * behind their own guard. Where guards nest, the batch comes first; calls that need only the queue
 * take it alone.
 */
#include "app/batch/batch_state.h"

#include <algorithm>
#include <chrono>

#include "app/batch/batch_context.h"

namespace quillo_tauri::server {

using nlohmann::json;

std::string_view status_name(BatchStatus s) {
    switch (s) {
        case BatchStatus::idle: return "idle";
        case BatchStatus::running: return "running";
        case BatchStatus::paused: return "paused";
        case BatchStatus::cancelled: return "cancelled";
        case BatchStatus::done: return "done";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enum switches can point out a state added later.
    return "idle";
}

std::string_view control_name(BatchControl c) {
    switch (c) {
        case BatchControl::run: return "run";
        case BatchControl::pause: return "pause";
        case BatchControl::cancel: return "cancel";
    }
    return "run";
}

std::uint64_t batch_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge one.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

json BatchState::to_json() const {
    json j = json::object();
    j["status"] = status_name(status);
    j["control"] = control_name(control);
    j["kind"] = kind;
    j["name"] = name;
    j["scope"] = scope;
    j["sourcePath"] = source_path;
    j["halted"] = halted;
    j["reason"] = reason;
    j["total"] = total;
    j["done"] = done;
    // Done may run past total: 12 of 10 gives 0, not a negative or wrapped count.
    j["remaining"] = total > done ? total - done : 0;
    j["active"] = active();
    j["startedAt"] = started_at;
    j["masterReads"] = master_reads;
    j["icloudFetches"] = icloud_fetches;
    // Null says that no count is set, which differs from a count of 0.
    j["icloudToDownload"] = icloud_to_download ? json(*icloud_to_download) : json(nullptr);
    j["waiting"] = icloud_waiting > 0 ? json("icloud") : json(nullptr);
    j["scanned"] = scanned;
    j["scanTotal"] = scan_total;
    j["sent"] = sent;
    j["skipped"] = skipped;
    j["recoveringLr"] = recovering_lr;
    j["recyclingLr"] = recycling_lr;
    j["resumedFrom"] = resumed_from;
    j["selectionNodes"] = selection.size();
    return j;
}

json BatchChain::to_json() const { return json{{"id", id}, {"step", step}, {"of", of}}; }

// A chain that is missing or malformed in any way gives none, not an error, so callers cannot tell
// a bad chain from an absent one.
std::optional<BatchChain> BatchChain::from_body(const json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("chain");
    if (it == body.end() || !it->is_object()) return std::nullopt;
    const json& c = *it;
    auto id = c.find("id");
    auto step = c.find("step");
    auto of = c.find("of");
    if (id == c.end() || step == c.end() || of == c.end()) return std::nullopt;
    if (!id->is_string() || !step->is_number_integer() || !of->is_number_integer()) return std::nullopt;
    auto id_text = id->get<std::string>();
    auto step_n = step->get<std::int64_t>();
    auto of_n = of->get<std::int64_t>();
    // The limit counts bytes, not characters, so an id in a non-Latin script reaches it sooner.
    if (id_text.empty() || id_text.size() > 64) return std::nullopt;
    // Tested on the 64-bit values, before the narrowing casts below could cut a large number down
    // to a valid one. Step 3 of 3 passes; 1 of 1 and 4 of 3 do not.
    if (of_n < 2 || of_n > 8 || step_n < 1 || step_n > of_n) return std::nullopt;
    return BatchChain{std::move(id_text), static_cast<std::uint32_t>(step_n), static_cast<std::uint32_t>(of_n)};
}

std::string_view work_name(const QueuedWork& w) {
    static constexpr std::string_view kNames[] = {
        "LightroomBatch", "FolderScan",       "MetadataRefresh", "AppleScan",      "GooglePick",        "LrCloudScan",
        "IndependentFiles", "Rerun",          "ReacquireFiles",  "ReacquireApple", "ReacquireLightroom",
    };
    // Checks the number of names, not their order. The list must follow the order of the variant's
    // alternatives, or entries get each other's names and the code still compiles.
    static_assert(std::size(kNames) == kWorkKinds);
    return kNames[w.index()];
}

namespace {

// With no_selection set on both sides the selections are not compared, so leftover nodes do not
// make two equal requests differ.
bool same(const LightroomBatch& a, const LightroomBatch& b) {
    return a.scope == b.scope && a.catalog == b.catalog && a.no_selection == b.no_selection &&
           (a.no_selection || a.selection == b.selection);
}
bool same(const FolderScan& a, const FolderScan& b) {
    return a.source == b.source && a.root == b.root && a.full == b.full && a.selection == b.selection;
}
bool same(const MetadataRefresh& a, const MetadataRefresh& b) {
    return a.catalog == b.catalog && a.source_kind == b.source_kind && a.selection == b.selection;
}
bool same(const AppleScan& a, const AppleScan& b) { return a.source == b.source && a.albums == b.albums; }
bool same(const LrCloudScan& a, const LrCloudScan& b) { return a.source == b.source && a.albums == b.albums; }
// Two picks never count as the same work, so each one gets its own entry. The same goes for
// independent files below.
bool same(const GooglePick&, const GooglePick&) { return false; }
bool same(const IndependentFiles&, const IndependentFiles&) { return false; }
// Concurrency and reason count too: the same photos asked for with another concurrency are
// separate work.
bool same(const Rerun& a, const Rerun& b) {
    return a.scope == b.scope && a.concurrency == b.concurrency && a.catalog == b.catalog && a.reason == b.reason &&
           a.selection == b.selection && a.lr_ids == b.lr_ids && a.reset == b.reset;
}
bool same(const ReacquireFiles& a, const ReacquireFiles& b) { return a.catalog == b.catalog && a.lr_ids == b.lr_ids; }
bool same(const ReacquireApple& a, const ReacquireApple& b) {
    return a.catalog == b.catalog && a.asset_ids == b.asset_ids;
}
bool same(const ReacquireLightroom& a, const ReacquireLightroom& b) {
    return a.catalog == b.catalog && a.lr_ids == b.lr_ids;
}

// A direct catalog analysis runs the work of an "lr" entry.
std::string_view queue_kind_of(std::string_view kind) { return kind == "lrcat" ? std::string_view("lr") : kind; }

}  // namespace

// The index test must come first, as std::get would throw on a different alternative. A new kind
// of work needs its own overload of same.
bool meme_travail(const QueuedWork& a, const QueuedWork& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return same(x, std::get<T>(b));
        },
        a);
}

// Returns the id of the waiting twin, 0 when the twin is already running, or else the new entry's
// id. When a twin is found, the label, work and chain passed in are dropped and the twin keeps its
// own chain.
std::uint64_t enqueue_batch_in_chain(const BatchContext& state, std::string_view kind, std::string label,
                                     QueuedWork work, std::optional<BatchChain> chain) {
    Batches& b = *state.batches;
    // Batch lock, then queue lock, held together (the dispatcher's order):
    // the search, the running-work test and the append see one state, so
    // two identical requests can never both be appended and a request can
    // not slip in while its twin moves from the queue to the active batch.
    return b.batch.with([&](const BatchState& st) {
        return b.batch_queue.with([&](std::deque<QueueEntry>& q) -> std::uint64_t {
            for (const auto& e : q)
                if (e.kind == kind && e.label == label && meme_travail(e.work, work)) return e.id;
            // Kinds are mapped here because a running "lrcat" batch does the work of an "lr"
            // entry; compared directly, its twin would be queued again.
            if (st.active() && queue_kind_of(st.kind) == queue_kind_of(kind) && st.name == label) {
                bool running_same = b.active_work.with(
                    [&](const std::optional<QueuedWork>& active) { return active && meme_travail(*active, work); });
                if (running_same) return 0;
            }
            // Incremented before use, which leaves 0 free to mean already running if the counter
            // starts at 0. Drawn under the queue lock, so ids rise in the order of appending.
            std::uint64_t id = b.queue_seq.with([](std::uint64_t& n) { return ++n; });
            q.push_back(QueueEntry{std::move(label), std::move(chain), std::move(work), std::string(kind), id});
            return id;
        });
    });
}

// False covers both an entry that has left the queue and an id that was never issued.
bool is_queued(const BatchContext& state, std::uint64_t id) {
    return state.batches->batch_queue.with([&](const std::deque<QueueEntry>& q) {
        return std::any_of(q.begin(), q.end(), [&](const QueueEntry& e) { return e.id == id; });
    });
}

json batch_json(const BatchContext& state, const BatchState& batch) {
    json j = batch.to_json();
    j["chain"] = state.batches->active_chain.with([&](const std::optional<ActiveChain>& c) -> json {
        // Kind and label must both match, so a chain recorded for another batch is not shown on
        // this one.
        if (c && c->kind == batch.kind && c->label == batch.name) return c->chain.to_json();
        return nullptr;
    });
    return j;
}

json batch_json(const BatchContext& state) {
    // Rendering inside the batch lock matches the chain against the same state that is written
    // out.
    return state.batches->batch.with([&](const BatchState& b) { return batch_json(state, b); });
}

json batch_queue_json(const BatchContext& state) {
    return state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) {
        json arr = json::array();
        for (const auto& e : q)
            arr.push_back(json{{"id", e.id},
                               {"kind", e.kind},
                               {"label", e.label},
                               {"chain", e.chain ? e.chain->to_json() : json(nullptr)}});
        return arr;
    });
}

}  // namespace quillo_tauri::server
