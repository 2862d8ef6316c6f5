/*
 * Builds CSV text by quoting each cell on its own and appending the results to the caller's
 * string.
 */
#include "core/text/csv.h"

namespace quillo_core::text {

std::string csv_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 3);
    out += '"';
    // The apostrophe goes inside the quotes, so it becomes part of the cell's text.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void append_csv_line(std::string& out, std::span<const std::string> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        out += csv_cell(cells[i]);
    }
    out += '\n';
}

}  // namespace quillo_core::text
