/*
 * Serves the trips API: storing, importing, suggesting and mapping trips, and keeping photos
 * attached to them. Routes decode the request and then work on locks taken from the read pool for
 * look-ups and from the writer for changes. After a change, trips_changed() runs the whole-library
 * pass, puts the number of moved photos in the answer and has them ranked again in the background.
 * New photos come in through apply_trips_to_new_photos(), whose result is the mark to pass at the
 * next call. The whole_library_pending flag in ctx.trips carries a failed whole-library pass over
 * to that call.
 */
#include "app/trips/routes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/places/geo_prior_pass.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "core/support/applog.h"
#include "core/text/text.h"
#include "core/browse/browse_query.h"
#include "core/browse/photo_facts.h"
#include "core/trips/trip_import.h"
#include "core/trips/trip_place.h"
#include "core/trips/trip_detect.h"
#include "core/trips/trip_track.h"
#include "app/runtime/settings_mirrors.h"

namespace quillo_tauri::server::trips {

namespace ex = extract;
namespace qt = quillo_core::trips;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A JSON answer whose keys keep the order they were built in.
Response ordered(const ordered_json& v, unsigned status = 200) {
    // Converting to plain json would sort the keys, so the answer is made with a null body and the
    // ordered text is put in afterwards.
    Response r = Response::json(nullptr, status);
    // With `replace`, a stored name holding invalid UTF-8 gets replacement characters; the default
    // handler would throw and lose the whole answer.
    r.body = v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return r;
}

Response failure(unsigned status, std::string error) {
    return Response::json({{"ok", false}, {"error", std::move(error)}}, status);
}

Response internal(const quillo_core::Error& e) { return failure(500, e.to_string()); }

// A date as ISO text, else as a free-form date read day first.
std::optional<qt::Ymd> read_date(std::string_view text) {
    if (auto d = qt::Ymd::parse_iso(text)) return d;
    return qt::parse_date(text, false);
}

// Returns how many photos changed. Events go out only when that count is not zero, and an error
// has already been logged by the time the caller sees it.
quillo_core::Result<std::size_t> run_apply(const TripsApplyContext& ctx, const qt::ApplyScope& scope) {
    // One photo is placed after every photo stored: in a library without
    // trips the question is settled on a reader, so the ingest does not
    // queue on the writer for it. A trip stored after this read places the
    // photo with the whole-library pass that follows it.
    if (std::holds_alternative<qt::ApplyScope::One>(scope.v) && ctx.read_pool) {
        auto r = ctx.read_pool->lock();
        // Only a clear "nothing to apply" skips the pass. A failed read falls through to the
        // writer, so a photo is not left unplaced because the shortcut could not be checked.
        if (auto any = qt::anything_to_apply(*r); any && !*any) return 0;
    }
    std::vector<std::string> changed;
    {
        // The block ends before the log line and the events, so whoever reacts to an event does
        // not find the writer still held by this pass.
        auto w = ctx.writer->lock();
        auto r = qt::apply(w.conn(), scope);
        if (!r) {
            std::fprintf(stderr, "[quillo] trips apply: %s\n", r.error().to_string().c_str());
            // The photos of a failed whole-library pass wait for the next catch-up.
            if (std::holds_alternative<qt::ApplyScope::All>(scope.v)) ctx.trips->whole_library_pending = true;
            return std::unexpected(std::move(r).error());
        }
        // A narrower pass leaves the flag as it is, because it does not visit the older photos
        // that the failed one left behind.
        if (std::holds_alternative<qt::ApplyScope::All>(scope.v)) ctx.trips->whole_library_pending = false;
        changed = std::move(*r);
    }
    if (changed.empty()) return 0;
    // A one-photo pass is left out of the durable log, which would otherwise gain a line for each
    // photo placed on its own.
    if (!std::holds_alternative<qt::ApplyScope::One>(scope.v))
        quillo_core::applog::durable(fmt::format("[trips] {} photo(s) placees ou rendues a leur lieu", changed.size()));
    // Taken now because the vector is moved into the event below.
    const std::size_t n = changed.size();
    ctx.events->send(UIEvent::DataChanged{});
    ctx.events->send(UIEvent::GeoVerdicts{std::move(changed)});
    return n;
}

}  // namespace

std::optional<std::string> place_label(const quillo_core::geo::GeoIndex& countries, double lat, double lon) {
    // Only the country look-up works on floats; the city label is searched with the full doubles,
    // within the country found here.
    const auto found = countries.lookup(static_cast<float>(lat), static_cast<float>(lon));
    return quillo_core::geo::city_label(quillo_core::geo::CityIndex::bundled(), found.country, lat, lon);
}

// Gives one observation per dated photo outside any trip. Its position comes from the photo's
// coordinates, else from its country text, else stays empty; the photo is still listed in that
// last case, since its date counts.
quillo_core::Result<std::vector<quillo_core::trip_detect::Observation>> suggest_obs(
    quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex& countries) {
    // The inner cast drops the time of day, and the outer one gives the ISO text that parse_iso()
    // reads.
    auto rows = TRY(conn.query("SELECT CAST(CAST(captured_at AS DATE) AS VARCHAR), lat, lon, country FROM images "
                               "WHERE captured_at IS NOT NULL AND trip_id IS NULL"));
    std::vector<quillo_core::trip_detect::Observation> out;
    // Country texts repeat over thousands of photos: each is resolved once.
    std::unordered_map<std::string, std::optional<std::pair<double, double>>> resolved;
    TRY(rows.for_each([&](const quillo_core::db::Row& r) {
        auto text = r.opt_str(0);
        // Returning true moves on to the next row, so a photo without a readable date is left out
        // and the scan continues.
        if (!text) return true;
        auto date = qt::Ymd::parse_iso(*text);
        if (!date) return true;
        quillo_core::trip_detect::Observation o;
        o.date = *date;
        auto lat = r.opt_f64(1);
        auto lon = r.opt_f64(2);
        // Coordinates that cannot be mapped are treated like missing ones, and the country text
        // gets its chance.
        if (lat && lon && quillo_core::geo::is_mappable(*lat, *lon)) {
            o.position = std::pair{*lat, *lon};
        } else if (auto country = r.opt_str(3)) {
            // The trimmed text is the key, so "France" and " France " share one entry.
            const std::string trimmed(quillo_core::taxonomy::trim_unicode(*country));
            if (!trimmed.empty()) {
                // The entry is created empty before the look-up, so a text matching no country is
                // remembered too and is not searched again for the next photo.
                auto [it, fresh] = resolved.try_emplace(trimmed);
                if (fresh)
                    if (auto point = qt::country_by_text(trimmed, countries)) it->second = std::pair{point->lat, point->lon};
                o.position = it->second;
                // Tells a position standing for a country from one recorded with the photo.
                o.derived = true;
            }
        }
        out.push_back(o);
        return true;
    }));
    return out;
}

// Checks types only. An absent field keeps TripBody's default, and whether that default is
// acceptable is left to validated() or resolve_answer().
quillo_core::Result<TripBody> decode_trip_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    TripBody b;
    if (auto v = TRY(ex::optional_field<std::string>(body, "start"))) b.start = *v;
    if (auto v = TRY(ex::optional_field<std::string>(body, "end"))) b.end = *v;
    if (auto v = TRY(ex::optional_field<std::string>(body, "name"))) b.name = *v;
    if (auto v = TRY(ex::optional_field<std::string>(body, "place"))) b.place = *v;
    b.lat = TRY(ex::optional_field<double>(body, "lat"));
    b.lon = TRY(ex::optional_field<double>(body, "lon"));
    b.radius_km = TRY(ex::optional_field<double>(body, "radiusKm"));
    b.parent_id = TRY(ex::optional_field<std::int64_t>(body, "parentId"));
    return b;
}

Response trip_error(qt::TripError e) { return failure(400, std::string(qt::code(e))); }

// The first check that fails gives the answer: a body with both a bad start and an unknown place
// is reported as bad_start. Takes no database lock, so callers can run it before asking for the
// writer.
std::expected<ValidTrip, qt::TripError> validated(const TripsContext& ctx, const TripBody& body) {
    // 1.–3.
    auto start = read_date(body.start);
    if (!start) return std::unexpected(qt::TripError::bad_start);
    // A blank end means a trip of one day: a start of 2024-05-01 alone gives 1 May to 1 May.
    std::optional<qt::Ymd> end = start;
    if (!quillo_core::taxonomy::trim_unicode(body.end).empty()) {
        end = read_date(body.end);
        if (!end) return std::unexpected(qt::TripError::bad_end);
    }
    // Equal dates pass; only an end earlier than the start is refused.
    if (*end < *start) return std::unexpected(qt::TripError::end_before_start);
    // 4. A radius alone asks for no place.
    ValidTrip v{*start, *end, std::nullopt};
    // One coordinate without the other still counts as asking for a place, so the incomplete pair
    // goes to resolve_place() instead of being dropped in silence.
    const bool wanted = !quillo_core::taxonomy::trim_unicode(body.place).empty() || body.lat || body.lon;
    if (wanted) {
        // Without the country index a trip that asks for a place is refused, while one with dates
        // alone still goes through.
        if (!ctx.geo_index) return std::unexpected(qt::TripError::unknown_place);
        auto place = qt::resolve_place(body.place, body.lat, body.lon, body.radius_km, *ctx.geo_index,
                                       quillo_core::geo::CityIndex::bundled());
        if (!place) return std::unexpected(place.error());
        v.place = std::move(*place);
    }
    return v;
}

// Creates a trip when `id` is empty and updates that trip otherwise. `parent_id` is read only on
// creation; an update does not touch the link here.
Response save_trip(const TripsContext& ctx, std::optional<std::int64_t> id, const TripBody& body) {
    auto v = validated(ctx, body);
    if (!v) return trip_error(v.error());
    std::optional<std::string> name = body.name;
    // Only a starting value, since Result needs one; both branches below replace it.
    quillo_core::Result<std::int64_t> saved = std::unexpected(quillo_core::Error("not saved"));
    {
        // The lock must end with this block, because trips_changed() takes the writer again for
        // its own pass.
        auto w = ctx.writer->lock();
        if (!id && body.parent_id) {
            // A stage and its link go in together: a refused link stores nothing.
            auto tx = quillo_core::db::Transaction::begin(w.conn());
            if (!tx) return internal(tx.error());
            saved = qt::save(w.conn(), std::nullopt, v->start, v->end, name, v->place);
            // A failed save skips the link and the commit, then meets the same error mapping as an
            // update below.
            if (saved) {
                if (auto linked = qt::set_parent(w.conn(), *saved, *body.parent_id); !linked)
                    return trip_error(linked.error());
                if (auto done = tx->commit(); !done) return internal(done.error());
            }
        } else {
            saved = qt::save(w.conn(), id, v->start, v->end, name, v->place);
        }
    }
    if (!saved) {
        const auto& e = saved.error();
        // Recognised by its exact message, so rewording that text where it is produced would turn
        // this 404 into a 500.
        if (e.message() == "trip not found") return failure(404, "not_found");
        if (e.code() == "stage_outside_trip") return trip_error(qt::TripError::stage_outside_trip);
        return internal(e);
    }
    const std::size_t moved = trips_changed(ctx);
    return Response::json({{"ok", true}, {"id", *saved}, {"moved", moved}});
}

// Must be called without holding the writer, which the pass locks for itself.
std::size_t trips_changed(const TripsContext& ctx) {
    // In the caller's own blocking task: the answer says how many moved.
    const std::size_t moved = apply_trips(ctx, qt::ApplyScope::all());
    // The pool may be absent: the photos are then moved all the same, and only the new ranking is
    // left out.
    if (moved > 0 && ctx.blocking) {
        // The moved photos are ranked again without holding up the answer.
        ctx.blocking->spawn([places = ctx.places] { geo_prior_until_done(places); });
    }
    return moved;
}

std::size_t apply_trips(const TripsApplyContext& ctx, const qt::ApplyScope& scope) {
    // A failure reads as 0 moved. run_apply() has already logged it and, for a whole-library pass,
    // flagged it to be made again.
    return run_apply(ctx, scope).value_or(0);
}

// The result is the `prev_max` for the next call. With 120 stored and a greatest id of 125,
// since(120) is applied and 125 returned; if that fails, 120 comes back and the same photos are
// tried again. No previous value means the whole library is placed.
std::optional<std::int64_t> apply_trips_to_new_photos(const TripsApplyContext& ctx,
                                                      std::optional<std::int64_t> prev_max) {
    std::int64_t max = 0;
    {
        // Scoped, because run_apply() below locks the writer too.
        auto w = ctx.writer->lock();
        auto r = w->query_i64("SELECT COALESCE(MAX(id), 0) FROM images");
        // Without the greatest id, 0 would place the whole library again
        // at every cycle; the previous value waits for the next one.
        if (!r || !*r) return prev_max;
        max = **r;
    }
    // A failed whole-library pass also concerns photos up to prev_max, which since() would leave
    // out, so the flag forces a full pass even when no photo was added.
    if (!prev_max || ctx.trips->whole_library_pending) {
        if (!run_apply(ctx, qt::ApplyScope::all())) return prev_max;
    } else if (*prev_max != max) {
        // Any difference leads here, not just a rise: when deletions bring the greatest id from
        // 125 to 120, the pass runs and the mark comes down to 120.
        if (!run_apply(ctx, qt::ApplyScope::since(*prev_max))) return prev_max;
    }
    return max;
}

// Puts a trip that is not stored yet into the form KnownTrips holds, so that later lines of the
// same file can be compared with it.
qt::Trip as_known(qt::Ymd start, qt::Ymd end, const std::optional<std::string>& name,
                   const std::optional<qt::ResolvedPlace>& place) {
    qt::Trip t;
    t.start = start.iso();
    t.end = end.iso();
    t.name = name;
    if (place) {
        t.place = place->place;
        t.lat = place->lat;
        t.lon = place->lon;
        t.accuracy_m = place->accuracy_m;
    }
    return t;
}

quillo_core::Result<ImportBody> decode_import_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    ImportBody b;
    if (auto v = TRY(ex::optional_field<std::string>(body, "csv"))) b.csv = *v;
    return b;
}

namespace {

// A CSV line with its place resolved, or its refusal.
struct ImportLine {
    std::size_t line;
    std::string raw;
    std::expected<std::pair<qt::TripInput, std::optional<qt::ResolvedPlace>>, qt::TripError> trip;
};

// Owns the lines that ImportPlan points into. It must outlive each plan made from it, and `lines`
// must not grow in the meantime, as that could move its elements.
struct ImportRead {
    qt::CsvRead csv;
    std::vector<ImportLine> lines;
};

// Reads the text and resolves every line's place, before any lock.
ImportRead read_import(const TripsContext& ctx, const ImportBody& body) {
    // Resolving places is the slow part of reading an import, and doing it once here lets the
    // check against stored trips be repeated cheaply.
    ImportRead out{qt::read_csv(body.csv), {}};
    for (auto& row : out.csv.rows) {
        // The error is a placeholder that every branch below overwrites.
        ImportLine l{row.line, row.raw, std::unexpected(qt::TripError::too_few_columns)};
        if (!row.result) {
            // A line that could not be read is kept with its error: the preview shows it in its
            // place, and the import counts it as skipped.
            l.trip = std::unexpected(row.result.error());
        } else if (!row.result->lat && quillo_core::taxonomy::trim_unicode(row.result->place).empty()) {
            // No latitude and no place text: the line is a trip known by its dates alone, which
            // needs no index.
            l.trip = std::pair{*row.result, std::optional<qt::ResolvedPlace>()};
        } else if (!ctx.geo_index) {
            // Only lines that ask for a place are lost when there is no index.
            l.trip = std::unexpected(qt::TripError::unknown_place);
        } else {
            auto place = qt::resolve_place(row.result->place, row.result->lat, row.result->lon, row.result->radius_km,
                                           *ctx.geo_index, quillo_core::geo::CityIndex::bundled());
            if (place) l.trip = std::pair{*row.result, std::optional(std::move(*place))};
            else l.trip = std::unexpected(place.error());
        }
        out.lines.push_back(std::move(l));
    }
    return out;
}

// POST /trips/resolve: the place alone, whatever the dates; nothing stored.
Response resolve_answer(const TripsContext& ctx, const TripBody& body) {
    if (!ctx.geo_index) return trip_error(qt::TripError::unknown_place);
    auto place = qt::resolve_place(body.place, body.lat, body.lon, body.radius_km, *ctx.geo_index,
                                   quillo_core::geo::CityIndex::bundled());
    if (!place) return trip_error(place.error());
    ordered_json out;
    out["ok"] = true;
    out["place"] = place->to_json();
    return ordered(out);
}

}  // namespace

Response handle_trips_import_preview(const TripsContext& ctx, const ImportBody& body) {
    // Done before the reader is taken, so a long file does not keep a pooled connection while its
    // places are looked up.
    const ImportRead read = read_import(ctx, body);
    ordered_json rows = ordered_json::array();
    {
        auto reader = ctx.read_pool->lock();
        // Without the stored trips no row could be called a duplicate: a
        // failed read is an error, never a preview that says none is.
        auto listed = qt::trips_to_compare(reader.conn());
        if (!listed) return internal(listed.error());
        qt::KnownTrips known(*listed);
        // Photos in reach, counted per day once rather than by one query a
        // line; each line asks on its own when that count cannot be had.
        auto days = qt::EligibleDays::read(reader.conn());
        for (const auto& l : read.lines) {
            ordered_json row;
            row["line"] = l.line;
            row["raw"] = l.raw;
            if (!l.trip) {
                row["ok"] = false;
                row["error"] = qt::code(l.trip.error());
                rows.push_back(std::move(row));
                continue;
            }
            const auto& [t, place] = *l.trip;
            const bool dup = known.contains(t.start, t.end, t.name, place);
            // Each accepted line joins the known trips, so of two equal lines the first is new and
            // the second is a duplicate. plan_import() decides the same way, so the preview and
            // the import agree as long as the stored trips do not change in between.
            if (!dup) known.add(as_known(t.start, t.end, t.name, place));
            row["ok"] = true;
            row["duplicate"] = dup;
            row["start"] = t.start.iso();
            row["end"] = t.end.iso();
            row["name"] = t.name ? ordered_json(*t.name) : ordered_json(nullptr);
            row["place"] = place ? place->to_json() : ordered_json(nullptr);
            // A line without a place shows 0 and asks nothing. Otherwise the per-day count
            // answers, or a query for this line when that count could not be read.
            row["photos"] = !place ? 0 : days ? days->in(t.start, t.end) : qt::eligible_in(reader.conn(), t.start, t.end);
            rows.push_back(std::move(row));
        }
    }
    ordered_json out;
    out["ok"] = true;
    out["rows"] = std::move(rows);
    out["header"] = read.csv.header;
    out["delimiter"] = std::string(1, read.csv.separator);
    out["dateOrder"] = read.csv.month_first ? "monthFirst" : "dayFirst";
    return ordered(out);
}

namespace {

// What an import would do, decided against one state of the stored trips.
struct ImportPlan {
    std::string fingerprint;  // of the trips it was checked against; empty when they moved meanwhile
    // Points into ImportRead::lines instead of copying them.
    std::vector<const ImportLine*> create;
    std::int64_t skipped = 0;
    std::int64_t duplicates = 0;
};

// Sorts the lines into new, duplicate and skipped. Of five lines, one unreadable, one already
// stored, one new, the same one again and another new one, 2 are created, 2 are duplicates and 1
// is skipped. Writes nothing, so it can be run again on a fresh state.
quillo_core::Result<ImportPlan> plan_import(quillo_core::db::Connection& conn, const ImportRead& read) {
    ImportPlan plan;
    // The fingerprint is taken before and after the listing. Only when both agree is the list
    // known to match it, and the staged store can then check that the trips have not changed
    // since.
    const std::string before = TRY(qt::trips_fingerprint(conn));
    // A failed read would store every line again as a new trip.
    const auto listed = TRY(qt::trips_to_compare(conn));
    const std::string after = TRY(qt::trips_fingerprint(conn));
    if (before == after) plan.fingerprint = after;
    qt::KnownTrips known(listed);
    for (const auto& l : read.lines) {
        if (!l.trip) {
            ++plan.skipped;
            continue;
        }
        const auto& [t, place] = *l.trip;
        if (known.contains(t.start, t.end, t.name, place)) {
            ++plan.duplicates;
            continue;
        }
        known.add(as_known(t.start, t.end, t.name, place));
        plan.create.push_back(&l);
    }
    return plan;
}

// The planned trips in one transaction, through an appender: all or none.
quillo_core::Result<> store_planned(quillo_core::db::Connection& conn, const ImportPlan& plan) {
    auto tx = TRY(quillo_core::db::Transaction::begin(conn));
    auto app = TRY(quillo_core::db::Appender::create(conn, "trips"));
    // append_row() below passes its values in this same order, so a column added here needs its
    // value at the same position there.
    for (const char* column :
         {"start_date", "end_date", "name", "place", "lat", "lon", "accuracy_m", "country", "country_code"})
        TRY(app.add_column(column));
    for (const ImportLine* l : plan.create) {
        const auto& [t, place] = *l->trip;
        // These stay empty for a trip without a place, so that its row carries no place at 0, 0.
        std::optional<std::string> place_text, country, country_code;
        std::optional<float> lat, lon;
        std::optional<std::int64_t> accuracy;
        if (place) {
            place_text = place->place;
            lat = static_cast<float>(place->lat);
            lon = static_cast<float>(place->lon);
            accuracy = place->accuracy_m;
            country = place->country;
            country_code = place->country_code;
        }
        TRY(app.append_row(t.start.iso(), t.end.iso(), t.name, place_text, lat, lon, accuracy, country, country_code));
    }
    // Rows can stay buffered in the appender until it is closed, so closing has to come before the
    // commit.
    TRY(app.close());
    TRY(tx.commit());
    return {};
}

}  // namespace

Response handle_trips_import(const TripsContext& ctx, const ImportBody& body) {
    const ImportRead read = read_import(ctx, body);
    // The lines are read, resolved and checked against the stored trips on
    // a reader; the new trips are then written a few thousand rows per hold
    // of the writer and made visible in one short transaction, so other
    // writes do not queue behind a long import. When the stored trips change
    // meanwhile the check is made again; past a few such rounds the import
    // is checked and stored in one hold.
    constexpr int kStagedRounds = 3;
    // One staged import at a time: they share the stage table.
    std::unique_lock staging(ctx.trips->import_mutex);
    ImportPlan plan;
    bool stored = false;
    // A round that ends in neither success nor an error means the stored trips changed, and the
    // next one plans again. After three such rounds the block below takes over.
    for (int round = 0; round < kStagedRounds && !stored; ++round) {
        {
            // The reader goes back to the pool before the rows are stored, and is not held while
            // waiting for the writer.
            auto reader = ctx.read_pool->lock();
            auto planned = plan_import(reader.conn(), read);
            if (!planned) return internal(planned.error());
            plan = std::move(*planned);
        }
        if (plan.create.empty()) {
            // Nothing to write counts as stored, which skips the fallback; the plan's skipped and
            // duplicate counts still go into the answer.
            stored = true;
            break;
        }
        std::vector<qt::NewTrip> rows;
        rows.reserve(plan.create.size());
        for (const ImportLine* l : plan.create) {
            const auto& [t, place] = *l->trip;
            rows.push_back({t.start, t.end, t.name, place});
        }
        auto outcome = qt::store_new_trips(*ctx.writer, rows, plan.fingerprint);
        if (!outcome) {
            quillo_core::applog::durable(fmt::format("[trips] import not stored: {}", outcome.error().to_string()));
            // A real error ends the import at once. Only a changed set of trips is worth another
            // round.
            return failure(500, "commit_failed");
        }
        stored = *outcome == qt::StageOutcome::stored;
    }
    if (!stored) {
        auto w = ctx.writer->lock();
        // Planned again because the last plan is out of date. With the writer held from this check
        // to the commit, no other holder of it can add a trip in between.
        auto planned = plan_import(w.conn(), read);
        if (!planned) return internal(planned.error());
        plan = std::move(*planned);
        if (!plan.create.empty()) {
            if (auto written = store_planned(w.conn(), plan); !written) {
                quillo_core::applog::durable(fmt::format("[trips] import not stored: {}", written.error().to_string()));
                return failure(500, "commit_failed");
            }
        }
    }
    // Let go before the whole-library pass, so that another import does not wait for photos to be
    // placed.
    staging.unlock();
    // All planned trips are stored or none, so the size of the plan is the number created.
    const std::int64_t created = static_cast<std::int64_t>(plan.create.size());
    const std::size_t moved = created > 0 ? trips_changed(ctx) : 0;
    ordered_json out;
    out["ok"] = true;
    out["created"] = created;
    out["skipped"] = plan.skipped;
    out["duplicates"] = plan.duplicates;
    out["moved"] = moved;
    return ordered(out);
}

namespace {

struct DismissBody {
    std::string start;
    std::string end;
};

quillo_core::Result<DismissBody> decode_dismiss_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    DismissBody b;
    // Unlike the trip body, both dates are read with ex::field, so a missing one is refused while
    // decoding and not during the date checks.
    b.start = TRY(ex::field<std::string>(body, "start"));
    b.end = TRY(ex::field<std::string>(body, "end"));
    return b;
}

// JSON has no notation for NaN or infinity, so such a coordinate is given as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json place_or_null(const quillo_core::geo::GeoIndex& geo, double lat, double lon) {
    if (auto label = place_label(geo, lat, lon)) return *label;
    return nullptr;
}

// The suggested trips: detected in the photos outside any trip, less those
// half covered by a trip or by a span the user dismissed.
Response trip_suggestions(const TripsContext& ctx, bool flights) {
    // Without the index there are no suggestions, which is an empty list and not an error.
    if (!ctx.geo_index) return Response::json({{"ok", true}, {"suggestions", json::array()}});
    const auto& geo = *ctx.geo_index;
    auto reader = ctx.read_pool->lock();
    auto obs = suggest_obs(reader.conn(), geo);
    if (!obs) return internal(obs.error());
    namespace td = quillo_core::trip_detect;
    td::DetectParams params;
    params.flights = flights;
    auto found = td::detect(*obs, params, &geo);
    // Stored trips and dismissed spans go into one list, since either hides a suggestion in the
    // same way.
    std::vector<std::pair<qt::Ymd, qt::Ymd>> known;
    for (const char* table : {"trips", "trip_suggestions_dismissed"}) {
        auto rows = reader.conn().query(
            fmt::format("SELECT CAST(start_date AS VARCHAR), CAST(end_date AS VARCHAR) FROM {}", table));
        // A failed read ends the request: going on without these spans would suggest trips the
        // user already has or has dismissed.
        if (!rows) return internal(rows.error());
        auto read = rows->for_each([&](const quillo_core::db::Row& r) {
            auto a = qt::Ymd::parse_iso(r.str(0));
            auto b = qt::Ymd::parse_iso(r.str(1));
            if (a && b) known.emplace_back(*a, *b);
            return true;
        });
        if (!read) return internal(read.error());
    }
    std::map<std::string, std::string, std::less<>> names;
    // Indexed by code once, so that each suggestion's countries are found without walking the
    // whole list again.
    for (const auto& c : geo.countries()) names.emplace(c.code, c.name);
    json list = json::array();
    for (const auto& s : td::without_known(std::move(found), known)) {
        json countries = json::array();
        for (const auto& code : s.countries) {
            const auto it = names.find(code);
            // A code missing from the index is still listed, with a null name.
            countries.push_back({{"code", code}, {"name", it != names.end() ? json(it->second) : json(nullptr)}});
        }
        json stops = json::array();
        for (const auto& st : s.stops)
            stops.push_back({{"start", st.start.iso()},
                             {"end", st.end.iso()},
                             {"lat", finite_or_null(st.lat)},
                             {"lon", finite_or_null(st.lon)},
                             {"place", place_or_null(geo, st.lat, st.lon)}});
        list.push_back({{"start", s.start.iso()},
                        {"end", s.end.iso()},
                        {"photos", s.photos},
                        {"countries", std::move(countries)},
                        {"lat", finite_or_null(s.lat)},
                        {"lon", finite_or_null(s.lon)},
                        {"radiusKm", s.radius_km},
                        {"flightDays", s.flight_days},
                        {"place", place_or_null(geo, s.lat, s.lon)},
                        {"stops", std::move(stops)}});
    }
    return Response::json({{"ok", true}, {"suggestions", std::move(list)}});
}

// Takes ISO dates only, the form trip_suggestions() writes, and not the free-form dates accepted
// for a trip.
Response dismiss_suggestion(const TripsContext& ctx, const DismissBody& body) {
    auto start = qt::Ymd::parse_iso(body.start);
    if (!start) return trip_error(qt::TripError::bad_start);
    auto end = qt::Ymd::parse_iso(body.end);
    if (!end) return trip_error(qt::TripError::bad_end);
    // A reversed span would dismiss nothing yet be stored as if it did.
    if (*end < *start) return trip_error(qt::TripError::end_before_start);
    auto w = ctx.writer->lock();
    auto stored = w.conn().execute(
        "INSERT INTO trip_suggestions_dismissed (start_date, end_date) VALUES (CAST(? AS DATE), CAST(? AS DATE))",
        quillo_core::db::params(start->iso(), end->iso()));
    if (!stored) return internal(stored.error());
    return Response::json({{"ok", true}});
}

// The map of one trip: its stops with their photos, places and species.
Response handle_trip_track(const TripsContext& ctx, std::int64_t id, quillo_core::browse::Params query) {
    std::optional<qt::Trip> trip;
    {
        // This reader is returned before the second one is taken further down, so one request does
        // not hold two at a time.
        auto reader = ctx.read_pool->lock();
        auto all = qt::list(reader.conn());
        // A listing that failed says nothing about whether the trip exists.
        if (!all) return internal(all.error());
        for (auto& t : *all)
            if (t.id == id) trip = std::move(t);
    }
    if (!trip) return failure(404, "not_found");
    // The trip's own dates replace any `from` and `to` sent by the client, while its other filters
    // stay in force.
    query["from"] = trip->start;
    query["to"] = trip->end;
    const float threshold = ctx.places.mirrors->rtdetr_min_confidence.get();
    const auto filter = quillo_core::browse::build_browse_filter(query, threshold);
    std::optional<std::string> catalog;
    // An empty `catalog` parameter means no catalog filter, the same as leaving it out.
    if (auto it = query.find("catalog"); it != query.end() && !it->second.empty()) catalog = it->second;
    const quillo_core::geo::GeoIndex* geo = ctx.geo_index.get();

    auto reader = ctx.read_pool->lock();
    auto& conn = reader.conn();
    auto browsed = quillo_core::browse::browse_shots_and_species(conn, filter, false);
    if (!browsed) return internal(browsed.error());
    auto points = qt::track_points(conn, *trip, catalog, geo);
    if (!points) return internal(points.error());
    // Counts the points that come from photos, leaving out those standing for a place. It has to
    // be done before build_track() takes the vector over.
    std::size_t located = 0;
    for (const auto& p : *points)
        if (!qt::is_place_point(p.id)) ++located;
    qt::Track track = qt::build_track(std::move(*points));
    if (geo) {
        // With an index, the countries are worked out again from where each stop lies. They keep
        // the order of first visit without repeats: stops in FR, IT and FR give FR, IT.
        track.countries.clear();
        for (auto& s : track.stops) {
            auto found = geo->lookup(static_cast<float>(s.lat), static_cast<float>(s.lon));
            // An empty code means no country was found there; it becomes no value, so that it does
            // not enter the list as a country.
            s.country_code = found.code.empty() ? std::nullopt : std::optional<std::string>(found.code);
            if (s.country_code && std::find(track.countries.begin(), track.countries.end(), *s.country_code) ==
                                      track.countries.end())
                track.countries.push_back(*s.country_code);
        }
    }
    auto facts = quillo_core::browse::photo_facts_and_families(conn, filter);
    if (!facts) return internal(facts.error());
    json stops = json::array();
    for (const auto& s : track.stops) stops.push_back(qt::stop_json(s, qt::stage_facts(s.points, facts->first, facts->second)));
    ordered_json out;
    out["ok"] = true;
    out["id"] = trip->id;
    out["start"] = trip->start;
    out["end"] = trip->end;
    out["photos"] = browsed->total;
    out["located"] = located;
    out["km"] = std::round(track.km);  // a double, so written with its fraction: 25.0
    out["countries"] = track.countries;
    // The stops are plain json, a different type from the ordered answer, so they pass through
    // text to be put into it.
    out["stops"] = ordered_json::parse(stops.dump());
    return ordered(out);
}

}  // namespace

// Each handler copies `ctx`, and each pool task copies it again, because a task can run after its
// handler has returned. For the same reason a task does not refer to the Request: ids and query
// values are taken out beforehand.
void register_routes(Router& router, const TripsContext& ctx) {
    router.get("/trips", [ctx](Request&, Responder res) {
        ctx.blocking->spawn(res, [ctx, res] {
            auto reader = ctx.read_pool->lock();
            auto all = qt::list(reader.conn());
            if (!all) {
                res.send(internal(all.error()));
                return;
            }
            auto placed = reader.conn().query_i64("SELECT COUNT(*) FROM images WHERE trip_id IS NOT NULL");
            ordered_json list = ordered_json::array();
            for (const auto& t : *all) list.push_back(t.to_json());
            ordered_json out;
            out["ok"] = true;
            out["trips"] = std::move(list);
            // A failed count gives 0 and the list is still served; only a failed listing is an
            // error.
            out["placed"] = placed && *placed ? **placed : 0;
            res.send(ordered(out));
        });
    });
    router.post("/trips",
                ex::with_json<TripBody>(decode_trip_body,
                                        [ctx](Request&, TripBody body, Responder res) {
                                            ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                res.send(save_trip(ctx, std::nullopt, body));
                                            });
                                        }),
                RouteOptions().json());
    router.put("/trips/{id}",
               ex::with_json<TripBody>(decode_trip_body,
                                       [ctx](Request& req, TripBody body, Responder res) {
                                           auto id = ex::path_param<std::int64_t>(req, "id");
                                           if (!id) {
                                               res.send(id.error().response());
                                               return;
                                           }
                                           ctx.blocking->spawn(res, [ctx, id = *id, body = std::move(body), res] {
                                               res.send(save_trip(ctx, id, body));
                                           });
                                       }),
               RouteOptions().json());
    router.del("/trips/{id}", [ctx](Request& req, Responder res) {
        auto id = ex::path_param<std::int64_t>(req, "id");
        if (!id) {
            res.send(id.error().response());
            return;
        }
        ctx.blocking->spawn(res, [ctx, id = *id, res] {
            quillo_core::Result<bool> removed = false;
            {
                // Released before trips_changed(), which needs the writer for its pass.
                auto w = ctx.writer->lock();
                removed = qt::delete_trip(w.conn(), id);
            }
            if (!removed) {
                res.send(internal(removed.error()));
                return;
            }
            // Tells a trip that was not there from a failed deletion; in both cases the pass is
            // skipped, as nothing changed.
            if (!*removed) {
                res.send(failure(404, "not_found"));
                return;
            }
            // The deleted trip's photos have to be placed anew, which the whole-library pass does,
            // and `moved` reports how many were affected.
            const std::size_t moved = trips_changed(ctx);
            res.send(Response::json({{"ok", true}, {"moved", moved}}));
        });
    });
    router.post("/trips/resolve",
                ex::with_json<TripBody>(decode_trip_body,
                                        [ctx](Request&, TripBody body, Responder res) {
                                            ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                res.send(resolve_answer(ctx, body));
                                            });
                                        }),
                RouteOptions().json());
    router.post("/trips/import/preview",
                ex::with_json<ImportBody>(decode_import_body,
                                          [ctx](Request&, ImportBody body, Responder res) {
                                              ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                  res.send(handle_trips_import_preview(ctx, body));
                                              });
                                          }),
                RouteOptions().json());
    router.post("/trips/import",
                ex::with_json<ImportBody>(decode_import_body,
                                          [ctx](Request&, ImportBody body, Responder res) {
                                              ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                  res.send(handle_trips_import(ctx, body));
                                              });
                                          }),
                RouteOptions().json());
    router.get("/trips/suggest", [ctx](Request& req, Responder res) {
        const auto flag = req.query_value("flights");
        // Only the exact texts "true" and "1" turn flights on; an absent parameter or any other
        // value leaves them off.
        const bool flights = flag == std::optional<std::string_view>("true") || flag == std::optional<std::string_view>("1");
        ctx.blocking->spawn(res, [ctx, flights, res] {
            // Caught inside the task so that the client still gets a 500 when the detection or the
            // JSON building throws.
            try {
                res.send(trip_suggestions(ctx, flights));
            } catch (const std::exception& e) {
                res.send(failure(500, e.what()));
            }
        });
    });
    router.post("/trips/suggest/dismiss",
                ex::with_json<DismissBody>(decode_dismiss_body,
                                           [ctx](Request&, DismissBody body, Responder res) {
                                               res.send(dismiss_suggestion(ctx, body));
                                           }),
                RouteOptions().json());
    router.get("/trips/{id}/track", [ctx](Request& req, Responder res) {
        auto id = ex::path_param<std::int64_t>(req, "id");
        if (!id) {
            res.send(id.error().response());
            return;
        }
        // A copy of its own, since handle_trip_track() changes the parameters and runs after the
        // request may be gone.
        quillo_core::browse::Params query(req.query.begin(), req.query.end());
        ctx.blocking->spawn(res, [ctx, id = *id, query = std::move(query), res]() mutable {
            try {
                res.send(handle_trip_track(ctx, id, std::move(query)));
            } catch (const std::exception& e) {
                res.send(failure(500, e.what()));
            }
        });
    });
}

}  // namespace quillo_tauri::server::trips
