// One regional form on its own: which row a trinomial of a species is,
// whether it belongs to that species, its full detail, and the search that
// finds species through the trinomials and names of their forms.
#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

Result<std::optional<std::int64_t>> TaxonomyDb::form_id_of(std::string_view trinomial, std::string_view species) {
    std::string name = binomial_of_label(species);
    std::string names[] = {name};
    auto nodes = TRY(current_nodes(names));
    auto node = nodes.find(name);
    if (node == nodes.end()) return std::optional<std::int64_t>{};
    return conn_->query_i64(
        "SELECT id FROM regional_forms WHERE species_node_id = ? AND lower(trinomial) = lower(?) LIMIT 1",
        db::params(node->second.id, trim_unicode(trinomial)));
}

bool TaxonomyDb::is_form_of(std::string_view trinomial, std::string_view species) {
    if (!has_regional_forms()) return false;
    auto id = form_id_of(trinomial, species);
    return id && id->has_value();
}

}  // namespace quillo_core::taxonomy
