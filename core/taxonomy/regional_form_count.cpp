// The number of regional forms (subspecies, named populations) of a species.
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::taxonomy {

std::uint64_t TaxonomyDb::subspecies_count(std::int64_t species_id) {
    if (!has_regional_forms()) return 0;
    // A count that cannot be read is shown as none rather than failing the
    // page that shows it.
    auto n = conn_->query_i64("SELECT count(*) FROM regional_forms WHERE species_node_id = ?",
                              db::params(species_id));
    return n && *n && **n > 0 ? static_cast<std::uint64_t>(**n) : 0;
}

}  // namespace quillo_core::taxonomy
