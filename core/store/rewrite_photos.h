// The photos whose keywords the rewrite job brings to the current naming:
// every photo with a validated or overridden box, with the source it came
// from and the file it lives in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct RewritePhoto {
    std::int64_t image_id = 0;
    std::string lr_id;
    std::string catalog;  // empty when the photo has none
    std::string kind;     // the catalog's kind, "lightroom" without a catalog row
    std::string lr_path;  // empty when none is stored
    bool operator==(const RewritePhoto&) const = default;
};

// Photos with a validated or overridden box, by image id. Without
// `include_unsent` only those where such a box had its keywords written.
Result<std::vector<RewritePhoto>> photos_with_decided_boxes(db::Connection& conn, bool include_unsent);

// The photo stored under `lr_id` (a row of `catalog` first, should the
// identifier ever be filed under several).
Result<std::optional<RewritePhoto>> rewrite_photo(db::Connection& conn, std::string_view lr_id,
                                                  std::string_view catalog);

// Per catalog (and its kind), the photos with a decided box: those where
// one such box had its keywords written, and the others.
struct DecidedByCatalog {
    std::string catalog;
    std::string kind;
    std::uint64_t sent = 0;
    std::uint64_t unsent = 0;
    bool operator==(const DecidedByCatalog&) const = default;
};
Result<std::vector<DecidedByCatalog>> decided_photos_by_catalog(db::Connection& conn);

// The validated or overridden boxes of the photo whose keywords were never
// written, by id.
Result<std::vector<std::int64_t>> unsent_decided_boxes(db::Connection& conn, std::int64_t image_id);

// Marks the keywords of the boxes written, those still validated or
// overridden only (a box reverted since keeps its mark off).
Result<> mark_decided_keywords_written(db::Connection& conn, std::span<const std::int64_t> ids);

}  // namespace quillo_core::store
