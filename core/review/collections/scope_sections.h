// The species vote of a scope, telling whether it was read whole.
#pragma once

#include "core/review/collections/species_key.h"

namespace quillo_core::collections {

// scope_section_map, which sets `*failed` when its read failed, whole or
// part-way: the votes it gives are then those read before the failure,
// and a caller must not take them for the scope's.
SectionMap scope_section_map(db::Connection& conn, const quillo_tauri::server::CardScope& scope,
                             const GearGroupMap& groups, float threshold, bool* failed);

}  // namespace quillo_core::collections
