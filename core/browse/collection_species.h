// One species inside one Lightroom collection: its names, class, how often
// and where it was seen, its best classifier confidence and its photos.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/browse/shots.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::browse {

struct SpeciesEntry {
    std::string group;  // class of a matching box's top candidate, "" when none is known
    std::string name;   // display name
    std::string sci;    // the scientific name asked for
    std::vector<ShotRow> sightings;  // newest first
    std::optional<std::string> first_seen, last_seen;
    std::int64_t captures = 0;
    std::int64_t places = 0;
    double best_confidence = 0.0;
};

// None when no shot of the collection stands for `sci` (compared byte for
// byte). `after_shots`, when given, is called once the shots are read and
// before the boxes are: a test commits a sync between the two reads.
Result<std::optional<SpeciesEntry>> species_entry(db::Connection& conn, const std::string& collection_id,
                                                  const std::string& sci,
                                                  const std::function<void()>& after_shots = {});

}  // namespace quillo_core::browse
