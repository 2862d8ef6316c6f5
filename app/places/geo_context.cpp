/*
 * Proposes species for the animals of a photo without a place, using the other animals in the same
 * photo, and stores the verdicts. A background task walks the photos in id order through the
 * backfill tick, while a refresh handles a single photo; both end in the same per-photo routine.
 * For each photo that routine reads under a pool lock, computes under the taxonomy lock and writes
 * under the writer lock, releasing each before taking the next. Two settings steer it: an on/off
 * switch, and the algorithm version, which is stored once a backfill completes.
 */
#include "app/places/geo_context.h"

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/db/gate.h"
#include "app/runtime/periodic.h"
#include "app/runtime/startup_hooks.h"
#include "app/places/places_context.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/migrations/settings.h"
#include "core/places/photo_place.h"
#include "core/taxonomy/context.h"

namespace quillo_tauri::server {

namespace dm = quillo_core::database_migrations;
namespace tx = quillo_core::taxonomy;
using quillo_core::applog::durable;

namespace {

// A detection as the context pass reads it.
struct PassRow {
    std::int64_t id = 0;
    tx::ContextZoneInput input;
    bool open = false;  // awaiting review and not drawn by hand
};

// Matches verdict text in which "context" holds an object, so clearing spares the verdicts that
// lack one.
constexpr const char* kContextVerdictLike = "%\"context\":{%";

// Returns nullopt when the query fails and an empty list when the photo has no usable detection. A
// detection without a confidence passes the threshold and counts as 1.0.
std::optional<std::vector<PassRow>> read_rows(db::Connection& conn, std::int64_t image_id, float threshold) {
    // The verdict test treats NULL and '[]' alike: both become an empty string and read as no
    // verdict. The validated species is returned only for validated or overridden rows, so a
    // leftover value in another state is not used as evidence.
    auto res = conn.query(
        "SELECT d.id, d.animal_class, COALESCE(d.rtdetr_confidence, 1.0), d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, "
        "COALESCE(d.candidates, '[]'), COALESCE(NULLIF(d.candidates_geo, '[]'), '') <> '', "
        "CASE WHEN d.state IN ('validated','overridden') THEN d.validated_species END, "
        "d.state = 'to_review' AND COALESCE(d.manual, FALSE) = FALSE "
        "FROM detections d WHERE d.image_id = ? AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND "
        "COALESCE(d.state, '') <> 'rejected' ORDER BY d.id",
        db::params(image_id, static_cast<double>(threshold)));
    if (!res) return std::nullopt;
    auto rows = res->rows();
    if (!rows) return std::nullopt;
    std::vector<PassRow> out;
    for (const auto& r : *rows) {
        auto id = r.opt_i64(0);
        auto conf = r.opt_f64(2);
        auto x = r.opt_f64(3), y = r.opt_f64(4), w = r.opt_f64(5), h = r.opt_f64(6);
        auto cands = r.opt_str(7);
        auto has = r.opt_bool(8);
        // A row that cannot be read is left out, not guessed at.
        if (!id || !conf || !x || !y || !w || !h || !cands || !has) continue;
        PassRow p;
        p.id = *id;
        p.input.class_ = r.str(1);
        p.input.det_conf = static_cast<float>(*conf);
        auto fx = static_cast<float>(*x), fy = static_cast<float>(*y);
        // Turns position and size into two corners: x 0.2, y 0.3, w 0.1, h 0.4 becomes 0.2, 0.3,
        // 0.3, 0.7.
        p.input.bbox = {fx, fy, fx + static_cast<float>(*w), fy + static_cast<float>(*h)};
        p.input.candidates = std::move(*cands);
        p.input.has_verdict = *has;
        p.input.validated = r.opt_str(9);
        p.open = r.boolean(10);
        out.push_back(std::move(p));
    }
    return out;
}

// On when the setting is absent; a stored value other than "1" turns it off.
bool context_enabled(db::Connection& conn) { return dm::get_setting(conn, "geo_context_enabled", "1") == "1"; }

}  // namespace

// Does not check the on/off setting itself: both callers here do so first. A photo that cannot be
// read or computed is skipped and the rest go on.
std::size_t context_for_images(const PlacesContext& state,
                               std::span<const std::pair<std::int64_t, std::string>> photos) {
    const float threshold = state.mirrors->rtdetr_min_confidence.get();
    const std::string has_place = "SELECT " + quillo_core::photo_place::has_prior_place_sql("i.") +
                                  " FROM images i WHERE i.id = ?";
    std::size_t written = 0;
    for (const auto& [image_id, lr_id] : photos) {
        std::vector<PassRow> rows;
        {
            auto r = state.read_pool->lock();
            // A photo with a place belongs to the geographic prior.
            auto placed = r->query_row(has_place, db::params(image_id));
            if (!placed || !*placed || (*placed)->boolean(0, true)) continue;
            auto read = read_rows(*r, image_id, threshold);
            if (!read) continue;
            rows = std::move(*read);
        }
        // Context needs at least one other animal. The confidence threshold may have left fewer
        // rows than the backfill query counted.
        if (rows.size() < 2) continue;

        std::vector<tx::ContextZoneInput> inputs;
        inputs.reserve(rows.size());
        // All rows go in, even those already settled, because they are the evidence for the
        // others. The order must be kept: verdict i is stored on row i.
        for (const auto& p : rows) inputs.push_back(p.input);
        tx::ContextAnswer answer;
        {
            std::lock_guard lock(state.taxonomy->mu);
            if (!state.taxonomy->db) continue;
            auto a = state.taxonomy->db->context_verdicts(inputs);
            if (!a) {
                durable(fmt::format("[context] photo {}: {}", lr_id, a.error().to_string()));
                continue;
            }
            answer = std::move(*a);
        }

        // Each update stands alone: a verdict never overwrites another one,
        // even one written since the rows were read.
        std::size_t failed = 0;
        std::optional<std::string> first_error;
        std::vector<std::size_t> due;
        // Only open rows without a verdict are written. With one validated row, one open row and
        // one open row that already has a verdict, all three inform the answer but only the second
        // can be due.
        for (std::size_t i = 0; i < rows.size() && i < answer.verdicts.size(); ++i)
            if (answer.verdicts[i] && rows[i].open && !rows[i].input.has_verdict) due.push_back(i);
        // A photo with nothing to store leaves the writer to the others.
        if (!due.empty()) {
            auto w = state.writer->lock();
            for (std::size_t i : due) {
                const auto& v = answer.verdicts[i];
                auto n = quillo_core::store::set_geo_verdict_if_unset(*w, rows[i].id, *v);
                if (n) {
                    // The update reports how many rows it changed, so a verdict refused because
                    // one was already set adds nothing. The clamp keeps a negative count from
                    // becoming a huge unsigned number.
                    written += static_cast<std::size_t>(std::max<std::int64_t>(0, *n));
                } else {
                    ++failed;
                    if (!first_error) first_error = n.error().to_string();
                }
            }
        }
        if (failed > 0)
            durable(fmt::format("[context] photo {}: {} verdict(s) not stored: {}", lr_id, failed, *first_error));
    }
    return written;
}

// Returns true when a batch was handled and more may follow. False means switched off, already
// done, finished just now, or a failed read; after a failed read the cursor is unchanged, so the
// next call resumes there.
bool context_backfill_tick(const PlacesContext& state, std::int64_t limit, std::int64_t& cursor) {
    {
        auto w = state.writer->lock();
        if (!context_enabled(*w)) return false;
        // Changing the version constant makes the whole backfill owed again.
        if (dm::get_setting(*w, "geo_context_algo_version") == std::optional<std::string>(kContextAlgoVersion))
            return false;
        // A new backfill starts from a clean slate.
        if (cursor == 0) context_clear(*w);
    }

    std::vector<std::pair<std::int64_t, std::string>> photos;
    {
        auto r = state.read_pool->lock();
        // Paging by id rather than by offset stays correct while photos are added or gain a place
        // between ticks.
        auto res = r->query("SELECT i.id, i.lr_id FROM images i WHERE i.id > ? AND NOT " +
                                quillo_core::photo_place::has_prior_place_sql("i.") +
                                " AND (SELECT count(*) FROM detections d WHERE d.image_id = i.id AND "
                                "COALESCE(d.state, '') <> 'rejected') >= 2 ORDER BY i.id LIMIT ?",
                            db::params(cursor, limit));
        if (!res) return false;
        auto rows = res->rows();
        if (!rows) return false;
        for (const auto& row : *rows) {
            auto id = row.opt_i64(0);
            if (!id) continue;
            photos.emplace_back(*id, row.str(1));
        }
    }

    if (!photos.empty()) {
        // Moves past the whole batch whatever its outcome, so a photo that keeps failing cannot
        // hold up the rest. Ids 4, 9 and 12 leave the cursor at 12, and the next query starts
        // above it.
        cursor = photos.back().first;
        std::size_t n = context_for_images(state, photos);
        if (n > 0) durable(fmt::format("[context] {} animal(s) re-proposed from the other animals of their photo", n));
        return true;
    }

    auto w = state.writer->lock();
    // Stored only once no photo is left, so a backfill interrupted by a restart begins again from
    // the first id.
    if (auto s = dm::set_setting(*w, "geo_context_algo_version", kContextAlgoVersion); !s)
        durable("[context] cannot store the context version: " + s.error().to_string());
    cursor = 0;
    return false;
}

// Returns 0 when the feature is off, the photo is unknown or the lookup fails. The pool lock is
// released before the shared routine, which takes its own.
std::size_t refresh_context_for_photo(const PlacesContext& state, std::string_view lr_id) {
    std::optional<std::int64_t> id;
    {
        auto r = state.read_pool->lock();
        if (!context_enabled(*r)) return 0;
        auto found = quillo_core::store::find_image_id(*r, lr_id);
        if (!found || !*found) return 0;
        id = **found;
    }
    std::pair<std::int64_t, std::string> one[] = {{*id, std::string(lr_id)}};
    return context_for_images(state, one);
}

// The caller must hold the writer connection. A failed clear also returns 0.
std::size_t context_clear(db::Connection& conn) {
    auto n = quillo_core::store::clear_geo_verdicts_like(conn, kContextVerdictLike);
    return n ? static_cast<std::size_t>(std::max<std::int64_t>(0, *n)) : 0;
}

void spawn_context_loop(PeriodicRunner& runner, const PlacesContext& state) {
    // Shared with the loop body so that the cursor survives from one tick to the next.
    struct Backfill {
        std::int64_t cursor = 0;
        // The backfill the start finds owed is a one-shot pass of the
        // start: held from its first tick to the tick that finds it done.
        bool started = false;
        std::unique_ptr<OneShotHold> first_run;
    };
    auto backfill = std::make_shared<Backfill>();
    runner.loop(
        "geo-context",
        [state, backfill](std::stop_token) -> std::chrono::steady_clock::duration {
            if (!backfill->started) {
                backfill->started = true;
                backfill->first_run = std::make_unique<OneShotHold>("geographic context");
            }
            db::BackgroundWritesScope background;
            // The cursor is only replaced when the tick returns: one that
            // fails leaves it where it was.
            std::int64_t next = backfill->cursor;
            bool more = context_backfill_tick(state, kContextBackfillLimit, next);
            backfill->cursor = next;
            // Later ticks find this already empty, and the started flag keeps it from being
            // created again, so a later backfill does not count as start-up work.
            if (!more) backfill->first_run.reset();
            return more ? std::chrono::milliseconds(100) : std::chrono::seconds(30);
        },
        std::chrono::seconds(30));
}

}  // namespace quillo_tauri::server
