/*
 * Collects timings from "stage=... ms=..." lines, estimates how many photos finish per second, and
 * writes the lines and periodic snapshots to the performance log. perf_log and
 * perf_mark_photo_done feed the PerfMetrics in the shared PerfStore, and the snapshot reads the
 * rate back; all three reach it through perf.with. They catch what is thrown inside them, so a
 * lost log line does not fail the work being timed.
 */
#include "app/runtime/perf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "app/runtime/periodic.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace applog = quillo_core::applog;

namespace {

// Completion instants kept at most (far more than 20 s of any real pace).
constexpr std::size_t kMaxCompletions = 100'000;

// The whole value must be a number, so "12ms" and "" give none. from_chars also accepts "inf" and
// "nan", which would spoil the totals and the sorting in pct, hence the finite check.
std::optional<double> parse_ms(std::string_view v) {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

void append_perf_file(std::string_view text) {
    if (auto path = applog::perf_log_path())
        applog::append_line(*path, fmt::format("{} {}\n", applog::utc_timestamp(), text), true, false);
}

}  // namespace

// Count, total and maximum cover every sample added, while the ring keeps the latest kStageRing,
// so percentiles follow recent samples only.
void StageStat::add(double ms) {
    ++count;
    total_ms += ms;
    if (count == 1 || ms > max_ms) max_ms = ms;
    ring.push_back(ms);
    while (ring.size() > kStageRing) ring.pop_front();
}

// Takes a fraction, not a percentage, and picks the nearest sample without interpolating. With 10
// samples, 0.95 gives round(8.55) = 9, the largest. It sorts a copy, because the ring's own order
// decides which sample is dropped next.
double StageStat::pct(double x) const {
    if (ring.empty()) return 0;
    std::vector<double> sorted(ring.begin(), ring.end());
    std::sort(sorted.begin(), sorted.end());
    const double last = static_cast<double>(sorted.size() - 1);
    double pos = std::round(x * last);
    if (!(pos > 0)) pos = 0;  // negative fractions and NaN take the smallest
    // Compared before the cast, as converting a double too large for size_t is undefined.
    std::size_t i = pos >= last ? sorted.size() - 1 : static_cast<std::size_t>(pos);
    return sorted[i];
}

// Timings are gathered first and stored at the end, since lr_id may follow them in the line.
// "stage=load lr_id=7 ms=12 read_ms=3" adds 12 to quillo:load and 3 to quillo:load_read.
void PerfMetrics::record_line(std::string_view line) {
    std::string stage;
    std::optional<std::string> lr_id;
    std::vector<std::pair<std::string, double>> timings;
    bool first = true;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        std::string_view field = line.substr(start, end - start);
        pos = end;
        std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) {
            if (first) return;
            continue;
        }
        std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (first) {
            // Only stage lines carry timings.
            if (key != "stage" || value.empty()) return;
            stage = value;
            first = false;
            continue;
        }
        if (key == "lr_id") {
            lr_id = std::string(value);
        } else if (key == "ms") {
            if (auto ms = parse_ms(value)) timings.emplace_back(fmt::format("quillo:{}", stage), *ms);
        } else if (key.size() > 3 && key.ends_with("_ms")) {
            if (auto ms = parse_ms(value))
                timings.emplace_back(fmt::format("quillo:{}_{}", stage, key.substr(0, key.size() - 3)), *ms);
        }
    }
    if (timings.empty()) return;
    // A line without lr_id still counts in stages but leaves last_photo alone.
    if (lr_id && last_lr_id != lr_id) {
        last_lr_id = lr_id;
        last_photo.clear();
    }
    for (auto& [name, ms] : timings) {
        stages[name].add(ms);
        if (lr_id) last_photo[name] = ms;
    }
}

void PerfMetrics::mark_photo_done(Clock::time_point at) {
    completions.push_back(at);
    // Pruning stops at the first entry still in the window, so it relies on instants arriving
    // roughly in time order.
    while (!completions.empty() && (at - completions.front() > kRateWindow || completions.size() > kMaxCompletions))
        completions.pop_front();
}

std::optional<double> PerfMetrics::rate_per_sec(Clock::time_point now) const {
    std::size_t n = 0;
    std::optional<Clock::time_point> oldest;
    for (auto t : completions) {
        // Old entries are skipped here too, because pruning happens only when a photo completes,
        // which may be long ago.
        if (now - t > kRateWindow) continue;
        ++n;
        if (!oldest || t < *oldest) oldest = t;
    }
    if (n < 2) return std::nullopt;
    double span = std::chrono::duration<double>(now - *oldest).count();
    // The lower bound avoids dividing by zero when the completions fall on this very instant.
    // Three completions, the oldest 10 s ago, give 0.3 per second.
    span = std::clamp(span, 0.001, static_cast<double>(kRateWindow.count()));
    return static_cast<double>(n) / span;
}

void perf_log(PerfStore& perf, std::string_view line) {
    try {
        applog::write_stderr(fmt::format("[quillo][perf] {}\n", line));
        perf.with([&](PerfMetrics& m) { m.record_line(line); });
        append_perf_file(line);
    } catch (...) {
        quillo_core::log_caught("perf log: line lost");
    }
}

void perf_mark_photo_done(PerfStore& perf) {
    try {
        perf.with([](PerfMetrics& m) { m.mark_photo_done(PerfMetrics::Clock::now()); });
    } catch (...) {
        quillo_core::log_caught("perf log: photo not counted");
    }
}

std::string perf_snapshot_line(const PerfSnapshot& s, std::optional<double> rate) {
    // A done count above the total gives 0 instead of wrapping to a huge unsigned number.
    std::uint64_t remaining = s.total > s.done ? s.total - s.done : 0;
    std::string rate_text = rate ? fmt::format("{:.2f}", *rate) : "-";
    std::string eta_text = "-";
    // With 300 photos left at 0.5 per second this is 300 / 0.5 / 60 = 10.0 minutes.
    if (rate && *rate > 0) eta_text = fmt::format("{:.1f}", static_cast<double>(remaining) / *rate / 60.0);
    return fmt::format(
        "PERF SNAPSHOT batch={} status={} halted={} done={}/{} rate={} eta_min={} master_reads={} icloud_fetches={}",
        s.batch.empty() ? "-" : s.batch, s.status, s.halted, s.done, s.total, rate_text, eta_text, s.master_reads,
        s.icloud_fetches);
}

void write_perf_snapshot(PerfStore& perf, const PerfSnapshot& s) {
    try {
        auto rate = perf.with([](const PerfMetrics& m) { return m.rate_per_sec(PerfMetrics::Clock::now()); });
        append_perf_file(perf_snapshot_line(s, rate));
    } catch (...) {
        quillo_core::log_caught("perf log: snapshot lost");
    }
}

void spawn_perf_snapshots(PeriodicRunner& runner, std::shared_ptr<PerfStore> perf,
                          std::function<PerfSnapshot()> gather) {
    // The task holds its own share of the store, which therefore lives as long as the task does;
    // whatever gather refers to must last as long.
    runner.every({"perf-snapshot", kPerfSnapshotInterval, kPerfSnapshotInterval},
                 [perf = std::move(perf), gather = std::move(gather)](std::stop_token) {
                     write_perf_snapshot(*perf, gather());
                 });
}

}  // namespace quillo_tauri::server
