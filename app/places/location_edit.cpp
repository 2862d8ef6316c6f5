/*
 * Turns a location request into one edit of a photo's stored place and answers with the new place
 * and the one before it. The route decodes the body, then hands the work to the blocking pool,
 * since it waits for the writer connection. The handler reads the old place first, picks a single
 * kind of edit and passes it to a shared write step, which commits it with its journal row. After
 * the commit another pool task recomputes the geographic verdicts and calls the write-back. The
 * writer lock is held in short blocks and released before a later step asks for it again.
 */
#include "app/places/location_edit.h"

#include <cmath>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/places/geo_prior_pass.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "core/db/duckdb.h"
#include "core/places/country_index.h"
#include "core/places/places.h"
#include "core/store/image_location.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace ex = extract;
using nlohmann::json;

namespace {

// Stored for a point sent without an accuracy, or with one outside the accepted range.
constexpr std::int64_t kDefaultAccuracyM = 1000;
// Also the mark of a country-level place: location_facts_of in photo_places.cpp compares the
// stored accuracy with this same number, so the two must change together.
constexpr std::int64_t kCountryAccuracyM = 500000;

// The bounds are inclusive: latitude -90 and longitude 180 pass, 90.1 or an infinity does not.
bool point_in_range(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90 && std::abs(lon) <= 180;
}
// Zero and negative accuracies are refused. A new point with such a value falls back to the
// default, whereas an undo carrying one is rejected.
bool accuracy_in_range(std::int64_t a) { return a >= 1 && a <= 20'000'000; }

// An undo is checked like a new point: a snapshot made up by hand (or
// corrupted on the way) must not store a place no map can show.
bool restorable(const LocationSnapshot& s) {
    // Half a point is refused, but both halves missing is accepted: that is how an undo gives a
    // photo back its state of having no coordinates.
    if (s.lat.has_value() != s.lon.has_value()) return false;
    // The longitude can be dereferenced here because the line above proved that it is present
    // whenever the latitude is.
    if (s.lat && !point_in_range(*s.lat, *s.lon)) return false;
    return !s.accuracy_m || accuracy_in_range(*s.accuracy_m);
}

// Keeps the key in the reply with a null value when there is nothing to show.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json nullable(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

Response failure(unsigned status, std::string_view error) {
    return Response::json({{"ok", false}, {"error", error}}, status);
}

}  // namespace

// Checks types only; ranges and the choice between the edits are left to handle_set_location. The
// first field that fails ends the decoding with its error.
quillo_core::Result<SetLocationBody> decode_set_location_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    SetLocationBody b;
    b.country_code = TRY(ex::optional_field<std::string>(body, "country_code"));
    b.lat = TRY(ex::optional_field<double>(body, "lat"));
    b.lon = TRY(ex::optional_field<double>(body, "lon"));
    b.location = TRY(ex::optional_field<std::string>(body, "location"));
    b.accuracy_m = TRY(ex::optional_field<std::int64_t>(body, "accuracy_m"));
    b.clear = TRY(ex::optional_field<bool>(body, "clear")).value_or(false);
    // A null "restore" counts as absent, so the request is then read as one of the other edits.
    if (auto r = body.find("restore"); r != body.end() && !r->is_null()) {
        auto snap = location_snapshot_from_json(*r);
        if (!snap) return quillo_core::fail("restore: {}", snap.error().to_string());
        b.restore = std::move(*snap);
    }
    return b;
}

void location_changed(const PlacesContext& ctx, const std::string& lr_id, const MetadataWriteBack& write_back) {
    // The task may run after the caller has returned, so it captures copies; the copied context
    // shares ownership of the writer and the other services.
    ctx.blocking->spawn([ctx, lr_id, write_back] {
        {
            // The lock ends with this inner block, so it is not held during the recomputation or
            // the write-back.
            auto w = ctx.writer->lock();
            quillo_core::best_effort(quillo_core::store::clear_geo_candidates(*w, lr_id),
                                     fmt::format("[location] {}: geographic verdicts not cleared", lr_id));
        }
        // Runs whether or not the clearing succeeded, and after it, so that freshly computed
        // verdicts are not the ones cleared.
        refresh_geo_verdicts_for_photo(ctx, lr_id);
        if (write_back) write_back(lr_id);
    });
}

// When a body asks for several edits, the first match wins in the order restore, clear, point,
// country. With "clear" true and a lat/lon pair, the place is cleared and the pair ignored.
Response handle_set_location(const PlacesContext& ctx, const std::string& lr_id, const SetLocationBody& body,
                             const MetadataWriteBack& write_back) {
    namespace store = quillo_core::store;
    std::int64_t image_id = 0;
    LocationSnapshot before;
    {
        auto w = ctx.writer->lock();
        auto id = store::image_id_by_lr_id(*w, lr_id);
        // A failed lookup and an unknown photo both end as 404.
        if (!id || !*id) return failure(404, "image not found");
        image_id = **id;
        // A place that cannot be read is no empty place: sent back as an
        // undo, an empty "previous" would erase the photo's place.
        auto read = store::read_location(*w, image_id);
        if (!read) return failure(500, read.error().to_string());
        before = std::move(*read);
    }
    const json previous = to_json(before);

    // The place and its journal row commit together: a change the feed
    // never reports would leave its readers with the old place for good.
    auto write = [&](auto&& update) -> std::optional<Response> {
        // Declared outside the locked block so that the result outlives the lock: the error reply
        // and the follow-up are both made with the writer released.
        quillo_core::Result<> done;
        {
            auto w = ctx.writer->lock();
            // TRY returns from this inner lambda, not from the handler, so a failed step skips the
            // commit and arrives in `done`.
            done = [&]() -> quillo_core::Result<> {
                auto tx = TRY(quillo_core::db::Transaction::begin(*w));
                TRY(update(*w));
                if (!journal::record_change(*w, *ctx.journal_writes, lr_id, journal::ChangeKind::location_changed))
                    return quillo_core::fail("the change could not be journalled");
                return tx.commit();
            }();
        }
        if (!done) return failure(500, done.error().to_string());
        // Reached only after a successful commit; a failed edit neither drops verdicts nor
        // triggers a write-back.
        location_changed(ctx, lr_id, write_back);
        return std::nullopt;
    };

    // Restore and clear are handled before the geo index is checked, so both work without one.
    if (body.restore) {
        if (!restorable(*body.restore)) return failure(400, "lat/lon out of range");
        if (auto err = write([&](auto& c) { return store::restore_location(c, image_id, *body.restore); }))
            return std::move(*err);
        // Read back from the database, so the reply shows the stored columns and not the snapshot
        // as it was sent.
        LocationSnapshot now;
        {
            auto w = ctx.writer->lock();
            now = read_location_snapshot(*w, image_id);
        }
        return Response::json({{"ok", true},
                               {"location", nullable(now.location)},
                               {"country", nullable(now.country)},
                               {"countryCode", nullable(now.country_code)},
                               {"lat", nullable(now.lat)},
                               {"lon", nullable(now.lon)},
                               {"accuracyM", now.accuracy_m ? json(*now.accuracy_m) : json(nullptr)},
                               {"previous", previous}});
    }
    if (body.clear) {
        if (auto err = write([&](auto& c) { return store::clear_location(c, image_id); })) return std::move(*err);
        return Response::json({{"ok", true},
                               {"location", nullptr},
                               {"country", nullptr},
                               {"countryCode", nullptr},
                               {"lat", nullptr},
                               {"lon", nullptr},
                               {"previous", previous}});
    }
    if (!ctx.geo_index) return failure(500, "geo index unavailable");
    // Both halves are needed. A lone "lat" falls through to the country branch, and without a
    // country code to the final 400.
    if (body.lat && body.lon) {
        const double lat = *body.lat, lon = *body.lon;
        if (!point_in_range(lat, lon)) return failure(400, "lat/lon out of range");
        const auto hit = ctx.geo_index->lookup(static_cast<float>(lat), static_cast<float>(lon));
        auto [label, country, code] = quillo_core::geo::label_and_country_for_point(
            hit, body.location ? std::optional<std::string_view>(*body.location) : std::nullopt);
        // An accuracy of 50 is kept; a missing one or 0 becomes 1000 and does not fail the
        // request.
        const std::int64_t accuracy =
            body.accuracy_m && accuracy_in_range(*body.accuracy_m) ? *body.accuracy_m : kDefaultAccuracyM;
        if (auto err = write([&](auto& c) {
                return store::place_by_hand(c, image_id, static_cast<float>(lat), static_cast<float>(lon), label,
                                            country, code, accuracy);
            }))
            return std::move(*err);
        // Echoes the coordinates in the double precision received, although the store was handed
        // them as floats.
        return Response::json({{"ok", true},
                               {"location", nullable(label)},
                               {"country", nullable(country)},
                               {"countryCode", nullable(code)},
                               {"lat", lat},
                               {"lon", lon},
                               {"accuracyM", accuracy},
                               {"previous", previous}});
    }
    // An empty code is treated like a missing one and ends in the final 400, not in
    // "unknown_country".
    if (body.country_code && !body.country_code->empty()) {
        const auto found = ctx.geo_index->resolve_country(*body.country_code);
        if (!found) return failure(400, "unknown_country");
        // The photo is put at the point the index gives for the country, with the country's name
        // as both label and country. The wide accuracy is what later tells this point from a real
        // position.
        if (auto err = write([&](auto& c) {
                return store::place_by_hand(c, image_id, static_cast<float>(found->lat),
                                            static_cast<float>(found->lon), found->name, found->name, found->code,
                                            kCountryAccuracyM);
            }))
            return std::move(*err);
        return Response::json({{"ok", true},
                               {"location", found->name},
                               {"country", found->name},
                               {"countryCode", found->code},
                               {"lat", found->lat},
                               {"lon", found->lon},
                               {"accuracyM", kCountryAccuracyM},
                               {"previous", previous}});
    }
    return failure(400, "country_code or lat/lon required");
}

void register_location_route(Router& router, const PlacesContext& ctx, MetadataWriteBack write_back) {
    router.post("/images/{lr_id}/location",
                ex::with_json<SetLocationBody>(
                    decode_set_location_body, [ctx, write_back](Request& req, SetLocationBody body, Responder res) {
                        // The id is copied into a string and the body moved, because the task does
                        // not keep the request itself; the responder is captured to send the reply
                        // from the pool.
                        ctx.blocking->spawn(res, [ctx, write_back, lr_id = std::string(req.param("lr_id")),
                                                  body = std::move(body), res] {
                            res.send(handle_set_location(ctx, lr_id, body, write_back));
                        });
                    }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
