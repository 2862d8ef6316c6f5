#include "core/sources/vantor_link.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::vantor_link {

namespace {

// Quarter turns clockwise, 0..3: the rotation brought into 0..359 first,
// so -90 is 270 and -45 is 315 (three turns), while 45 is none.
int quarter_turns(int rotation) {
    const int r = ((rotation % 360) + 360) % 360;
    return r / 90;
}

struct Point {
    float u, v;
};

// A point of the cropped picture seen in that picture turned clockwise by
// one quarter, and back.
Point turn(Point p) { return {1 - p.v, p.u}; }
Point unturn(Point p) { return {p.v, 1 - p.u}; }

// Frame fractions to fractions of the unrotated master, and back. The crop
// is a rectangle of the unrotated master and the rotation turns what it
// cuts out, so a frame point is first turned back, then placed in the crop.
// The straighten angle is a small tilt inside the crop; the crop rectangle
// already bounds it, so only crop and rotation move a box.
Point frame_to_master(Point p, const Geometry& g) {
    for (int k = quarter_turns(g.rotation); k > 0; --k) p = unturn(p);
    return {g.x + p.u * g.w, g.y + p.v * g.h};
}

Point master_to_frame(Point p, const Geometry& g) {
    Point c{g.w > 0 ? (p.u - g.x) / g.w : 0.0f, g.h > 0 ? (p.v - g.y) / g.h : 0.0f};
    for (int k = quarter_turns(g.rotation); k > 0; --k) c = turn(c);
    return c;
}

}  // namespace

namespace {

using json = nlohmann::json;
namespace text = quillo_core::taxonomy;

// The kind of a JSON value, as readers name it in their refusals.
std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Parses JSON text, refusing a key repeated within any one object.
Result<json> parse_unique(std::string_view text) {
    std::vector<std::set<std::string>> open;
    std::string repeated;
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        else if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        else if (event == json::parse_event_t::key && !open.empty() && parsed.is_string())
            if (!open.back().insert(parsed.get<std::string>()).second && repeated.empty())
                repeated = parsed.get<std::string>();
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!repeated.empty()) return fail("duplicate field `{}`", repeated);
    return doc;
}

std::optional<float> parse_f32(std::string_view s) {
    s = text::trim_unicode(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    float v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string shortest(float v) { return fmt::format("{}", v); }

Result<std::int32_t> read_i32(const json& v, std::string_view key) {
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (v.is_number_unsigned() ? v.get<std::uint64_t>() > INT32_MAX : !std::in_range<std::int32_t>(i))
            return fail("{}: invalid value: {}, expected i32", key, kind_of(v));
        return static_cast<std::int32_t>(i);
    }
    return fail("{}: invalid type: {}, expected i32", key, kind_of(v));
}

Result<float> read_f32(const json& v, std::string_view key) {
    // A straighten written as null (it was not finite) reads back as none.
    if (v.is_null()) return 0.0f;
    if (!v.is_number()) return fail("{}: invalid type: {}, expected f32", key, kind_of(v));
    return static_cast<float>(v.get<double>());
}

Result<std::array<float, 4>> read_crop(const json& v) {
    if (!v.is_string()) return fail("crop: invalid type: {}, expected a string", kind_of(v));
    auto c = parse_crop(v.get<std::string>());
    if (!c) return fail("crop must be x:y:w:h in 0..1");
    return *c;
}

}  // namespace

std::optional<std::array<float, 4>> parse_crop(std::string_view t) {
    // 1-3. Exactly four numbers between the colons.
    std::vector<float> n;
    for (;;) {
        const auto colon = t.find(':');
        auto v = parse_f32(t.substr(0, colon));
        if (!v) return std::nullopt;
        n.push_back(*v);
        if (colon == std::string_view::npos) break;
        t.remove_prefix(colon + 1);
    }
    if (n.size() != 4) return std::nullopt;
    // 4. Inside the frame, in single precision (NaN fails every test).
    const float x = n[0], y = n[1], w = n[2], h = n[3];
    const float bound = 1.0001f;
    if (!(y + h <= bound) || !(x + w <= bound) || !(x >= 0) || !(y >= 0) || !(w > 0) || !(h > 0)) return std::nullopt;
    return std::array<float, 4>{x, y, w, h};
}

std::optional<std::string> Geometry::to_json() const {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    nlohmann::ordered_json j;
    j["crop"] = shortest(x) + ":" + shortest(y) + ":" + shortest(w) + ":" + shortest(h);
    j["rotation"] = rotation;
    if (std::isfinite(straighten)) j["straighten"] = static_cast<double>(straighten);
    else j["straighten"] = nullptr;
    return j.dump();
}

Result<Geometry> geometry_from_value(const json& v) {
    Geometry g;
    auto set_crop = [&](const json& c) -> Result<> {
        const auto crop = TRY(read_crop(c));
        g.x = crop[0];
        g.y = crop[1];
        g.w = crop[2];
        g.h = crop[3];
        return ok();
    };
    if (v.is_object()) {
        if (auto it = v.find("crop"); it != v.end()) TRY(set_crop(*it));
        if (auto it = v.find("rotation"); it != v.end()) g.rotation = TRY(read_i32(*it, "rotation"));
        if (auto it = v.find("straighten"); it != v.end()) g.straighten = TRY(read_f32(*it, "straighten"));
        return g;
    }
    if (v.is_array()) {
        if (v.size() > 3) return fail("invalid length {}, expected struct Geometry with 3 elements", v.size());
        if (v.size() > 0) TRY(set_crop(v[0]));
        if (v.size() > 1) g.rotation = TRY(read_i32(v[1], "rotation"));
        if (v.size() > 2) g.straighten = TRY(read_f32(v[2], "straighten"));
        return g;
    }
    return fail("invalid type: {}, expected struct Geometry", kind_of(v));
}

Result<Geometry> read_geometry(std::string_view json_text) {
    const json doc = TRY(parse_unique(json_text));
    return geometry_from_value(doc);
}

std::optional<Geometry> Geometry::from_json(std::string_view text) {
    auto g = read_geometry(text);
    if (!g) return std::nullopt;
    return *g;
}
Projected project_box(const Box& box, const Geometry& from, const Geometry& to) {
    const Point corners[] = {{box.x, box.y}, {box.x + box.w, box.y}, {box.x, box.y + box.h},
                             {box.x + box.w, box.y + box.h}};
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < std::size(corners); ++i) {
        const Point p = master_to_frame(frame_to_master(corners[i], from), to);
        x1 = i == 0 ? p.u : std::min(x1, p.u);
        x2 = i == 0 ? p.u : std::max(x2, p.u);
        y1 = i == 0 ? p.v : std::min(y1, p.v);
        y2 = i == 0 ? p.v : std::max(y2, p.v);
    }
    const float area = (x2 - x1) * (y2 - y1);
    const float cx1 = std::clamp(x1, 0.0f, 1.0f), cx2 = std::clamp(x2, 0.0f, 1.0f);
    const float cy1 = std::clamp(y1, 0.0f, 1.0f), cy2 = std::clamp(y2, 0.0f, 1.0f);
    const float inside = std::max(cx2 - cx1, 0.0f) * std::max(cy2 - cy1, 0.0f);
    const float visible = area > 0 ? std::min(inside / area, 1.0f) : 0.0f;
    return {{cx1, cy1, cx2 - cx1, cy2 - cy1}, visible};
}

std::optional<Geometry> lr_frame_geometry(double left, double top, double right, double bottom,
                                          const std::optional<std::string>& orientation, std::uint32_t frame_w,
                                          std::uint32_t frame_h, double straighten, double master_w,
                                          double master_h) {
    // 1. Rotation from the catalog's orientation code.
    int rotation = 0;
    if (orientation && !orientation->empty()) {
        if (*orientation == "AB") rotation = 0;
        else if (*orientation == "BC") rotation = 90;
        else if (*orientation == "CD") rotation = 180;
        else if (*orientation == "DA") rotation = 270;
        else return std::nullopt;
    }
    // 2. Validity (NaN fails every comparison, so it is refused too).
    if (!(right > left) || !(bottom > top) || !(master_w > 0) || !(master_h > 0) || frame_w == 0 || frame_h == 0 ||
        !(left >= 0 && left <= 1) || !(top >= 0 && top <= 1) || !(right <= 1.0001) || !(bottom <= 1.0001))
        return std::nullopt;
    // 3. The frame's aspect in the master's orientation.
    const double fw = frame_w, fh = frame_h;
    const double a = (rotation == 0 || rotation == 180) ? fw / fh : fh / fw;
    // 4-5. The crop rectangle before straightening.
    const double theta = straighten * 0.017453292519943295;
    const double g = std::cos(theta) - std::sin(theta) / a;
    const double h = std::cos(theta) + std::sin(theta) * a;
    if (!(g > 0.000001) || !(h > 0.000001)) return std::nullopt;
    const double px = (right - left) / g, py = (bottom - top) / h;
    // 6. The crop must have the exported frame's shape.
    if (!(std::abs((master_w * px) / (master_h * py) - a) / a <= 0.02)) return std::nullopt;
    // 7. Corner and size, kept inside the master.
    const double cx = (left + right) / 2, cy = (top + bottom) / 2;
    const double x0 = std::clamp(cx - px / 2, 0.0, 1.0), y0 = std::clamp(cy - py / 2, 0.0, 1.0);
    const double w = std::max(std::min(px, 1 - x0), 0.0001), hh = std::max(std::min(py, 1 - y0), 0.0001);
    // 8. The crop as fractions of the master, with the rotation and
    // straightening it was measured under: a reader needs all three.
    Geometry out;
    out.x = static_cast<float>(x0);
    out.y = static_cast<float>(y0);
    out.w = static_cast<float>(w);
    out.h = static_cast<float>(hh);
    out.rotation = rotation;
    out.straighten = static_cast<float>(straighten);
    return out;
}

// ------------------------------------------------------------ pushed frames

namespace {

// The luma of one RGBA pixel. Every path below computes it with these three
// products added in this order, so each gives the same double.
inline double luma_of(const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// The luma of `n` pixels of a row into `out`.
void row_luma(const std::uint8_t* px, std::size_t n, double* out) {
    std::size_t x = 0;
#if defined(__SSE2__)
    // Two pixels a step: the same products and sums as luma_of, each lane
    // rounded as the scalar operation rounds.
    const __m128i zero = _mm_setzero_si128();
    const __m128d kr = _mm_set1_pd(0.299), kg = _mm_set1_pd(0.587), kb = _mm_set1_pd(0.114);
    for (; x + 2 <= n; x += 2) {
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 4 * x));
        const __m128i wide = _mm_unpacklo_epi8(two, zero);
        const __m128i first = _mm_unpacklo_epi16(wide, zero), second = _mm_unpackhi_epi16(wide, zero);
        const __m128i rg = _mm_unpacklo_epi32(first, second);  // R0 R1 G0 G1
        const __m128i ba = _mm_unpackhi_epi32(first, second);  // B0 B1 A0 A1
        const __m128d r = _mm_cvtepi32_pd(rg), g = _mm_cvtepi32_pd(_mm_srli_si128(rg, 8)), b = _mm_cvtepi32_pd(ba);
        _mm_storeu_pd(out + x, _mm_add_pd(_mm_add_pd(_mm_mul_pd(kr, r), _mm_mul_pd(kg, g)), _mm_mul_pd(kb, b)));
    }
#endif
    for (; x < n; ++x) out[x] = luma_of(px + 4 * x);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four pixels a step where the processor has AVX2: the same products and
// sums again, in wider registers (no fused multiply-add, which would round
// once where luma_of rounds twice).
__attribute__((target("avx2"))) void row_luma_avx2(const std::uint8_t* px, std::size_t n, double* out) {
    const __m128i planes_of = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
    const __m256d kr = _mm256_set1_pd(0.299), kg = _mm256_set1_pd(0.587), kb = _mm256_set1_pd(0.114);
    std::size_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * x));
        const __m128i planes = _mm_shuffle_epi8(four, planes_of);  // R0-R3 G0-G3 B0-B3
        const __m256d r = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(planes));
        const __m256d g = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(planes, 4)));
        const __m256d b = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(planes, 8)));
        _mm256_storeu_pd(out + x,
                         _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(kr, r), _mm256_mul_pd(kg, g)), _mm256_mul_pd(kb, b)));
    }
    for (; x < n; ++x) out[x] = luma_of(px + 4 * x);
}
#endif

using RowLuma = void (*)(const std::uint8_t*, std::size_t, double*);
RowLuma pick_row_luma() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) return row_luma_avx2;
#endif
    return row_luma;
}

// Cell bounds along one side: cell i spans [lo, hi), at least one pixel.
struct Span {
    std::uint64_t lo, hi;
};
Span cell_span(std::uint64_t size, std::uint64_t i, std::uint64_t cells) {
    const std::uint64_t lo = size * i / cells;
    return {lo, std::min(size, std::max(size * (i + 1) / cells, lo + 1))};
}

// The hash of a buffer that may be shorter than the picture: a pixel whose
// colour bytes lie past its end is left out of its cell.
void dhash_partial(std::span<const std::uint8_t> rgba, std::uint64_t W, std::uint64_t H, double (&cell)[8][9]) {
    for (std::uint64_t r = 0; r < 8; ++r) {
        const auto [y0, y1] = cell_span(H, r, 8);
        for (std::uint64_t c = 0; c < 9; ++c) {
            const auto [x0, x1] = cell_span(W, c, 9);
            double sum = 0;
            std::uint64_t n = 0;
            for (std::uint64_t y = y0; y < y1; ++y)
                for (std::uint64_t x = x0; x < x1; ++x) {
                    const std::uint64_t at = 4 * (y * W + x);
                    if (at + 2 >= rgba.size()) continue;
                    sum += luma_of(&rgba[at]);
                    ++n;
                }
            cell[r][c] = n ? sum / static_cast<double>(n) : 0.0;
        }
    }
}

// One band of cells (row r of the grid) of a whole picture: each cell adds
// its pixels one at a time, row after row and left to right, into one
// double, so every bit of the hash is the one that order gives.
void dhash_band(const std::uint8_t* px, std::uint64_t W, std::uint64_t H, std::uint64_t r, const Span (&cols)[9],
                std::uint64_t narrowest, std::vector<double>& luma, double (&cell)[9]) {
    static const RowLuma luma_of_row = pick_row_luma();
    const auto [y0, y1] = cell_span(H, r, 8);
    double sum[9] = {};
    for (std::uint64_t y = y0; y < y1; ++y) {
        luma_of_row(px + 4 * y * W, W, luma.data());
        const double* l = luma.data();
        const double* at[9];
        for (std::uint64_t c = 0; c < 9; ++c) at[c] = l + cols[c].lo;
        for (std::uint64_t k = 0; k < narrowest; ++k) {
            // Unrolled, so the nine sums stay in registers.
#pragma GCC unroll 9
            for (std::uint64_t c = 0; c < 9; ++c) sum[c] += at[c][k];
        }
        for (std::uint64_t c = 0; c < 9; ++c)
            for (std::uint64_t x = cols[c].lo + narrowest; x < cols[c].hi; ++x) sum[c] += l[x];
    }
    for (std::uint64_t c = 0; c < 9; ++c)
        cell[c] = sum[c] / static_cast<double>((y1 - y0) * (cols[c].hi - cols[c].lo));
}

// From this size on the bands are added on several threads.
constexpr std::uint64_t kThreadedPixels = 1'000'000;

// The hash of a whole picture. Each cell still adds its pixels one at a
// time, row after row and left to right, into one double (so every bit of
// the hash is the one that order gives), but the nine cells of a band are
// added side by side, which keeps the adder busy instead of waiting on one
// long chain of sums; the lumas of a row are computed once, several at a time.
void dhash_whole(const std::uint8_t* px, std::uint64_t W, std::uint64_t H, double (&cell)[8][9]) {
    Span cols[9];
    std::uint64_t narrowest = W;
    for (std::uint64_t c = 0; c < 9; ++c) {
        cols[c] = cell_span(W, c, 9);
        narrowest = std::min(narrowest, cols[c].hi - cols[c].lo);
    }
    // The eight bands of cells share nothing, so a large picture's bands
    // are added on four threads at once; each cell's order stays the same.
    const auto bands = [&](std::uint64_t first, std::uint64_t end) {
        std::vector<double> luma(W);
        for (std::uint64_t r = first; r < end; ++r) dhash_band(px, W, H, r, cols, narrowest, luma, cell[r]);
    };
    if (W * H < kThreadedPixels) {
        bands(0, 8);
        return;
    }
    std::jthread b1(bands, 2, 4), b2(bands, 4, 6), b3(bands, 6, 8);
    bands(0, 2);
}

}  // namespace

std::uint64_t dhash(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // 1-3. A 9 x 8 grid of cells, each at least one pixel wide and high,
    // each the mean luma of its pixels inside the buffer.
    const std::uint64_t W = std::max<std::uint32_t>(width, 1), H = std::max<std::uint32_t>(height, 1);
    double cell[8][9];
    if (rgba.size() / 4 / W >= H)
        dhash_whole(rgba.data(), W, H, cell);
    else
        dhash_partial(rgba, W, H, cell);
    // 4. One bit per horizontal neighbour pair: brighter on the left.
    std::uint64_t hash = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            if (cell[r][c] > cell[r][c + 1]) hash |= std::uint64_t{1} << (8 * r + c);
    return hash;
}

std::string_view to_string(FrameVerdict v) {
    switch (v) {
        case FrameVerdict::same_render_sig: return "same_render_sig";
        case FrameVerdict::same_pixels: return "same_pixels";
        case FrameVerdict::analyse: break;
    }
    return "analyse";
}

FrameVerdict frame_verdict(bool has_row, const std::optional<std::string>& stored_sig,
                           const std::optional<std::string>& pushed_sig, std::optional<std::uint64_t> stored_hash,
                           std::uint64_t pushed_hash, bool force) {
    if (force || !has_row) return FrameVerdict::analyse;
    if (stored_sig && pushed_sig && !stored_sig->empty() && *stored_sig == *pushed_sig)
        return FrameVerdict::same_render_sig;
    if (stored_hash && std::popcount(*stored_hash ^ pushed_hash) < 7) return FrameVerdict::same_pixels;
    return FrameVerdict::analyse;
}

// ------------------------------------------------------------ matching

std::string_view to_string(MatchLevel v) {
    switch (v) {
        case MatchLevel::weak: return "weak";
        case MatchLevel::probable: return "probable";
        case MatchLevel::strong: return "strong";
        case MatchLevel::exact: return "exact";
    }
    return "weak";
}

namespace {

Result<const json*> object_of(const json& v, std::string_view type) {
    if (!v.is_object()) return fail("invalid type: {}, expected struct {}", kind_of(v), type);
    return &v;
}

template <class T>
Result<std::optional<T>> opt(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<T>();
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return fail("{}: invalid type: {}, expected a string", key, kind_of(*it));
        return std::optional<T>(it->get<std::string>());
    } else {
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
            return fail("{}: invalid type: {}, expected i64", key, kind_of(*it));
        return std::optional<T>(it->get<std::int64_t>());
    }
}

template <class T>
Result<T> req(const json& obj, const char* key) {
    if (!obj.contains(key)) return fail("missing field `{}`", key);
    auto v = TRY(opt<T>(obj, key));
    if (!v) return fail("{}: invalid type: null, expected a string", key);
    return *v;
}

Result<HostKind> host_kind_of(const json& v) {
    if (!v.is_string()) return fail("invalid type: {}, expected variant identifier", kind_of(v));
    const auto s = v.get<std::string>();
    if (s == "lightroom") return HostKind::lightroom;
    if (s == "folder") return HostKind::folder;
    if (s == "apple") return HostKind::apple;
    if (s == "vantor") return HostKind::vantor;
    return fail("unknown variant `{}`, expected one of `lightroom`, `folder`, `apple`, `vantor`", s);
}

}  // namespace

Result<MatchCandidate> match_candidate_from_value(const json& value) {
    const json& o = *TRY(object_of(value, "MatchCandidate"));
    MatchCandidate c;
    c.ref = TRY(req<std::string>(o, "ref"));
    if (auto it = o.find("host"); it != o.end() && !it->is_null()) {
        const json& h = *TRY(object_of(*it, "MatchHost"));
        MatchHost host;
        if (auto k = h.find("kind"); k != h.end() && !k->is_null()) host.kind = TRY(host_kind_of(*k));
        host.catalog_path = TRY(opt<std::string>(h, "catalog_path"));
        host.external_id = TRY(opt<std::string>(h, "external_id"));
        c.host = std::move(host);
    }
    if (auto it = o.find("quillo"); it != o.end() && !it->is_null()) {
        const json& q = *TRY(object_of(*it, "MatchQuillo"));
        c.quillo = MatchQuillo{TRY(req<std::string>(q, "photo_id")), TRY(req<std::string>(q, "install_id"))};
    }
    if (auto it = o.find("paths"); it != o.end() && !it->is_null()) {
        if (!it->is_array()) return fail("paths: invalid type: {}, expected a sequence", kind_of(*it));
        for (const auto& p : *it) {
            if (!p.is_string()) return fail("paths: invalid type: {}, expected a string", kind_of(p));
            c.paths.push_back(p.get<std::string>());
        }
    }
    if (auto it = o.find("file"); it != o.end() && !it->is_null()) {
        const json& f = *TRY(object_of(*it, "MatchFile"));
        MatchFile file;
        file.name = TRY(opt<std::string>(f, "name"));
        file.size = TRY(opt<std::int64_t>(f, "size"));
        file.mtime = TRY(opt<std::int64_t>(f, "mtime"));
        file.captured_at = TRY(opt<std::string>(f, "captured_at"));
        file.width = TRY(opt<std::int64_t>(f, "width"));
        file.height = TRY(opt<std::int64_t>(f, "height"));
        c.file = std::move(file);
    }
    return c;
}

Result<MatchCandidate> read_match_candidate(std::string_view json_text) {
    const json doc = TRY(parse_unique(json_text));
    return match_candidate_from_value(doc);
}

std::string norm(std::string_view path) {
    std::string_view t = text::trim_unicode(path);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    return text::unicode_lower(t);
}

namespace {

std::string_view last_component(std::string_view p) {
    const auto cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// Trimmed, blanks as "T", the first 19 characters.
std::string instant_key(std::string_view t) {
    std::string s(text::trim_unicode(t));
    std::replace(s.begin(), s.end(), ' ', 'T');
    std::size_t bytes = 0;
    for (int chars = 0; chars < 19 && bytes < s.size(); ++chars) {
        const auto c = static_cast<unsigned char>(s[bytes]);
        bytes += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return s.substr(0, std::min(bytes, s.size()));
}

// How far apart two times in seconds are; a client's time may lie at either
// end of the 64-bit range, where a signed difference overflows.
std::uint64_t seconds_apart(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

bool lies_under(std::string_view path, std::string_view root) {
    const std::string p = norm(path), r = norm(root);
    return p.size() > r.size() + 1 && p.starts_with(r) && (p[r.size()] == '/' || p[r.size()] == '\\');
}

}  // namespace

std::optional<std::pair<MatchLevel, std::string>> grade(const MatchCandidate& c, std::string_view install_id,
                                                        const KnownPhoto& k) {
    // 1. This installation's id in the photo's own metadata.
    if (c.quillo && c.quillo->install_id.size() == install_id.size() &&
        text::iequals_ascii(c.quillo->install_id, install_id) && c.quillo->photo_id == k.lr_id)
        return std::pair{MatchLevel::exact, std::string("xmp_photo_id")};
    // 2. The host's own id of the photo.
    if (c.host && c.host->kind && c.host->external_id && !c.host->external_id->empty()) {
        const std::string& ext = *c.host->external_id;
        bool same = false;
        if (*c.host->kind == HostKind::apple) {
            same = k.kind == "apple" && k.lr_id == "ap:" + ext;
        } else if (*c.host->kind == HostKind::lightroom && k.kind == "lightroom") {
            const bool both = c.host->catalog_path && !c.host->catalog_path->empty() && k.catalog_path &&
                              !k.catalog_path->empty();
            same = both && norm(*c.host->catalog_path) == norm(*k.catalog_path) && k.lr_id == ext;
        }
        if (same) return std::pair{MatchLevel::exact, std::string("host_id")};
    }
    // 3. File facts, for a photo held with a path.
    if (!k.lr_path || k.lr_path->empty()) return std::nullopt;
    const auto* f = c.file ? &*c.file : nullptr;
    const bool size_match = f && f->size && k.file_size && *f->size == *k.file_size;
    const bool time_match = f && f->mtime && k.file_mtime && seconds_apart(*f->mtime, *k.file_mtime) < 2;
    bool instant_match = false;
    if (f && f->captured_at && k.captured_at) {
        const auto a = instant_key(*f->captured_at), b = instant_key(*k.captured_at);
        instant_match = a.size() == 19 && b.size() == 19 && a == b;
    }
    // 4. The same file.
    const std::string known_path = norm(*k.lr_path);
    const bool same_path = std::any_of(c.paths.begin(), c.paths.end(), [&](const auto& p) { return norm(p) == known_path; });
    if (same_path && size_match && time_match) return std::pair{MatchLevel::strong, std::string("same_path")};
    // 5. Names.
    std::optional<std::string_view> name;
    if (f && f->name) name = last_component(*f->name);
    else if (!c.paths.empty()) name = last_component(c.paths.front());
    const std::string_view known_name = last_component(*k.lr_path);
    const bool name_match = name && name->size() == known_name.size() && text::iequals_ascii(*name, known_name);
    // 6. Inside the folder source that holds the photo.
    if (k.folder_root && !k.folder_root->empty() && size_match && name_match && instant_match &&
        std::any_of(c.paths.begin(), c.paths.end(), [&](const auto& p) { return lies_under(p, *k.folder_root); }))
        return std::pair{MatchLevel::strong, std::string("path_suffix_in_folder_source")};
    // 7. Name and capture instant, with matching master sizes when known
    // (a quarter-turned master swaps them).
    if (f && f->width && f->height && k.master_w && k.master_h) {
        const bool same = *f->width == *k.master_w && *f->height == *k.master_h;
        const bool swapped = *f->width == *k.master_h && *f->height == *k.master_w;
        if (!same && !swapped) return std::nullopt;
    }
    if (name_match && instant_match) return std::pair{MatchLevel::probable, std::string("name_and_capture_instant")};
    return std::nullopt;
}

// ------------------------------------------------------------ identifiers and links

std::optional<std::string> vt_lr_id(std::string_view uuid) {
    const std::string u = text::ascii_lower(text::trim_unicode(uuid));
    if (u.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = u[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return "vt:" + u;
}

std::string vantor_provider_ref(std::string_view source_uuid) {
    return "vantor:" + text::ascii_lower(text::trim_unicode(source_uuid));
}

namespace {

std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string base64(std::string_view s) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(s[i])) << 16) | (std::uint32_t(std::uint8_t(s[i + 1])) << 8) |
                                std::uint8_t(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    if (i + 1 == s.size()) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(s[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == s.size()) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(s[i])) << 16) | (std::uint32_t(std::uint8_t(s[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

std::optional<std::string> vantor_reveal_url(std::string_view kind, const std::optional<std::string>& catalog_path,
                                             std::string_view lr_id, const std::optional<std::string>& representation,
                                             bool linked) {
    if (kind == "lightroom" && linked && catalog_path && !catalog_path->empty())
        return "vantor://reveal?caller=" + percent_encode(base64(*catalog_path)) + "&uuid=" + percent_encode(lr_id);
    if (representation && !representation->empty())
        return "vantor://revealRepresentation?uuid=" + percent_encode(*representation);
    return std::nullopt;
}

// ------------------------------------------------------------ declared sources

namespace {

std::string unique_name(const std::vector<KnownCatalog>& catalogs, const std::string& base) {
    auto taken = [&](const std::string& n) {
        return std::any_of(catalogs.begin(), catalogs.end(), [&](const auto& c) { return c.name == n; });
    };
    if (!taken(base)) return base;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!taken(candidate)) return candidate;
    }
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim_unicode(*s).empty(); }

}  // namespace

DeclaredSource resolve_declared(const std::vector<KnownCatalog>& catalogs, const Declaration& d,
                                const std::function<bool(std::string_view)>& path_still_present) {
    using Existing = DeclaredSource::Existing;
    using New = DeclaredSource::New;
    using Rejected = DeclaredSource::Rejected;
    const std::string trimmed(text::trim_unicode(d.name));
    auto first_of_kind = [&](std::string_view kind) -> const KnownCatalog* {
        for (const auto& c : catalogs)
            if (c.kind == kind) return &c;
        return nullptr;
    };
    switch (d.kind) {
        case HostKind::apple:
            if (const auto* c = first_of_kind("apple")) return {Existing{c->name}};
            return {New{unique_name(catalogs, trimmed.empty() ? "Apple Photos" : trimmed)}};
        case HostKind::vantor: {
            if (blank(d.source_uuid)) return {Rejected{"vantor_source_uuid_required"}};
            const std::string ref = vantor_provider_ref(*d.source_uuid);
            for (const auto& c : catalogs)
                if (c.kind == "vantor" && c.provider_ref == ref) return {Existing{c.name}};
            return {New{unique_name(catalogs, trimmed.empty() ? "Vantor" : trimmed)}};
        }
        case HostKind::lightroom:
        case HostKind::folder: break;
    }
    if (blank(d.path)) return {Rejected{"path_required"}};
    const std::string_view kind = d.kind == HostKind::folder ? "folder" : "lightroom";
    const std::string declared = norm(*d.path);
    for (const auto& c : catalogs)
        if (c.kind == kind && c.path && norm(*c.path) == declared) return {Existing{c.name}};
    if (d.kind == HostKind::folder) {
        std::string_view p = *d.path;
        while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
        std::string base(last_component(p));
        if (base.empty()) base = d.name;
        if (base.empty()) return {Rejected{"path_required"}};
        return {New{unique_name(catalogs, base)}};
    }
    // A catalog file's name without its extension.
    const std::string_view file = last_component(*d.path);
    const auto dot = file.rfind('.');
    const std::string base(dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot));
    if (base.empty()) return {Rejected{"path_required"}};
    for (const auto& c : catalogs) {
        if (c.kind != "lightroom" || c.name != base) continue;
        // Another catalog of that name is still on disk: this is a second one.
        if (!blank(c.path) && path_still_present(*c.path)) return {New{unique_name(catalogs, base)}};
        return {Existing{c.name}};
    }
    return {New{unique_name(catalogs, base)}};
}

}  // namespace quillo_core::vantor_link
