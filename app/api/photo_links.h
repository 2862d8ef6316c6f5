// A photo's references in other applications (`external_refs`): at most
// one per photo and application.
#pragma once

#include <string_view>

#include "core/db/duckdb.h"

namespace quillo_tauri::server::v1 {

// Replaces the photo's reference for `app`; true when the photo has a row
// and the reference was stored. A failed write keeps the old reference.
bool set_external_ref(quillo_core::db::Connection& writer, std::string_view lr_id, std::string_view app,
                      std::string_view ref);

}  // namespace quillo_tauri::server::v1
