// gzip for response bodies (zlib).
#pragma once

#include <string>
#include <string_view>

#include "core/support/error.h"

namespace quillo_tauri::server::gzip {

quillo_core::Result<std::string> compress(std::string_view data, int level = 6);
// Inflates a gzip stream; refuses output past `max_out` bytes.
quillo_core::Result<std::string> decompress(std::string_view data, std::size_t max_out = 256u << 20);

}  // namespace quillo_tauri::server::gzip
