/*
 * Runs measurements against a PhotoKitAccess and returns them as ProbeResult lists or as JSON
 * whose keys keep insertion order. The matrix, sweep, ladder and prefetch functions time requests
 * through probe_one, where a negative ms is treated as no answer. The two long runs render asset
 * after asset and call journal_line before each render, so the journal on disk is already ahead of
 * the work when a render ends the process. Everything runs on the calling thread, one request
 * after another, and the functions share no state beyond the access object.
 */
#include "app/photos/apple_diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace quillo_tauri::server::apple_photos {

namespace {

using nlohmann::ordered_json;

// One journal line, appended and flushed before the work it names; a
// journal that cannot be written is skipped.
void journal_line(const std::filesystem::path& journal, std::string_view what, const std::string& id) {
    // The error is dropped on purpose: if the directory is missing after this, the open below
    // fails and the line is skipped.
    std::error_code ec;
    std::filesystem::create_directories(journal.parent_path(), ec);
    // O_APPEND adds to what earlier runs wrote, and reopening for each line means nothing has to
    // be closed if the process dies during a render.
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = fmt::format("{} {}\n", what, id);
    (void)!::write(fd, line.data(), line.size());
    ::fdatasync(fd);
    ::close(fd);
}

std::string px(std::uint32_t w, std::uint32_t h) { return fmt::format("{}x{}", w, h); }

// The steady clock keeps a change of the system time out of the measurement; the result has a
// fractional part.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

const std::vector<RequestStrategy>& probe_matrix_strategies() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. The two fast-async-800 rows ending in net and NONET differ only in label and fifth
    // value, so comparing them isolates that one setting.
    static const std::vector<RequestStrategy> rows{
        {"opportunistic-async-800-net", 0, false, 2, true, 800, true, false},
        {"opportunistic-async-256-net", 0, false, 1, true, 256, true, false},
        {"opportunistic-async-none-net", 0, false, 0, true, 800, true, false},
        {"fast-async-800-net", 2, false, 2, true, 800, true, false},
        {"fast-async-800-NONET", 2, false, 2, false, 800, true, false},
        {"CACHING-fast-async-800-fast", 2, false, 1, true, 800, true, true},
        {"hq-sync-800-net (actuel)", 1, true, 2, true, 800, false, false},
    };
    return rows;
}

std::vector<ProbeResult> probe_matrix(PhotoKitAccess& access, const std::string& id) {
    std::vector<ProbeResult> out;
    // Requests run in row order, so result i belongs to strategy i.
    for (const auto& s : probe_matrix_strategies()) out.push_back(access.probe_one(id, s));
    return out;
}

ordered_json probe_sweep(PhotoKitAccess& access, std::uint64_t n) {
    std::uint64_t scanned = 0, local = 0;
    ordered_json cloud = ordered_json::array();
    const RequestStrategy detect{"detect", 1, true, 2, false, 800, false, false};
    const auto assets = access.enumerate_assets();
    // Three limits end the sweep: the end of the library, n assets probed, or five cloud entries.
    for (std::size_t i = 0; i < assets.size() && i < n && cloud.size() < 5; ++i) {
        const ProbeResult p = access.probe_one(assets[i].local_id, detect);
        ++scanned;
        // An asset without an answer counts as scanned but as neither local nor cloud, so scanned
        // can exceed the sum of the other two.
        if (p.ms < 0) continue;
        const std::uint32_t m = std::max(p.w, p.h);
        // The longer edge decides: an answer of 120x90 is listed as cloud-only, one of 800x600
        // counts as local.
        if (m <= 128)
            cloud.push_back({{"local_id", assets[i].local_id}, {"local_px", px(p.w, p.h)}});
        else
            ++local;
    }
    return {{"scanned", scanned}, {"local", local}, {"cloud", cloud}};
}

ordered_json probe_local_ladder(PhotoKitAccess& access, std::span<const std::string> ids,
                                std::span<const std::uint32_t> sides) {
    ordered_json rows = ordered_json::array();
    for (const std::uint32_t s : sides) {
        std::uint64_t served = 0, too_small = 0, none = 0;
        std::vector<double> kept_ms;
        std::vector<std::uint32_t> kept_m;
        for (const auto& id : ids) {
            const ProbeResult p = access.probe_one(id, RequestStrategy{"local", 1, true, 1, false, s, false, false});
            const std::uint32_t m = std::max(p.w, p.h);
            // Each answer falls in exactly one of three groups, so their counts add up to
            // ids.size(). An answer may miss the asked side by 5%: for s = 800 a longer edge of
            // 760 is served, 759 is too small, and 0 counts as none.
            if (p.ms < 0 || m == 0) {
                ++none;
            } else if (s * 0.95 <= m) {
                ++served;
                kept_ms.push_back(p.ms);
                kept_m.push_back(m);
            } else {
                ++too_small;
            }
        }
        // An empty id list divides by 1 instead of 0 and gives 0%.
        const double per = ids.size() <= 1 ? 1.0 : static_cast<double>(ids.size());
        // Only the times are sorted, for the median; from here on kept_ms[i] and kept_m[i] no
        // longer describe the same asset.
        std::sort(kept_ms.begin(), kept_ms.end());
        ordered_json row;
        row["taille"] = s;
        row["servies_en_local"] = served;
        row["vignette_insuffisante"] = too_small;
        row["aucune_reponse"] = none;
        // Rounded to a whole percentage: 2 served of 3 gives 67.
        row["part_locale_pct"] = std::round(static_cast<double>(served) * 100.0 / per);
        // With an even count this takes the upper of the two middle values: 10, 20, 30, 40 gives
        // 30.
        row["median_ms"] = kept_ms.empty() ? 0.0 : kept_ms[kept_ms.size() / 2];
        row["edge_min"] = kept_m.empty() ? 0u : *std::min_element(kept_m.begin(), kept_m.end());
        row["edge_max"] = kept_m.empty() ? 0u : *std::max_element(kept_m.begin(), kept_m.end());
        rows.push_back(std::move(row));
    }
    return {{"n", ids.size()}, {"paliers", rows}};
}

ordered_json probe_prefetch(PhotoKitAccess& access, std::span<const std::string> ids, std::uint64_t wait_s,
                            bool prefetch_hq) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only assets the library finds are handed to the cache, while the timing loop below walks the
    // ids as given, so an id that was not found still gets a row.
    const auto found = access.kit().fetch_assets(ids);
    if (found.empty()) return {{"ok", false}, {"error", "aucun actif"}};
    std::vector<std::string> found_ids;
    for (const auto& a : found) found_ids.push_back(a.local_id);
    platform::PkImageOptions opts;
    opts.delivery = prefetch_hq ? 1 : 2;
    opts.network = true;
    opts.resize = 1;
    access.kit().start_caching(found_ids, 800, opts);
    // Read before the sleep, so it covers the fetch and the start_caching call but not the wait.
    const double start_ms = ms_since(t0);
    // The sleep is capped at an hour, however large wait_s is.
    std::this_thread::sleep_for(std::chrono::seconds(std::min<std::uint64_t>(wait_s, 3600)));
    ordered_json rows = ordered_json::array();
    const RequestStrategy fast{"fast", 2, false, 1, true, 800, true, true};
    const RequestStrategy hq{"hq", 1, true, 1, true, 800, false, false};
    for (const auto& id : ids) {
        const ProbeResult f = access.probe_one(id, fast);
        const ProbeResult h = access.probe_one(id, hq);
        ordered_json row;
        row["local_id"] = id.substr(0, std::min<std::size_t>(8, id.size()));
        row["fastFormat"] = {{"ms", f.ms}, {"px", px(f.w, f.h)}, {"degraded", f.degraded}};
        row["highQuality"] = {{"ms", h.ms}, {"px", px(h.w, h.h)}};
        rows.push_back(std::move(row));
    }
    return {{"ok", true}, {"startCaching_ms", start_ms}, {"attente_s", wait_s}, {"rendus", rows}};
}

ordered_json probe_local_first(PhotoKitAccess& access, std::uint64_t n, std::uint64_t offset,
                               std::span<const std::uint32_t> sides, const std::filesystem::path& journal) {
    const auto assets = access.enumerate_assets();
    std::uint64_t tried = 0, rendered = 0, with_pixels = 0;
    std::map<std::uint32_t, std::uint64_t> rungs;
    // An offset past the end becomes the end, so offset 10 in a library of 4 tries nothing and
    // still returns a normal result.
    for (std::size_t i = offset < assets.size() ? offset : assets.size(); i < assets.size() && tried < n; ++i) {
        ++tried;
        journal_line(journal, "tried", assets[i].local_id);
        auto r = access.render_local_first(assets[i].local_id, sides);
        // A failed render stays counted in tried, and the run goes on.
        if (!r) continue;
        ++rendered;
        if (!r->rgba.empty()) ++with_pixels;
        // Counted for each successful render, with or without pixels, so the rungs add up to
        // rendered.
        ++rungs[r->side];
    }
    ordered_json by_side = ordered_json::object();
    // JSON object keys must be strings; the map yields the sides in ascending numeric order, which
    // ordered_json keeps.
    for (const auto& [side, count] : rungs) by_side[std::to_string(side)] = count;
    // The constant survived is true by the mere fact that this line was reached; a crash leaves no
    // result, only the journal.
    return {{"ok", true}, {"survived", true}, {"tried", tried}, {"rendered", rendered},
            {"with_pixels", with_pixels}, {"rungs", by_side}};
}

ordered_json probe_edited(PhotoKitAccess& access, std::uint64_t n, std::int64_t version, std::uint32_t target,
                          const std::filesystem::path& journal) {
    const auto assets = access.enumerate_assets();
    std::uint64_t tried = 0, rendered = 0;
    for (const auto& a : assets) {
        // The limit counts edited photos, not assets looked at, so a library with few of them is
        // walked to its end.
        if (tried >= n) break;
        if (!access.is_edited(a.local_id)) continue;
        ++tried;
        journal_line(journal, "edited_tried", a.local_id);
        if (!access.fetch_asset(a.local_id)) continue;
        platform::PkImageOptions opts;
        opts.version = version;
        opts.delivery = 1;
        // The handler below writes to arrived, a local of this iteration, by reference, so it has
        // to have run before request_image returns.
        opts.synchronous = true;
        opts.network = false;
        opts.resize = 1;
        bool arrived = false;
        {
            // This request goes to the kit directly, so the render lock is taken here, and only
            // for one asset at a time, leaving room for other renders in between.
            std::lock_guard lock(access.render_lock);
            access.kit().request_image(a.local_id, target, opts, false,
                                       [&](const platform::PkImage* image, const platform::PkInfo*) {
                                           if (image) arrived = true;
                                       });
        }
        if (arrived) ++rendered;
    }
    return {{"ok", true}, {"version", version}, {"target", target}, {"edited_tried", tried},
            {"rendered", rendered}, {"survived", true}};
}

// The numbers are those of PhotoKit's PHAuthorizationStatus, so the cases must not be renumbered.
// The labels are string literals that the caller must not free.
const char* auth_status_label(int status) {
    switch (status) {
        case 0: return "notDetermined (a prompt SHOULD appear)";
        case 1: return "restricted (policy-blocked: Screen Time / MDM — cannot grant, no prompt)";
        case 2: return "denied (Settings only — run: tccutil reset Photos app.quillo)";
        case 3: return "authorized";
        case 4: return "limited";
        default: return "unknown";
    }
}

}  // namespace quillo_tauri::server::apple_photos
