// A fresh import of the keyword tree combined with the stored thesaurus:
// hand-made mappings follow their keyword, also when it moved to another
// parent; everything else is decided afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// The same merge told without the fresh leaves' records: for each fresh
// leaf (by its path key and its leaf name, asked one leaf at a time), the
// stored leaf whose hand-made mapping it carries, or kNone.
struct MergePlan {
    static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> carried;
    MergeStats stats;
};
MergePlan plan_reimport(std::span<const MappedLeaf> stored, std::size_t fresh,
                        const std::function<std::string(std::size_t)>& key_of,
                        const std::function<std::string(std::size_t)>& name_of);

// The name a moved keyword is recognised by: its last segment, trimmed and
// lower-cased.
std::string leaf_name(std::string_view last_segment);

}  // namespace quillo_core::thesaurus
