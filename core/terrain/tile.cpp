/*
 * Builds one relief tile by resampling Web Mercator elevation tiles onto a longitude/latitude
 * grid. build_tile first works out which texels the grid points need, then fetches their tiles in
 * one batch, interpolates, blends in smoother zoom-4 data over ice and closes the caps beyond the
 * Mercator limit. derive turns the finished grid into heights, slopes, occlusion and a height
 * range, and needs the margin around the tile for its neighbour differences. The averaged circles
 * used near the poles are built once, behind a mutex, and shared by the whole process, while a
 * Mosaic belongs to the call that fetched it.
 */
#include "core/terrain/tile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <future>
#include <numbers>
#include <set>

#include "core/support/float_cast.h"
#include "core/terrain/ao.h"
#include "core/terrain/layers.h"

namespace quillo_core::terrain {
namespace {

constexpr double kMetresPerDegree = 111195.08023353292;
// Divides the distance from the pole in polar_cap, so its weight is 1 at the limit and 0 at the
// pole; it has to change together with kMercatorLimit.
constexpr double kCapSpan = 4.948871220193411;  // 90 − the Mercator limit

std::int64_t floor_i64(double v) { return float_cast::to_i64(std::floor(v)); }

// Columns go round the world. The remainder keeps the sign of v, hence the correction: at size
// 1024, v = -1 gives -1 and then 1023.
std::uint32_t wrap(std::int64_t v, std::int64_t size) {
    const std::int64_t m = v % size;
    return static_cast<std::uint32_t>(m < 0 ? m + size : m);
}

// Rows do not go round: past the north or south edge of the Mercator world the edge row is
// repeated.
std::uint32_t clamp_row(std::int64_t v, std::int64_t size) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, size - 1));
}

std::int64_t world_size(std::uint8_t zoom) { return std::int64_t{256} << zoom; }

// Passes through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the slope there. A NaN among
// the four makes the result NaN.
float catmull_rom(float p0, float p1, float p2, float p3, float t) {
    return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                   (3.0f * (p1 - p2) + p3 - p0) * t * t * t);
}

// The running integral of a ring seen as a step function.
double ring_integral(const Ring& ring, double q) {
    // sums has one entry more than the ring has values, so n is the value count. It must be at
    // least 1, which polar_cap checks before calling.
    const auto n = static_cast<std::int64_t>(ring.sums.size() - 1);
    const double nd = static_cast<double>(n);
    // Whole turns are split off so that an arc may run across the seam. With n = 2048, q = -10
    // gives k = -1 and qp = 2038, hence minus one full sum plus the sum of the first 2038 values.
    const double k = std::floor(q / nd);
    const double qp = q - k * nd;
    // Rounding can leave qp equal to n for a q just below a multiple of n; the clamp keeps j + 1
    // inside sums.
    const auto j = static_cast<std::size_t>(std::clamp<std::int64_t>(float_cast::to_i64(std::floor(qp)), 0, n - 1));
    return k * ring.sums[static_cast<std::size_t>(n)] + ring.sums[j] +
           (qp - static_cast<double>(j)) * (ring.sums[j + 1] - ring.sums[j]);
}

// The two halves of mercator_pixel: x from the longitude alone, y from
// the latitude alone.
double mercator_x(std::uint8_t zoom, double lon) {
    const double world = static_cast<double>(world_size(zoom));
    return (lon + 180.0) / 360.0 * world;
}

double mercator_y(std::uint8_t zoom, double lat) {
    // Keeps the tangent finite at the poles. Latitudes beyond the limit land on the world's edge,
    // y = 0 in the north and y = world in the south.
    const double clamped = std::clamp(lat, -kMercatorLimit, kMercatorLimit);
    const double world = static_cast<double>(world_size(zoom));
    return (1.0 - std::asinh(std::tan(clamped * std::numbers::pi / 180.0)) / std::numbers::pi) * 0.5 * world;
}

// The source tiles a list of footprints lies in, ascending, each once.
std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles_of(std::span<const Texel> footprints) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    // No texel divided by 256 reaches this value, so the first footprint is never taken for a
    // repeat.
    std::pair<std::uint32_t, std::uint32_t> last{UINT32_MAX, UINT32_MAX};
    for (const Texel& t : footprints) {
        const std::pair key{t.gx / 256, t.gy / 256};
        if (key == last) continue;  // neighbouring texels mostly share their tile
        last = key;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // The order matters beyond tidiness: fetch_tiles reports the first error in list order.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// One Mercator coordinate of a bilinear sample: the tiles (as indexes into
// a list of tile columns or rows) and the offsets in them of its two
// texels, and the fraction between them, as Mosaic::sample reckons them.
struct Axis {
    std::uint32_t tile0 = 0, tile1 = 0;
    // For a column these are 0 to 255; for a row they are already multiplied by 256, so that
    // column plus row offset indexes a tile's elevations directly.
    std::uint32_t at0 = 0, at1 = 0;
    float frac = 0;
};

// New values go to the end and nothing is reordered, so indexes handed out earlier stay valid
// while the list grows.
std::uint32_t index_in(std::vector<std::uint32_t>& list, std::uint32_t v) {
    auto it = std::find(list.begin(), list.end(), v);
    if (it == list.end()) it = list.insert(list.end(), v);
    return static_cast<std::uint32_t>(it - list.begin());
}

PolarRingsCell& process_polar_rings() {
    // A function-local static is initialised once even when several threads arrive together.
    static PolarRingsCell cell;
    return cell;
}

}  // namespace

std::pair<double, double> mercator_pixel(std::uint8_t zoom, double lon, double lat) {
    return {mercator_x(zoom, lon), mercator_y(zoom, lat)};
}

// Texel centres lie at half pixels, hence the shift by 0.5. At zoom 0, px = py = 0.2 gives x0 = y0
// = -1, so the columns are 255 and 0, across the seam, while both rows clamp to 0.
std::array<Texel, 4> bilinear_footprint(std::uint8_t zoom, double px, double py) {
    const std::int64_t size = world_size(zoom);
    const std::int64_t x0 = floor_i64(px - 0.5), y0 = floor_i64(py - 0.5);
    const std::uint32_t c0 = wrap(x0, size), c1 = wrap(x0 + 1, size);
    const std::uint32_t r0 = clamp_row(y0, size), r1 = clamp_row(y0 + 1, size);
    return {Texel{c0, r0}, Texel{c1, r0}, Texel{c0, r1}, Texel{c1, r1}};
}

// Takes one more texel on each side than the bilinear footprint: columns x0 - 1 to x0 + 2, and the
// same for rows.
std::array<Texel, 16> bicubic_footprint(std::uint8_t zoom, double px, double py) {
    const std::int64_t size = world_size(zoom);
    const std::int64_t x0 = floor_i64(px - 0.5), y0 = floor_i64(py - 0.5);
    std::array<Texel, 16> out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r * 4 + c] = Texel{wrap(x0 - 1 + c, size), clamp_row(y0 - 1 + r, size)};
    return out;
}

float Mosaic::texel(std::uint32_t gx, std::uint32_t gy) const {
    auto it = tiles.find({gx / 256, gy / 256});
    // NaN marks a tile the mosaic does not hold. It spreads through the samplers even where the
    // texel's weight is zero, so the footprint must have been fetched in full.
    if (it == tiles.end()) return std::numeric_limits<float>::quiet_NaN();
    return it->second->elevations[(gx % 256) + (gy % 256) * 256];
}

float Mosaic::sample(double px, double py) const {
    const auto t = bilinear_footprint(zoom, px, py);
    const double x = px - 0.5, y = py - 0.5;
    // The fractions come from the same shifted position as the footprint, so that they weigh
    // exactly the texels it chose.
    const auto fx = static_cast<float>(x - std::floor(x)), fy = static_cast<float>(y - std::floor(y));
    const float t00 = texel(t[0].gx, t[0].gy), t10 = texel(t[1].gx, t[1].gy);
    const float t01 = texel(t[2].gx, t[2].gy), t11 = texel(t[3].gx, t[3].gy);
    return (1 - fy) * ((1 - fx) * t00 + fx * t10) + fy * ((1 - fx) * t01 + fx * t11);
}

// Interpolates along each of the four rows first and then down the four results, using the row
// order that bicubic_footprint promises.
float Mosaic::sample_cubic(double px, double py) const {
    const auto t = bicubic_footprint(zoom, px, py);
    const double x = px - 0.5, y = py - 0.5;
    const auto fx = static_cast<float>(x - std::floor(x)), fy = static_cast<float>(y - std::floor(y));
    float rows[4];
    for (int r = 0; r < 4; ++r) {
        float p[4];
        for (int c = 0; c < 4; ++c) p[c] = texel(t[r * 4 + c].gx, t[r * 4 + c].gy);
        rows[r] = catmull_rom(p[0], p[1], p[2], p[3], fx);
    }
    return catmull_rom(rows[0], rows[1], rows[2], rows[3], fy);
}

namespace {

// Fetches the listed tiles of `zoom` into a mosaic: the ones the source
// already holds at once, the others concurrently; fails with the first
// error in list order once every fetch has ended.
Result<Mosaic> fetch_tiles(TerrariumSource& source, std::uint8_t zoom,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keys) {
    Mosaic m;
    m.zoom = zoom;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> missing;
    for (const auto& key : keys) {
        if (auto kept = source.kept(SourceKey{zoom, key.first, key.second})) m.tiles.emplace(key, std::move(kept));
        else missing.push_back(key);
    }
    // Besides saving work, this guards the code below, which subtracts one from the size of
    // missing and reads its first element.
    if (missing.empty()) return m;
    auto fetch = [&source, zoom](std::pair<std::uint32_t, std::uint32_t> key) {
        return source.tile(SourceKey{zoom, key.first, key.second});
    };
    // The first missing tile is fetched here while the others are fetched
    // on threads of their own.
    std::vector<std::future<Result<std::shared_ptr<const SourceTile>>>> pending;
    pending.reserve(missing.size() - 1);
    // The async policy forces a thread for each fetch; the default policy could put the work off
    // until get() and run the fetches one after another.
    for (std::size_t k = 1; k < missing.size(); ++k)
        pending.push_back(std::async(std::launch::async, fetch, missing[k]));
    std::vector<Result<std::shared_ptr<const SourceTile>>> results;
    results.reserve(missing.size());
    results.push_back(fetch(missing[0]));
    for (auto& fut : pending) results.push_back(fut.get());  // wait for every fetch before answering
    std::optional<Error> first;
    // Walking keys rather than the order of completion makes the reported error independent of
    // thread timing.
    for (const auto& key : keys) {
        const auto at = std::find(missing.begin(), missing.end(), key);
        if (at == missing.end()) continue;
        auto& r = results[static_cast<std::size_t>(at - missing.begin())];
        if (!r) {
            // Later errors are dropped, but the loop goes on; a single failure discards the whole
            // mosaic below.
            if (!first) first = std::move(r).error();
            continue;
        }
        m.tiles.emplace(key, std::move(*r));
    }
    if (first) return std::unexpected(std::move(*first));
    return m;
}

}  // namespace

Result<Mosaic> fetch_mosaic(TerrariumSource& source, std::uint8_t zoom, std::span<const Texel> footprints) {
    return fetch_tiles(source, zoom, tiles_of(footprints));
}

// Entry k holds the sum of the first k values, so the sum of values a up to but not including b is
// sums[b] - sums[a]. The values 3 and 5 give 0, 3, 8.
Ring Ring::create(std::span<const float> values) {
    Ring r;
    r.sums.resize(values.size() + 1, 0.0);
    for (std::size_t k = 0; k < values.size(); ++k) r.sums[k + 1] = r.sums[k] + static_cast<double>(values[k]);
    return r;
}

Result<std::shared_ptr<const PolarRings>> PolarRingsCell::get(TerrariumSource& source) {
    // The lock is held through the fetches, so callers arriving during a build wait for it instead
    // of starting their own.
    std::lock_guard lock(mutex_);
    // The first successful build decides the rings for good; a later call gets them whichever
    // source it passes.
    if (rings_) return rings_;
    std::vector<float> north, south;
    north.reserve(2048);
    south.reserve(2048);
    // Zoom 3 is 8 tiles wide, so each circle has 8 × 256 = 2048 values. Going through x in
    // ascending order lays them out from 180° west eastwards, the order polar_cap relies on to
    // turn a longitude into a ring position.
    for (std::uint32_t x = 0; x < 8; ++x) {
        auto top = TRY(source.tile(SourceKey{3, x, 0}));
        // Elevations are stored row by row from the north, so the first 256 are the top row and,
        // below, the last 256 the bottom row.
        north.insert(north.end(), top->elevations.begin(), top->elevations.begin() + 256);
        auto bottom = TRY(source.tile(SourceKey{3, x, 7}));
        south.insert(south.end(), bottom->elevations.end() - 256, bottom->elevations.end());
    }
    rings_ = std::make_shared<const PolarRings>(PolarRings{Ring::create(north), Ring::create(south)});
    return rings_;
}

Result<std::shared_ptr<const PolarRings>> polar_rings(TerrariumSource& source) {
    return process_polar_rings().get(source);
}

float polar_cap(const Ring* ring, double lat, double lon, float value) {
    // Written as a negation so that a NaN latitude also returns the sample unchanged.
    if (!(std::fabs(lat) > kMercatorLimit)) return value;
    const double pole = lat > 0 ? -4261.0 : 2835.0;
    const double w = std::clamp((90.0 - std::fabs(lat)) / kCapSpan, 0.0, 1.0);
    double v = value;
    // Without a usable ring the sample itself is drawn towards the pole's value.
    if (ring && ring->sums.size() >= 2) {
        const double n = static_cast<double>(ring->sums.size() - 1);
        // A smooth step lets the sample fade out over the outer 15% of the cap: b is 1 at the
        // limit and 0 from w = 0.85 inwards, about latitude 85.8°, where only the ring's mean
        // counts.
        const double s = std::clamp((w - 0.85) / 0.15, 0.0, 1.0);
        const double b = s * s * (3.0 - 2.0 * s);
        const double p = (lon + 180.0) / 360.0 * n;
        // The averaged arc grows from nothing at the limit to the whole
        // circle at the pole.
        const double r = std::clamp((1.0 - w) * (1.0 - w) * n / 2.0, 0.5, n / 2.0);
        const double mean = (ring_integral(*ring, p + r) - ring_integral(*ring, p - r)) / (2.0 * r);
        v = v * b + (1.0 - b) * mean;
    }
    // At the pole w is 0 and the fixed height remains, so points of every longitude meet there
    // without a step.
    return static_cast<float>(pole + (v - pole) * w);
}

// Interpolates on logarithmic axes between four points, 10 to 1.5, 100 to 4, 1000 to 15 and 10000
// to 60. Zoom 5 gives j = 625 and a factor of about 11.5. The clamp holds zooms 0 and 1 at 60 and
// zooms from 11 up at 1.5.
float exaggeration(std::uint8_t z) {
    const double j = std::clamp(20000.0 / std::ldexp(1.0, z), 10.0, 10000.0);
    const double m = std::log10(j);
    double xa, ya, xb, yb;
    if (m <= 2) xa = 10, ya = 1.5, xb = 100, yb = 4.0;
    else if (m <= 3) xa = 100, ya = 4.0, xb = 1000, yb = 15.0;
    else if (m <= 4) xa = 1000, ya = 15.0, xb = 10000, yb = 60.0;
    else return 60.0f;
    const double la = std::log10(xa), lb = std::log10(xb);
    return static_cast<float>(
        std::pow(10.0, std::log10(ya) + (m - la) / (lb - la) * (std::log10(yb) - std::log10(ya))));
}

// The grid step is 1/128 of the tile's span and the margin is 8 steps, so (8, 8) is the corner at
// lon0, lat0 and 136 is the opposite edge.
std::pair<double, double> sample_point(const GeoTile& tile, std::size_t row, std::size_t col) {
    const double s = tile.span() / 128.0;
    double lon = tile.lon0() + s * (static_cast<double>(col) - 8.0);
    double lat = tile.lat0() - s * (static_cast<double>(row) - 8.0);
    // A point beyond a pole lies on the opposite meridian: latitude 91° becomes 89° with 180°
    // added to the longitude. The longitude may pass 180° here; wrapping it is left to the
    // samplers.
    if (lat > 90.0) {
        lat = 180.0 - lat;
        lon += 180.0;
    } else if (lat < -90.0) {
        lat = -180.0 - lat;
        lon += 180.0;
    }
    return {lon, lat};
}

TerrainTile derive(const GeoTile& tile, const std::vector<float>& e) {
    const double g = tile.span() / 128.0;
    // The north-south spacing is the same for all rows, while the east-west one shrinks with the
    // cosine of the latitude and is reckoned per row.
    const auto dy = static_cast<float>(g * kMetresPerDegree);
    std::vector<float> dx(kSampleSide);
    for (std::size_t r = 0; r < kSampleSide; ++r) {
        const double lat = sample_point(tile, r, 8).second;
        dx[r] = static_cast<float>(g * kMetresPerDegree * std::fabs(std::cos(lat * std::numbers::pi / 180.0)));
    }

    TerrainTile t;
    t.heights.reserve(kTilePoints);
    t.slope_x.reserve(kTilePoints);
    t.slope_y.reserve(kTilePoints);
    // Only the tile's own 129 × 129 points are put out. The margin guarantees that the neighbours
    // one column and one row away exist.
    for (std::size_t row = 8; row <= 136; ++row)
        for (std::size_t col = 8; col <= 136; ++col) {
            const std::size_t p = row * kSampleSide + col;
            t.heights.push_back(e[p]);
            // Close to a pole the columns nearly coincide and the quotient would blow up, so a
            // spacing of 1 or less gives a flat east-west slope.
            t.slope_x.push_back(dx[row] > 1.0f ? (e[p + 1] - e[p - 1]) / (2.0f * dx[row]) : 0.0f);
            // Rows run southwards, so the row above minus the row below is positive where the
            // ground rises to the north.
            t.slope_y.push_back((e[p - kSampleSide] - e[p + kSampleSide]) / (2.0f * dy));
        }

    const float k = exaggeration(tile.z);
    std::vector<float> h(kSamplePoints);
    for (std::size_t i = 0; i < kSamplePoints; ++i) {
        // Occlusion works on compressed heights, so that high ground does not dominate: 1000
        // becomes about 909. The power is taken of the magnitude and the sign restored after it,
        // with depths reduced to 35%, so -1000 becomes about -318. Slopes and heights keep the
        // unaltered elevations.
        float v = 1000.0f * (std::pow(1.0f + std::fabs(e[i]) / 1000.0f, 0.75f) - 1.0f) / 0.75f;
        if (e[i] < 0) v *= -0.35f;
        h[i] = v * k;
    }
    t.occlusion = ao::horizon_ao(h, kSampleSide, 8, dx, dy);

    t.min_height = FLT_MAX;
    t.max_height = -FLT_MAX;
    for (float v : t.heights) {
        // NaN heights stay out of the range. If there is nothing else, the starting values remain
        // and min_height is above max_height.
        if (std::isnan(v)) continue;
        t.min_height = std::min(t.min_height, v);
        t.max_height = std::max(t.max_height, v);
    }
    return t;
}

// Plans all texels before fetching, so that each tile is requested once and the missing ones load
// together. A failed fetch of tiles or rings ends the build with that error and no partial tile.
Result<TerrainTile> build_tile(TerrariumSource& source, const GeoTile& tile, const PolygonIndex& ice) {
    const std::uint8_t sz = tile.source_zoom(source.max_zoom().value_or(0));
    const std::int64_t size = world_size(sz);

    // Every point of a grid row has the row's latitude, so the Mercator row
    // and its texel rows are reckoned once per row; each point's column
    // comes from its own longitude (folded rows are shifted by 180°). The
    // footprints are those of Mosaic::texels, the sample Mosaic::sample's.
    std::vector<std::pair<double, double>> lonlat(kSamplePoints);
    std::vector<Axis> cols(kSamplePoints), rows(kSampleSide);
    std::vector<std::uint32_t> tile_cols, tile_rows;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    auto add_key = [&keys](std::uint32_t tc, std::uint32_t tr) {
        const std::pair key{tc, tr};
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    };
    // Set when a row lies beyond the Mercator limit; only then are the rings fetched.
    bool polar = false;
    for (std::size_t r = 0; r < kSampleSide; ++r) {
        for (std::size_t c = 0; c < kSampleSide; ++c) lonlat[r * kSampleSide + c] = sample_point(tile, r, c);
        const double lat = lonlat[r * kSampleSide].second;
        if (std::fabs(lat) > kMercatorLimit) polar = true;
        // Latitudes beyond the limit are clamped here, so such rows sample the edge row, and
        // polar_cap later reshapes that value.
        const double y = mercator_y(sz, lat) - 0.5;
        const std::int64_t y0 = floor_i64(y);
        const std::uint32_t r0 = clamp_row(y0, size), r1 = clamp_row(y0 + 1, size);
        Axis& ay = rows[r];
        ay.tile0 = index_in(tile_rows, r0 / 256);
        ay.tile1 = index_in(tile_rows, r1 / 256);
        // The row offset is scaled to whole rows now, which saves a multiplication per point
        // later.
        ay.at0 = (r0 % 256) * 256;
        ay.at1 = (r1 % 256) * 256;
        ay.frac = static_cast<float>(y - std::floor(y));
        // A row whose longitudes are those of the row above has its columns.
        const std::pair<double, double>* here = lonlat.data() + r * kSampleSide;
        // Usually the rows differ in latitude only, so the columns can be copied from the row
        // above. A row folded over a pole is shifted by 180° and is reckoned anew. The test on r
        // comes first because row 0 has no row above to compare with.
        const bool same_columns =
            r > 0 && std::equal(here, here + kSampleSide, here - kSampleSide,
                                [](const auto& p, const auto& q) { return p.first == q.first; });
        // Reset for each row, because the same tile columns may pair with other tile rows there.
        std::uint32_t last0 = UINT32_MAX, last1 = UINT32_MAX;
        for (std::size_t c = 0; c < kSampleSide; ++c) {
            const std::size_t i = r * kSampleSide + c;
            Axis& ax = cols[i];
            if (same_columns) {
                ax = cols[i - kSampleSide];
            } else {
                const double x = mercator_x(sz, lonlat[i].first) - 0.5;
                const std::int64_t x0 = floor_i64(x);
                const std::uint32_t c0 = wrap(x0, size), c1 = wrap(x0 + 1, size);
                ax.tile0 = index_in(tile_cols, c0 / 256);
                ax.tile1 = index_in(tile_cols, c1 / 256);
                ax.at0 = c0 % 256;
                ax.at1 = c1 % 256;
                ax.frac = static_cast<float>(x - std::floor(x));
            }
            // Comes after ax is filled in: only the key registration may be skipped for a point
            // sharing its neighbour's tiles.
            if (ax.tile0 == last0 && ax.tile1 == last1) continue;
            last0 = ax.tile0;
            last1 = ax.tile1;
            for (std::uint32_t tc : {tile_cols[ax.tile0], tile_cols[ax.tile1]})
                for (std::uint32_t tr : {tile_rows[ay.tile0], tile_rows[ay.tile1]}) add_key(tc, tr);
        }
    }
    std::sort(keys.begin(), keys.end());
    const Mosaic m = TRY(fetch_tiles(source, sz, keys));
    // The elevations of (tile row, tile column) by their indexes.
    std::vector<const float*> at(tile_rows.size() * tile_cols.size(), nullptr);
    for (std::size_t tr = 0; tr < tile_rows.size(); ++tr)
        for (std::size_t tc = 0; tc < tile_cols.size(); ++tc)
            if (auto it = m.tiles.find({tile_cols[tc], tile_rows[tr]}); it != m.tiles.end())
                at[tr * tile_cols.size() + tc] = it->second->elevations.data();

    // Over ice the zoom-4 data, sampled smoothly, replaces the finer data.
    std::optional<std::vector<float>> weights;
    std::vector<std::optional<std::pair<double, double>>> pixel4;
    Mosaic m4;
    // At source zoom 4 or below there is no finer data for the zoom-4 samples to replace.
    if (sz >= 5) weights = ice::surface_weights(tile, ice);
    if (weights) {
        pixel4.resize(kSamplePoints);
        std::vector<Texel> foot4;
        for (std::size_t i = 0; i < kSamplePoints; ++i) {
            // Points of zero or NaN weight get no zoom-4 position, which is how the blend below
            // knows to leave them alone.
            if (!((*weights)[i] > 0)) continue;
            pixel4[i] = mercator_pixel(4, lonlat[i].first, lonlat[i].second);
            for (const Texel& t : bicubic_footprint(4, pixel4[i]->first, pixel4[i]->second)) foot4.push_back(t);
        }
        m4 = TRY(fetch_mosaic(source, 4, foot4));
    }

    std::shared_ptr<const PolarRings> rings;
    if (polar) rings = TRY(polar_rings(source));

    std::vector<float> e(kSamplePoints);
    const std::size_t stride = tile_cols.size();
    for (std::size_t r = 0; r < kSampleSide; ++r) {
        const Axis& ay = rows[r];
        const float fy = ay.frac;
        // at is laid out by tile row, then tile column, so this picks the line of tile pointers
        // for the upper texel row; bottom may be the same line.
        const float* const* top = at.data() + ay.tile0 * stride;
        const float* const* bottom = at.data() + ay.tile1 * stride;
        for (std::size_t c = 0; c < kSampleSide; ++c) {
            const std::size_t i = r * kSampleSide + c;
            const Axis& ax = cols[i];
            const float fx = ax.frac;
            const float t00 = top[ax.tile0][ax.at0 + ay.at0], t10 = top[ax.tile1][ax.at1 + ay.at0];
            const float t01 = bottom[ax.tile0][ax.at0 + ay.at1], t11 = bottom[ax.tile1][ax.at1 + ay.at1];
            // Must stay the formula of Mosaic::sample, whose lookups in the map are replaced here
            // by the prepared offsets.
            e[i] = (1 - fy) * ((1 - fx) * t00 + fx * t10) + fy * ((1 - fx) * t01 + fx * t11);
        }
    }
    for (std::size_t i = 0; i < kSamplePoints; ++i) {
        // Weight 1 takes the zoom-4 sample outright and smaller weights mix it in. This comes
        // before polar_cap, so the caps start from the blended value.
        if (weights && pixel4[i])
            e[i] = e[i] + (m4.sample_cubic(pixel4[i]->first, pixel4[i]->second) - e[i]) * (*weights)[i];
        // A null ring is enough for a tile without polar rows, since polar_cap then returns the
        // sample before looking at it.
        const Ring* ring = rings ? (lonlat[i].second > 0 ? &rings->north : &rings->south) : nullptr;
        e[i] = polar_cap(ring, lonlat[i].second, lonlat[i].first, e[i]);
    }
    land::raise_depressions(tile, e);
    lakes::flatten(tile, e);
    // Has to come last, because slopes, occlusion and range must describe the grid as the land and
    // lake layers leave it.
    return derive(tile, e);
}

}  // namespace quillo_core::terrain
