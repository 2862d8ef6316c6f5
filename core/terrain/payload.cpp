/*
 * Turns a built relief tile and its rasters into one byte string for the maps. The tile is built
 * first, then the border, lake and salt rasters are drawn, the last two are interleaved, and
 * everything is appended behind a 20-byte header. The sections carry no markers, so their order
 * and sizes are the format.
 */
#include "core/terrain/payload.h"

#include <bit>
#include <cstring>

#include "core/terrain/layers.h"

namespace quillo_core::terrain::payload {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Shifting the value gives the low byte first whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the bit pattern, with no numeric conversion: 1.0 is 0x3F800000 and is written 00 00 80
// 3F.
void put_f32(std::vector<std::uint8_t>& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(out, bits);
}

}  // namespace

std::vector<std::uint8_t> water_channels(const std::optional<std::vector<std::uint8_t>>& lakes,
                                         const std::optional<std::vector<std::uint8_t>>& salt) {
    if (!lakes && !salt) return {};
    const std::vector<std::uint8_t> zeros(kRasterPixels, 0);
    // Binds a reference without copying; zeros must therefore outlive the loop.
    const auto& a = lakes ? *lakes : zeros;
    const auto& b = salt ? *salt : zeros;
    // The shorter raster bounds the loop, so neither is read past its end. Lake bytes 7, 9 without
    // salt give 7 0 9 0.
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<std::uint8_t> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
    return out;
}

std::vector<std::uint8_t> encode(const TerrainTile& t, const std::vector<std::uint8_t>& borders,
                                 const std::vector<std::uint8_t>& water) {
    std::vector<std::uint8_t> out;
    // Each point takes three 4-byte floats and one occlusion byte, hence 13. The 347425 bytes
    // without water are 20 + 131072 of borders + 13·16641.
    out.reserve(20 + borders.size() + water.size() + 13 * t.heights.size());
    put_u32(out, 128);
    put_f32(out, t.min_height);
    put_f32(out, t.max_height);
    put_u32(out, 256);
    // A zero here tells the reader that no water section follows the borders.
    put_u32(out, water.empty() ? 0 : 256);
    for (const auto* a : {&t.heights, &t.slope_x, &t.slope_y}) {
        if constexpr (std::endian::native == std::endian::little) {
            // The floats' own bytes are already the payload's.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(a->data());
            out.insert(out.end(), bytes, bytes + 4 * a->size());
        } else {
            for (float v : *a) put_f32(out, v);
        }
    }
    out.insert(out.end(), t.occlusion.begin(), t.occlusion.end());
    out.insert(out.end(), borders.begin(), borders.end());
    out.insert(out.end(), water.begin(), water.end());
    return out;
}

Result<std::vector<std::uint8_t>> tile_bytes(TerrariumSource& source, const GeoTile& tile) {
    // A failed build returns at once, before any raster is drawn.
    const TerrainTile built = TRY(build_tile(source, tile));
    const auto borders = borders::rasterize(tile);
    const auto lake_raster = lakes::rasterize(tile);
    const auto salt_raster = salt::rasterize(tile);
    return encode(built, borders, water_channels(lake_raster, salt_raster));
}

}  // namespace quillo_core::terrain::payload
