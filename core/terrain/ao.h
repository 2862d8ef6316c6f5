// Horizon ambient occlusion: how much sky each point of a relief grid sees
// over the relief around it, 255 for open sky.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillo_core::terrain::ao {

// One byte per inner point ((width − 2·margin)², row-major) of a
// width×width height grid; `margin` is also the search radius. dx holds the
// metres between neighbours of each row, dy the metres between rows.
std::vector<std::uint8_t> horizon_ao(std::span<const float> heights, std::size_t width, std::size_t margin,
                                     std::span<const float> dx, float dy);

}  // namespace quillo_core::terrain::ao
