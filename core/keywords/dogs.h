// Dogs in keywords. The classifier labels the domestic dog under the wolf
// ("Canis lupus" with a note naming the dog), so its leaf would read as the
// wolf's name: it becomes the domestic dog's name in the naming language.
// A recognised breed adds one keyword below the leaf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keywords/lineage.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_core::keywords {

// The breed keyword of detection `id` when its label is a dog label and the
// stored breed is probable enough; a failed read counts as no breed.
std::optional<std::string> breed_leaf(db::Connection& conn, std::int64_t detection_id, std::string_view label);

// The breed keyword for `label` of a breed and probability read before.
std::optional<std::string> breed_leaf_of(const std::optional<std::string>& breed, std::optional<float> prob,
                                         std::string_view label);

// `dog_named_with` of the breed stored on detection `id`, for a dog label.
Lineage dog_named(db::Connection& conn, std::int64_t detection_id, std::string_view label, Lineage lineage,
                  TaxonomyDb* db, std::string_view spec);

// The lineage with its wolf leaf replaced by the domestic dog's, when the
// label names a dog, the breed is not "wolf" and the leaf is one of the
// wolf's names; otherwise the lineage unchanged.
Lineage dog_named_with(const std::optional<std::string>& breed, std::string_view label, Lineage lineage,
                       TaxonomyDb* db, std::string_view spec);
// The same, noting a failed taxonomy read in `reads`.
Lineage dog_named_with(const std::optional<std::string>& breed, std::string_view label, Lineage lineage,
                       TaxonomyDb* db, std::string_view spec, TaxonomyReads& reads);

// `breed_leaf` and `dog_named` where a missing breed would let a planner take
// off what another detection wrote (its keep set): a failed read of the
// breed, or of the wolf's names in the taxonomy, is an error.
Result<std::optional<std::string>> breed_leaf_checked(db::Connection& conn, std::int64_t detection_id,
                                                      std::string_view label);
Result<Lineage> dog_named_checked(db::Connection& conn, std::int64_t detection_id, std::string_view label,
                                  Lineage lineage, TaxonomyDb* db, std::string_view spec);

}  // namespace quillo_core::keywords
