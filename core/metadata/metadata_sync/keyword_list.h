// The keywords of a photo from the keywords templates: the species template
// once per species of the photo, so that each species gets its own keywords,
// then the global template once for keywords that do not depend on the
// species (place, camera, date).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/metadata_sync/templates.h"

namespace quillo_core::metadata_sync {

// The keywords of a photo: the keywords template once per species, then the
// global template once for the whole photo.
struct KeywordList {
    // No two equal ignoring ASCII case; the first spelling is kept.
    std::vector<std::string> keywords;
    // No two equal.
    std::vector<TokenWarning> warnings;
};

KeywordList resolve_keyword_list(std::string_view keywords_template, std::string_view global_template,
                                 const PhotoFacts& facts, const ResolveOptions& options);

}  // namespace quillo_core::metadata_sync
