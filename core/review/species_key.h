// The species key of a detection, under the names the review area's
// callers use; the key itself lives with the collection rules.
#pragma once

#include "core/review/collections/species_key.h"

namespace quillo_tauri::server {

using quillo_core::collections::species_key;
using quillo_core::collections::species_key_from_top_sql;
using quillo_core::collections::species_key_sql;

}  // namespace quillo_tauri::server
