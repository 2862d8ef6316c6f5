// Standard base64 (the RFC 4648 alphabet with "+", "/" and "=" padding),
// read strictly: one text has one decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillo_core::text {

// The bytes of a standard base64 text with its "=" padding; none for any
// other character, a length that is not a multiple of 4, misplaced padding
// or bits left over in the last symbol that are not zero.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view s);

}  // namespace quillo_core::text
