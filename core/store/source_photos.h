// What the source screens read of a source's photos as a whole: the paths
// it holds, and how much metadata the Photos library sources carry. Every
// function reads on the connection the caller holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
// A stored photo's row id, `lr_id` and path, the texts read where they lie.
struct SourcePhotoId {
    std::int64_t image_id = 0;
    std::string_view lr_id;
    std::optional<std::string_view> lr_path;
};
// Hands `visit` every photo of the source with a readable `lr_id`, in
// batches of up to a result chunk, in no particular order. The texts are
// valid only during the call: a source of 100,000 photos is compared
// without a copy of each id.
Result<> each_source_photo_id(db::Connection& conn, std::string_view catalog,
                              const std::function<void(std::span<const SourcePhotoId>)>& visit);
// The number of detections of each photo of `image_ids` that has any, as
// (image id, count) pairs in no particular order.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> box_counts_of(db::Connection& conn,
                                                                         const std::vector<std::int64_t>& image_ids);

}  // namespace quillo_core::store
