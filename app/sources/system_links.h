// What the interface borrows from the desktop: the icons of the source
// kinds (GET /system-icon) and opening web links (POST /open-external).
#pragma once

#include <optional>
#include <string>

#include "app/http/router.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::source {

// The icon size asked for: 16 to 512, 64 when absent.
std::uint32_t icon_size(std::optional<std::uint32_t> asked);

void register_system_link_routes(Router& router, const SourcesContext& state);

}  // namespace quillo_tauri::server::source
