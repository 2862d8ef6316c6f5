// Paths as text. A Linux file name is any run of bytes but NUL and "/";
// the database, JSON and the interface need UTF-8. The text form keeps
// every valid UTF-8 sequence as it is and writes each other byte as one
// character of a private range (U+10FF80 + byte - 0x80), so a path that
// is already UTF-8 reads the same as before and every path goes back to
// its exact bytes before a file is opened, moved or removed.
//
// Also the check on paths a client sends: a NUL would cut the path short
// where the system reads it, and control characters have no place in a
// folder the user picked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::path_text {

// The text form of a path's bytes: valid UTF-8, and path_bytes() of it
// gives the bytes back.
std::string path_text(std::string_view bytes);

// The bytes a text form stands for. Text that holds no character of the
// private range is returned unchanged.
std::string path_bytes(std::string_view text);

// Why a path sent by a client is refused, naming `field`: none when it
// holds no NUL and no other control character (C0, DEL or C1).
std::optional<std::string> control_char_refusal(std::string_view field, std::string_view text);

// The same refusal for a NUL alone, for paths of files the user already
// has: their names may hold other control characters, never a NUL.
std::optional<std::string> nul_refusal(std::string_view field, std::string_view text);

}  // namespace quillo_core::path_text
