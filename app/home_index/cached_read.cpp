#include "app/home_index/cached_read.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "app/batch/batch_state.h"
#include "app/home_index/home_index_slot.h"
#include "app/home_index/response_cache.h"
#include "app/models/detector_slot.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/background.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"

namespace quillo_tauri::server {

namespace {

// An answer of another generation may be served while a batch runs or is
// paused, or while background writers are busy.
bool allow_stale(const HomeIndexContext& ctx) {
    if (ctx.batches) {
        const auto status = ctx.batches->batch.with([](const BatchState& b) { return b.status; });
        if (status == BatchStatus::running || status == BatchStatus::paused) return true;
    }
    BackgroundWritingInputs in;
    if (ctx.last_background_write_ms)
        in.last_background_write_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ctx.last_background_write_ms->load()));
    if (auto now = unix_now_ms()) in.now_unix_ms = *now;
    in.now_steady = std::chrono::steady_clock::now();
    return background_writing(in);
}

std::uint64_t generation(const HomeIndexContext& ctx) { return ctx.data_gen ? ctx.data_gen->generation() : 0; }

struct Computed {
    InflightResult result;
    bool store = false;
    std::uint64_t generation = 0;
    std::chrono::nanoseconds took{0};
};

// One computation under the shared side of the gate, on one pooled reader.
Computed compute_once(const HomeIndexContext& ctx, const DashComputation& compute) {
    auto gate = ctx.gates->removal_gate.read();
    const std::uint64_t g0 = generation(ctx);
    const auto start = std::chrono::steady_clock::now();
    std::optional<quillo_core::Result<DashValue>> out;
    std::optional<std::uint64_t> stale;
    std::string fault;
    {
        auto reader = ctx.read_pool->lock();
        SERVED_STALE.reset();
        try {
            out = compute(reader.conn());
        } catch (const std::exception& e) {
            fault = std::string("the computation failed: ") + e.what();
        } catch (...) {
            fault = "the computation failed";
        }
        stale = std::exchange(SERVED_STALE, std::nullopt);
    }
    Computed c;
    if (!out) {
        c.result = std::move(fault);
        return c;
    }
    if (!*out) {
        c.result = out->error().to_string();
        return c;
    }
    // Invalid UTF-8 in a stored text is replaced, so serialising never fails.
    auto body = std::make_shared<const std::string>(
        (*out)->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    c.took = std::chrono::steady_clock::now() - start;
    c.generation = stale && *stale <= g0 ? *stale : g0;
    c.store = !(*out)->failed;
    c.result = MarkedBody{std::move(body), stale.has_value()};
    return c;
}

// The computation, then its body stored unless it met a failure.
InflightResult compute_and_keep(const HomeIndexContext& ctx, const std::string& key, const DashComputation& compute) {
    Computed c = compute_once(ctx, compute);
    if (c.store) {
        const auto& marked = std::get<MarkedBody>(c.result);
        ctx.dashboard_cache->put_marked(key, c.generation, marked.body, c.took, marked.stale);
    }
    return std::move(c.result);
}

}  // namespace

std::uint64_t dashboard_generation(const HomeIndexContext& ctx) { return generation(ctx); }
bool dashboard_stale_allowed(const HomeIndexContext& ctx) { return allow_stale(ctx); }

std::string floor_text(float floor) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, floor, std::chars_format::fixed);
    if (ec != std::errc()) return "0.5";
    return std::string(buf, end);
}

float dashboard_floor(const HomeIndexContext& ctx) {
    return ctx.mirrors ? ctx.mirrors->rtdetr_min_confidence.get() : 0.5f;
}

bool detector_loaded(const HomeIndexContext& ctx) {
    if (!ctx.detector_slot) return false;
    std::lock_guard lock(ctx.detector_slot->mu);
    return ctx.detector_slot->session != nullptr;
}

void cached_read_json(const HomeIndexContext& ctx, std::string_view route, const QueryMap& params,
                      std::string_view suffix, const DashComputation& compute, const Responder& res) {
    if (!ctx.dashboard_cache || !ctx.gates || !ctx.read_pool) {
        res.send(computed_response(std::string("the dashboards are not set up")));
        return;
    }
    ResponseCache& cache = *ctx.dashboard_cache;
    std::string key = cache_key(route, params, suffix);
    {
        auto gate = ctx.gates->removal_gate.read();
        const bool stale_ok = allow_stale(ctx);
        if (auto hit = cache.get_marked(key, generation(ctx), stale_ok)) {
            res.send(json_response(hit->body, hit->stale));
            return;
        }
    }  // a miss gives the gate back before the computation takes its own hold
    // Should the leader go without an answer, a waiter computes for itself
    // in its route's lane: queued there, it holds no thread until a worker
    // takes it, and it looks neither in the cache nor for a leader again.
    auto alone = [ctx, key, compute, res] {
        if (!ctx.blocking) throw std::runtime_error("no blocking pool");
        ctx.blocking->spawn(res, [ctx, key, compute, res] { res.send(computed_response(compute_and_keep(ctx, key, compute))); });
    };
    // A waiter returns at once: the leader answers it.
    InflightSlot slot(cache, key, res, std::move(alone));
    if (!slot.leader()) return;
    InflightResult result = compute_and_keep(ctx, key, compute);
    slot.finish(result);
    res.send(computed_response(result));
}

}  // namespace quillo_tauri::server
