/*
 * Answers the read routes of photo documents. photos_query turns the query string into a
 * PhotosQuery, and photos serves it in one of two ways: an ids list wins over a catalog page, and
 * a request with neither is refused. Both ways, like photo, build their JSON through the photo
 * document functions with the installation's id. Exceptions while building documents and a failed
 * page read are logged, then answered as if nothing had been found.
 */
#include "app/api/photo_listing.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/api/install_id.h"
#include "app/api/photo_doc.h"
#include "core/store/photo_docs.h"
#include "core/support/applog.h"
#include "app/api/comma_list.h"
#include "core/text/text.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;

namespace {

void log_failure(std::string_view what, const std::exception& e) {
    quillo_core::applog::durable(fmt::format("[quillo] /v1/photos: {}: {}", what, e.what()));
}

}  // namespace

extract::Extracted<PhotosQuery> photos_query(const Request& req) {
    PhotosQuery q;
    q.ids = req.query_value("ids");
    q.catalog = req.query_value("catalog");
    // A value that does not parse ends the query with its error. An absent one is no error:
    // rev_after stays empty, while cursor and limit below fall back to 0 and kMaxPageSize.
    auto rev_after = extract::query_field<std::int64_t>(req, "rev_after");
    if (!rev_after) return std::unexpected(rev_after.error());
    q.rev_after = *rev_after;
    auto cursor = extract::query_field<std::int64_t>(req, "cursor");
    if (!cursor) return std::unexpected(cursor.error());
    q.cursor = cursor->value_or(0);
    auto limit = extract::query_field<std::uint64_t>(req, "limit");
    if (!limit) return std::unexpected(limit.error());
    q.limit = limit->value_or(kMaxPageSize);
    return q;
}

Response photo(const ApiContext& ctx, std::string_view id) {
    std::optional<json> doc;
    try {
        doc = photo_doc(ctx, id, install_id_of(ctx));
    } catch (const std::exception& e) {
        log_failure(id, e);
    }
    // After a logged exception doc is still empty, so that case answers 404 as well.
    if (!doc) return errors::reply(errors::photo_not_found);
    return Response::json(*doc);
}

Response photos(const ApiContext& ctx, const PhotosQuery& q) {
    if (q.ids) {
        const std::vector<std::string> ids = split_comma_list(*q.ids);
        if (ids.size() > kMaxPhotoIds)
            return api_error_details(400, errors::kTooManyIds, fmt::format("at most {} ids per call", kMaxPhotoIds),
                                     json{{"max", kMaxPhotoIds}});
        json found = json::array();
        json missing = json::array();
        try {
            auto docs = photo_docs(ctx, ids, install_id_of(ctx));
            // docs runs parallel to ids, with an empty slot for an id without a document: ids a,b
            // with b unknown give photos [a] and missing ["b"].
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (docs[i]) found.push_back(std::move(*docs[i]));
                else missing.push_back(ids[i]);
            }
        } catch (const std::exception& e) {
            log_failure("ids", e);
            // The exception may come halfway through the loop, so both lists are emptied; ids that
            // could not be read are not reported as missing.
            found = json::array();
            missing = json::array();
        }
        return Response::json(json{{"missing", std::move(missing)}, {"photos", std::move(found)}});
    }
    if (!q.catalog) return errors::reply(errors::missing_selector);

    // Clamping before the cast keeps the value in signed range: 0 becomes 1 and 5000 becomes 200.
    // The lower bound also means that a page of exactly limit rows is never empty, which
    // rows.back() below needs.
    const std::int64_t limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(q.limit, 1, kMaxPageSize));
    std::vector<quillo_core::store::PagedPhoto> rows;
    {
        auto reader = ctx.read_pool->lock();
        auto page = quillo_core::store::catalog_page(*reader, *q.catalog, q.rev_after.value_or(-1), q.cursor, limit);
        if (page) rows = std::move(*page);
        else quillo_core::applog::durable("[quillo] /v1/photos: " + page.error().to_string());
    }
    // The cursor follows the rows, even when a photo left between the
    // listing and its document.
    const json next = static_cast<std::int64_t>(rows.size()) == limit ? json(rows.back().id) : json(nullptr);
    json docs = json::array();
    try {
        std::vector<std::string> ids;
        ids.reserve(rows.size());
        for (const auto& r : rows) ids.push_back(r.lr_id);
        for (auto& doc : photo_docs(ctx, ids, install_id_of(ctx)))
            if (doc) docs.push_back(std::move(*doc));
    } catch (const std::exception& e) {
        log_failure(*q.catalog, e);
        docs = json::array();
    }
    // nextCursor is set just when the page was full: with limit 50, 50 rows give the last row's id
    // and 49 give null. A full last page therefore leads to one more call, which finds no rows.
    return Response::json(json{{"nextCursor", next}, {"photos", std::move(docs)}});
}

}  // namespace quillo_tauri::server::v1
