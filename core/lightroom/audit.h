// What a direct analysis of a catalog would find: which photos were edited
// in Lightroom Classic and where each photo's pixels would come from; and
// the keyword paths the photos carry.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"
#include "core/support/error.h"

namespace quillo_core::lrcat {

struct CatalogAudit {
    std::uint64_t photos = 0;
    std::uint64_t edited = 0;
    std::uint64_t unedited = 0;
    std::uint64_t preview = 0;
    std::uint64_t original_decode = 0;
    std::uint64_t root_pixels = 0;
    std::uint64_t skip = 0;
    std::uint64_t orphan_previews = 0;
    bool operator==(const CatalogAudit&) const = default;
};

// The local ids of photos with more than one develop history step; empty
// when the table cannot be read.
std::unordered_set<std::int64_t> edited_image_ids(sqlite3* catalog);

// Never fails: a missing table or store leaves its set empty.
CatalogAudit audit_catalog(sqlite3* catalog, const std::filesystem::path& companion,
                           std::span<const LrcatPhoto> photos, const PreviewIndex& previews);

// Keyword levels walked at most from an assigned keyword to the top.
inline constexpr int kMaxKeywordDepth = 64;

// For each given photo with keywords, one path (top keyword first,
// trimmed, blank names left out) per assigned keyword, in row order.
using KeywordPaths = std::unordered_map<std::string, std::vector<std::vector<std::string>>>;
Result<KeywordPaths> read_keyword_paths(sqlite3* catalog, std::span<const std::string> id_globals);

}  // namespace quillo_core::lrcat
