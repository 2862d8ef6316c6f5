// Per sub-folder of a source: how many photos show an identified animal,
// and which species were seen there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::collections {

struct FolderAnimalCount {
    std::string rel_dir;               // the photos' rel_dir ("" for none)
    std::vector<std::string> species;  // distinct scientific names, sorted
    std::uint64_t photos = 0;          // distinct photos with a counted box
};

// One entry per folder of the source holding at least one counted box: a
// box of the source's photos, identified and not rejected, whose detector
// confidence is absent or at least `min_confidence`. Species that are only
// a rank-level label ("Corvus sp.") are not listed, but their photo counts.
// Entries are sorted by folder.
Result<std::vector<FolderAnimalCount>> folder_animal_counts(db::Connection& conn, std::string_view catalog,
                                                            float min_confidence);

}  // namespace quillo_core::collections
