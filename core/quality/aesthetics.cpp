/*
 * Rates one detection by adding seven weighted terms, each in [0, 1]. Three come from the box
 * alone (size, placement, confidence) and four from one pass over the cropped pixels plus a
 * Laplacian pass over the grey plane that the first pass fills. When the buffer is too short for
 * the stated size, the function returns early with the box terms and fixed amounts for the rest.
 * The crop falls back to the whole photo before any pixel is read, so the sums below it divide by
 * a nonzero count.
 */
#include "core/quality/aesthetics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/support/float_cast.h"

namespace quillo_core::aesthetics {
namespace {

// Clamps to [0, 1]; NaN counts as 0, so a NaN box or confidence cannot turn
// the rating into a NaN.
float clamp01(float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; }

struct BoxTerms {
    float size = 0;         // X
    float composition = 0;  // Z
    float confidence = 0;   // C
};

BoxTerms box_terms(float x, float y, float w, float h, float confidence) {
    const float a = clamp01(w * h);
    BoxTerms t;
    // Size grows linearly to full marks at 12 % of the photo, stays there up to 65 %, then loses
    // up to half for a box that fills the frame. An area of 0.06 gives 0.5, and 0.825 gives 1 -
    // 0.5 * 0.5 = 0.75.
    t.size = clamp01(clamp01(a / 0.12f) * (1.0f - 0.5f * clamp01((a - 0.65f) / 0.35000002f)));
    const float cx = x + w / 2.0f;
    const float cy = y + h / 2.0f;
    constexpr float third = 1.0f / 3.0f, two_thirds = 2.0f / 3.0f;
    const std::array<std::array<float, 2>, 5> points = {
        {{third, third}, {two_thirds, third}, {third, two_thirds}, {two_thirds, two_thirds}, {0.5f, 0.5f}}};
    float d = INFINITY;
    for (const auto& p : points) {
        const float dx = cx - p[0], dy = cy - p[1];
        d = std::min(d, std::sqrt(dx * dx + dy * dy));
    }
    // Distance from the box centre to the nearest of the four thirds crossings or the middle: 0
    // gives 1, and 0.33 or more gives 0.
    t.composition = clamp01(1.0f - std::min(1.0f, d / 0.33f));
    t.confidence = clamp01(confidence);
    return t;
}


}  // namespace

AestheticsScore score_detection(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                float x, float y, float w, float h, float confidence) {
    x = clamp01(x);
    y = clamp01(y);
    w = clamp01(w);
    h = clamp01(h);
    const BoxTerms box = box_terms(x, y, w, h, confidence);

    AestheticsScore out;
    // Widened first, since a 32-bit product would wrap: 65,536 x 65,536 would come out as 0.
    const std::uint64_t need = std::uint64_t{width} * height * 4;
    if (width == 0 || height == 0 || rgba.size() < need) {
        // The four pixel terms count at half their weight.
        out.focus_label = "unknown";
        out.focus_score = 0;
        // The constants 0.15, 0.075, 0.04 and 0.035 are half the weights of sharpness, exposure,
        // contrast and colour in the sum at the end; a weight changed there has to change here
        // too.
        out.score = clamp01(0.05f * box.confidence + 0.22f * box.size + 0.15f + 0.13f * box.composition + 0.075f +
                           0.04f + 0.035f);
        return out;
    }

    // Crop; a box under four pixels in either direction is measured on the
    // whole photo.
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    std::uint32_t left = float_cast::to_u32(std::floor(fw * x));
    std::uint32_t right = std::min(width, float_cast::to_u32(std::ceil(fw * (x + w))));
    std::uint32_t top = 0, bottom = height;
    // The 4 is added to left rather than taken from a difference, so a right edge at or before
    // left cannot wrap the unsigned arithmetic.
    bool whole = right < left + 4;
    if (!whole) {
        top = float_cast::to_u32(std::floor(fh * y));
        bottom = std::min(height, float_cast::to_u32(std::ceil(fh * (y + h))));
        whole = bottom < top + 4;
    }
    if (whole) {
        left = 0;
        right = width;
        top = 0;
        bottom = height;
    }
    const std::uint32_t cw = right - left, ch = bottom - top;
    const std::size_t n = std::size_t{cw} * ch;

    std::vector<float> grey(n);
    double sg = 0, sg2 = 0, syb = 0, syb2 = 0, srg = 0, srg2 = 0;
    std::size_t clipped = 0;
    for (std::uint32_t r = 0; r < ch; ++r) {
        const std::uint8_t* row = rgba.data() + (std::size_t{top + r} * width + left) * 4;
        for (std::uint32_t c = 0; c < cw; ++c) {
            const float R = row[c * 4], G = row[c * 4 + 1], B = row[c * 4 + 2];
            const float g = 0.299f * R + 0.587f * G + 0.114f * B;
            const float yb = (R + G) / 2.0f - B;
            const float rg = R - G;
            grey[std::size_t{r} * cw + c] = g;
            sg += g;
            sg2 += double{g} * g;
            syb += yb;
            syb2 += double{yb} * yb;
            srg += rg;
            srg2 += double{rg} * rg;
            if (g < 5.0f || g > 250.0f) ++clipped;
        }
    }

    double lap = 0;
    // A Laplacian needs all four neighbours, so a photo under 3 pixels on a side keeps variance 0
    // and is labelled blurry. The test also guarantees m is at least 1.
    if (cw >= 3 && ch >= 3) {
        double sl = 0, sl2 = 0;
        std::size_t m = 0;
        for (std::uint32_t r = 1; r + 1 < ch; ++r)
            for (std::uint32_t c = 1; c + 1 < cw; ++c) {
                const std::size_t i = std::size_t{r} * cw + c;
                const float l = 4.0f * grey[i] - grey[i - 1] - grey[i + 1] - grey[i - cw] - grey[i + cw];
                sl += l;
                sl2 += double{l} * l;
                ++m;
            }
        const double md = static_cast<double>(m);
        // Mean of squares minus squared mean can dip just below 0 through rounding, hence the
        // floor.
        lap = std::max(sl2 / md - (sl / md) * (sl / md), 0.0);
    }
    out.focus_score = static_cast<float>(lap);
    out.focus_label = lap < 60.0 ? "blurry" : (lap < 200.0 ? "soft" : "sharp");

    const double nd = static_cast<double>(n);
    const float lapf = static_cast<float>(lap);
    // Maps an unbounded variance into [0, 1): 300 gives 0.5, 900 gives 0.75.
    const float sharp = lapf / (lapf + 300.0f);
    const double mean_g = sg / nd;
    const float mean_gf = static_cast<float>(mean_g);
    const float clipped_share = static_cast<float>(static_cast<double>(clipped) / nd);
    // Best at a mean grey of 45 % of full scale, falling to 0 at black and at 90 %. Near-black and
    // near-white pixels cost nothing up to a 5 % share, then up to 0.6 once they reach 30 %.
    const float exposure = clamp01(1.0f - std::min(1.0f, std::fabs(mean_gf / 255.0f - 0.45f) / 0.45f) -
                                   0.6f * clamp01((clipped_share - 0.05f) * 4.0f));
    const float sigma_g = static_cast<float>(std::sqrt(std::max(sg2 / nd - mean_g * mean_g, 0.0)));
    const float contrast = clamp01(sigma_g / 64.0f);
    const double myb = syb / nd, mrg = srg / nd;
    const float mu_yb = static_cast<float>(myb), mu_rg = static_cast<float>(mrg);
    const float var_yb = static_cast<float>(std::max(syb2 / nd - myb * myb, 0.0));
    const float var_rg = static_cast<float>(std::max(srg2 / nd - mrg * mrg, 0.0));
    const float colour =
        std::min(1.0f, (0.3f * std::sqrt(mu_yb * mu_yb + mu_rg * mu_rg) + std::sqrt(var_yb + var_rg)) / 85.0f);

    // The seven weights add up to 1, so the rating stays in range without rescaling.
    float sum = 0.3f * sharp;
    sum += 0.22f * box.size;
    sum += 0.13f * box.composition;
    sum += 0.15f * exposure;
    sum += 0.08f * contrast;
    sum += 0.07f * colour;
    sum += 0.05f * box.confidence;
    out.score = clamp01(sum);
    return out;
}

}  // namespace quillo_core::aesthetics
