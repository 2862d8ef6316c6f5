// The read routes of photo documents: GET /v1/photos/{id} (one photo) and
// GET /v1/photos (named photos, or a source's photos page by page on the
// row id, optionally only those whose revision is above a value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/api_context.h"
#include "app/http/extract.h"
#include "app/http/http.h"

namespace quillo_tauri::server::v1 {

inline constexpr std::size_t kMaxPhotoIds = 200;
inline constexpr std::uint64_t kMaxPageSize = 200;

// The query of GET /v1/photos. With `ids` the other members are not used.
struct PhotosQuery {
    std::optional<std::string> ids;
    std::optional<std::string> catalog;
    std::optional<std::int64_t> rev_after;  // absent acts as -1: every revision
    std::int64_t cursor = 0;
    std::uint64_t limit = kMaxPageSize;  // clamped to 1..200
};
extract::Extracted<PhotosQuery> photos_query(const Request& req);

// GET /v1/photos/{id}: the document, or 404 "photo_not_found".
Response photo(const ApiContext& ctx, std::string_view id);
// GET /v1/photos: {"missing","photos"} for ids, {"nextCursor","photos"} for
// a source's page.
Response photos(const ApiContext& ctx, const PhotosQuery& q);

}  // namespace quillo_tauri::server::v1
