/*
 * Applies a host's metadata changes to a stored photo, or deletes the photo, while holding the
 * database writer. A body is first decoded into a MetadataPatch that keeps absent, null and given
 * values apart, and patch_metadata then turns each into no write, a clearing or an update. The
 * place is written in a transaction together with its journal row; rating, colour label and
 * capture time are single statements that succeed or fail on their own. Deletion is one
 * transaction, followed by a checkpoint.
 */
#include "app/api/ingest/photo_edits.h"

#include <cmath>

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/http/extract.h"
#include "app/places/geo_prior_pass.h"
#include "app/places/photo_places.h"
#include "app/runtime/journal.h"
#include "core/db/gate.h"
#include "core/store/frame_facts.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/trips/trip_apply.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
using quillo_core::db::params;
namespace errors = v1::errors;
namespace store = quillo_core::store;

namespace {

// Example for `rating`: `{}` leaves the stored value, `{"rating": null}` clears it, `{"rating":
// 4}` sets it.
template <class T>
quillo_core::Result<Patched<T>> patched(const json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end()) return Patched<T>();
    // The inner empty optional is wrapped explicitly; a plain Patched<T>() would mean absent
    // instead of null.
    if (it->is_null()) return Patched<T>(std::optional<T>());
    auto v = TRY(extract::detail::from_json_value<T>(*it, key));
    return Patched<T>(std::optional<T>(std::move(v)));
}

// The limits themselves are valid. NaN and infinities are refused.
bool valid_point(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

// A failed step goes to the log alone; the host notices it by the name missing from `applied`.
void log_failure(std::string_view what, std::string_view photo_id, const quillo_core::Error& e) {
    quillo_core::applog::durable(fmt::format("patch of {}: {}: {}", photo_id, what, e.to_string()));
}

// The place step, inside the caller's transaction: the rows it changed (0
// when blocked by a hand-set place), or the error of the failed write.
quillo_core::Result<std::int64_t> write_place(quillo_core::db::Connection& w, std::string_view id,
                                              const MetadataPatch& p) {
    constexpr std::int64_t kRadius = 1000;
    // The caller comes here only with two numbers or two nulls, so when this is false both
    // coordinates are to be cleared.
    const bool numbers = p.lat && *p.lat && p.lon && *p.lon;
    if (numbers) {
        // Narrowed once, so that the trip release and the UPDATE work with the same values.
        const auto lat = static_cast<float>(**p.lat);
        const auto lon = static_cast<float>(**p.lon);
        // A hand-set place overrides whatever is stored, an earlier hand-set one included, and
        // detaches the photo from its trip along with the remembered pre-trip place.
        if (p.manual)
            return w.execute("UPDATE images SET lat = ?, lon = ?, location_manual = TRUE, location_accuracy_m = ?, "
                             "trip_id = NULL, pre_trip_location = NULL, pre_trip_country = NULL, "
                             "pre_trip_country_code = NULL WHERE lr_id = ?",
                             params(lat, lon, kRadius, id));
        TRY_CTX("release from its trip", quillo_core::trips::release_for_gps(w, id, lat, lon));
        // An accuracy already stored is kept; 1000 only fills a NULL. The COALESCE around
        // location_manual makes a NULL flag count as not hand-set; a bare NOT of NULL would match
        // no row.
        return w.execute("UPDATE images SET lat = ?, lon = ?, location_accuracy_m = "
                         "COALESCE(location_accuracy_m, ?) WHERE lr_id = ? AND "
                         "NOT COALESCE(location_manual, FALSE)",
                         params(lat, lon, kRadius, id));
    }
    // The place is cleared but the flag is set, so a later patch without `manual` cannot fill it
    // in again.
    if (p.manual)
        return w.execute("UPDATE images SET lat = NULL, lon = NULL, location_manual = TRUE, location_accuracy_m = NULL, "
                         "trip_id = NULL, pre_trip_location = NULL, pre_trip_country = NULL, "
                         "pre_trip_country_code = NULL WHERE lr_id = ?",
                         params(id));
    return w.execute("UPDATE images SET lat = NULL, lon = NULL, location_accuracy_m = NULL "
                     "WHERE lr_id = ? AND NOT COALESCE(location_manual, FALSE)",
                     params(id));
}

}  // namespace

// One member of the wrong type refuses the whole body, and nothing has been written by then.
quillo_core::Result<MetadataPatch> decode_metadata_patch(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct MetadataPatch", extract::detail::json_kind(body));
    MetadataPatch p;
    p.lat = TRY(patched<double>(body, "lat"));
    p.lon = TRY(patched<double>(body, "lon"));
    if (auto it = body.find("manual"); it != body.end()) p.manual = TRY(extract::detail::from_json_value<bool>(*it, "manual"));
    p.rating = TRY(patched<std::int32_t>(body, "rating"));
    p.color_label = TRY(patched<std::string>(body, "color_label"));
    // Unlike the Patched members, the capture time cannot be cleared: null and absent look the
    // same here.
    p.captured_at = TRY(extract::optional_field<std::string>(body, "captured_at"));
    return p;
}

Response patch_metadata(const v1::ApiContext& ctx, std::string_view id, const MetadataPatch& p) {
    // The pair counts only as a whole. `{"lat": 48.1}` alone, or a number beside a null, makes
    // both flags false, and the place step is skipped without an error.
    const bool numbers = p.lat && *p.lat && p.lon && *p.lon;
    const bool nulls = p.lat && !*p.lat && p.lon && !*p.lon;
    // Held until the reply is built, so the existence check, the old point and the writes all see
    // the row without another user of this writer in between.
    auto w = ctx.writer->lock();
    auto exists = store::photo_exists(*w, id);
    // A lookup that fails is answered like a photo that is not there.
    if (!exists || !*exists) return errors::reply(errors::photo_not_found);
    // Has to be read before the write, since it is what the new row is compared with.
    const auto before = photo_point(*w, id);
    // An out-of-range pair stops the patch before any write.
    if (numbers && !valid_point(**p.lat, **p.lon)) return errors::reply(errors::lat_lon_out_of_range);

    json applied = json::array();
    if (numbers || nulls) {
        // The place, the trip it leaves, the rankings it clears and its
        // journal row commit together: a change the feed never reports would
        // leave its readers with the old place for good.
        auto n = [&]() -> quillo_core::Result<std::int64_t> {
            auto tx = TRY(quillo_core::db::Transaction::begin(*w));
            const auto written = TRY(write_place(*w, id, p));
            // Runs after write_place because it judges the move from the row as now stored against
            // `before`.
            const std::size_t forgotten = forget_geo_verdicts_if_moved(*w, id, before);
            // Sending the same point again moves nothing, so unless verdicts were dropped it adds
            // no journal row.
            if (forgotten > 0 || photo_point(*w, id) != before) {
                if (!journal::record_change(*w, *ctx.journal_writes, id, journal::ChangeKind::location_changed))
                    return quillo_core::fail("the change could not be journalled");
            }
            TRY(tx.commit());
            return written;
        }();
        if (!n) log_failure("place", id, n.error());
        else if (*n > 0) applied.push_back("location");
    }

    if (p.rating) {
        // Starts out as a success, so an out-of-range rating such as 7 sets `tried` to false and
        // is neither logged nor listed. 0 is stored as a rating; only null clears the column.
        quillo_core::Result<std::int64_t> r = std::int64_t{0};
        bool tried = true;
        if (!*p.rating) r = w->execute("UPDATE images SET rating = NULL WHERE lr_id = ?", params(id));
        else if (**p.rating >= 0 && **p.rating <= 5)
            r = w->execute("UPDATE images SET rating = ? WHERE lr_id = ?", params(**p.rating, id));
        else tried = false;
        if (tried && r) applied.push_back("rating");
        if (!r) log_failure("rating", id, r.error());
    }
    if (p.color_label) {
        auto r = *p.color_label ? w->execute("UPDATE images SET color_label = ? WHERE lr_id = ?", params(**p.color_label, id))
                                : w->execute("UPDATE images SET color_label = NULL WHERE lr_id = ?", params(id));
        if (r) applied.push_back("color_label");
        else log_failure("colour label", id, r.error());
    }
    if (p.captured_at) {
        // The database parses the text. One that is no timestamp fails the statement, so the old
        // time stays and `captured_at` is missing from `applied`.
        auto r = w->execute("UPDATE images SET captured_at = CAST(? AS TIMESTAMP) WHERE lr_id = ?",
                            params(*p.captured_at, id));
        if (r) applied.push_back("captured_at");
    }
    return Response::json(json{{"applied", std::move(applied)}, {"photoId", id}});
}

Response delete_photo(const v1::ApiContext& ctx, const IngestServices& services, std::string_view id) {
    // Tested before the lock and the lookup, so an id without the prefix gets not_owner whether or
    // not such a photo exists.
    if (!id.starts_with("vt:")) return errors::reply(errors::not_owner);
    auto w = ctx.writer->lock();
    auto exists = store::photo_exists(*w, id);
    if (!exists || !*exists) return errors::reply(errors::photo_not_found);
    // Everything the photo leaves goes at once, or nothing does.
    auto removed = [&]() -> quillo_core::Result<RemovedCounts> {
        // Each failing step below leaves the lambda before the commit, and its context text ends
        // up in the 500 reply.
        auto tx = TRY(quillo_core::db::Transaction::begin(*w));
        const auto counts = TRY(services.remove_photos(*w, *ctx.journal_writes, {std::string(id)}));
        TRY_CTX("render stamps", w->execute("DELETE FROM image_render_sigs WHERE lr_id = ?", params(id)));
        TRY_CTX("references", w->execute("DELETE FROM external_refs WHERE lr_id = ?", params(id)));
        TRY_CTX("commit", tx.commit());
        return counts;
    }();
    if (!removed) return v1::api_error_details(500, errors::kRemoveFailed, removed.error().to_string());
    // Comes after the commit, as remove_photos expects of its caller. The deletion already stands,
    // so a failed checkpoint does not change the reply.
    quillo_core::best_effort(w->exec("CHECKPOINT"), "photo deletion: checkpoint");
    return Response::json(json{{"detections", removed->detections}, {"photoId", id}, {"removed", removed->images}});
}

}  // namespace quillo_tauri::server::v1_ingest
