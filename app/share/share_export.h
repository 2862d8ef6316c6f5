// Image export for sharing: a JPEG of a photo at a requested longer side
// from its best local source, built in a folder of its own that is gone
// once the reply is ready.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/http/router.h"
#include "app/share/share_state.h"

namespace quillo_tauri::server::share_export {

// The requested longer side: trimmed, an optional "+", decimal digits that
// fit 32 bits unsigned, clamped to 1600..4096; none for anything else.
std::optional<std::uint32_t> export_edge(std::optional<std::string_view> text);

// {"error": text} with `status`.
Response refuse(unsigned status, std::string_view text);

// GET /export-image/{lr_id}?edge=: the JPEG with "X-Quillo-Long-Edge"; 400
// "edge", 404 "no_image" or "no_larger_source".
void handle_export(const ShareState& state, Request& req, Responder res);

}  // namespace quillo_tauri::server::share_export
