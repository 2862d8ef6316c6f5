// CSV for spreadsheets: every cell quoted, quotes doubled, comma-separated,
// each line ending in one line feed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillo_core::text {

// One quoted cell. A text a spreadsheet would read as a formula (its first
// character "=", "+", "-", "@", a tab or a carriage return) gets a leading
// "'", so a file named "=HYPERLINK(...).jpg" stays text.
std::string csv_cell(std::string_view text);

// Appends the cells, quoted and joined by ",", and a line feed.
void append_csv_line(std::string& out, std::span<const std::string> cells);

}  // namespace quillo_core::text
