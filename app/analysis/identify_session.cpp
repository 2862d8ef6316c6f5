/*
 * Picks the session and catalog for a pushed photo, and keeps run progress, request accounting and
 * colour labels. The resolve functions settle the catalog, then keep a stored photo's session or
 * let session_for_new_photo reuse the open session or insert one. The open session lives in shared
 * memory while its row belongs to the caller's transaction, so the row is checked before reuse.
 */
#include "app/analysis/identify_session.h"

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"
#include "core/db/duckdb.h"
#include "core/store/images.h"
#include "core/store/sessions.h"
#include "core/text/text.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace dm = quillo_core::database_migrations;
namespace store = quillo_core::store;

// Raised before the photo's row is looked up, so true is only a hint that the placeholder holds
// photos.
std::atomic<bool> UNCLASSIFIED_MAY_HOLD{false};

void ProcessingProgress::advance(std::uint64_t index, std::uint64_t new_total, std::optional<std::string> new_label,
                                 std::uint64_t now) {
    // A late lower index changes nothing here: after 5, index 3 leaves 5.
    max_index = std::max(max_index, index);
    total = new_total;
    label = std::move(new_label);
    updated_at = now;
}

std::uint64_t unix_secs_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

SessionChoice resolve_session_for_identify(db::Connection& conn, const AnalysisContext& state,
                                           const std::optional<std::string>& catalog, std::string_view lr_id) {
    return resolve_session_for_identify_at(conn, state, catalog, lr_id, unix_secs_now());
}

namespace {

SessionChoice catalog_choice(const std::optional<std::string>& catalog) {
    SessionChoice out;
    if (catalog && !catalog->empty()) {
        out.catalog = *catalog;
    } else {
        out.catalog = std::string(kPlaceholderCatalog);
        UNCLASSIFIED_MAY_HOLD.store(true);
    }
    return out;
}

// The session of a photo not stored yet: the open one reused, or a new one.
void session_for_new_photo(db::Connection& conn, IdentifyState& ids, SessionChoice& out, std::uint64_t now) {
    // The lock spans the reuse test and the insert, so two photos arriving together cannot each
    // open a session.
    ids.identify_session.with([&](std::optional<IdentifySession>& open) {
        const bool new_run = ids.identify_new_run.get();
        // With last_use 1000, a photo at 1120 still joins and one at 1121 does not. A clock that
        // stepped back counts as zero elapsed, since the unsigned subtraction would otherwise
        // wrap. The row query comes last, so it runs only when the cheaper tests pass.
        const bool reusable = open && open->catalog && *open->catalog == out.catalog && !new_run &&
                              (now >= open->last_use ? now - open->last_use : 0) <= kSessionReuseSecs &&
                              // A session opened inside a transaction that later
                              // rolled back has no row.
                              store::session_exists(conn, open->session_id);
        if (reusable) {
            open->last_use = now;
            out.session_id = open->session_id;
        } else if (auto id = dm::insert_session(conn, out.catalog)) {
            open = IdentifySession{out.catalog, *id, now};
            // Lowered only after a successful insert, so a failed one leaves the new run pending
            // for the next new photo.
            ids.identify_new_run.set(false);
            out.session_id = *id;
        } else {
            // Filed under the open session (whatever its catalog), or under 0
            // when none is open.
            out.session_id = open ? open->session_id : 0;
        }
        quillo_core::best_effort(store::count_session_image(conn, out.session_id), "session photo count not raised");
    });
}

}  // namespace

// The caller must be sure no row exists: a stored photo passed here would be counted again and
// could get another session.
SessionChoice resolve_session_for_new_photo(db::Connection& conn, const AnalysisContext& state,
                                            const std::optional<std::string>& catalog) {
    SessionChoice out = catalog_choice(catalog);
    session_for_new_photo(conn, *state.identify, out, unix_secs_now());
    return out;
}

SessionChoice resolve_session_for_identify_at(db::Connection& conn, const AnalysisContext& state,
                                              const std::optional<std::string>& catalog, std::string_view lr_id,
                                              std::uint64_t now) {
    SessionChoice out = catalog_choice(catalog);
    // A photo already stored keeps its session, whatever catalog sends it.
    if (auto stored = store::image_session_id(conn, lr_id); stored && stored->has_value()) {
        // Returning here leaves the image count and last_use untouched, so re-sent photos do not
        // extend the reuse window.
        out.session_id = **stored;
        return out;
    }
    session_for_new_photo(conn, *state.identify, out, now);
    return out;
}

IdentifyGuard::IdentifyGuard(std::string lr_id, std::chrono::steady_clock::time_point started,
                             std::shared_ptr<std::atomic<std::uint64_t>> counter, std::shared_ptr<PerfStore> perf)
    : lr_id_(std::move(lr_id)), started_(started), counter_(std::move(counter)), perf_(std::move(perf)) {
    inflight_ = counter_->fetch_add(1) + 1;
}

IdentifyGuard::~IdentifyGuard() {
    // Never below zero, even when the counts were thrown out of step.
    std::uint64_t prev = counter_->load();
    // A failed exchange reloads prev, so each retry starts from the fresh count. On exit prev is
    // the value replaced: 3 gives 2, 0 stays 0.
    while (!counter_->compare_exchange_weak(prev, prev == 0 ? 0 : prev - 1)) {
    }
    const std::uint64_t after = prev == 0 ? 0 : prev - 1;
    const double e2e = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    try {
        perf_log(*perf_, fmt::format("stage=identify lr_id={} e2e_ms={:.1f} inflight={} after={}", lr_id_, e2e,
                                     inflight_, after));
    } catch (...) {
        // A destructor never throws; the timing line is only lost.
        quillo_core::log_caught("identify: timing line lost");
    }
}

std::optional<std::string> clean_color_label(const std::optional<std::string>& label) {
    namespace tx = quillo_core::taxonomy;
    if (!label) return std::nullopt;
    // Cleaning precedes the comparison, so " Grey " yields none and "Red" yields "red".
    std::string cleaned = tx::unicode_lower(tx::trim_unicode(*label));
    if (cleaned.empty() || cleaned == "none" || cleaned == "grey" || cleaned == "gray") return std::nullopt;
    return cleaned;
}

}  // namespace quillo_tauri::server
