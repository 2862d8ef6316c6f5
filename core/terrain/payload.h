// The binary payload of one relief tile, the whole contract with the maps:
// a little-endian header, heights, slopes, occlusion, the border raster and
// the optional lake/salt-flat channel pair.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/support/error.h"
#include "core/terrain/geo_tile.h"
#include "core/terrain/terrarium.h"
#include "core/terrain/tile.h"

namespace quillo_core::terrain::payload {

inline constexpr std::size_t kBytesWithoutWater = 347425;
inline constexpr std::size_t kBytesWithWater = 478497;

// Two bytes per pixel, the lake byte then the salt-flat byte; a missing
// raster's channel is zero; empty when both are missing.
std::vector<std::uint8_t> water_channels(const std::optional<std::vector<std::uint8_t>>& lakes,
                                         const std::optional<std::vector<std::uint8_t>>& salt);

std::vector<std::uint8_t> encode(const TerrainTile& tile, const std::vector<std::uint8_t>& borders,
                                 const std::vector<std::uint8_t>& water);

// Builds the tile and its rasters and encodes them.
Result<std::vector<std::uint8_t>> tile_bytes(TerrariumSource& source, const GeoTile& tile);

}  // namespace quillo_core::terrain::payload
