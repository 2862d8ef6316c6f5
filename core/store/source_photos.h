// What the source screens read of a source's photos as a whole: the paths
// it holds, and how much metadata the Photos library sources carry. Every
// function reads on the connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The `lr_path` of every photo of the source (empty for photos without one).
Result<std::unordered_set<std::string>> catalog_lr_paths(db::Connection& conn, std::string_view catalog);

// (lr_id, `lr_path`) of every photo of the source, the path empty when none.
Result<std::vector<std::pair<std::string, std::string>>> catalog_photo_paths(db::Connection& conn,
                                                                             std::string_view catalog);

// Per Photos library source holding photos: its photo count and how many of
// them carry a camera model or a latitude, in the database's order.
struct SourceMetadataCount {
    std::string name;
    std::int64_t photos = 0;
    std::int64_t with_meta = 0;
};
Result<std::vector<SourceMetadataCount>> apple_metadata_counts(db::Connection& conn);

// At most `limit` `lr_id`s of the source's Photos library photos (those
// beginning "ap:"), in no particular order; unreadable values are skipped.
Result<std::vector<std::string>> apple_lr_id_sample(db::Connection& conn, std::string_view catalog,
                                                    std::uint32_t limit);
// Every Photos library photo's `lr_id`, whatever its source.
Result<std::vector<std::string>> apple_lr_ids(db::Connection& conn);

// One stored photo of a source with its number of detections.
struct SourcePhotoBoxes {
    std::string lr_id;
    std::optional<std::string> lr_path;
    std::int64_t detections = 0;
};
// Every photo of the source with a readable `lr_id`, in the database's order.
Result<std::vector<SourcePhotoBoxes>> source_photos_with_box_counts(db::Connection& conn, std::string_view catalog);
// The readable `lr_id`s of the source's photos, in row order.
Result<std::vector<std::string>> source_photo_ids(db::Connection& conn, std::string_view catalog);
// The photos `lr_ids` of the source with their numbers of detections, in
// row order; ids the source does not hold are left out.
Result<std::vector<SourcePhotoBoxes>> source_photos_with_box_counts(db::Connection& conn, std::string_view catalog,
                                                                    const std::vector<std::string>& lr_ids);

}  // namespace quillo_core::store
