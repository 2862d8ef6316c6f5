// GET /keywords/sample: the lineage one fixed species would be written as
// under the current naming settings, at both detail levels, for the
// settings page's preview.
#pragma once

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/keywords/keywords_context.h"

namespace quillo_tauri::server::keywords {

inline constexpr const char* kSampleSpecies = "Ptilostomus afer";

// {"extended": [...], "simple": [...], "species": ...}, each lineage under
// the root keyword; empty lineages while no taxonomy is installed.
nlohmann::json keyword_sample(const KeywordsContext& ctx);

void register_routes(Router& router, const KeywordsContext& ctx);

}  // namespace quillo_tauri::server::keywords
