/*
 * Sends a stored photo through species classification, either from pixels the caller has decoded
 * or from its cached thumbnail, and moves stored confidences to the current softmax temperature.
 * The thumbnail road decodes the file and then joins the pixel road, which refreshes the
 * geographic verdicts last. The rescaling pass works in slices of ascending detection ids. Its
 * ceiling, cursor and finished mark live in the settings table, so an interrupted pass continues
 * where its last committed slice ended. Two small counters report boxes without candidates and
 * gated insect boxes.
 */
#include "app/classify/reclassify.h"

#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/classify/classify_image.h"
#include "core/db/gate.h"
#include "app/places/geo_prior_pass.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/journal.h"
#include "app/classify/classify_context.h"
#include "core/support/applog.h"
#include "core/store/detections.h"
#include "core/support/atomic_file.h"
#include "core/recognition/bioclip/engine.h"
#include "core/migrations/settings.h"
#include "core/inference/detector.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
using quillo_core::applog::durable;
namespace dm = quillo_core::database_migrations;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Returns nothing to the caller: a classification that wrote nothing shows up only as the journal
// entry recorded here. The verdict refresh runs whatever the outcome was, and comes last so that
// it works on the candidates just stored.
void reclassify_image_from_rgba(const ClassifyContext& state, std::string_view lr_id,
                                std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                std::optional<float> min_confidence, double decode_ms,
                                std::optional<std::string_view> prep_label) {
    const auto outcome =
        classify_image_rgba_outcome(state, lr_id, pixels, width, height, min_confidence, decode_ms, prep_label);
    // With the outcome `written`, this function adds no journal entry of its own.
    if (outcome != ClassifyOutcome::written) {
        // The photo is announced even when nothing was classified: its
        // quality scores may have changed, and readers wait for the entry.
        // A photo unknown by now has nothing to announce; a failed statement
        // shows in the commit.
        auto announced = state.writer->commit_grouped({.write = [&](db::Connection& conn) -> quillo_core::Result<> {
            journal::record_change(conn, *state.journal_writes, lr_id, journal::ChangeKind::analysis_done);
            return {};
        }, .committed = {}});
        if (!announced.result)
            durable(fmt::format("classify {}: analysis not announced: {}", lr_id, announced.result.error().to_string()));
    }
    refresh_geo_verdicts_for_photo(state, lr_id);
}

// True means only that the thumbnail was read and decoded; the classification itself may still
// have written nothing. The two failure branches count an attempt under the writer lock and return
// at once. On the success path this function holds no lock, because the pixel road uses the writer
// itself.
bool reclassify_image_from_thumb(const ClassifyContext& state, std::string_view lr_id,
                                 std::optional<std::string_view> thumbnail_path,
                                 std::optional<float> min_confidence, std::optional<std::string_view> prep_label) {
    const auto path = images::thumb_read_path(state.thumbnails_dir, lr_id, thumbnail_path);
    auto bytes = quillo_core::read_file(path);
    if (!bytes) {
        fmt::print(stderr, "[quillo] bioclip resume read {} ({}): {}\n", lr_id, path.string(),
                   bytes.error().to_string());
        auto w = state.writer->lock();
        quillo_core::best_effort(bump_bioclip_attempts_for_image(*w, lr_id),
                                 fmt::format("bioclip resume {}: failed attempt not counted", lr_id));
        return false;
    }
    // The clock starts after the file read, so `decode_ms` covers JPEG decoding alone.
    const auto started = Clock::now();
    auto frame = quillo_core::inference::decode_jpeg_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!frame) {
        fmt::print(stderr, "[quillo] bioclip resume decode {}: {}\n", lr_id, frame.error().to_string());
        auto w = state.writer->lock();
        quillo_core::best_effort(bump_bioclip_attempts_for_image(*w, lr_id),
                                 fmt::format("bioclip resume {}: failed attempt not counted", lr_id));
        return false;
    }
    const double decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // From here on only the decoded pixels are used, so the compressed bytes need not occupy
    // memory during the classification. `clear` alone would keep the capacity, hence the
    // `shrink_to_fit`.
    bytes->clear();
    bytes->shrink_to_fit();
    reclassify_image_from_rgba(state, lr_id, frame->rgba, frame->width, frame->height, min_confidence, decode_ms,
                               prep_label);
    return true;
}

// NULL, an empty string and '[]' all count as having no candidates. Ids that no longer exist are
// not counted, and an id given twice counts once, because the list serves only as a filter on the
// table.
std::uint64_t insect_regate_remaining(db::Connection& conn, std::span<const std::int64_t> ids) {
    if (ids.empty()) return 0;
    auto n = conn.query_i64(
        "SELECT COUNT(*) FROM detections WHERE id IN (SELECT unnest(?)) "
        "AND (candidates IS NULL OR candidates = '' OR candidates = '[]')",
        db::params(db::IntList{{ids.begin(), ids.end()}}));
    if (!n || !*n || **n < 0) return 0;
    return static_cast<std::uint64_t>(**n);
}

// A box without a detector confidence counts at any threshold. With `min_confidence` 0.5, gated
// boxes at NULL, 0.5 and 0.7 give 3, while one at 0.3 is left out. A NULL `insect_gated` reads as
// not gated.
std::int64_t count_insect_gated(db::Connection& conn, float min_confidence) {
    auto n = conn.query_i64(
        "SELECT COUNT(*) FROM detections WHERE COALESCE(insect_gated, FALSE) "
        "AND (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?)",
        db::params(min_confidence));
    return n && *n ? **n : 0;
}

namespace {

struct RescaleRow {
    std::int64_t id = 0;
    std::string candidates;
    std::string lr_id;
};

// The pass rescales only the rows that existed when it started (at most the
// ceiling), and its cursor moves in the same transaction as the rows it
// rewrote: rows written on the current scale meanwhile, and rows already
// rewritten before a restart, are never rescaled again.
std::int64_t rescale_ceiling(db::Connection& conn) {
    // A ceiling already stored wins over the current maximum; taking the maximum again after a
    // restart would pull in rows written on the new scale. With an empty table MAX is NULL and the
    // ceiling becomes the smallest integer, so no row is selected and the pass finishes at once.
    if (auto t = dm::get_setting(conn, kRescaleCeilingKey))
        if (auto v = dm::parse_setting_i64(*t)) return *v;
    auto max_id = conn.query_i64("SELECT MAX(id) FROM detections");
    const std::int64_t ceiling = max_id && *max_id ? **max_id : std::numeric_limits<std::int64_t>::min();
    quillo_core::best_effort(dm::set_setting(conn, kRescaleCeilingKey, std::to_string(ceiling)),
                             "[bioclip] rescaling ceiling not stored");
    return ceiling;
}

// `rows` must not be empty and must be sorted by ascending id, since the last row supplies the new
// cursor. Candidates, journal entries and cursor commit together; an early return leaves the
// transaction uncommitted, so none of them is kept.
quillo_core::Result<std::int64_t> rescale_rows(db::Connection& conn, journal::Signal& journal_writes,
                                               const std::vector<RescaleRow>& rows) {
    auto tx = TRY(db::Transaction::begin(conn));
    std::vector<quillo_core::store::CandidateWrite> rescaled;
    std::set<std::string> photos;
    for (const auto& r : rows) {
        auto text = quillo_core::bioclip::rescale_candidates_json(r.candidates);
        // A row whose text yields no rescaled version stays as it is, yet the cursor still moves
        // past it.
        if (!text) continue;
        rescaled.push_back({r.id, std::move(*text)});
        photos.insert(r.lr_id);
    }
    TRY(quillo_core::store::replace_candidates(conn, rescaled));
    const nlohmann::json payload = {{"reason", "softmax_temperature"}};
    for (const auto& lr_id : photos) {
        // The set gives one entry per photo: three rewritten boxes of the same photo are announced
        // once. A failed entry fails the slice, so no rewritten photo goes unannounced.
        if (!journal::record_change(conn, journal_writes, lr_id, journal::ChangeKind::detections_changed, payload))
            return quillo_core::fail("journal entry of {}", lr_id);
    }
    const std::int64_t last = rows.back().id;
    TRY_CTX("store the rescaling cursor", dm::set_setting(conn, kRescaleCursorKey, std::to_string(last)));
    TRY(tx.commit());
    return last;
}

}  // namespace

std::optional<std::int64_t> rescale_stored_confidences_slice(const ClassifyContext& state, std::int64_t after_id,
                                                             std::size_t limit) {
    auto w = state.writer->lock();
    auto& conn = *w;
    // A missing mark reads as "1", so a database that never stored one goes through the pass.
    if (dm::get_setting(conn, kSoftmaxTemperatureKey, "1") == kCurrentSoftmaxTemperature) return std::nullopt;

    const std::int64_t ceiling = rescale_ceiling(conn);
    // The higher of the two positions wins. After a restart `after_id` is the smallest integer,
    // and a stored cursor of 4000 makes the slice begin at the next id above 4000.
    std::int64_t from = after_id;
    if (auto t = dm::get_setting(conn, kRescaleCursorKey))
        if (auto v = dm::parse_setting_i64(*t)) from = std::max(from, *v);

    auto q = conn.query(
        "SELECT d.id, d.candidates, i.lr_id FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE d.id > ? AND d.id <= ? AND d.candidates IS NOT NULL AND d.candidates <> '[]' ORDER BY d.id LIMIT ?",
        db::params(from, ceiling, static_cast<std::int64_t>(limit)));
    auto fetched = q ? q->rows() : quillo_core::Result<std::vector<db::Row>>(std::unexpected(q.error()));
    if (!fetched) {
        // Not "nothing left": the mark stays, and the next launch goes on.
        durable(fmt::format("[bioclip] rescaling of stored confidences stopped: {}", fetched.error().to_string()));
        return std::nullopt;
    }
    if (fetched->empty()) {
        // The mark is stored before the progress is removed. If it cannot be stored, ceiling and
        // cursor survive and a later run comes back to this point; if only the removal fails, the
        // mark already ends later runs early.
        if (auto set = dm::set_setting(conn, kSoftmaxTemperatureKey, kCurrentSoftmaxTemperature); !set) {
            durable(fmt::format("[bioclip] rescaling of stored confidences: cannot store the mark: {}",
                                set.error().to_string()));
            return std::nullopt;
        }
        const std::string_view finished[] = {kRescaleCeilingKey, kRescaleCursorKey};
        quillo_core::best_effort(dm::delete_settings(conn, finished), "[bioclip] rescaling progress not cleared");
        durable(fmt::format("[bioclip] stored confidences now at softmax temperature {}", kCurrentSoftmaxTemperature));
        return std::nullopt;
    }
    std::vector<RescaleRow> rows;
    rows.reserve(fetched->size());
    for (const auto& r : *fetched) rows.push_back({r.i64(0), r.str(1), r.str(2)});
    auto last = rescale_rows(conn, *state.journal_writes, rows);
    if (!last) {
        // Rolled back whole: the cursor did not move, the next launch redoes the slice.
        durable(fmt::format("[bioclip] rescaling of stored confidences stopped after detection {}: {}", from,
                            last.error().to_string()));
        return std::nullopt;
    }
    return *last;
}

// With ids 1 to 5000, all holding candidates, the slices return 2000, 4000 and 5000; a fourth call
// finds no rows, stores the mark and ends the loop.
void run_confidence_rescaling(const ClassifyContext& state) {
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        std::optional<std::int64_t> last;
        {
            // The scope closes before the pause, and the slice has released the writer by then, so
            // other writes can run during the 50 ms.
            db::BackgroundWritesScope background;
            last = rescale_stored_confidences_slice(state, after, kRescaleSlice);
        }
        if (!last) return;
        after = *last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace quillo_tauri::server
