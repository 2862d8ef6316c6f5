/*
 * Gathers the state of the running program into one JSON document within a time budget. Two slow
 * parts, database and files, start first on the blocking pool, so they run while the quick reads
 * try each shared value without waiting. A read that finds its lock taken leaves null, or a
 * default such as false, and adds a label to the partial list. Only then are the two parts waited
 * for, each up to its own limit and the common deadline, before the log line and the document are
 * written. The pool tasks own what they use, because they may outlive the call that started them.
 */
#include "app/diagnostics/diagnostics_snapshot.h"

#include <algorithm>
#include <cmath>
#include <ranges>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/stall_watchdog.h"
#include "app/batch/batch_state.h"
#include "app/batch/import_switches.h"
#include "app/bridge/lr_crash_watchdog.h"
#include "app/bridge/lr_plugin_install.h"
#include "app/classify/bounded.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/review/photo_ids.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "app/runtime/plugin_state.h"
#include "app/runtime/settings_mirrors.h"
#include "app/shell/webview_guard.h"
#include "core/diagnostics/diagnostics_inputs.h"
#include "core/diagnostics/lr_crash_reports.h"
#include "core/diagnostics/report_body.h"
#include "core/inference/compute_units.h"
#include "core/inference/detector.h"
#include "core/store/catalogs.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace dg = quillo_core::diagnostics;

// A plug-in heard from this recently counts as connected; a progress
// record updated this recently counts as active.
constexpr std::uint64_t kLiveSecs = 30;
// Applied after sorting, so the tasks that have been longest in their stage are the ones kept.
constexpr std::size_t kInflightListed = 24;
constexpr std::size_t kCrashSummaries = 5;
// Stands in for the detector threshold when that setting is locked, so the backlog can still be
// counted.
constexpr float kThresholdWhenBusy = 0.5f;

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

// A time later than now, for example after the system clock was set back, gives 0 instead of
// wrapping to a huge unsigned age.
std::uint64_t age_since(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

// A single-precision setting as the double it widens to, not re-rounded;
// non-finite values are null.
json f32_json(float v) {
    // Widening is exact, so 0.5 stays 0.5 while 0.1 shows as about 0.10000000149, the value the
    // program really compares with.
    const double d = static_cast<double>(v);
    if (!std::isfinite(d)) return nullptr;
    return d;
}

// The shape the loaded-model serialiser writes: this build runs every
// model through ONNX Runtime, unencrypted.
json loaded_model_json(std::string_view name, const std::optional<std::string>& version) {
    return json{{"name", name},
                {"version", version ? json(*version) : json(nullptr)},
                {"engine", "onnxruntime"},
                {"accelerator", nullptr},
                {"encrypted", false},
                {"requiredEdge", nullptr}};
}

// The defaults are what remains if a query yields nothing: an empty list and a backlog of 0. The
// whole part being late is told apart by the optional around it.
struct DatabasePart {
    std::vector<quillo_core::store::SourceSize> sources;
    std::int64_t pending = 0;
};

struct FilesPart {
    json lr_reports = json::array();
    json own_reports = json::array();
    std::vector<std::string> panics;
    std::optional<std::string> os_version;
};

// Up to five summaries of the newest crash reports whose file names begin
// with `prefix`; unreadable or unparsable ones are skipped.
json crash_summaries(std::string_view prefix) {
    json out = json::array();
    for (const auto& path : dg::lr_crash_reports::recent_ips_files(prefix)) {
        // Counts the summaries produced, not the files tried, so a report that cannot be parsed
        // does not use up one of the five places.
        if (out.size() >= kCrashSummaries) break;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The text is checked before parsing, while the file name is made valid instead, because
        // invalid UTF-8 would make the JSON library throw when the document is written out.
        if (in.bad() || !quillo_core::taxonomy::valid_utf8(text)) continue;
        const std::string name = quillo_core::taxonomy::utf8_lossy(path.filename().string());
        if (name.empty()) continue;
        if (auto summary = dg::lr_crash_reports::parse_ips(text, name)) out.push_back(std::move(*summary));
    }
    return out;
}

// Runs `work` on the blocking pool; the future it gives is waited for with
// a limit, and a late result is simply never read.
template <class T, class F>
std::future<T> on_pool(BlockingPool& pool, F work) {
    // The task holds the promise through a shared pointer, so setting the result stays valid after
    // the caller has given up. Unlike a future from std::async, this one does not block when it is
    // destroyed, which is what allows a late part to be abandoned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    pool.spawn([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            // An exception is carried to the future, where wait_until turns it into an empty
            // result.
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

template <class T>
std::optional<T> wait_until(std::future<T>& f, Clock::time_point until) {
    // A moment already past still makes this a plain check, so a part that has finished is
    // accepted even when no time is left.
    if (f.wait_until(until) != std::future_status::ready) return std::nullopt;
    try {
        // get() rethrows what the task threw; the caller sees an empty optional for a failed part
        // just as for a late one.
        return f.get();
    } catch (...) {
        return std::nullopt;
    }
}

// A non-blocking attempt on a plain mutex: fn() under it, or none.
template <class F>
auto try_under(std::mutex& mu, F&& fn) -> std::optional<std::invoke_result_t<F>> {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // The result is built before the lock is released. When fn itself returns an optional, the
    // outer one says whether the lock was free and the inner one whether a value was there.
    return fn();
}

// Sources with 4, 0 and 2 images give a total of 3, withImages 2, one row in emptyOnes and all
// three in list.
json sources_json(const std::vector<quillo_core::store::SourceSize>& rows) {
    json empty = json::array(), list = json::array();
    std::size_t with_images = 0;
    for (const auto& r : rows) {
        if (r.images > 0) ++with_images;
        else empty.push_back(json{{"kind", r.kind}, {"name", r.name}});
        list.push_back(json{{"images", r.images}, {"kind", r.kind}, {"name", r.name}});
    }
    return json{{"total", rows.size()}, {"withImages", with_images}, {"emptyOnes", empty}, {"list", list}};
}

}  // namespace

DiagnosticsSnapshot collect_diagnostics_bounded(const DiagnosticsContext& ctx, const DiagnosticsBudget& budget) {
    // Labels are added in the order the reads are tried. The detector threshold is read twice,
    // here and again among the settings, so its label can occur twice.
    std::vector<std::string> partial;
    auto busy = [&](std::string label) { partial.push_back(std::move(label)); };

    // 1. The deadline.
    const auto deadline = Clock::now() + budget.total;

    // 2. The detector threshold for the backlog count.
    float threshold = kThresholdWhenBusy;
    if (auto t = ctx.mirrors->rtdetr_min_confidence.try_with([](float v) { return v; })) threshold = *t;
    else busy("settings.rtdetrMinConfidence");

    // 3. The two background parts.
    const auto db_started = Clock::now();
    // Captures copies of the shared pointers and the threshold, never ctx itself, since the task
    // may still be running after this function has returned.
    auto db_part = on_pool<DatabasePart>(
        *ctx.blocking, [gates = ctx.gates, pool = ctx.read_pool, threshold]() {
            // Removals hold this lock for writing; the counts wait for them.
            auto shared = gates->removal_gate.read();
            DatabasePart out;
            {
                // Each query takes the connection in its own block, so it is given back between
                // the two. If the first query fails, the list stays empty and the count still
                // runs.
                auto conn = pool->lock();
                if (auto rows = quillo_core::store::source_sizes(conn.conn())) out.sources = std::move(*rows);
            }
            {
                auto conn = pool->lock();
                out.pending = detections::count_unclassified_images(conn.conn(), threshold);
            }
            return out;
        });
    // Started before the database part is waited for, so the two parts overlap and the files cost
    // little extra time.
    auto files_part = on_pool<FilesPart>(*ctx.blocking, [] {
        FilesPart out;
        out.lr_reports = crash_summaries("Adobe Lightroom Classic-");
        out.own_reports = crash_summaries("Quillo-");
        out.panics = dg::recent_panic_lines();
        out.os_version = dg::os_version();
        return out;
    });

    // 4. Now.
    const std::uint64_t now = unix_secs_now();

    // 5. The quick reads, one lock at a time, never waiting.
    json lightroom = json::object();
    // 5.1 The heartbeat.
    bool connected = false;
    json heartbeat_age = nullptr;
    // A free lock with no heartbeat recorded leaves the age null without a label; only a taken
    // lock is reported as busy.
    if (auto hb = try_under(ctx.plugin->heartbeat_mu, [&] { return ctx.plugin->lr_heartbeat_at; })) {
        if (*hb) {
            const auto age = age_since(now, **hb);
            heartbeat_age = age;
            // The limit is exclusive: an age of 29 seconds counts as connected, 30 does not.
            connected = age < kLiveSecs;
        }
    } else {
        busy("lightroom.heartbeat");
    }
    lightroom["connected"] = connected;
    lightroom["heartbeatAgeSecs"] = heartbeat_age;

    // 5.2 What the plug-in reported, and the version the program installs.
    auto opt_text = [](const std::optional<std::optional<std::string>>& v) -> json {
        // Busy and absent both become null here; the label in the partial list is what tells them
        // apart.
        return v && *v ? json(**v) : json(nullptr);
    };
    auto copy_text = [](const std::optional<std::string>& v) { return v; };
    auto catalog = try_under(ctx.plugin->heartbeat_mu, [&] { return ctx.plugin->lr_catalog; });
    if (!catalog) busy("lightroom.catalog");
    auto catalog_path = try_under(ctx.plugin->heartbeat_mu, [&] { return ctx.plugin->lr_catalog_path; });
    if (!catalog_path) busy("lightroom.catalogPath");
    // The plug-in does not report its own version to this program, so the
    // reported version is always missing.
    const std::optional<std::string> reported_version;
    auto bundled = ctx.plugin_setup->bundled_version.try_with(copy_text);
    if (!bundled) busy("lightroom.bundledPluginVersion");
    lightroom["catalog"] = opt_text(catalog);
    lightroom["catalogPath"] = opt_text(catalog_path);
    lightroom["pluginVersion"] = reported_version ? json(*reported_version) : json(nullptr);
    lightroom["pluginOutdated"] =
        bundled && *bundled && connected && (!reported_version || *reported_version != **bundled);

    // 5.3 The plug-in's processing.
    json processing = nullptr;
    if (auto p = ctx.identify->processing_progress.try_with([](const ProcessingProgress& p) { return p; })) {
        // Zero marks a record that was never updated. Without this test its age would be the whole
        // time since the epoch.
        const bool known = p->updated_at != 0;
        // Active needs a non-zero total, a known update time and an update within the last 30
        // seconds, so a run that stopped reporting ceases to count as active by itself.
        processing = json{{"active", p->total != 0 && known && age_since(now, p->updated_at) < kLiveSecs},
                          {"current", p->max_index},
                          {"filename", p->label ? json(*p->label) : json(nullptr)},
                          {"lastAtAgoSecs", known ? json(age_since(now, p->updated_at)) : json(nullptr)},
                          {"rerunActive", p->rerun_active},
                          {"total", p->total}};
    } else {
        busy("processing");
    }

    // 5.4 The batch and, under its lock, the chain record.
    json batch = nullptr;
    // Set inside the locked read and turned into a label after it, because the batch itself was
    // read even when its chain was not.
    bool chain_busy = false;
    if (auto b = ctx.batches->batch.try_with([&](const BatchState& st) {
            json j = st.to_json();
            auto chain = ctx.batches->active_chain.try_with([&](const std::optional<ActiveChain>& c) -> json {
                // The record is used only if its kind and label match the batch just read. A
                // record of another batch gives a null chain, which is not a busy read and gets no
                // label.
                if (c && c->kind == st.kind && c->label == st.name) return c->chain.to_json();
                return nullptr;
            });
            chain_busy = !chain;
            j["chain"] = chain ? *chain : json(nullptr);
            return j;
        })) {
        batch = std::move(*b);
        if (chain_busy) busy("batch.chain");
    } else {
        busy("batch");
    }

    // 5.5 The ingest tasks in flight, oldest stage first.
    json inflight = nullptr;
    // The tasks are copied under the lock and sorted after it is released, which keeps the lock
    // short for the ingest itself.
    if (auto tasks = ctx.ingest_tasks->tasks.try_with([](const std::map<std::uint64_t, IngestInflight>& m) {
            return std::vector<IngestInflight>(std::views::values(m).begin(), std::views::values(m).end());
        })) {
        // Tasks with equal age keep the ascending key order of the map. With 30 tasks, the 24
        // oldest stages stay and the 6 most recent are dropped.
        std::stable_sort(tasks->begin(), tasks->end(), [&](const IngestInflight& a, const IngestInflight& b) {
            return age_since(now, a.stage_since) > age_since(now, b.stage_since);
        });
        if (tasks->size() > kInflightListed) tasks->resize(kInflightListed);
        inflight = json::array();
        for (const auto& t : *tasks)
            inflight.push_back(json{{"lrId", t.lr_id},
                                    {"stage", t.stage},
                                    {"stageAgeSecs", age_since(now, t.stage_since)},
                                    {"taskAgeSecs", age_since(now, t.started)}});
    } else {
        busy("ingestInflight");
    }

    // 5.6 The crash watchdog's counters.
    if (auto s = ctx.lr_crash_stats->try_with([](const bridge::LrCrashStats& s) { return s.to_json(); })) {
        lightroom["crashRecovery"] = std::move(*s);
    } else {
        lightroom["crashRecovery"] = nullptr;
        busy("lightroom.crashRecovery");
    }

    // 5.7 The model slots and what they hold.
    json models = json::object();
    auto& det = *ctx.detector_slot;
    auto& spc = *ctx.species;
    // Each model member makes its own attempt on the slot's mutex, so one can be present while its
    // neighbour is null, and two of them may describe slightly different moments.
    if (auto v = try_under(det.mu, [&] { return det.session != nullptr; })) models["modelReady"] = *v;
    else models["modelReady"] = nullptr, busy("models.modelReady");
    if (auto v = try_under(spc.mu, [&] { return spc.engine != nullptr; })) models["bioclipReady"] = *v;
    else models["bioclipReady"] = nullptr, busy("models.bioclipReady");
    // Null without a label means that no detector is loaded.
    if (auto v = try_under(det.mu, [&]() -> json {
            return det.session ? loaded_model_json("rtdetr", det.identity) : json(nullptr);
        }))
        models["detector"] = std::move(*v);
    else
        models["detector"] = nullptr, busy("models.detector");
    if (auto v = try_under(spc.mu, [&]() -> json {
            if (!spc.engine) return nullptr;
            // A second try inside the slot's lock. If the identity is locked or unset, the
            // engine's own model version is used and nothing is marked as busy.
            auto identity = spc.identity.try_with([](const std::optional<std::string>& i) { return i; });
            std::optional<std::string> version = identity && *identity ? *identity : spc.engine->model_version();
            return loaded_model_json("bioclip", version);
        }))
        models["speciesId"] = std::move(*v);
    else
        models["speciesId"] = nullptr, busy("models.speciesId");

    // 5.8 The settings, in their fixed order.
    json settings = json::object();
    const auto& m = *ctx.mirrors;
    // The key serves both as the member name and, with "settings." in front, as the busy label, so
    // the two cannot drift apart.
    auto read_f32 = [&](const quillo_core::Guarded<float>& g, const char* key) {
        if (auto v = g.try_with([](float f) { return f; })) settings[key] = f32_json(*v);
        else settings[key] = nullptr, busy(std::string("settings.") + key);
    };
    auto read_bool = [&](const quillo_core::Guarded<bool>& g, const char* key) {
        if (auto v = g.try_with([](bool b) { return b; })) settings[key] = *v;
        else settings[key] = nullptr, busy(std::string("settings.") + key);
    };
    read_f32(m.rtdetr_min_confidence, "rtdetrMinConfidence");
    read_f32(m.bioclip_min_confidence, "bioclipMinConfidence");
    if (auto v = m.thumbnail_size.try_with([](std::uint32_t s) { return s; })) settings["thumbnailSize"] = *v;
    else settings["thumbnailSize"] = nullptr, busy("settings.thumbnailSize");
    read_bool(m.auto_write_keywords, "autoWriteKeywords");
    read_bool(m.bioclip_enabled, "bioclipEnabled");
    read_bool(m.coreml_enabled, "coremlEnabled");
    read_bool(m.diag_dump, "diagDump");

    // 6. The database part, at most 5 s more and never past the deadline.
    const auto db = wait_until(db_part, std::min(Clock::now() + budget.database, deadline));
    if (!db) busy("database");
    // Measures from the start of the task to this point, so it includes the quick reads and any
    // wait, not only the queries.
    const auto db_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - db_started).count();

    // 7. The files part, the same.
    const auto files = wait_until(files_part, std::min(Clock::now() + budget.files, deadline));
    if (!files) busy("files");

    // 8. One log line with the database time and whatever was left out.
    std::string line = fmt::format("[diagnostics] db reads {} ms", db_ms);
    if (!db) line += " — TIMED OUT, sent without them";
    if (!partial.empty()) line += " · partial (busy or slow): " + fmt::format("{}", fmt::join(partial, ", "));
    quillo_core::applog::durable(line);

    // 9. The document. Only the two model-record locks are waited for.
    json detector_load_error = nullptr;
    {
        // Held only while the error is copied, and released before the execution record is read.
        std::lock_guard lock(det.mu);
        if (det.last_error) detector_load_error = det.last_error->to_json();
    }
    json detector_ep = nullptr;
    if (auto ep = det.ep_record.get()) detector_ep = ep->to_json();
    models["detectorEp"] = std::move(detector_ep);
    models["detectorLoadError"] = std::move(detector_load_error);
    models["detectorRuntime"] = quillo_core::inference::detector_runtime_stats().to_json();
    // No acceleration on this platform can degrade.
    models["gpuAccelDegraded"] = false;

    // An empty list can mean no reports or a files part that did not arrive; the "files" label
    // marks the second case.
    lightroom["crashReports"] = files ? files->lr_reports : json::array();

    json app = {
        {"arch", kArch},
        {"channel", update_channel()},
        {"crashReports", files ? files->own_reports : json::array()},
        {"gpuNames", nullptr},
        {"os", "linux"},
        {"osVersion", files && files->os_version ? json(*files->os_version) : json(nullptr)},
        {"recentPanics", files ? json(files->panics) : json::array()},
        {"sources", db ? sources_json(db->sources) : json(nullptr)},
        {"version", dg::app_version()},
        {"webviewCrashes", quillo_tauri::shell::webview_guard::stats_json()},
    };

    json doc = {
        {"app", std::move(app)},
        {"batch", std::move(batch)},
        {"bioclipClassifyTimeouts", ctx.classify_breaker->abandoned.load()},
        {"bioclipHangBreakerOpen", ctx.classify_breaker->open.load()},
        {"bioclipPending", db ? json(db->pending) : json(nullptr)},
        {"bioclipPermitsFree", ctx.ingest_tasks->bioclip_permits.available()},
        {"coremlPolicy", quillo_core::inference::coreml_compute_policy_summary()},
        {"dbTimedOut", !db},
        {"identifyInflight", ctx.identify->identify_inflight->load()},
        {"ingestInflight", std::move(inflight)},
        {"ingestPermitsCap", dg::ingest_permits_cap()},
        {"ingestPermitsFree", ctx.ingest_tasks->ingest_permits.available()},
        {"lightroom", std::move(lightroom)},
        {"models", std::move(models)},
        {"partial", partial},
        {"persistPermitsFree", ctx.ingest_tasks->persist_permits.available()},
        {"processing", std::move(processing)},
        {"settings", std::move(settings)},
        {"thumbnailsDir", quillo_core::taxonomy::utf8_lossy(ctx.thumbnails_dir.string())},
    };
    return DiagnosticsSnapshot{std::move(doc), std::move(partial)};
}

void register_diagnostics_routes(Router& router, const DiagnosticsContext& ctx) {
    // The snapshot may wait for seconds, so it is handed to the blocking pool. Called without a
    // budget, it uses the default limits.
    router.get("/debug/diagnostics", blocking_handler(*ctx.blocking, [ctx](Request&) {
                   return Response::json(collect_diagnostics_bounded(ctx).document);
               }));
}

}  // namespace quillo_tauri::server
