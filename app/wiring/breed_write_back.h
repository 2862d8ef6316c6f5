// What the keyword delivery and the file write-back do around a user's
// breed edit, put together where the areas are seen: the breed's keyword
// change planned from the box as stored before the edit, delivered once the
// edit is stored (then the photo's templated text fields), and the photo's
// file write summary for the reply.
#pragma once

#include "app/classify/breed_routes.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

// Each call of the factory makes the hooks of one edit.
BreedEditHooksFactory breed_write_back(const ServerState& state);

}  // namespace quillo_tauri::server
