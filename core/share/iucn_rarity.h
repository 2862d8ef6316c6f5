// The rarity score of an IUCN Red List category.
#pragma once

#include <string_view>

namespace quillo_core::share {

// After trimming, without ASCII case: LC 0.1, NT 0.3, VU 0.5, EN 0.7, CR 0.9,
// EW and EX 1.0; anything else (NE, DD, unknown text) 0.
float iucn_rarity_score(std::string_view category);

}  // namespace quillo_core::share
