// Where a stored photo comes from: its catalog, its file path and the kind
// of that catalog's source, as the file write-back decides its destination.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct PhotoSource {
    std::string catalog;  // empty when the photo names none
    std::string path;     // `lr_path`, empty when unknown
    // The catalog's `kind`, "lightroom" when the catalog has no row or no kind.
    std::string kind;
    bool operator==(const PhotoSource&) const = default;
};

// The source of photo `lr_id`; none when it has no row.
Result<std::optional<PhotoSource>> photo_source(db::Connection& conn, std::string_view lr_id);

// photo_source of many photos in one statement per 500, by photo; a photo
// without a row is absent. A failed read is an error.
Result<std::map<std::string, PhotoSource, std::less<>>> photo_sources_of(db::Connection& conn,
                                                                         std::span<const std::string> lr_ids);

// A photo's source with whether it is listed as owing a file write.
struct PhotoWriteState {
    PhotoSource source;
    bool pending = false;  // it has a row in file_sync_pending
    bool operator==(const PhotoWriteState&) const = default;
};

// The write state of each of `lr_ids`, its source and its listing read in
// one statement per 500, by photo; a photo without a row is absent. A
// failed read is an error.
Result<std::map<std::string, PhotoWriteState, std::less<>>> photo_write_states_of(db::Connection& conn,
                                                                                  std::span<const std::string> lr_ids);

// How many of the images `ids` (numeric ids; repeats count once) have a
// source kind among `kinds` ("lightroom" for a photo without a catalog row).
Result<std::int64_t> count_images_of_kinds(db::Connection& conn, std::span<const std::int64_t> ids,
                                           std::span<const std::string> kinds);

// The identifier of the photo holding box `detection_id`; none when the box
// or its photo is gone.
Result<std::optional<std::string>> detection_lr_id(db::Connection& conn, std::int64_t detection_id);
// Whether that photo belongs to a Lightroom Classic catalog (a photo whose
// catalog has no kind counts as one); false when it cannot be read.
bool detection_is_lightroom(db::Connection& conn, std::int64_t detection_id);
// The same for photo `image_id` (images.id): false for an unknown photo or
// a failed read.
bool image_is_lightroom(db::Connection& conn, std::int64_t image_id);
// Of photos `image_ids`, those that belong to a Lightroom Classic catalog,
// by ascending id, in one statement. A failed read is an error.
Result<std::vector<std::int64_t>> lightroom_images_of(db::Connection& conn, std::span<const std::int64_t> image_ids);

}  // namespace quillo_core::store
