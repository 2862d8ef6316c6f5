/*
 * Turns a pushed JSON body into typed items and stores them one by one on the single writer
 * connection. Decoding is all or nothing, so a malformed item refuses the body before any row is
 * touched, while storing is per item, so one failure costs only that item. Coordinates and
 * exposure values travel as text between the two stages and are interpreted only while storing.
 * Within an item the order matters: the old point is read first, then points are written or
 * cleared, then the country is set, and verdicts that depend on the place are dropped last.
 */
#include "app/metadata/image_metadata.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/persist.h"
#include "app/http/extract.h"
#include "app/places/geo_backfills.h"
#include "app/places/geo_prior_pass.h"
#include "app/places/photo_places.h"
#include "core/db/gate.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/places/country_index.h"
#include "core/places/country_names.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/store/detections.h"
#include "core/store/image_metadata.h"
#include "core/store/images.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace im = quillo_core::store::image_metadata;
namespace is = quillo_core::image_source;
using nlohmann::json;
using quillo_core::Result;

namespace {

// Only lr_id is required. Number-like values such as lat or focal_length are taken as text here,
// so one that cannot be parsed is passed over later instead of refusing the whole body.
Result<MetadataItem> decode_item(const json& v) {
    if (!v.is_object()) return quillo_core::fail("items: invalid type: {}, expected a map", ex::detail::json_kind(v));
    MetadataItem it;
    it.lr_id = TRY(ex::field<std::string>(v, "lr_id"));
    it.rating = TRY(ex::optional_field<std::int32_t>(v, "rating"));
    it.color_label = TRY(ex::optional_field<std::string>(v, "color_label"));
    it.edited = TRY(ex::optional_field<bool>(v, "edited"));
    it.path = TRY(ex::optional_field<std::string>(v, "path"));
    it.captured_at = TRY(ex::optional_field<std::string>(v, "captured_at"));
    it.lat = TRY(ex::optional_field<std::string>(v, "lat"));
    it.lon = TRY(ex::optional_field<std::string>(v, "lon"));
    it.country = TRY(ex::optional_field<std::string>(v, "country"));
    it.gps_absent = TRY(ex::optional_field<bool>(v, "gps_absent")).value_or(false);
    it.country_absent = TRY(ex::optional_field<bool>(v, "country_absent")).value_or(false);
    it.camera_make = TRY(ex::optional_field<std::string>(v, "camera_make"));
    it.camera_model = TRY(ex::optional_field<std::string>(v, "camera_model"));
    it.lens = TRY(ex::optional_field<std::string>(v, "lens"));
    it.iso = TRY(ex::optional_field<std::string>(v, "iso"));
    it.aperture = TRY(ex::optional_field<std::string>(v, "aperture"));
    it.shutter_speed = TRY(ex::optional_field<std::string>(v, "shutter_speed"));
    it.focal_length = TRY(ex::optional_field<std::string>(v, "focal_length"));
    return it;
}

// The range is not judged here. A text such as "95" for a latitude still comes back as a number,
// so store_item treats it as present even though it will not store it.
std::optional<float> parse_coord(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return ex::detail::parse_text<float>(*text);
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A path the plug-in may give a photo: absolute, and free of the control
// characters no file name of the catalog's volumes holds.
bool acceptable_path(std::string_view path) {
    return path.starts_with('/') && !quillo_core::path_text::control_char_refusal("path", path);
}

// Steps of one item, inside its transaction; the first failure ends it.
Result<bool> store_item(quillo_core::db::Connection& conn, const MetadataItem& it) {
    const std::string_view lr_id = it.lr_id;
    const auto label = clean_color_label(it.color_label);
    // This runs for every item, so an item without a rating writes 0. Matching no row is not an
    // error: the remaining steps still run and the item ends as not updated.
    const bool updated = TRY_CTX("rating", im::set_rating_label(conn, lr_id, it.rating.value_or(0), label)) > 0;

    // An unacceptable path is passed over without failing the item, and the rest of its fields are
    // still stored.
    if (non_empty(it.path) && acceptable_path(*it.path)) {
        const auto source = TRY_CTX("photo source", quillo_core::store::photo_source(conn, lr_id));
        // Only the catalog knows where its photos are; a folder photo keeps
        // the path its own scan found.
        if (source && !source->catalog.empty() && quillo_core::source::is_lightroom_kind(source->kind))
            TRY_CTX("path", im::set_path(conn, lr_id, *it.path));
    }
    if (non_empty(it.captured_at)) TRY_CTX("capture time", im::set_captured_at(conn, lr_id, *it.captured_at));

    // The point before anything moves it, for the verdicts; a trip placement
    // gives way to the photo's own point before that point is written.
    const auto before = photo_point(conn, lr_id);
    const auto lat = parse_coord(it.lat);
    const auto lon = parse_coord(it.lon);
    const auto id = TRY_CTX("photo id", quillo_core::store::find_image_id(conn, lr_id));
    if (id) TRY_CTX("trip release", release_trip_for_gps(conn, *id, lat, lon));
    // When no pair results, each half is tried alone. With latitude 95 and longitude 10 and no
    // pair, the latitude fails the 90 limit and is left alone, while the longitude 10 is stored.
    if (const auto pair = quillo_core::geo::mappable_pair(lat, lon)) {
        TRY_CTX("point", im::set_point(conn, lr_id, pair->first, pair->second));
    } else {
        // A coordinate off the globe is no coordinate.
        if (lat && std::isfinite(*lat) && std::abs(*lat) <= 90.0f) TRY_CTX("latitude", im::set_lat(conn, lr_id, *lat));
        if (lon && std::isfinite(*lon) && std::abs(*lon) <= 180.0f)
            TRY_CTX("longitude", im::set_lon(conn, lr_id, *lon));
    }
    // Counts what the two clearing steps report, so verdicts are dropped only when something was
    // really cleared. A coordinate that was parsed blocks the GPS clearing, even one outside its
    // range.
    std::int64_t cleared = 0;
    if (it.gps_absent && !lat && !lon)
        cleared += TRY_CTX("absent GPS", im::clear_absent_gps(conn, lr_id, it.country_absent));
    // country_absent has no effect unless gps_absent is also set. This step comes before the
    // country is written, so a country sent in the same item is applied after the clearing.
    if (it.gps_absent && it.country_absent) cleared += TRY_CTX("absent country", im::clear_absent_country(conn, lr_id));
    if (cleared > 0) TRY_CTX("verdicts", quillo_core::store::clear_geo_verdicts_of_photo(conn, lr_id));
    if (non_empty(it.country)) {
        TRY_CTX("country", im::set_country(conn, lr_id, *it.country));
        if (id) quillo_core::country_names::normalize_photo(conn, *id);
    }
    // Needs the point read before the writes, and must stay after the last step that can change
    // the point.
    forget_geo_verdicts_if_moved(conn, lr_id, before);

    // An explicit false is stored too; only an absent value leaves the flag alone.
    if (it.edited) TRY_CTX("edited", im::set_edited(conn, lr_id, *it.edited));
    const std::pair<im::CameraFact, const std::optional<std::string>*> facts[] = {
        {im::CameraFact::camera_make, &it.camera_make}, {im::CameraFact::camera_model, &it.camera_model},
        {im::CameraFact::lens, &it.lens},               {im::CameraFact::iso, &it.iso},
        {im::CameraFact::aperture, &it.aperture},       {im::CameraFact::shutter_speed, &it.shutter_speed}};
    // Indexed by the enumerator's numeric value, not by the position in facts, so this order must
    // match the values of CameraFact. A new fact needs an entry in both tables.
    static constexpr std::string_view kNames[] = {"camera_make", "camera_model", "lens",
                                                  "iso",         "aperture",     "shutter_speed"};
    for (const auto& [fact, value] : facts) {
        if (!non_empty(*value)) continue;
        // A text with no canonical form is stored as it was sent.
        const auto canonical = is::canonical_exposure_text(kNames[static_cast<int>(fact)], **value);
        TRY_CTX("camera fact", im::set_camera_fact(conn, lr_id, fact, canonical.value_or(**value)));
    }
    // A focal length that cannot be parsed is skipped and the stored one stays.
    if (it.focal_length)
        if (auto mm = is::parse_focal_mm(*it.focal_length)) TRY_CTX("focal length", im::set_focal_mm(conn, lr_id, *mm));
    return updated;
}

}  // namespace

// A missing items key is an error, but an empty array is accepted, so a body can carry progress
// alone.
quillo_core::Result<MetadataBody> decode_metadata_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    MetadataBody b;
    const auto items = body.find("items");
    if (items == body.end()) return quillo_core::fail("missing field `items`");
    if (!items->is_array())
        return quillo_core::fail("items: invalid type: {}, expected a sequence", ex::detail::json_kind(*items));
    b.items.reserve(items->size());
    for (const auto& v : *items) b.items.push_back(TRY(decode_item(v)));
    b.done = TRY(ex::optional_field<std::uint64_t>(body, "done"));
    b.total = TRY(ex::optional_field<std::uint64_t>(body, "total"));
    return b;
}

void note_metadata_progress(const MetadataContext& ctx, const MetadataBody& body, std::uint64_t now) {
    // Without a total the report is dropped whole, its done value included. With a total but no
    // done, the previous done count stays.
    if (!body.total) return;
    ctx.metadata_sync->with([&](MetadataSyncProgress& p) {
        p.total = *body.total;
        if (body.done) p.done = *body.done;
        p.updated_at = now;
    });
}

MetadataSyncOutcome apply_image_metadata(const MetadataContext& ctx, const MetadataBody& body) {
    MetadataSyncOutcome out;
    // Held until return, so other users of the writer wait for all items and the country backfill.
    auto w = ctx.writer->lock();
    for (const auto& it : body.items) {
        // Declared inside the loop so that each transaction ends before the next begins on the
        // same connection.
        auto tx = quillo_core::db::Transaction::begin(*w);
        Result<bool> stored = tx ? store_item(*w, it) : Result<bool>(std::unexpected(tx.error()));
        if (stored && tx) {
            // A failed commit turns the item into a failure, so nothing is counted as updated
            // before it is committed.
            if (auto c = tx->commit(); !c) stored = std::unexpected(c.error());
        }
        if (!stored) {
            // The transaction rolls back as it leaves scope: the photo stays as it was.
            quillo_core::applog::durable(
                fmt::format("image-metadata {}: not stored ({})", it.lr_id, stored.error().to_string()));
            out.failed.push_back(it.lr_id);
            continue;
        }
        // An item that matched no row counts as neither updated nor failed. Of three items, one
        // stored, one unmatched and one failing give updated 1 and one failed id.
        if (*stored) ++out.updated;
    }
    // Runs after the item transactions have ended, and also when some items failed.
    if (ctx.geo_index) backfill_geo(*w, *ctx.geo_index);
    return out;
}

json handle_image_metadata(const MetadataContext& ctx, const MetadataBody& body) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Recorded before the items are stored, so the progress does not wait for the writer.
    note_metadata_progress(ctx, body, now);
    const MetadataSyncOutcome out = apply_image_metadata(ctx, body);
    // ok is true even when items failed; the failed list is what tells the caller which ones.
    return json{{"failed", out.failed}, {"ok", true}, {"updated", out.updated}};
}

}  // namespace quillo_tauri::server
