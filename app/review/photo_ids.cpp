/*
 * Answers read-only questions about the photo library, as JSON replies for two routes and as plain
 * counters. The two handlers borrow a connection from the read pool inside a small lambda, so it
 * goes back before the result is checked, and they turn a failed read into a logged internal
 * error. The counters instead work on the caller's connection and read 0 for a failed statement.
 * They take the detector floor as a parameter and bind it into their SQL, so the figures of one
 * call rest on one value.
 */
#include "app/review/photo_ids.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/runtime/blocking_pool.h"
#include "core/db/gate.h"
#include "app/http/extract.h"
#include "app/review/review_context.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/review/collections/box_conditions.h"

namespace quillo_tauri::server::detections {

namespace db = quillo_core::db;
namespace collections = quillo_core::collections;
using nlohmann::json;
using quillo_core::Result;

namespace {

// A box embedding tried this many times without a result leaves the backlog.
constexpr int kClassifyRetryCap = 3;

// None becomes JSON null, so the key stays in the object without a value.
json text(const std::optional<std::string>& s) { return s ? json(*s) : json(); }

}  // namespace

Result<json> image_ids_value(db::Connection& conn, const std::optional<std::string>& catalog) {
    auto listed = TRY_CTX("list photo ids", quillo_core::store::image_ids(conn, catalog));
    json ids = json::array();
    for (auto& id : listed) ids.push_back(std::move(id));
    auto signed_rows = TRY_CTX("list develop signatures", quillo_core::store::develop_sigs(conn, catalog));
    json sigs = json::object();
    for (auto& [id, sig] : signed_rows) sigs[id] = std::move(sig);
    // Taken before `ids` is moved into the reply, because a moved-from array can no longer be
    // relied on for its size.
    const std::size_t n = ids.size();
    return json{{"count", n}, {"ids", std::move(ids)}, {"sigs", std::move(sigs)}};
}

CoreCounts core_counts(db::Connection& conn, const std::optional<std::string>& catalog, float floor) {
    CoreCounts c;
    bool failed = false;
    const std::string by_catalog = catalog ? "i.catalog = ? AND " : "";
    db::Params binds;
    // The placeholders are positional: the catalog filter stands before the floor in the WHERE
    // text, so its value is bound first. The `count` calls share these binds, so `extra` must not
    // bring a placeholder of its own.
    if (catalog) binds.emplace_back(*catalog);
    binds.emplace_back(static_cast<double>(floor));
    auto count = [&](std::string_view aggregate, const std::string& extra) -> std::int64_t {
        const std::string sql = fmt::format("SELECT {} FROM detections d JOIN images i ON d.image_id = i.id WHERE {}{}{}",
                                            aggregate, by_catalog, collections::detector_floor_sql("d"), extra);
        auto v = conn.query_i64(sql, binds);
        // Only a failed statement sets `failed`; one that succeeds without a value counts 0 and
        // leaves the flag alone.
        if (!v) failed = true;
        return v ? v->value_or(0) : 0;
    };
    const std::string identified(collections::kIdentifiedSql);
    c.images = count("COUNT(DISTINCT d.image_id)", " AND " + identified);
    c.images_to_review = count("COUNT(DISTINCT d.image_id)", " AND d.state = 'to_review' AND " + identified);
    c.detections = count("COUNT(*)", " AND " + identified);
    c.validated = count("COUNT(*)", " AND d.state IN ('validated','overridden')");
    // The COALESCE matters: NULL NOT IN (...) is NULL in SQL, which would drop a box without a
    // state and let its photo pass as fully decided.
    const std::int64_t still_open = count(
        "COUNT(DISTINCT d.image_id)", " AND " + identified + " AND COALESCE(d.state, '') NOT IN ('validated','overridden')");
    auto analyzed = quillo_core::store::count_images(conn, catalog);
    c.analyzed = analyzed ? *analyzed : 0;
    c.failed = failed || !analyzed;
    // With 10 photos, 6 of them holding an identified box and 2 of those still open, 4 photos are
    // validated and 4 are without animals. The clamp keeps a failed statement from giving a
    // negative figure: if the photo count fails, 0 - 6 reads 0.
    c.validated_photos = std::max<std::int64_t>(0, c.images - still_open);
    c.without_animals = std::max<std::int64_t>(0, c.analyzed - c.images);
    return c;
}

// A box without a detector confidence passes the floor, while a manual one is left out. NULL, an
// empty text and '[]' all count as no candidates. A NULL attempt count reads as 0, so a box stays
// in at 0, 1 or 2 attempts and leaves at 3. A photo with several such boxes counts once.
std::int64_t count_unclassified_images(db::Connection& conn, float floor) {
    const std::string sql = fmt::format(
        "SELECT COUNT(DISTINCT d.image_id) FROM detections d JOIN images i ON i.id = d.image_id WHERE "
        "i.thumbnail_path IS NOT NULL AND COALESCE(d.manual, FALSE) = FALSE AND (d.rtdetr_confidence IS NULL OR "
        "d.rtdetr_confidence >= ?) AND (d.candidates IS NULL OR d.candidates = '' OR d.candidates = '[]') AND {} AND "
        "COALESCE(d.bioclip_attempts, 0) < {}",
        collections::not_bioclip_gated("d."), kClassifyRetryCap);
    auto v = conn.query_i64(sql, db::params(static_cast<double>(floor)));
    return v ? v->value_or(0) : 0;
}

// An absent optional is written as null and not left out, so each element of the reply has the
// same keys.
json empty_image_json(const collections::EmptyImageRow& r) {
    return {{"imageId", r.id},
            {"lrId", text(r.lr_id)},
            {"thumbVersion", r.thumb_version},
            {"displayVersion", r.display_version},
            {"country", text(r.country)},
            {"location", text(r.location)},
            {"countryCode", text(r.country_code)},
            {"locationManual", r.location_manual},
            {"capturedAt", text(r.captured_at)},
            {"catalog", text(r.catalog)},
            {"rating", r.rating ? json(*r.rating) : json()},
            {"colorLabel", text(r.color_label)}};
}

Response handle_image_ids(const ReviewContext& state, const Request& req) {
    std::optional<std::string> catalog;
    if (auto c = req.query_value("catalog"); c && !c->empty()) catalog = std::string(*c);
    Result<json> value = [&] {
        auto reader = state.read_pool->lock();
        return image_ids_value(*reader, catalog);
    }();
    if (!value) {
        quillo_core::applog::durable("image-ids: " + value.error().to_string());
        return Response::internal_error();
    }
    return Response::json(*value);
}

// The first element that is not a string rejects the whole body, so the handler gets either all
// the ids or none. An empty array passes and yields an empty list.
quillo_core::Result<std::vector<std::string>> decode_no_detections_body(const json& body) {
    auto ids = TRY(extract::field<json>(body, "ids"));
    if (!ids.is_array()) return quillo_core::fail("ids: invalid type: {}, expected a sequence", extract::detail::json_kind(ids));
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        if (!id.is_string())
            return quillo_core::fail("ids: invalid type: {}, expected a string", extract::detail::json_kind(id));
        out.push_back(id.get<std::string>());
    }
    return out;
}

Response handle_no_detections(const ReviewContext& state, const std::vector<std::string>& ids) {
    // Answered before the gate or a connection is taken.
    if (ids.empty()) return Response::json({{"images", json::array()}});
    const float floor = state.mirrors->rtdetr_min_confidence.get();
    Result<std::vector<collections::EmptyImageRow>> rows = [&] {
        // The gate is entered before a connection is borrowed, so a request that has to wait here
        // holds no reader meanwhile. Locals are destroyed in reverse order: the connection goes
        // back first and the permit second, which keeps the read wholly inside the gate.
        auto permit = state.gates->removal_gate.read();
        auto reader = state.read_pool->lock();
        return collections::images_without_detections(*reader, ids, true, true, floor);
    }();
    if (!rows) {
        quillo_core::applog::durable("images without detections: " + rows.error().to_string());
        return Response::internal_error();
    }
    json images = json::array();
    for (const auto& r : *rows) images.push_back(empty_image_json(r));
    return Response::json({{"images", std::move(images)}});
}

}  // namespace quillo_tauri::server::detections
