// Whether the taxonomy file carries regional forms (subspecies and named
// populations); older files have no such tables.
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::taxonomy {

bool TaxonomyDb::has_regional_forms() {
    auto r = memoized<bool>("has_regional_forms", "", [&]() -> Result<bool> {
        auto n = conn_->query_i64(
            "SELECT count(*) FROM information_schema.tables WHERE table_name = 'regional_forms'");
        // A failing probe reads as "no forms", and is stored like an answer.
        return n && *n && **n > 0;
    });
    return r && *r;
}

}  // namespace quillo_core::taxonomy
