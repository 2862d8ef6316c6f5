// How the dashboard routes read their options from the query: what each
// text selects and what an absent, empty or unreadable one gives. Only
// fixed choices come out of here; no query text reaches a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/extract.h"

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

// "limit" of the feed of recent photos: a base-10 signed 64-bit integer,
// else 24; clamped to 1..60.
std::int64_t recent_limit(const std::optional<std::string_view>& text);

// "tot_groups": the text split at ",", each piece trimmed, empty pieces
// dropped; none when absent or empty.
using TotalGroups = std::optional<std::set<std::string, std::less<>>>;
TotalGroups total_groups_of(const std::optional<std::string_view>& text);

// The typed keys of the species page: each at most once (the query reader
// refuses a repeated key), "min_conf" a number.
struct SpeciesCardsQuery {
    std::optional<float> min_conf;
    std::optional<std::string> catalog, from, to, places, lens, camera;
};

// The species page's keys of a request; a 400 rejection when "min_conf" is
// not a number.
extract::Extracted<SpeciesCardsQuery> species_cards_query(const Request& req);

}  // namespace quillo_tauri::server::dashboard
