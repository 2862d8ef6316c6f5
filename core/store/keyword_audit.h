// The two reads of the keyword audit: the keyworded validated detections of
// a catalog, and the photo ids the catalog holds here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct AuditDetection {
    std::string validated_species;
    std::string lr_id;
    std::optional<std::string> candidates;
};

// The detections validated with a species and marked keyworded, with their
// photo's id, for `catalog` (every catalog when empty). The error is the
// statement's only when it cannot be prepared; a statement that fails while
// it runs gives the rows read until then, and unreadable rows are skipped.
Result<std::vector<AuditDetection>> audit_keyworded_detections(db::Connection& conn, std::string_view catalog);

// Adds to `out` the photo ids of `catalog` (every catalog when empty); a
// failing read leaves what it added so far.
void audit_known_photos(db::Connection& conn, std::string_view catalog, std::set<std::string>& out);

}  // namespace quillo_core::store
