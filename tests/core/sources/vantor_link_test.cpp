/*
 * Checks moving a box between crop and rotation frames, reading and writing crop geometry, hashing
 * pictures to decide whether a frame needs analysis, grading how well a candidate matches a known
 * photo, and resolving declared sources and identifiers. Many tests are tables: a row gives the
 * inputs and the wanted result, and a loop runs the rows through one function and prints the row's
 * name or text on failure. The hash is compared with a reference copy of its formula,
 * first_written_dhash, and the reveal links with base64 and Python. No state passes from one test
 * to another.
 */
#include "core/sources/vantor_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

namespace {

using namespace quillo_core::vantor_link;

TEST(ProjectBox, CropAndRotation) {
    struct Case {
        const char* name;
        Box box;
        Geometry from, to;
        Box want;
        // The share of the box's area that falls inside the target frame; the wanted box is
        // already cut to that frame.
        float visible;
    };
    Geometry full;
    // Trace of the row half outside: x runs from 0.4 to 0.6 on the master, and the right half maps
    // it to (0.4 - 0.5) / 0.5 = -0.2 and (0.6 - 0.5) / 0.5 = 0.2. The box is cut to 0..0.2, half
    // of its width, so visible is 0.5. The rows uncrop and turn back run the row before them in
    // reverse.
    const Case cases[] = {
        {"same geometry", {0.1f, 0.2f, 0.3f, 0.4f}, full, full, {0.1f, 0.2f, 0.3f, 0.4f}, 1.0f},
        {"crop to the right half", {0.6f, 0.2f, 0.2f, 0.2f}, full, {0.5f, 0, 0.5f, 1, 0, 0}, {0.2f, 0.2f, 0.4f, 0.2f}, 1.0f},
        {"uncrop", {0.2f, 0.2f, 0.4f, 0.2f}, {0.5f, 0, 0.5f, 1, 0, 0}, full, {0.6f, 0.2f, 0.2f, 0.2f}, 1.0f},
        {"half outside", {0.4f, 0.0f, 0.2f, 0.1f}, full, {0.5f, 0, 0.5f, 1, 0, 0}, {0.0f, 0.0f, 0.2f, 0.1f}, 0.5f},
        {"quarter turn", {0.0f, 0.0f, 0.2f, 0.1f}, full, {0, 0, 1, 1, 90, 0}, {0.9f, 0.0f, 0.1f, 0.2f}, 1.0f},
        {"turn back", {0.9f, 0.0f, 0.1f, 0.2f}, {0, 0, 1, 1, 90, 0}, full, {0.0f, 0.0f, 0.2f, 0.1f}, 1.0f},
        {"minus quarter turn", {0.0f, 0.0f, 0.2f, 0.1f}, full, {0, 0, 1, 1, -90, 0}, {0.0f, 0.8f, 0.1f, 0.2f}, 1.0f},
        // A crop is a rectangle of the unrotated master and the rotation turns
        // what it cuts out. Going out of a frame: each quarter of its turn is
        // undone with (u, v) -> (v, 1 - u), then the crop places the point on
        // the master: (x + u w, y + v h). Going into a frame: the crop first,
        // ((mx - x) / w, (my - y) / h), then each quarter with (u, v) -> (1 - v, u).
        //
        // Master box (0.6..0.8, 0.2..0.4) into the right half turned 90:
        // crop -> (0.2, 0.2), (0.6, 0.4); turn -> (0.8, 0.2), (0.6, 0.6).
        {"into a crop turned 90", {0.6f, 0.2f, 0.2f, 0.2f}, full, {0.5f, 0, 0.5f, 1, 90, 0},
         {0.6f, 0.2f, 0.2f, 0.4f}, 1.0f},
        // And back: (0.6, 0.2), (0.8, 0.6) unturned -> (0.2, 0.4), (0.6, 0.2);
        // crop -> (0.5 + 0.2 * 0.5, 0.4) = (0.6, 0.4) and (0.8, 0.2).
        {"out of a crop turned 90", {0.6f, 0.2f, 0.2f, 0.4f}, {0.5f, 0, 0.5f, 1, 90, 0}, full,
         {0.6f, 0.2f, 0.2f, 0.2f}, 1.0f},
        // Master box (0.3..0.5, 0.3..0.5) into crop (0.2, 0.1, 0.5, 0.8) turned
        // 270: crop -> ((0.3 - 0.2) / 0.5, (0.3 - 0.1) / 0.8) = (0.2, 0.25) and
        // (0.6, 0.5); three turns, i.e. (u, v) -> (v, 1 - u) -> (0.25, 0.8) and
        // (0.5, 0.4).
        {"into a crop turned 270", {0.3f, 0.3f, 0.2f, 0.2f}, full, {0.2f, 0.1f, 0.5f, 0.8f, 270, 0},
         {0.25f, 0.4f, 0.25f, 0.4f}, 1.0f},
        // From that frame to crop (0.25, 0.25, 0.5, 0.5) turned 90. Out: three
        // undo steps are (u, v) -> (1 - v, u): (0.25, 0.4) -> (0.6, 0.25) and
        // (0.5, 0.8) -> (0.2, 0.5); crop -> (0.2 + 0.6 * 0.5, 0.1 + 0.25 * 0.8)
        // = (0.5, 0.3) and (0.3, 0.5). In: crop -> (0.5, 0.1) and (0.1, 0.5);
        // one turn -> (0.9, 0.5) and (0.5, 0.1).
        {"crop turned 270 to crop turned 90", {0.25f, 0.4f, 0.25f, 0.4f}, {0.2f, 0.1f, 0.5f, 0.8f, 270, 0},
         {0.25f, 0.25f, 0.5f, 0.5f, 90, 0}, {0.5f, 0.1f, 0.4f, 0.4f}, 1.0f},
        // Master box (0.4..0.6, 0.2..0.4) into the right half turned 270:
        // crop -> (-0.2, 0.2), (0.2, 0.4); three turns -> (0.2, 1.2), (0.4, 0.8).
        // The box spans 0.8..1.2 down, half of it inside: kept 0.8..1.
        {"half out of a crop turned 270", {0.4f, 0.2f, 0.2f, 0.2f}, full, {0.5f, 0, 0.5f, 1, 270, 0},
         {0.2f, 0.8f, 0.2f, 0.2f}, 0.5f},
        // -45 is 315 once brought into 0..359: three quarter turns, as -90.
        {"minus 45 is three quarters", {0.0f, 0.0f, 0.2f, 0.1f}, full, {0, 0, 1, 1, -45, 0},
         {0.0f, 0.8f, 0.1f, 0.2f}, 1.0f},
        {"45 is no turn", {0.0f, 0.0f, 0.2f, 0.1f}, full, {0, 0, 1, 1, 45, 0}, {0.0f, 0.0f, 0.2f, 0.1f}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = project_box(c.box, c.from, c.to);
        EXPECT_NEAR(p.box.x, c.want.x, 1e-5);
        EXPECT_NEAR(p.box.y, c.want.y, 1e-5);
        EXPECT_NEAR(p.box.w, c.want.w, 1e-5);
        EXPECT_NEAR(p.box.h, c.want.h, 1e-5);
        EXPECT_NEAR(p.visible, c.visible, 1e-5);
    }
}

TEST(Geometry, JsonRoundTrip) {
    Geometry g{0.1f, 0.2f, 0.5f, 0.6f, 270, -1.5f};
    auto text = g.to_json();
    ASSERT_TRUE(text);
    // Position 1 is right behind the opening brace: crop must be the first key.
    EXPECT_EQ(text->find("\"crop\""), 1u);
    EXPECT_EQ(Geometry::from_json(*text), g);
    EXPECT_FALSE(Geometry::from_json("{\"crop\":1}"));
    EXPECT_FALSE(Geometry::from_json("not json"));
    Geometry bad;
    // A crop value that is not a number makes the whole geometry unwritable. straighten behaves
    // differently: an infinite value there is written as null, as the test
    // VantorGeometry.ReaderAndWriter shows.
    bad.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(bad.to_json());
}

}  // namespace

namespace {

using namespace quillo_core::vantor_link;

TEST(VantorCrop, ParseCrop) {
    // Four numbers between colons, with optional white space around them. Width must be above
    // zero, and the crop may pass the edge by a hair only: 0.5 + 0.50005 = 1.00005 is taken, 0.5 +
    // 0.6 = 1.1 is not. A closing colon opens a fifth, empty field and is refused.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"0:0:1:1", true},         {"0.5:0.5:0.5:0.50005", true}, {"0.5:0.5:0.6:0.5", false},
        {"0:0:1:1:", false},       {" 0 : 0.25 :\t1: 0.5 ", true}, {"0:0:0:1", false},
        {"0:0:1", false},          {"-0.1:0:1:1", false},          {"nan:0:1:1", false},
        {"0:0:x:1", false},        {"", false},                    {"0:0:1:+1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_crop(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(parse_crop(" 0 : 0.25 :\t1: 0.5 "), (std::array<float, 4>{0, 0.25f, 1, 0.5f}));
}

TEST(VantorGeometry, ReaderAndWriter) {
    auto full = read_geometry("{}");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, Geometry{});
    EXPECT_EQ(full->to_json(), R"({"crop":"0:0:1:1","rotation":0,"straighten":0.0})");
    Geometry g{0.1f, 0.2f, 0.5f, 0.6f, 270, 0.1f};
    // straighten goes out as a double, so 0.1f shows the digits of the float widened to double,
    // while the crop numbers use short digits that still give the float back. Treating both alike
    // would change the written text.
    EXPECT_EQ(g.to_json(), R"({"crop":"0.1:0.2:0.5:0.6","rotation":270,"straighten":0.10000000149011612})");
    g.straighten = std::numeric_limits<float>::infinity();
    EXPECT_EQ(g.to_json(), R"({"crop":"0.1:0.2:0.5:0.6","rotation":270,"straighten":null})");

    // A geometry may come as an object or as an array in the order crop, rotation, straighten.
    // Missing fields keep their defaults, so a one-element array is valid, and an unknown key in
    // an object is ignored, but a repeated key or a fourth element is refused. want is empty for a
    // refusal, and error then holds the exact message.
    const struct {
        const char* json;
        std::optional<Geometry> want;
        const char* error;
    } cases[] = {
        {R"({"rotation":90,"other":1})", Geometry{0, 0, 1, 1, 90, 0}, ""},
        {R"(["0.5:0:0.5:1",180,2.5])", Geometry{0.5f, 0, 0.5f, 1, 180, 2.5f}, ""},
        {R"(["0.5:0:0.5:1"])", Geometry{0.5f, 0, 0.5f, 1, 0, 0}, ""},
        {R"([])", Geometry{}, ""},
        {R"({"straighten":null})", Geometry{}, ""},
        {R"({"crop":"0:0:2:1"})", std::nullopt, "crop must be x:y:w:h in 0..1"},
        {R"({"crop":"0:0:1:1","crop":"0:0:1:1"})", std::nullopt, "duplicate field `crop`"},
        {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct Geometry"},
        {R"("0:0:1:1")", std::nullopt, "invalid type: string \"0:0:1:1\", expected struct Geometry"},
        {R"(["0:0:1:1",0,0,1])", std::nullopt, "invalid length 4, expected struct Geometry with 3 elements"},
        {R"({"rotation":"90"})", std::nullopt, "rotation: invalid type: string \"90\", expected i32"},
    };
    for (const auto& c : cases) {
        auto r = read_geometry(std::string_view(c.json));
        if (c.want) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.want) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().to_string(), c.error) << c.json;
        }
    }
    // What the writer writes, the reader reads back.
    Geometry back{0.1f, 0.2f, 0.30000001f, 0.7f, 90, -3.25f};
    // Compared with ==, not within a tolerance: the digits written must give back the identical
    // floats.
    EXPECT_EQ(Geometry::from_json(*back.to_json()), back);
}

// Opaque grey RGBA picture whose level comes from shade(x, y). The cast keeps only the low 8 bits,
// so a ramp must stay in 0..255 to be smooth; 255 - x * 2 at width 90 ends at 77.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, auto shade) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto v = static_cast<std::uint8_t>(shade(x, y));
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return px;
}

TEST(VantorFrames, DhashAndVerdict) {
    // A bit is set when a cell is brighter than its right neighbour. A flat picture and one that
    // brightens to the right give no bits; one that darkens to the right gives all 64.
    EXPECT_EQ(dhash(picture(90, 80, [](auto, auto) { return 128; }), 90, 80), 0u);
    EXPECT_EQ(dhash(picture(90, 80, [](auto x, auto) { return 255 - x * 2; }), 90, 80), ~std::uint64_t{0});
    EXPECT_EQ(dhash(picture(90, 80, [](auto x, auto) { return x * 2; }), 90, 80), 0u);
    EXPECT_EQ(dhash(picture(1, 1, [](auto, auto) { return 7; }), 1, 1), 0u);
    // A buffer shorter than the picture says: missing pixels are skipped.
    auto half = picture(90, 80, [](auto x, auto) { return 255 - x * 2; });
    half.resize(half.size() / 2);
    // Half the buffer is rows 0 to 39, which fill the upper four bands of ten rows: 4 * 8 = 32 low
    // bits. The cells below have no pixels, tie at zero and leave the high 32 bits clear.
    EXPECT_EQ(dhash(half, 90, 80) & 0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(dhash(half, 90, 80) >> 32, 0u);

    const std::optional<std::string> a = "r1", b = "r2", empty = "";
    const std::uint64_t h = 0xF0F0;
    // force and an unknown photo both lead to analysis even when signatures and hashes agree.
    // Equal signatures settle the matter without a stored hash. Otherwise two hashes count as the
    // same picture up to 6 differing bits: 0x3F flips six and passes, 0x7F flips seven and does
    // not.
    const struct {
        const char* name;
        bool row;
        std::optional<std::string> stored, pushed;
        std::optional<std::uint64_t> stored_hash;
        std::uint64_t pushed_hash;
        bool force;
        FrameVerdict want;
    } cases[] = {
        {"force wins over equal signatures", true, a, a, h, h, true, FrameVerdict::analyse},
        {"an unknown photo is analysed", false, a, a, h, h, false, FrameVerdict::analyse},
        {"equal signatures", true, a, a, std::nullopt, 1, false, FrameVerdict::same_render_sig},
        {"empty signatures are not equal", true, empty, empty, std::nullopt, 1, false, FrameVerdict::analyse},
        {"6 bits apart", true, a, b, h, h ^ 0x3F, false, FrameVerdict::same_pixels},
        {"7 bits apart", true, a, b, h, h ^ 0x7F, false, FrameVerdict::analyse},
        {"no stored hash", true, a, b, std::nullopt, h, false, FrameVerdict::analyse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_verdict(c.row, c.stored, c.pushed, c.stored_hash, c.pushed_hash, c.force), c.want) << c.name;
    EXPECT_EQ(to_string(FrameVerdict::same_pixels), "same_pixels");
}

// The hash exactly as it was first written: one cell at a time, each pixel
// added into one double total. Stored hashes were made with it, so every
// later way of computing the hash must give its bits for every picture.
std::uint64_t first_written_dhash(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t W = std::max<std::uint32_t>(width, 1), H = std::max<std::uint32_t>(height, 1);
    double cell[8][9];
    for (std::uint64_t r = 0; r < 8; ++r) {
        // Eight bands of rows. max with y0 + 1 gives each band at least one row, so a low picture
        // repeats rows: with H = 3, bands 0, 1 and 2 all read row 0 and band 3 reads row 1.
        // Without it, bands 0, 1 and 3 would be empty.
        const std::uint64_t y0 = H * r / 8, y1 = std::min(H, std::max(H * (r + 1) / 8, y0 + 1));
        for (std::uint64_t c = 0; c < 9; ++c) {
            const std::uint64_t x0 = W * c / 9, x1 = std::min(W, std::max(W * (c + 1) / 9, x0 + 1));
            double sum = 0;
            std::uint64_t n = 0;
            for (std::uint64_t y = y0; y < y1; ++y)
                for (std::uint64_t x = x0; x < x1; ++x) {
                    const std::uint64_t at = 4 * (y * W + x);
                    // Only the three colour bytes must be there. A pixel that lost its alpha still
                    // counts; one that lost a colour byte is left out of both sum and count.
                    if (at + 2 >= rgba.size()) continue;
                    // The three products are added up first and then go into sum as one value.
                    // Another grouping rounds differently and can flip a bit between nearly equal
                    // cells.
                    sum += 0.299 * rgba[at] + 0.587 * rgba[at + 1] + 0.114 * rgba[at + 2];
                    ++n;
                }
            cell[r][c] = n ? sum / static_cast<double>(n) : 0.0;
        }
    }
    // Bit 8 * r + c belongs to band r and the cells c and c + 1. The comparison is strict, so
    // equal cells leave it clear.
    std::uint64_t hash = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            if (cell[r][c] > cell[r][c + 1]) hash |= std::uint64_t{1} << (8 * r + c);
    return hash;
}

// Pictures of many sizes and kinds, whole and cut short. The "near-equal"
// kinds give neighbouring cells the same pixels in another order (or one
// grey level apart here and there), so their exact means tie or nearly tie
// and the bit falls to how the double sums were rounded: an exact integer
// sum, or a change in the order of the additions, flips some of them.
TEST(VantorFrames, DhashKeepsTheBitsOfTheFirstFormula) {
    std::mt19937_64 rng(0x5eedf00d);
    auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(rng() % n); };
    enum Kind { noise, flat_with_specks, shuffled_columns, gradient_with_noise, kKinds };
    auto make = [&](std::uint32_t w, std::uint32_t h, Kind kind) {
        std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
        const std::uint8_t base = static_cast<std::uint8_t>(below(256));
        // Runs over bytes, so each colour channel gets its own random draw. For a picture without
        // pixels the loop does not run, which keeps the divisions by w and h away from zero.
        for (std::size_t i = 0; i < px.size(); ++i) {
            const std::size_t pixel = i / 4, x = pixel % w, y = pixel / w;
            std::uint32_t v = 0;
            switch (kind) {
                case noise: v = below(256); break;
                case flat_with_specks: v = base + (below(16) == 0 ? 1 : 0); break;
                case gradient_with_noise: v = (x * 255 / w + y * 64 / h + below(3)) & 0xFF; break;
                case shuffled_columns:
                case kKinds: v = 0; break;
            }
            px[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : v);
        }
        if (kind == shuffled_columns) {
            // Every cell a column permutation of one random block, so the
            // cells of a band hold the same pixels in other orders.
            const std::uint32_t cw = std::max<std::uint32_t>(w / 9, 1);
            std::vector<std::uint8_t> block(std::size_t{cw} * h * 4);
            for (auto& b : block) b = static_cast<std::uint8_t>(below(256));
            std::vector<std::uint32_t> order(cw);
            for (std::uint32_t x0 = 0; x0 < w; x0 += cw) {
                std::iota(order.begin(), order.end(), 0);
                std::shuffle(order.begin(), order.end(), rng);
                for (std::uint32_t y = 0; y < h; ++y)
                    for (std::uint32_t k = 0; k < cw && x0 + k < w; ++k)
                        for (int ch = 0; ch < 4; ++ch)
                            px[(std::size_t{y} * w + x0 + k) * 4 + ch] =
                                block[(std::size_t{y} * cw + order[k]) * 4 + ch];
            }
        }
        return px;
    };
    struct Size {
        std::uint32_t w, h;
    };
    std::vector<Size> sizes = {{0, 0}, {1, 1},   {2, 1},    {1, 2},    {8, 8},     {9, 8},     {10, 9},
                               {17, 3}, {3, 17}, {18, 16},  {100, 75}, {641, 479}, {800, 10},  {1600, 1067},
                               {2400, 1650}, {1650, 2400}};
    for (int i = 0; i < 400; ++i) sizes.push_back({1 + below(300), 1 + below(300)});
    int compared = 0, ties_broken = 0;
    for (const auto& size : sizes)
        for (int k = 0; k < kKinds; ++k) {
            // Shuffled pictures are cut to a width divisible by 9, for example 641 to 639, so that
            // the cell limits fall exactly on the permuted blocks, here 71 columns wide. Otherwise
            // neighbouring cells would hold different pixels and their means would not tie.
            const auto [w, h] = k == shuffled_columns && size.w >= 9 ? Size{size.w - size.w % 9, size.h} : size;
            if (std::uint64_t{w} * h > 1'000'000 && k != shuffled_columns && k != noise) continue;
            const auto px = make(w, h, static_cast<Kind>(k));
            // Whole, with bytes to spare, cut inside the last pixel's alpha,
            // cut inside its colour, and cut halfway.
            const std::size_t whole = px.size();
            // For a picture without pixels the guards keep the lengths from wrapping below zero,
            // and whole + 3 then supplies the three colour bytes of the one pixel that a size of
            // zero counts as.
            for (std::size_t len : {whole, whole + 3, whole ? whole - 1 : 0, whole > 2 ? whole - 2 : 0, whole / 2}) {
                std::vector<std::uint8_t> buf(px);
                buf.resize(len, 7);
                const std::uint64_t want = first_written_dhash(buf, w, h);
                ASSERT_EQ(dhash(buf, w, h), want) << w << "x" << h << " kind " << k << " bytes " << buf.size();
                ++compared;
                // The exact means within a band are all equal here, so a set bit can only come
                // from rounding.
                if (k == shuffled_columns && len == whole && want != 0) ++ties_broken;
            }
        }
    // Notices a skip that quietly removes many pictures: 416 sizes with 4 kinds and 5 lengths give
    // 8320 runs, and leaving out two kinds for the three sizes above a million pixels takes away
    // 30, which makes 8290.
    EXPECT_GT(compared, 8000);
    // The tied cells did set bits by their rounding alone: the case would
    // catch a sum that ties them exactly.
    EXPECT_GT(ties_broken, 100);
}

TEST(VantorMatch, Grade) {
    const KnownPhoto lr{"E1F2", "lightroom", "/Cat/Main.lrcat", "/Photos/2024/IMG_1.CR3", 1000, 5000,
                        "2024-05-01T10:11:12", 6000, 4000, std::nullopt};
    const KnownPhoto folder{"fp:abc", "folder", "/Photos", "/Photos/2024/IMG_1.CR3", 1000, 5000,
                            "2024-05-01T10:11:12", 6000, 4000, "/Photos"};
    // The ends of the range make a plain subtraction of two times overflow: kMax - kMin does not
    // fit in a signed 64-bit number. The rows about the earliest and latest time need a comparison
    // that copes with that.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
    const KnownPhoto lr_min{"E1F2", "lightroom", "/Cat/Main.lrcat", "/Photos/2024/IMG_1.CR3", 1000, kMin,
                            "2024-05-01T10:11:12", 6000, 4000, std::nullopt};
    // Only the identifier and the kind are filled, so there is no path, size or time for a rule to
    // compare.
    const KnownPhoto apple{"ap:XYZ", "apple", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Leaves the first field empty, so the photo names that the rows match on have to come from
    // the paths.
    auto file = [](std::optional<std::int64_t> size, std::optional<std::int64_t> mtime, const char* at,
                   std::optional<std::int64_t> w = std::nullopt, std::optional<std::int64_t> h = std::nullopt) {
        return MatchFile{std::nullopt, size, mtime, std::string(at), w, h};
    };
    struct Case {
        const char* name;
        MatchCandidate c;
        const KnownPhoto* known;
        std::optional<std::pair<MatchLevel, std::string>> want;
    };
    using P = std::pair<MatchLevel, std::string>;
    // The same path is strong when the size agrees and the times are a second apart, 5001 against
    // 5000; size 999 against 1000 drops to name and capture time, which is only probable. Under a
    // folder source the mtime need not agree: 1 against 5000 still gives strong. Capture times
    // match to the second, with separator, fraction and offset left aside, and a date alone does
    // not match. Master sizes may be swapped, 4000 by 6000 for 6000 by 4000, but not otherwise
    // different.
    const std::vector<Case> cases = {
        {"metadata id, install id in other case", {"r", {}, MatchQuillo{"E1F2", "INSTALL-a"}, {}, {}}, &lr,
         P{MatchLevel::exact, "xmp_photo_id"}},
        {"metadata id of another installation", {"r", {}, MatchQuillo{"E1F2", "other"}, {}, {}}, &lr, std::nullopt},
        {"Apple host id with its prefix", {"r", MatchHost{HostKind::apple, {}, "XYZ"}, {}, {}, {}}, &apple,
         P{MatchLevel::exact, "host_id"}},
        {"Lightroom host id, catalog paths differ by case and slash",
         {"r", MatchHost{HostKind::lightroom, "/cat/main.LRCAT/", "E1F2"}, {}, {}, {}}, &lr,
         P{MatchLevel::exact, "host_id"}},
        {"Lightroom host id without the host's catalog", {"r", MatchHost{HostKind::lightroom, {}, "E1F2"}, {}, {}, {}},
         &lr, std::nullopt},
        {"a photo without a path: only the ids match", {"r", {}, {}, {"/x/IMG_1.CR3"}, file(1000, 5000, "2024-05-01T10:11:12")},
         &apple, std::nullopt},
        {"same path and file facts", {"r", {}, {}, {"/photos/2024/img_1.cr3"}, file(1000, 5001, "")}, &lr,
         P{MatchLevel::strong, "same_path"}},
        {"same path, other size: falls to the names",
         {"r", {}, {}, {"/Photos/2024/IMG_1.CR3"}, file(999, 5000, "2024-05-01 10:11:12")}, &lr,
         P{MatchLevel::probable, "name_and_capture_instant"}},
        {"under the folder source, same size, name and instant",
         {"r", {}, {}, {"/Photos/moved/img_1.cr3"}, file(1000, 1, "2024-05-01 10:11:12.5+02:00")}, &folder,
         P{MatchLevel::strong, "path_suffix_in_folder_source"}},
        {"swapped master sizes are probable",
         {"r", {}, {}, {"/elsewhere/IMG_1.CR3"}, file(1, 1, "2024-05-01T10:11:12", 4000, 6000)}, &lr,
         P{MatchLevel::probable, "name_and_capture_instant"}},
        {"other master sizes", {"r", {}, {}, {"/elsewhere/IMG_1.CR3"}, file(1, 1, "2024-05-01T10:11:12", 4000, 4000)},
         &lr, std::nullopt},
        // Times at the ends of the range: far apart, not a second apart.
        {"earliest against latest time", {"r", {}, {}, {"/Photos/2024/IMG_1.CR3"}, file(1000, kMax, "")}, &lr_min,
         std::nullopt},
        {"earliest time against an ordinary one", {"r", {}, {}, {"/Photos/2024/IMG_1.CR3"}, file(1000, kMin, "")}, &lr,
         std::nullopt},
        {"a second after the earliest time", {"r", {}, {}, {"/Photos/2024/IMG_1.CR3"}, file(1000, kMin + 1, "")},
         &lr_min, P{MatchLevel::strong, "same_path"}},
        {"a short capture time never matches", {"r", {}, {}, {"/elsewhere/IMG_1.CR3"}, file(1, 1, "2024-05-01")}, &lr,
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(grade(c.c, "install-A", *c.known), c.want) << c.name;
    // norm trims, lowers letters beyond ASCII too, turns backslashes into slashes and drops the
    // slashes at the end.
    EXPECT_EQ(norm("  /Ärger/Ö\\/ "), "/ärger/ö");
}

TEST(VantorMatch, CandidateReader) {
    // Unknown keys are ignored both at the top level and inside file, and a null external_id is
    // accepted.
    auto ok = read_match_candidate(std::string_view(
        R"({"ref":"r1","host":{"kind":"folder","external_id":null},"quillo":{"photo_id":"p","install_id":"i"},)"
        R"("paths":["/a"],"file":{"name":"a.jpg","size":3,"extra":true},"more":1})"));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->ref, "r1");
    EXPECT_EQ(ok->host->kind, HostKind::folder);
    EXPECT_EQ(ok->quillo->install_id, "i");
    EXPECT_EQ(ok->paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(ok->file->size, 3);
    EXPECT_TRUE(read_match_candidate(std::string_view(R"({"ref":"r"})"))->paths.empty());
    // The messages are compared in full, so a change of wording fails here. Unlike a geometry, the
    // candidate and its host do not accept an array in place of an object.
    const struct {
        const char* json;
        const char* error;
    } refusals[] = {
        {R"({})", "missing field `ref`"},
        {R"([])", "invalid type: sequence, expected struct MatchCandidate"},
        {R"({"ref":"r","host":{"kind":"lrcloud"}})",
         "unknown variant `lrcloud`, expected one of `lightroom`, `folder`, `apple`, `vantor`"},
        {R"({"ref":"r","host":{"kind":3}})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"ref":"r","quillo":{"photo_id":"p"}})", "missing field `install_id`"},
        {R"({"ref":"r","file":"x"})", "invalid type: string \"x\", expected struct MatchFile"},
        {R"({"ref":"r","host":[]})", "invalid type: sequence, expected struct MatchHost"},
        {R"({"ref":"r","file":{"size":1,"size":2}})", "duplicate field `size`"},
    };
    for (const auto& c : refusals) {
        auto r = read_match_candidate(std::string_view(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().to_string(), c.error) << c.json;
    }
}

TEST(VantorIds, PhotoAndSourceIdentifiers) {
    EXPECT_EQ(vt_lr_id("  A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF \n"), "vt:a1b2c3d4-e5f6-4711-8899-aabbccddeeff");
    // Refused in turn: no dashes, a letter beyond f, and an underscore where a dash belongs.
    EXPECT_FALSE(vt_lr_id("a1b2c3d4e5f647118899aabbccddeeff"));
    EXPECT_FALSE(vt_lr_id("g1b2c3d4-e5f6-4711-8899-aabbccddeeff"));
    EXPECT_FALSE(vt_lr_id("a1b2c3d4-e5f6-4711-8899_aabbccddeeff"));
    // The source reference is trimmed and lowered but need not have the form of a UUID, as this
    // short text shows.
    EXPECT_EQ(vantor_provider_ref(" ABC-def "), "vantor:abc-def");
    EXPECT_EQ(vantor_reveal_url("folder", std::nullopt, "fp:x", "R-1 2", false),
              "vantor://revealRepresentation?uuid=R-1%202");
    EXPECT_FALSE(vantor_reveal_url("folder", std::nullopt, "fp:x", "", true));
    EXPECT_FALSE(vantor_reveal_url("lightroom", std::string(""), "E1", std::nullopt, true));
    // Not linked: the representation, if any.
    EXPECT_EQ(vantor_reveal_url("lightroom", std::string("/c.lrcat"), "E1", "U", false),
              "vantor://revealRepresentation?uuid=U");
}

TEST(VantorDeclared, ResolveDeclared) {
    const std::vector<KnownCatalog> known = {
        {"Main", "lightroom", "/Cats/Main.lrcat", std::nullopt},
        {"Main (2)", "lightroom", "/Old/Main.lrcat", std::nullopt},
        {"Gone", "lightroom", "/Lost/Gone.lrcat", std::nullopt},
        {"Safari", "folder", "/Photos/Safari/", std::nullopt},
        {"Apple Photos", "apple", std::nullopt, std::nullopt},
        {"Vantor", "vantor", std::nullopt, "vantor:abc"},
    };
    // Takes the place of a check on disk: only the file of Gone counts as missing.
    const auto present = [](std::string_view p) { return p != "/Lost/Gone.lrcat"; };
    using D = DeclaredSource;
    struct Case {
        const char* name;
        Declaration d;
        std::variant<D::Existing, D::New, D::Rejected> want;
    };
    // Flattens the outcome to a text such as new:Safari (2), so that one comparison covers the
    // alternative as well as its name or code.
    auto name_of = [](const auto& v) {
        return std::visit(
            [](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, D::Existing>) return "existing:" + o.name;
                else if constexpr (std::is_same_v<T, D::New>) return "new:" + o.name;
                else return "rejected:" + o.code;
            },
            v);
    };
    // A path match ignores letter case and slashes at the end. A new source gets a free name: Main
    // and Main (2) are taken, so /New/Main.lrcat becomes Main (3). A catalog with the file name of
    // a known one takes that source over when the known file is missing, so /Moved/Gone.lrcat
    // becomes Gone, while the catalogs named Main are present and stay separate.
    const std::vector<Case> cases = {
        {"apple: the first Photos source", {HostKind::apple, "Mine", {}, {}}, D::Existing{"Apple Photos"}},
        {"vantor by provider ref", {HostKind::vantor, "", {}, " ABC "}, D::Existing{"Vantor"}},
        {"vantor without a source uuid", {HostKind::vantor, "V", {}, "  "}, D::Rejected{"vantor_source_uuid_required"}},
        {"a new vantor source takes a unique name", {HostKind::vantor, "", {}, "def"}, D::New{"Vantor (2)"}},
        {"folder by path, letter case and slash aside", {HostKind::folder, "x", "/photos/safari", {}},
         D::Existing{"Safari"}},
        {"a new folder is named after its last component", {HostKind::folder, "x", "/Trips/Safari//", {}},
         D::New{"Safari (2)"}},
        {"folder without a path", {HostKind::folder, "x", "  ", {}}, D::Rejected{"path_required"}},
        {"lightroom by path", {HostKind::lightroom, "", "/cats/main.lrcat", {}}, D::Existing{"Main"}},
        {"a second catalog named like a present one", {HostKind::lightroom, "", "/New/Main.lrcat", {}},
         D::New{"Main (3)"}},
        {"a catalog whose file is gone is taken over", {HostKind::lightroom, "", "/Moved/Gone.lrcat", {}},
         D::Existing{"Gone"}},
        {"a new catalog", {HostKind::lightroom, "", "/New/Birds.lrcat", {}}, D::New{"Birds"}},
        {"lightroom without a file name", {HostKind::lightroom, "", "/", {}}, D::Rejected{"path_required"}},
    };
    for (const auto& c : cases) EXPECT_EQ(name_of(resolve_declared(known, c.d, present).outcome), name_of(c.want)) << c.name;
    std::vector<KnownCatalog> two = known;
    two.erase(two.begin() + 1);  // "Main (2)" free again
    EXPECT_EQ(name_of(resolve_declared(two, {HostKind::lightroom, "", "/New/Main.lrcat", {}}, present).outcome),
              "new:Main (2)");
}

}  // namespace

// The reveal link against independent encoders: coreutils base64 and
// Python's urllib.parse.quote with the RFC 3986 unreserved set.

#include <fstream>

#include "support/test_support.h"

using quillo_test::command_output;

TEST(VantorIds, RevealUrlMatchesBase64AndUrllib) {
    const char* quote = "import sys, urllib.parse; sys.stdout.write(urllib.parse.quote(sys.argv[1], safe='-._~'))";
    if (!command_output({"base64", "--version"}) || !command_output({"python3", "-c", "pass"}))
        GTEST_SKIP() << "coreutils base64 or python3 missing";
    quillo_test::TempDir t;
    // The paths cover a space, letters beyond ASCII and lengths that need padding. /a?>> encodes
    // to L2E/Pj4=, whose slash and equals sign have to be escaped, giving L2E%2FPj4%3D in the
    // link.
    for (const std::string catalog : {"/Users/me/Pictures/Lightroom/Main Catalog.lrcat", "/a?>>", "/é/ü~.lrcat", "ab"}) {
        SCOPED_TRACE(catalog);
        std::ofstream(t / "path", std::ios::binary | std::ios::trunc) << catalog;
        // -w0 keeps base64 from breaking its output into lines; a line break would end up encoded
        // in the expected link.
        const auto b64 = command_output({"base64", "-w0", (t / "path").string()});
        ASSERT_TRUE(b64);
        const auto caller = command_output({"python3", "-c", quote, *b64});
        const auto uuid = command_output({"python3", "-c", quote, "E1F2/3+4 é"});
        ASSERT_TRUE(caller && uuid);
        EXPECT_EQ(vantor_reveal_url("lightroom", catalog, "E1F2/3+4 é", std::nullopt, true),
                  "vantor://reveal?caller=" + *caller + "&uuid=" + *uuid);
    }
}
