// How the dashboard routes read their options from the query: what each
// text selects and what an absent, empty or unreadable one gives. Only
// fixed choices come out of here; no query text reaches a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::server::dashboard {

// A value split at every `sep`, each piece trimmed of white space; empty
// pieces stay, so a present but empty value gives one empty text and an
// absent one none.
std::vector<std::string> split_kept(std::optional<std::string_view> text, char sep);

// "res": exactly "hour" gives hour buckets, anything else day buckets.
bool hourly(std::optional<std::string_view> res);
// "axis": exactly "cameraModel" counts by camera, anything else by lens.
bool by_camera(std::optional<std::string_view> axis);
// "shape": exactly "cells" lays the gear rows out as grid cells.
bool as_cells(std::optional<std::string_view> shape);

// A "catalog" that is absent or empty means every catalog; any other value
// is used as written, not trimmed.
std::optional<std::string> catalog_option(std::optional<std::string_view> catalog);

// "limit" of the map points: 20000 when absent or not a whole number,
// clamped to 1..50000.
std::int64_t places_photos_limit(const std::optional<std::string>& text);

}  // namespace quillo_tauri::server::dashboard
