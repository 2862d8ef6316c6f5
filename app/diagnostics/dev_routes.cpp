/*
 * Builds the live metrics document and registers the small routes that read, reset or log
 * development state. dev_metrics copies the batch counts under the batch lock, lets that lock go,
 * then computes everything else under the metrics lock, taking the skip log's snapshot inside it.
 * The handlers capture the context by value, so the shared pointers they use stay valid for as
 * long as the router keeps them. Text from the interface passes through trace_line before it
 * reaches the log.
 */
#include "app/diagnostics/dev_routes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/skip_log.h"
#include "app/batch/batch_facts.h"
#include "app/batch/batch_state.h"
#include "app/runtime/perf.h"
#include "app/runtime/settings_mirrors.h"
#include "core/inference/compute_units.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace {

using nlohmann::json;
namespace tx = quillo_core::taxonomy;

// A limit in bytes, not characters, applied after control characters have been replaced.
constexpr std::size_t kTraceMaxBytes = 500;
// Caps only the listed entries; the totals beside them still count every recorded reason.
constexpr std::size_t kRecentSkips = 200;
constexpr double kWindowSecs = 20.0;

// JSON has no notation for NaN or infinity, so such a value is written as an explicit null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// "bucket:task" at the first colon; without one the bucket is "quillo".
std::pair<std::string, std::string> split_name(const std::string& name) {
    // Only the first colon splits: "a:b:c" gives {"a", "b:c"}, and "decode" gives {"quillo",
    // "decode"}.
    const auto colon = name.find(':');
    if (colon == std::string::npos) return {"quillo", name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// Objects keyed by (bucket, task), in byte order of both.
void sort_by_name(std::vector<std::pair<std::pair<std::string, std::string>, json>>& rows) {
    // Compares the keys alone, so the JSON values never take part in the order. Sorting the split
    // pair rather than the raw name puts a name without a bucket among the "quillo" rows.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// A stage that has not run yet counts as 0 ms, so the sums below need no special case. The lookup
// uses find because the map is const here and must not gain entries.
double stage_total(const PerfMetrics& m, const std::string& name) {
    auto it = m.stages.find(name);
    return it == m.stages.end() ? 0.0 : it->second.total_ms;
}

}  // namespace

// Works in two passes, replacement first and cutting second, because a two-byte control character
// shrinks to one space and the limit must apply to the final length.
std::string trace_line(std::string_view line) {
    std::string clean;
    clean.reserve(line.size());
    while (!line.empty()) {
        const std::string_view ch = tx::utf8_prefix(line, 1);
        line.remove_prefix(ch.size());
        const auto b0 = static_cast<unsigned char>(ch[0]);
        const bool c0 = ch.size() == 1 && (b0 < 0x20 || b0 == 0x7F);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the lead byte and an upper bound on
        // the second byte are enough to recognise them.
        const bool c1 = ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
        if (c0 || c1) clean += ' ';
        else clean += ch;
    }
    // The longest prefix of whole characters within the limit.
    std::size_t cut = 0;
    std::string_view rest = clean;
    while (!rest.empty()) {
        const auto ch = tx::utf8_prefix(rest, 1);
        // With 499 bytes kept, a two-byte character would make 501, so the loop stops and the
        // result is 499 bytes long.
        if (cut + ch.size() > kTraceMaxBytes) break;
        cut += ch.size();
        rest.remove_prefix(ch.size());
    }
    clean.resize(cut);
    return clean;
}

json dev_metrics(const DevRoutesContext& ctx) {
    // 1–2. The instant, the CoreML switch, the batch's counts.
    const auto now = PerfMetrics::Clock::now();
    const bool coreml = ctx.mirrors->coreml_enabled.get();
    // Both counts are copied in one locked read, so they belong to the same moment of the batch.
    // The metrics are read a little later and may already be ahead of them.
    const auto [total, done] =
        ctx.batches->batch.with([](const BatchState& b) { return std::pair{b.total, b.done}; });

    // 3–10. Everything else under the metrics lock, the skip log inside it.
    return ctx.perf->with([&](const PerfMetrics& m) {
        std::vector<std::pair<std::pair<std::string, std::string>, json>> last, agg;
        for (const auto& [name, ms] : m.last_photo) {
            auto key = split_name(name);
            last.push_back({key, json{{"bucket", key.first}, {"task", key.second}, {"ms", num(ms)}}});
        }
        for (const auto& [name, st] : m.stages) {
            auto key = split_name(name);
            // The mean is guarded against a count of zero, which would otherwise divide 0 by 0.
            agg.push_back({key, json{{"bucket", key.first},
                                     {"task", key.second},
                                     {"count", st.count},
                                     {"mean", num(st.count == 0 ? 0.0 : st.total_ms / static_cast<double>(st.count))},
                                     {"p50", num(st.pct(0.5))},
                                     {"p95", num(st.pct(0.95))},
                                     {"max", num(st.max_ms)},
                                     {"total", num(st.total_ms)}}});
        }
        sort_by_name(last);
        sort_by_name(agg);
        json last_photo = json::array(), aggregate = json::array();
        for (auto& r : last) last_photo.push_back(std::move(r.second));
        for (auto& r : agg) aggregate.push_back(std::move(r.second));

        // Speed and the estimate of the time left.
        const auto rate = m.rate_per_sec(now);
        // The comparison keeps a done count above the total from wrapping to a huge unsigned
        // number; total 10 and done 12 gives 0.
        const std::uint64_t remaining = total > done ? total - done : 0;
        json eta = nullptr;
        // Images divided by images per second, then by 60: 120 left at 2 per second is 1 minute.
        // It stays null without a rate, at rate zero, or when nothing is left.
        if (rate && *rate > 0 && remaining > 0) eta = num(static_cast<double>(remaining) / *rate / 60.0);

        // How the encoder's time splits between the accelerator and the CPU.
        const double e = stage_total(m, "quillo:bioclip_encode");
        // Decoding, preprocessing and search are booked as CPU time whichever accelerator runs the
        // encoder.
        const double cpu_ms = stage_total(m, "quillo:bioclip_decode") + stage_total(m, "quillo:bioclip_preprocess") +
                              stage_total(m, "quillo:bioclip_search");
        const double t = e + cpu_ms;
        std::string accelerator = "CPU";
        if (coreml) {
            const int units = quillo_core::inference::compute_units_for("ENCODER");
            // Units 1 is reported as GPU, 2 and 3 as ANE, and any other value as CPU. With the
            // switch off the setting is not consulted and the label stays CPU.
            accelerator = units == 1 ? "GPU" : (units == 2 || units == 3) ? "ANE" : "CPU";
        }
        double ane = 0, gpu = 0, cpu = 0;
        if (t > 0) {
            // With 300 ms of encoding and 100 ms of CPU stages, the accelerator gets 75 and the
            // CPU 25. When the encoder itself runs on the CPU, the whole time is the CPU's. Before
            // any stage has run, all three stay 0.
            if (accelerator == "ANE") ane = e / t * 100, cpu = cpu_ms / t * 100;
            else if (accelerator == "GPU") gpu = e / t * 100, cpu = cpu_ms / t * 100;
            else cpu = 100;
        }

        // The skip log, newest first.
        const SkipLogSnapshot skips = ctx.skip_log->snapshot();
        std::uint64_t skip_total = 0;
        std::vector<std::pair<std::string, std::uint64_t>> counts(skips.counts.begin(), skips.counts.end());
        for (const auto& c : counts) skip_total += c.second;
        // Largest count first; the stable sort keeps reasons with equal counts in the order the
        // snapshot gave them.
        std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        json counts_json = json::array(), recent = json::array();
        for (const auto& [reason, n] : counts) counts_json.push_back(json{{"reason", reason}, {"count", n}});
        for (auto it = skips.entries.rbegin(); it != skips.entries.rend() && recent.size() < kRecentSkips; ++it)
            recent.push_back(json{{"lrId", it->lr_id}, {"reason", it->reason}, {"source", it->path}, {"label", it->label}});

        return json{
            {"lastLrId", m.last_lr_id ? json(*m.last_lr_id) : json(nullptr)},
            {"lastPhoto", std::move(last_photo)},
            {"aggregate", std::move(aggregate)},
            {"skips", {{"total", skip_total}, {"counts", std::move(counts_json)}, {"recent", std::move(recent)}}},
            {"speed",
             {{"windowSecs", kWindowSecs},
              {"imagesPerSec", rate ? num(*rate) : json(nullptr)},
              {"etaMinutes", eta},
              {"remaining", remaining}}},
            {"bioclipCompute",
             {{"accelerator", accelerator},
              {"anePct", num(ane)},
              {"gpuPct", num(gpu)},
              {"cpuPct", num(cpu)},
              {"encodeMs", num(e)},
              {"cpuMs", num(cpu_ms)}}},
        };
    });
}

void register_dev_routes(Router& router, const DevRoutesContext& ctx) {
    router.get("/dev/metrics", [ctx](Request&, Responder res) { res.send(Response::json(dev_metrics(ctx))); });
    router.post("/dev/metrics", [ctx](Request&, Responder res) {
        // Assigning a fresh object resets every metric in one locked step. The skip log is cleared
        // afterwards, outside that lock, so a reader in between can see new metrics beside old
        // skips.
        ctx.perf->with([](PerfMetrics& m) { m = PerfMetrics{}; });
        ctx.skip_log->clear();
        res.send(Response::json({{"ok", true}}));
    });
    router.post(
        "/debug/client-trace",
        [](Request& req, Responder res) {
            // A missing body, a non-object or a "line" that is not a string is ignored, and the
            // answer is 204 all the same.
            if (req.json && req.json->is_object()) {
                auto it = req.json->find("line");
                if (it != req.json->end() && it->is_string())
                    quillo_core::applog::durable_only("[trace] " + trace_line(it->get<std::string>()));
            }
            res.send(Response::empty(204));
        },
        RouteOptions().json());
    router.get("/debug/recent-requests", [ctx](Request&, Responder res) {
        res.send(Response::text(200, request_journal::dump(*ctx.request_journal)));
    });
    router.post("/debug/perf-snapshot", [ctx](Request&, Responder res) {
        write_perf_snapshot(*ctx.perf, perf_snapshot_of(*ctx.batches));
        res.send(Response::json({{"ok", true}}));
    });
    // A GET that changes a setting: like every route it takes the local
    // token, so a page of another site cannot flip it.
    router.get("/debug/stress-test-workers", [ctx](Request& req, Responder res) {
        // Without "on" the route only reports the current value. "TRUE" and "1" switch it on; any
        // other text switches it off.
        if (auto on_text = req.query_value("on")) {
            const bool on = tx::iequals_ascii(*on_text, "true") || *on_text == "1";
            ctx.mirrors->stress_test_workers.set(on);
            {
                // The writer lock is released at the end of this block, before the answer is sent.
                // The answer is read from the mirror, not from the stored setting.
                auto w = ctx.writer->lock();
                (void)quillo_core::database_migrations::set_setting(*w, "stress_test_workers", on ? "1" : "0");
                std::fprintf(stderr, "[quillo] STRESS TEST MODE %s via /debug/stress-test-workers\n",
                             on ? "ENABLED" : "disabled");
            }
        }
        res.send(Response::json({{"ok", true}, {"stress_test_workers", ctx.mirrors->stress_test_workers.get()}}));
    });
}

}  // namespace quillo_tauri::server
