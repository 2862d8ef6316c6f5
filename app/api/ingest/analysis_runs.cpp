/*
 * Opens, reports and moves the analysis runs kept in the database, and tells a host whether it may
 * send frames now. The handlers lock the writer, expire idle runs, make their own change and then
 * answer with the run as it is stored after that. What a host sees is worked out on each read from
 * the stored state and the application's own batch, so "waiting" is never written to the row.
 */
#include "app/api/ingest/analysis_runs.h"

#include <array>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/api/ingest/raw_json.h"
#include "app/batch/batch_state.h"
#include "core/db/gate.h"
#include "core/store/api_runs.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;

namespace {

// 600 seconds in microseconds, the unit of the times handed to the store.
constexpr std::int64_t kIdleUs = 600'000'000;

std::int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A word a host may send, the state it leads to and the stored states it may start from.
struct Action {
    std::string_view word;
    std::string_view new_state;
    bool from_active;
    bool from_paused;
};

// No row starts from a finished, cancelled or expired run, so none of these words is meant to
// reopen one; "resume" applies to a paused run alone.
constexpr std::array<Action, 4> kActions{{
    {"pause", "paused", true, false},
    {"resume", "active", false, true},
    {"cancel", "cancelled", true, true},
    {"finish", "done", true, true},
}};

// `status` counts only when there is a run; none, or one that could not be read, gives
// run_not_found.
Response run_reply(std::optional<json> run, unsigned status) {
    if (!run) return v1::errors::reply(v1::errors::run_not_found);
    return Response::json(std::move(*run), status);
}

}  // namespace

std::string new_run_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::uint64_t bits = rng();
    std::string id;
    // Lowest byte first, each padded to two digits so the id is always 16 long: 0x0102030405060708
    // gives "0807060504030201".
    for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", static_cast<unsigned>((bits >> (8 * i)) & 0xFF));
    return id;
}

// A reading of 1'000'000'000 gives 400'000'000. Any negative reading gives the same fixed bound,
// so the subtraction cannot overflow near the lowest value.
std::int64_t idle_bound_us(std::int64_t now) { return now < 0 ? -kIdleUs : now - kIdleUs; }

std::pair<std::string_view, std::string_view> effective_run(const v1::ApiContext& ctx, std::string_view stored) {
    bool batch_busy = false;
    // Without a batch state the application counts as idle.
    if (ctx.batches) batch_busy = ctx.batches->batch.with([](const BatchState& b) { return b.active(); });
    // Only here does the batch matter: a paused or ended run reads the same whether or not one is
    // busy. The control word is "run" in just one case, an active run with no batch in the way,
    // and frame ingest takes frames for a run on that word alone.
    if (stored == "active") return batch_busy ? std::pair{"waiting", "pause"} : std::pair{"active", "run"};
    if (stored == "paused") return {"paused", "pause"};
    if (stored == "done") return {"done", "cancel"};
    if (stored == "cancelled") return {"cancelled", "cancel"};
    // Any other stored word also reads as expired, so an unknown state tells the host to stop.
    return {"expired", "cancel"};
}

std::optional<json> run_json(const v1::ApiContext& ctx, quillo_core::db::Connection& conn, std::string_view run_id) {
    auto row = quillo_core::store::read_api_run(conn, run_id);
    if (!row || !*row) return std::nullopt;
    const auto& r = **row;
    const auto [state, control] = effective_run(ctx, r.state);
    json out = json::object();
    out["catalog"] = r.catalog ? json(*r.catalog) : json(nullptr);
    out["client"] = r.client ? json(*r.client) : json(nullptr);
    out["control"] = std::string(control);
    out["done"] = r.done;
    out["runId"] = std::string(run_id);
    out["state"] = std::string(state);
    out["total"] = r.total ? json(*r.total) : json(nullptr);
    return out;
}

void touch_run(quillo_core::db::Connection& conn, const std::optional<std::string>& run_id) {
    (void)count_run_frame(conn, run_id);
}

Result<> count_run_frame(quillo_core::db::Connection& conn, const std::optional<std::string>& run_id) {
    // No run id is a success, so a frame sent outside a run does not abort the transaction of a
    // caller that stops on errors.
    if (!run_id) return quillo_core::ok();
    return quillo_core::store::count_api_run_frame(conn, *run_id, now_us());
}

void sweep_idle_runs(quillo_core::db::Connection& conn) {
    (void)quillo_core::store::expire_idle_runs(conn, idle_bound_us(now_us()));
}

Response open_run(const v1::ApiContext& ctx, std::string_view raw_body) {
    // Parsed before the writer is locked, so a malformed body never queues behind other writes.
    auto body = parse_open_run_body(raw_body);
    if (!body) return v1::api_error_details(400, v1::errors::kBadJson, std::string(body.error().message()));
    const std::string id = new_run_id();
    auto w = ctx.writer->lock();
    sweep_idle_runs(*w);
    auto inserted = quillo_core::store::insert_api_run(*w, id, body->client.value_or("vantor"), body->catalog,
                                                       body->total, now_us());
    if (!inserted) return v1::api_error_details(500, v1::errors::kRunNotCreated, inserted.error().to_string());
    // A run stored but not read back still was created.
    auto run = run_json(ctx, *w, id);
    return Response::json(run ? std::move(*run) : json(nullptr), 201);
}

Response get_run(const v1::ApiContext& ctx, std::string_view run_id) {
    // Even this read needs the writer, because the sweep and the refresh both write.
    auto w = ctx.writer->lock();
    // Swept before the refresh, so that a run already past its idle bound expires rather than
    // being renewed by the very request that asks about it.
    sweep_idle_runs(*w);
    (void)quillo_core::store::refresh_api_run(*w, run_id, now_us());
    return run_reply(run_json(ctx, *w, run_id), 200);
}

Response run_action(const v1::ApiContext& ctx, std::string_view run_id, std::string_view action) {
    const Action* chosen = nullptr;
    for (const auto& a : kActions)
        if (a.word == action) chosen = &a;
    // An unknown word is refused before the run is looked up, whether or not the run exists.
    if (!chosen) return v1::errors::reply(v1::errors::unknown_action);
    auto w = ctx.writer->lock();
    // Comes before the change of state, so "resume" finds a paused run left idle too long already
    // expired.
    sweep_idle_runs(*w);
    (void)quillo_core::store::set_api_run_state(*w, run_id, chosen->new_state, chosen->from_active,
                                                chosen->from_paused, now_us());
    // The result of the change is not looked at: the host learns from the returned state whether
    // its action took hold.
    return run_reply(run_json(ctx, *w, run_id), 200);
}

}  // namespace quillo_tauri::server::v1_ingest
