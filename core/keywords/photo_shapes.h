// The shapes of one photo (keyword_rewrite.h), read from its detections:
// every name sequence and leaf its counted detections may have been
// written as, under every names-language spec keywords may have been
// written in, in full and simple detail and in the older lineage forms.
//
// Nothing here reports an error. A failed read gives fewer shapes, and
// fewer shapes only make fewer paths the system's, so a photo whose
// detections cannot be read keeps all its keywords.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/keyword_rewrite/keyword_rewrite.h"

namespace quillo_core::db {
class Connection;
}
namespace quillo_core::taxonomy {
class TaxonomyDb;
}

namespace quillo_core::keyword_rewrite {

// A detection whose keywords a photo may carry: validated, overridden, or
// with its keywords written.
struct CountedDetection {
    std::int64_t id = 0;
    // The stored candidate list, then the geo-ranked list when it differs.
    Names candidate_texts;
    std::string label;  // the species it stands for
    bool operator==(const CountedDetection&) const = default;
};

// The counted detections of a photo with a species, by id.
std::vector<CountedDetection> validated_species(db::Connection& conn, std::int64_t image_id);

// The scientific parts of the species of the photos' counted detections,
// in first-seen order, without repeats.
Names binomials_of(db::Connection& conn, std::span<const std::int64_t> image_ids);

// Scientific name -> its common names in every language the taxonomy
// holds, computed once for a batch of photos.
using CommonNames = std::map<std::string, Names, std::less<>>;
CommonNames common_names_all_langs(taxonomy::TaxonomyDb* tax, std::span<const std::string> names);

// The shapes of photo `image_id` under the naming language `name_language`
// (the setting's value); `common` holds the common names of its species.
QuilloShapes shapes_for_photo(db::Connection& conn, std::int64_t image_id, taxonomy::TaxonomyDb* tax,
                              std::string_view name_language, const CommonNames& common);

}  // namespace quillo_core::keyword_rewrite
