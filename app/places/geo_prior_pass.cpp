/*
 * Evaluates detections of placed photos slice by slice and stores the ranking the taxonomy gives
 * for the photo's location. One pass checks the switch and the version, reads a slice on a pooled
 * reader, ranks it in small groups under the taxonomy mutex, and takes the writer only for the
 * short store at the end. The background tick, the run-until-done loop and the single-photo
 * refresh all go through this same pass and differ in slice size, photo filter and what they
 * announce. Rows that cannot be read or written are remembered in the shared `GeoPriorState`,
 * which the pass consults before ranking.
 */
#include "app/places/geo_prior_pass.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "app/runtime/background.h"
#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/places/geo_context.h"
#include "app/runtime/periodic.h"
#include "app/places/places_context.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/support/applog.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/places/city_index.h"
#include "core/places/photo_place.h"
#include "core/store/detections.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace dm = quillo_core::database_migrations;
namespace pp = quillo_core::photo_place;
using quillo_core::applog::durable;

namespace {

// Verdicts that a photo's own place replaces: a photo-level vote and a
// context verdict, recognised by their key in the compact stored form.
std::string keep_condition(std::string_view prefix) {
    // The doubled braces are fmt escapes, so the patterns end in a single brace: `"photoVote":{`
    // matches, while `"photoVote": {` or `"photoVote":null` does not. The outer parentheses matter
    // because callers join the result with AND, OR and NOT.
    return fmt::format("({0}candidates_geo LIKE '%\"photoVote\":{{%' OR {0}candidates_geo LIKE '%\"context\":{{%')",
                       prefix);
}

// Rows ranked per hold of the taxonomy mutex. A full slice of 400 gives 50 holds with 49 pauses of
// 1 ms between them.
constexpr std::size_t kGroup = 8;

// A detection read by the pass.
struct PassRow {
    std::int64_t id = 0;
    std::string candidates;
    std::string lr_id;
    // Empty when the column is NULL, which is a valid row; a breed of another type makes the row
    // unreadable instead.
    std::optional<std::string> breed;
    pp::PlaceFacts facts;
};

// Records the time of the last background write that changed something. When the clock gives no
// value, the previous stamp stays.
void stamp(const PlacesContext& state) {
    if (auto now = unix_now_ms()) state.last_background_write_ms->store(static_cast<std::int64_t>(*now));
}

// Stores the version and clears the verdicts of an older calibration: all
// of them except photo votes and context verdicts of photos that have no
// place of their own. False when switched off.
bool version_guard(db::Connection& conn) {
    // A missing setting counts as on, and any stored text other than "1" counts as off.
    if (dm::get_setting(conn, "geo_prior_enabled", "1") != "1") return false;
    // Read without a default, so a database that never stored a version compares unequal and goes
    // through the clearing below.
    if (dm::get_setting(conn, "geo_prior_algo_version") == std::optional<std::string>(kGeoPriorAlgoVersion))
        return true;
    // Votes and context verdicts of photos without a place are spared because this pass selects
    // only photos that have one and could not recompute them. The same vote on a placed photo is
    // cleared along with the rest.
    auto cleared = conn.execute("UPDATE detections SET candidates_geo = NULL WHERE candidates_geo IS NOT NULL AND NOT (" +
                                keep_condition("") +
                                " AND NOT EXISTS (SELECT 1 FROM images i WHERE i.id = detections.image_id AND " +
                                pp::has_prior_place_sql("i.") + "))");
    if (auto s = dm::set_setting(conn, "geo_prior_algo_version", kGeoPriorAlgoVersion); !s)
        durable("[prior-geo] cannot store the calibration version: " + s.error().to_string());
    if (!cleared) durable("[prior-geo] clearing the verdicts of the old calibration failed: " + cleared.error().to_string());
    else if (*cleared > 0)
        durable(fmt::format("[prior-geo] calibration changee ({}) : {} verdict(s) a reevaluer", kGeoPriorAlgoVersion,
                            *cleared));
    return true;
}

// The same, with the switch and the calibration read on a reader: the pass
// runs after every classified photo, and the writer is taken only for the
// one move to a new calibration.
bool calibration_ready(const PlacesContext& state) {
    {
        // The reader guard ends with this block, so it is not held while waiting for the writer.
        auto r = state.read_pool->lock();
        if (dm::get_setting(*r, "geo_prior_enabled", "1") != "1") return false;
        if (dm::get_setting(*r, "geo_prior_algo_version") == std::optional<std::string>(kGeoPriorAlgoVersion))
            return true;
    }
    // `version_guard` reads the switch and the version again, since either may have changed
    // between releasing the reader and getting the writer.
    auto w = state.writer->lock();
    return version_guard(*w);
}

// A momentary answer: the mutex is released on return, so the pass checks the handle again each
// time it locks it.
bool taxonomy_ready(const PlacesContext& state) {
    std::lock_guard lock(state.taxonomy->mu);
    return state.taxonomy->db && state.taxonomy->db->geo_attached();
}

// One slice as read: the readable rows, and the last id read (readable or
// not) for the cursor; none when nothing was read.
struct Slice {
    std::vector<PassRow> rows;
    // Kept apart from `rows` so that unreadable rows still move the cursor. With ids 5, 9 and 12
    // read and 12 unreadable, `rows` holds 5 and 9 while this is 12.
    std::optional<std::int64_t> last_id;
};

// No value means the query failed; a slice without `last_id` means nothing was left to read after
// `cursor`.
std::optional<Slice> select_slice(const PlacesContext& state, std::optional<std::string_view> photo,
                                                 std::int64_t cursor, std::int64_t limit) {
    auto r = state.read_pool->lock();
    std::optional<std::string> ph;
    if (photo) ph = std::string(*photo);
    // The place columns must stay last: they start at index 4, where `PlaceFacts::from_row` is
    // told to begin. The photo is bound twice, and a NULL there turns the filter off; the cast
    // gives that bare parameter a type. A stored "[]" is not selected again, since it is neither
    // NULL nor a vote or context verdict.
    auto res = r->query("SELECT d.id, d.candidates, i.lr_id, d.breed, " + pp::prior_place_columns("i.") +
                            " FROM detections d JOIN images i ON i.id = d.image_id WHERE (d.candidates_geo IS NULL OR " +
                            keep_condition("d.") +
                            ") AND d.candidates IS NOT NULL AND d.candidates <> '' AND d.candidates <> '[]' AND " +
                            pp::has_prior_place_sql("i.") +
                            " AND (CAST(? AS VARCHAR) IS NULL OR i.lr_id = ?) AND d.id > ? ORDER BY d.id LIMIT ?",
                        db::params(ph, ph, cursor, limit));
    if (!res) {
        durable("[prior-geo] selecting detections failed: " + res.error().to_string());
        return std::nullopt;
    }
    auto rows = res->rows();
    if (!rows) {
        durable("[prior-geo] selecting detections failed: " + rows.error().to_string());
        return std::nullopt;
    }
    Slice out;
    out.rows.reserve(rows->size());
    for (const auto& row : *rows) {
        auto id = row.opt_i64(0);
        if (!id) continue;
        // Set before the readability checks; otherwise a slice made up only of unreadable rows
        // would look like the end of the table and hide the rows after it.
        out.last_id = *id;
        auto cands = row.opt_str(1);
        auto lr = row.opt_str(2);
        auto facts = pp::PlaceFacts::from_row(row, 4);
        if (!cands || !lr || !facts || !(row.is_null(3) || std::holds_alternative<std::string>(row.at(3)))) {
            // Unreadable now means unreadable at every pass: say so once.
            if (!state.geo_prior->is_set_aside(*id, cands.value_or(""))) {
                durable(fmt::format("[prior-geo] detection {} cannot be read; set aside", *id));
                state.geo_prior->set_aside(*id, cands.value_or(""));
            }
            continue;
        }
        out.rows.push_back(PassRow{*id, std::move(*cands), std::move(*lr), row.opt_str(3), std::move(*facts)});
    }
    return out;
}

// Counts detections but lists photos once: three changed boxes on two photos give a count of 3 and
// two entries in `lr_ids`. The set does the duplicate check, the vector keeps the order.
void note_changed(GeoPassResult& out, std::set<std::string>& seen, const GeoVerdictRow& e) {
    ++out.count;
    if (seen.insert(e.lr_id).second) out.lr_ids.push_back(e.lr_id);
}

}  // namespace

// Matches only while the candidates text hashes to the remembered value, so a box classified anew
// with other candidates is tried again.
bool GeoPriorState::is_set_aside(std::int64_t id, const std::string& candidates) const {
    std::lock_guard lock(mu_);
    auto it = set_aside_.find(id);
    return it != set_aside_.end() && it->second == std::hash<std::string>{}(candidates);
}

// Overwrites an earlier entry for the same detection, so only its latest failing candidates are
// remembered.
void GeoPriorState::set_aside(std::int64_t id, const std::string& candidates) {
    std::lock_guard lock(mu_);
    set_aside_[id] = std::hash<std::string>{}(candidates);
}

// A failed statement aborts a DuckDB transaction: when the slice cannot be
// written as one, it is written again row by row so the good rows still land.
GeoPassResult write_geo_verdicts(db::Connection& conn, const std::vector<GeoVerdictRow>& rows,
                                 GeoPriorState& set_aside) {
    GeoPassResult out;
    std::set<std::string> seen;
    std::optional<quillo_core::Error> failure;
    {
        // The enclosing block ends the transaction object's life before the row by row fallback
        // uses the same connection.
        auto tx = db::Transaction::begin(conn);
        if (!tx) {
            failure = tx.error();
        } else {
            // One statement for the slice: a statement for each box scans the
            // table once per box, holding the writer for seconds.
            std::vector<quillo_core::store::GeoVerdictWrite> writes;
            writes.reserve(rows.size());
            // The candidates travel with each verdict so the store can leave out a box whose
            // candidates have changed since they were read.
            for (const auto& e : rows) writes.push_back({e.id, e.verdict, e.candidates});
            auto stored = quillo_core::store::set_geo_verdicts_for_candidates(conn, writes);
            if (!stored) {
                failure = stored.error();
            } else if (auto c = tx->commit(); !c) {
                failure = c.error();
            } else {
                // Results are noted only after the commit succeeded, and only for ids the store
                // reports as written, so a slice that fails is never announced.
                const std::unordered_set<std::int64_t> changed(stored->begin(), stored->end());
                for (const auto& e : rows)
                    if (changed.contains(e.id)) note_changed(out, seen, e);
            }
        }
    }
    if (!failure) return out;

    durable("[prior-geo] a slice of verdicts could not be committed as one, writing it row by row: " +
            failure->to_string());
    out = {};
    seen.clear();
    std::size_t failed = 0;
    std::optional<std::string> first;
    for (const auto& e : rows) {
        auto n = quillo_core::store::set_geo_verdict_for_candidates(conn, e.id, e.verdict, e.candidates);
        if (!n) {
            ++failed;
            if (!first) first = n.error().to_string();
            // Remembered with the candidates that were tried, so later passes skip exactly this
            // pairing.
            set_aside.set_aside(e.id, e.candidates);
            continue;
        }
        // Zero rows is not a failure: the candidates changed meanwhile, so the box is neither
        // counted nor set aside and can be picked up by a later pass.
        if (*n > 0) note_changed(out, seen, e);
    }
    if (failed > 0)
        durable(fmt::format("[prior-geo] {} verdict(s) could not be stored, set aside until the next launch: {}",
                            failed, *first));
    return out;
}

// Names each row offered for writing, including those that turn out unchanged, because it is built
// before the write and must cover whatever that may touch.
db::ChangeNote geo_verdicts_note(const std::vector<GeoVerdictRow>& rows) {
    db::ChangeNote note{"detections", {"candidates_geo"}, {}};
    note.ids.reserve(rows.size());
    for (const auto& r : rows) note.ids.push_back(r.id);
    return note;
}

std::optional<GeoPassResult> geo_prior_pass(const PlacesContext& state, std::uint64_t slice_size,
                                            std::optional<std::string_view> photo) {
    if (!calibration_ready(state)) return std::nullopt;
    if (!taxonomy_ready(state)) return std::nullopt;

    // The single-photo refresh passes the largest unsigned value; cast directly it would become
    // -1, so it is capped at the signed maximum before serving as the LIMIT.
    const auto limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(slice_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    const auto& cities = quillo_core::geo::CityIndex::bundled();
    const quillo_core::geo::GeoIndex* countries = state.geo_index.get();

    // Local to the call, so each pass starts again from the lowest id and meets rows whose ranking
    // failed earlier.
    std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        auto read = select_slice(state, photo, cursor, limit);
        // A failed selection and an exhausted table both give an empty result rather than none, so
        // callers see a pass that ran and wrote nothing.
        if (!read || !read->last_id) return GeoPassResult{};
        // Advancing past a slice that writes nothing keeps rows at the front from blocking later
        // ones: if the first 400 are all set aside, the next round reads from the 401st.
        cursor = *read->last_id;
        const std::vector<PassRow>* slice = &read->rows;

        std::vector<GeoVerdictRow> evaluated;
        evaluated.reserve(slice->size());
        std::size_t errors = 0;
        std::optional<std::string> first_error;
        for (std::size_t from = 0; from < slice->size(); from += kGroup) {
            // Short holds of the shared taxonomy handle, with a breath between
            // them, so interactive lookups are not starved.
            if (from > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Taken after the pause and released at the end of each round, so the mutex is free
            // during the sleep.
            std::lock_guard lock(state.taxonomy->mu);
            // The handle may have been dropped between two groups. The pass then gives up without
            // writing, and the verdicts computed so far are discarded; their columns are
            // untouched, so they can be selected again.
            if (!state.taxonomy->db) return std::nullopt;
            auto& tax = *state.taxonomy->db;
            for (std::size_t k = from; k < std::min(from + kGroup, slice->size()); ++k) {
                const PassRow& row = (*slice)[k];
                if (state.geo_prior->is_set_aside(row.id, row.candidates)) continue;
                auto place = pp::prior_place(row.facts, countries, cities);
                if (!place) continue;
                auto v = tax.geo_ranked_candidates_json(row.candidates, place, row.breed);
                // A ranking that failed says nothing about the box: "[]" would
                // mark it evaluated for good, so its column stays empty and a
                // later pass takes it up again.
                if (!v) {
                    ++errors;
                    if (!first_error) first_error = v.error().to_string();
                    continue;
                }
                // No verdict from a sound ranking: the prior leaves the leader as it is.
                std::string verdict = *v ? std::move(**v) : std::string("[]");
                evaluated.push_back({row.id, row.candidates, row.lr_id, std::move(verdict)});
            }
        }
        if (errors > 0)
            durable(fmt::format("[prior-geo] {} verdict(s) could not be computed, left for a later pass: {}", errors,
                                *first_error));

        GeoPassResult wrote;
        if (!evaluated.empty()) {
            // The writer is taken only once ranking is finished, and not at all when there is
            // nothing to store.
            auto w = state.writer->lock();
            // Describes the change before it is made, on the same guard the write runs under.
            w.describe(geo_verdicts_note(evaluated));
            wrote = write_geo_verdicts(*w, evaluated, *state.geo_prior);
        }
        // When no row changed, the loop goes on to the next slice instead of returning, because
        // callers read a count of zero as no work left.
        if (wrote.count > 0) {
            stamp(state);
            return wrote;
        }
    }
}

std::pair<bool, std::size_t> geo_prior_tick(const PlacesContext& state, std::uint64_t slice_size) {
    background::Passes& passes = *state.passes;
    auto r = geo_prior_pass(state, slice_size, std::nullopt);
    if (!r) {
        passes.end(kGeoPriorPassName);
        return {false, 0};
    }
    if (!r->lr_ids.empty()) state.events->send(UIEvent::GeoVerdicts{r->lr_ids});
    if (r->count > 0) {
        // Progress opens at the first tick that writes something, so an idle loop shows none.
        if (!passes.is_running(kGeoPriorPassName)) {
            std::int64_t remaining = 0;
            {
                auto w = state.writer->lock();
                auto n = w->query_i64("SELECT count(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE "
                                      "(d.candidates_geo IS NULL OR " +
                                      keep_condition("d.") +
                                      ") AND d.candidates IS NOT NULL AND d.candidates <> '' AND d.candidates <> '[]' "
                                      "AND i.lat IS NOT NULL AND i.lon IS NOT NULL");
                if (n && *n) remaining = std::max<std::int64_t>(0, **n);
            }
            // The remaining rows are counted after this slice was stored, so its own count is
            // added back: 400 written with 900 left opens at 1300, and the advance below brings it
            // to 400. If the count query fails, the total is just this slice.
            passes.begin(kGeoPriorPassName, r->count + static_cast<std::uint64_t>(remaining));
        }
        passes.advance(kGeoPriorPassName, r->count);
    } else {
        passes.end(kGeoPriorPassName);
    }
    return {true, r->count};
}

// Runs slices back to back without pauses and, unlike the tick, leaves the progress registry
// alone.
void geo_prior_until_done(const PlacesContext& state) {
    for (;;) {
        auto r = geo_prior_pass(state, kGeoPriorSlice, std::nullopt);
        if (!r || r->count == 0) return;
        if (!r->lr_ids.empty()) state.events->send(UIEvent::GeoVerdicts{r->lr_ids});
    }
}

std::pair<bool, std::size_t> refresh_geo_verdicts_for_photo(const PlacesContext& state, std::string_view lr_id) {
    // Must run before the pass, which selects only photos that have a place: the hook may be what
    // gives this photo one.
    if (state.geo_prior && state.geo_prior->before_photo) state.geo_prior->before_photo(lr_id);
    // The unbounded slice takes all eligible boxes of the photo in a single round.
    auto r = geo_prior_pass(state, std::numeric_limits<std::uint64_t>::max(), lr_id);
    bool ran = r.has_value();
    std::size_t count = r ? r->count : 0;
    if (ran && count > 0) state.events->send(UIEvent::GeoVerdicts{{std::string(lr_id)}});
    // Runs even when the pass did not, since the context prior has its own switch. It comes second
    // because it fills only empty verdict columns, and its count is not part of the returned one.
    refresh_context_for_photo(state, lr_id);
    return {ran, count};
}

std::size_t forget_geo_verdicts_if_moved(db::Connection& conn, std::string_view lr_id,
                                         const std::optional<PhotoPoint>& before) {
    // Without an earlier point there is nothing to compare, so nothing is cleared; the same holds
    // below when no current point can be read.
    if (!before) return 0;
    auto now = photo_point(conn, lr_id);
    if (!now || *now == *before) return 0;
    auto n = quillo_core::store::clear_geo_verdicts_of_photo(conn, lr_id);
    // A failed clear is reported as 0, the same as nothing cleared.
    return n ? static_cast<std::size_t>(std::max<std::int64_t>(0, *n)) : 0;
}

void register_geo_prior_settings(dm::SettingsRegistry& registry) {
    registry.add(dm::SettingKey::boolean("geo_prior_enabled", true));
    // The side effect acts only on a change to false. The switch above has none, so turning it off
    // stops the pass but leaves stored verdicts in place.
    registry.add(dm::SettingKey::boolean("geo_context_enabled", true)
                     .with_side_effect([](db::Connection& conn, const dm::SettingChange& change) {
                         auto* on = std::get_if<bool>(&change.value);
                         if (!on || *on) return;
                         context_clear(conn);
                         if (auto s = dm::set_setting(conn, "geo_context_algo_version", ""); !s)
                             durable("[context] cannot reset the context version: " + s.error().to_string());
                     }));
}

void spawn_geo_prior_loop(PeriodicRunner& runner, const PlacesContext& state) {
    // Shared so that the running total survives from tick to tick: the lambda is not mutable, but
    // it can still change what the pointer refers to.
    auto total = std::make_shared<std::uint64_t>(0);
    runner.loop(
        "geo-prior",
        [state, total](std::stop_token) -> std::chrono::steady_clock::duration {
            db::BackgroundWritesScope background;
            if (state.geo_prior && state.geo_prior->before_cycle) state.geo_prior->before_cycle();
            auto [ran, count] = geo_prior_tick(state, kGeoPriorSlice);
            // Returns without touching the total, so a burst interrupted by the switch is still
            // logged at the next idle tick.
            if (!ran) return std::chrono::seconds(60);
            if (count > 0) {
                *total += count;
                return std::chrono::milliseconds(50);
            }
            // Logs once per burst, not per slice: ticks of 400, 400 and 37 followed by an empty
            // one give a single line with 837.
            if (*total != 0) {
                durable(fmt::format("[prior-geo] {} detection(s) evaluee(s) d'apres le lieu de prise de vue", *total));
                *total = 0;
            }
            return std::chrono::seconds(20);
        },
        std::chrono::seconds(60));
}

}  // namespace quillo_tauri::server
