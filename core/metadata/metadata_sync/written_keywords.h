// The keywords a write record lists as written by the program: the
// "dc:subject" record of a file's own records, or the "keywords" row kept
// for a Lightroom Classic photo.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::metadata_sync {

// A JSON array of texts gives its elements as they are. Any other text is
// read as a comma list: pieces trimmed, empty ones dropped, and a piece
// equal to an earlier one ignoring case dropped (the first spelling wins).
std::vector<std::string> lr_written_keywords(std::string_view stored);

}  // namespace quillo_core::metadata_sync
