/*
 * Handles a request to analyse chosen photos again: each photo is sorted by where its pixels can
 * be fetched, and one batch per source is queued. Photos that cannot be fetched are grouped by
 * reason and reported as counts, so one such photo does not stop the others. The plan is made
 * against the Lightroom catalog open at request time; start_lr_reacquire checks again when its
 * batch comes up, since the user may have closed or changed the catalog while it waited.
 */
#include "app/batch/reacquire.h"

#include <chrono>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/classify/bounded.h"
#include "app/classify/classify_image.h"
#include "app/lightroom/catalog_services.h"
#include "app/lightroom/lr_scope.h"
#include "app/platform/lightroom.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/plugin_state.h"
#include "core/sources/scan_log.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::reacquire {

using nlohmann::json;
using quillo_core::applog::durable;

namespace {

// Batches of one request that carry their place in the chain.
constexpr std::uint32_t kMaxChainSteps = 8;

// Answers either a road that can be queued ("apple", "files", "lightroom") or the reason for
// skipping. A kind not named here is treated as Lightroom, which works only with its own catalog
// open: with "A" open, a photo of "B" gives "lr_other_catalog". The results are literals, so the
// views stay valid.
std::string_view place_of(const std::string& kind, const std::string& catalog,
                          const std::optional<std::string>& open_catalog) {
    if (kind == "apple") return "apple";
    if (kind == "folder" || kind == "independent") return "files";
    if (kind == "google") return "google_read_only";
    if (kind == "vantor") return "vantor_owned";
    if (kind == "lrcloud") return "lrcloud_read_only";
    if (!open_catalog) return "lr_closed";
    if (*open_catalog != catalog) return "lr_other_catalog";
    return "lightroom";
}

std::string chain_id_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The milliseconds are written in hex, so 255 would give "reacq-ff"; a clock set before 1970
    // counts as 0.
    return fmt::format("reacq-{:x}", static_cast<unsigned long long>(ms < 0 ? 0 : ms));
}

json skipped_counts(const ReacquirePlan& plan) {
    // Starts as an object so that a plan without skipped photos is sent as {} and not as null. Two
    // photos under "lr_closed" become {"lr_closed": 2}.
    json out = json::object();
    for (const auto& [reason, ids] : plan.skipped) out[reason] = ids.size();
    return out;
}

std::size_t photo_count(const std::map<std::string, std::vector<std::string>>& m) {
    std::size_t n = 0;
    for (const auto& [_, ids] : m) n += ids.size();
    return n;
}

struct PlannedBatch {
    std::string kind;
    std::string label;
    QueuedWork work;
};

// The batches of a plan in queue order: files, Photos, Lightroom, each by
// ascending catalog name.
std::vector<PlannedBatch> batches_of(const ReacquirePlan& plan) {
    std::vector<PlannedBatch> out;
    for (const auto& [catalog, ids] : plan.files) out.push_back({"reacquire", catalog, ReacquireFiles{catalog, ids}});
    for (const auto& [catalog, ids] : plan.apple) {
        std::vector<std::string> assets;
        // Stored ids carry the "ap:" prefix that local_scope_ids adds, while this work wants bare
        // asset ids: "ap:123" becomes "123". An id without the prefix passes unchanged.
        for (const auto& id : ids) assets.push_back(id.starts_with("ap:") ? id.substr(3) : id);
        out.push_back({"apple", catalog, ReacquireApple{catalog, std::move(assets)}});
    }
    for (const auto& [catalog, ids] : plan.lightroom) out.push_back({"lr", catalog, ReacquireLightroom{catalog, ids}});
    return out;
}

}  // namespace

std::size_t ReacquirePlan::queued() const { return photo_count(files) + photo_count(apple) + photo_count(lightroom); }

// Places ids in the order given, so each source keeps the request's order; an id given twice is
// placed twice. Nothing is queued or written here.
ReacquirePlan plan_reacquire(quillo_core::db::Connection& conn, const std::vector<std::string>& ids,
                             const std::optional<std::string>& open_catalog) {
    ReacquirePlan plan;
    for (const auto& id : ids) {
        auto source = quillo_core::store::photo_source(conn, id);
        // A failed lookup and a photo without a source are both filed under "unknown_photo", and
        // the loop goes on.
        if (!source || !*source) {
            plan.skipped["unknown_photo"].push_back(id);
            continue;
        }
        const auto& s = **source;
        std::string_view place = place_of(s.kind, s.catalog, open_catalog);
        if (place == "files")
            plan.files[s.catalog].push_back(id);
        else if (place == "apple")
            plan.apple[s.catalog].push_back(id);
        else if (place == "lightroom")
            plan.lightroom[s.catalog].push_back(id);
        else
            plan.skipped[std::string(place)].push_back(id);
    }
    return plan;
}

json handle_reacquire(const BatchContext& state, const json& body) {
    auto ids = lrcat::rerun_lr_ids(body);
    // The checks run from cheap to costly and come before any planning, so a refused request
    // leaves the queue unchanged.
    if (ids.empty()) return {{"ok", false}, {"error", "no_photos"}};
    if (!detector_available(state)) return {{"ok", false}, {"error", "model_not_ready"}};
    // Asking again is the user's way to try identification after the
    // previous session's hangs disabled it.
    rearm_species_identification(*state.classify_breaker);
    // Must come after the rearm above, because identification that the breaker had disabled would
    // otherwise still be refused here.
    if (!species_id_available(state)) return {{"ok", false}, {"error", "species_id_off"}};

    // Read once, so that all photos of the request are judged against the same catalog. A name
    // left from a plug-in that is no longer connected is ignored.
    std::optional<std::string> open_catalog = lr_is_connected(state) ? lr_catalog_name(state) : std::nullopt;
    ReacquirePlan plan;
    {
        // The connection is held for the planning only and is given back before anything is
        // queued.
        auto r = state.read_pool->lock();
        plan = plan_reacquire(*r, ids, open_catalog);
    }
    // Nothing can be fetched, so one reason must stand for the whole request. "lr_closed" goes
    // first because the user can act on it by opening Lightroom; otherwise the first reason in the
    // map is given. The counts of all reasons are sent along.
    if (plan.queued() == 0) {
        std::string error = "no_photos";
        if (plan.skipped.contains("lr_closed"))
            error = "lr_closed";
        else if (!plan.skipped.empty())
            error = plan.skipped.begin()->first;
        return {{"ok", false}, {"error", error}, {"skipped", skipped_counts(plan)}};
    }

    auto batches = batches_of(plan);
    const std::string chain_id = chain_id_now();
    // At most eight batches carry a place. With three batches they are 1, 2 and 3 of 3; with ten,
    // the first eight are 1 to 8 of 8 and the last two are queued without one. A lone batch has no
    // chain.
    const auto of = static_cast<std::uint32_t>(std::min<std::size_t>(batches.size(), kMaxChainSteps));
    for (std::size_t i = 0; i < batches.size(); ++i) {
        std::optional<BatchChain> chain;
        if (batches.size() >= 2 && i < kMaxChainSteps) chain = BatchChain{chain_id, static_cast<std::uint32_t>(i + 1), of};
        // Label and work are moved out, so batches[i] must not be read after this call; the reply
        // below counts from the plan instead.
        enqueue_batch_in_chain(state, batches[i].kind, std::move(batches[i].label), std::move(batches[i].work),
                               std::move(chain));
    }
    // Called once the whole request is queued. It returns at once when another batch is active, so
    // an "ok" reply means queued, not started.
    try_dispatch_next(state);
    return {{"ok", true},
            {"queued",
             {{"apple", photo_count(plan.apple)}, {"files", photo_count(plan.files)},
              {"lightroom", photo_count(plan.lightroom)}}},
            {"skipped", skipped_counts(plan)}};
}

void start_lr_reacquire(const BatchContext& state, std::uint64_t seq, const std::string& catalog,
                        const std::vector<std::string>& ids) {
    Batches& bs = *state.batches;
    // An absent name compares unequal to any catalog, so an unknown catalog takes the road below.
    if (lr_is_connected(state) && lr_catalog_name(state) == catalog) {
        // Armed before the batch lock is taken, so the lock covers only the state change. The
        // token and count travel in the action pushed below.
        const auto [token, count] = lrcat::arm_lr_scope(state, ids);
        std::uint64_t own = 0;
        bool started = bs.batch.with([&](BatchState& b) {
            // Checked under the same lock that replaces the state, so a batch that was ended or
            // overtaken meanwhile is not brought back to running.
            if (b.seq != seq || !b.active()) return false;
            // The running batch gets a seq of its own, so whoever still holds the dispatched one
            // is stale from here on.
            own = bs.batch_seq.fetch_add(1);
            BatchState n;
            n.status = BatchStatus::running;
            n.control = BatchControl::run;
            n.kind = "lr";
            n.scope = "reacquire";
            n.name = catalog;
            n.total = ids.size();
            n.started_at = batch_now();
            n.seq = own;
            b = std::move(n);
            return true;
        });
        // The action must not be pushed for a batch that never became current, or the plug-in
        // would export for nothing.
        if (!started) return;
        // The plug-in takes it at its next poll; the batch runs until the
        // batch routes end it.
        if (state.plugin)
            bridge::push_action(*state.plugin,
                                bridge::PendingAction{bridge::action::AnalyzeCatalog{"reacquire", token, count}});
        // Returns with the batch still running, and calls neither end_runner_batch nor the
        // dispatcher.
        return;
    }
    durable(fmt::format("reacquire: Lightroom is no longer open on {} — {} photo(s) not re-exported",
                        quillo_core::debug_quoted(catalog), ids.size()));
    // The batch ends as done without having run, so that it does not block the queue; the log line
    // above keeps the reason. With a stale seq the state is left alone and nothing is dispatched
    // from here.
    bool ended = bs.batch.with([&](BatchState& b) {
        if (b.seq != seq) return false;
        b.status = BatchStatus::done;
        b.control = BatchControl::run;
        b.name = catalog;
        return true;
    });
    if (ended) try_dispatch_next(state);
}

void register_reacquire_lightroom_runner(const BatchContext& state) {
    register_batch_runner<ReacquireLightroom>(
        state, [](const BatchContext& st, const QueuedWork& work, std::uint64_t seq) {
            const auto& w = std::get<ReacquireLightroom>(work);
            start_lr_reacquire(st, seq, w.catalog, w.lr_ids);
        });
}

void register_routes(Router& router, const BatchContext& state) {
    // The handler keeps its own copy of the context, since it runs long after this function has
    // returned. It goes to the blocking pool because it waits for locks and reads the database. A
    // request without JSON is passed on as null.
    router.post("/reacquire", blocking_handler(*state.blocking, [state](Request& req) {
                    return Response::json(handle_reacquire(state, req.json ? *req.json : json()));
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::reacquire
