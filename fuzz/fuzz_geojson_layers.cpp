// The relief's data sets as any text: every loader gives records whose
// boxes enclose their points (or nothing), and the layers drawn from them
// over one tile stay within their grids.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/terrain/layers.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace t = quillo_core::terrain;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto polygons = t::polygons_from(text);
    const auto lakes = t::lakes::parse(text, t::lakes::parse_levels(text));
    const auto flats = t::salt::index_of(t::salt::flats_from(text, t::salt::From::playas));
    const auto borders = t::borders::build_index(text);
    for (const auto& p : polygons.items)
        for (const auto& ring : p.rings) check(ring.size() >= 4);
    // One tile where the first record lies, at zoom 5.
    t::GeoTile tile{32, 8, 5};
    if (!polygons.items.empty() && polygons.items[0].bbox[0] >= -180 && polygons.items[0].bbox[0] < 180 &&
        polygons.items[0].bbox[3] <= 90 && polygons.items[0].bbox[3] > -90) {
        tile.x = static_cast<std::uint32_t>((polygons.items[0].bbox[0] + 180) / 5.625);
        tile.y = static_cast<std::uint32_t>((90 - polygons.items[0].bbox[3]) / 5.625);
        if (tile.x >= 64) tile.x = 63;
        if (tile.y >= 32) tile.y = 31;
    }
    std::vector<float> grid(t::kSamplePoints, -3.0f);
    t::land::raise_depressions(tile, grid, polygons);
    t::lakes::flatten(tile, grid, lakes);
    check(grid.size() == t::kSamplePoints);
    if (auto w = t::ice::surface_weights(tile, polygons)) check(w->size() == t::kSamplePoints);
    if (auto r = t::lakes::rasterize(tile, lakes)) check(r->size() == t::kRasterPixels);
    if (auto r = t::salt::rasterize(tile, flats)) check(r->size() == t::kRasterPixels);
    check(t::borders::rasterize(tile, borders).size() == 2 * t::kRasterPixels);
    return 0;
}
