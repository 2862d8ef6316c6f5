// A fresh import of the keyword tree combined with the stored thesaurus:
// hand-made mappings follow their keyword, also when it moved to another
// parent; everything else is decided afresh.
#pragma once

#include <span>
#include <vector>

#include "core/thesaurus/model.h"

namespace quillo_core::thesaurus {

struct MergeResult {
    std::vector<MappedLeaf> leaves;  // exactly the fresh leaves, in their order
    MergeStats stats;
};

// Copies the hand-made mapping of `stored` onto `fresh`: status and method
// manual, the species and form of `stored`, no warning. The fresh
// suggestion and alternatives stay.
void carry_manual(MappedLeaf& fresh, const MappedLeaf& stored);

// Merges `fresh` (a freshly resolved import) with `stored` (the saved
// thesaurus). A stored leaf at the same path key gives its mapping when it
// is manual; a keyword whose name is the only one removed and the only one
// added under that name counts as moved and brings its manual mapping along.
MergeResult merge_reimport(std::span<const MappedLeaf> stored, std::vector<MappedLeaf> fresh);

}  // namespace quillo_core::thesaurus
