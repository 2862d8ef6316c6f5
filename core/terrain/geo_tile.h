// A relief tile of the maps' geographic grid: equal steps of longitude and
// latitude, 2^(z+1) columns from 180° W and 2^z rows from 90° N.
#pragma once

#include <cstdint>

#include "core/support/error.h"

namespace quillo_core::terrain {

struct GeoTile {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint8_t z = 0;

    static constexpr std::uint8_t kMaxZoom = 14;

    static Result<GeoTile> create(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
        if (z > kMaxZoom || x >= (std::uint32_t{2} << z) || y >= (std::uint32_t{1} << z))
            return fail("tile {}/{}/{} out of range", z, x, y);
        return GeoTile{x, y, z};
    }

    // Degrees spanned in both directions.
    double span() const { return 180.0 / static_cast<double>(std::uint32_t{1} << z); }
    // West and north edges.
    double lon0() const { return static_cast<double>(x) * span() - 180.0; }
    double lat0() const { return 90.0 - static_cast<double>(y) * span(); }

    // The Mercator zoom the tile samples: 1 at zoom 0, else its own zoom up
    // to the highest installed one.
    std::uint8_t source_zoom(std::uint8_t available) const {
        if (z == 0) return 1;
        const std::uint8_t a = available > 1 ? available : 1;
        return z < a ? z : a;
    }
};

}  // namespace quillo_core::terrain
