/*
 * Turns a packed RGB crop into a heat map through a segmentation network, then into a binary mask
 * or an 8-bit alpha. SubjectMasker::heat does the whole trip: it stretches the crop to the square
 * network input, normalises it, runs one session, rescales the output to [0, 1] and resizes it
 * back to the crop. The mask and matte methods only map that result pixel by pixel. The one state
 * that changes between calls is an atomic turn counter that spreads calls over the loaded
 * sessions.
 */
#include "core/quality/subject_mask.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/support/float_cast.h"
#include "core/inference/ort.h"
#include "core/quality/quality_session.h"
#include "core/quality/saliency.h"

namespace quillo_core::subject_mask {
namespace {

// Applied per channel, in R, G, B order, after bytes are scaled to [0, 1]: a red byte of 255
// becomes (1 - 0.485) / 0.229, about 2.25.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDev[3] = {0.229f, 0.224f, 0.225f};

// On the ONNX path the tensor borrows the buffer of `input` rather than copying it, so that vector
// must stay alive and unresized until Run returns.
Result<std::vector<float>> run(const inference::ModelSession& session, std::vector<float>& input) {
    if (const auto* cm = session.coreml()) {
        const std::uint64_t shape[4] = {1, 3, kSide, kSide};
        auto out = TRY(cm->run_one("image", input, shape, "mask"));
        return std::move(out.values);
    }
    auto* model = session.onnx();
    if (!model) return fail("session masque empoisonnée");
    const std::int64_t shape[4] = {1, 3, kSide, kSide};
    auto tensor = TRY_CTX("tenseur d'entrée du masque", inference::ort_call([&] {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        return Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    }));
    // The network's first output, whatever its name.
    auto first_output = TRY_CTX("exécution U2Net", inference::ort_call([&] {
        // The name comes back in a smart pointer that frees it through `alloc`, so it is copied
        // into a string that outlives this lambda; out_names points into that string.
        Ort::AllocatorWithDefaultOptions alloc;
        return std::string(model->session.GetOutputNameAllocated(0, alloc).get());
    }));
    const char* in_names[] = {"input.1"};
    const char* out_names[] = {first_output.c_str()};
    auto outs = TRY_CTX("exécution U2Net", inference::ort_call([&] {
        return model->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
    }));
    return TRY_CTX("sortie U2Net", inference::ort_call([&] {
        auto& v = outs.at(0);
        // The tensor memory belongs to `outs`, which dies on return, hence the copy. The count is
        // whatever the model produced; heat checks it.
        const std::size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
        const float* p = v.GetTensorData<float>();
        return std::vector<float>(p, p + n);
    }));
}

}  // namespace

Result<inference::ModelSession> load_session(const std::filesystem::path& path, bool accelerate) {
    return quality_session::load(path, accelerate, "FOCUS_MASK");
}

std::vector<std::uint8_t> mask_from_heat(std::span<const float> heat) {
    std::vector<std::uint8_t> out(heat.size());
    // A NaN compares false and so becomes background, as does exactly 0.5.
    for (std::size_t i = 0; i < heat.size(); ++i) out[i] = heat[i] > 0.5f ? 1 : 0;
    return out;
}

std::vector<std::uint8_t> matte_from_heat(std::span<const float> heat) {
    std::vector<std::uint8_t> out(heat.size());
    for (std::size_t i = 0; i < heat.size(); ++i) {
        // In double precision, so that heat 0.5 lands on 127.5 and rounds up.
        double x = (double{heat[i]} - 0.3) / 0.4;
        x = x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0;  // NaN counts as background
        // Smoothstep x²(3 - 2x): heat 0.4 gives x = 0.25, then 0.15625, then about 39.8 before
        // rounding.
        out[i] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, float_cast::round_u32(x * x * (3.0 - 2.0 * x) * 255.0)));
    }
    return out;
}

Result<SubjectMasker> SubjectMasker::load(const std::filesystem::path& path, bool accelerate, std::size_t copies) {
    std::vector<inference::ModelSession> sessions;
    // Zero copies still loads one session, which meets the constructor's non-empty rule. The first
    // failure returns at once and drops the sessions loaded so far.
    for (std::size_t i = 0; i < std::max<std::size_t>(copies, 1); ++i)
        sessions.push_back(TRY(load_session(path, accelerate)));
    return SubjectMasker(std::move(sessions));
}

SubjectMasker::SubjectMasker(std::vector<inference::ModelSession> sessions) : sessions_(std::move(sessions)) {
    if (sessions_.empty()) throw std::invalid_argument("SubjectMasker needs a session");
}

// Written out because std::atomic cannot be moved; the counter's value is carried over. The source
// is left without sessions, so it must not be asked for heat again.
SubjectMasker::SubjectMasker(SubjectMasker&& other) noexcept
    : sessions_(std::move(other.sessions_)), turn_(other.turn_.load()) {}

Result<std::vector<float>> SubjectMasker::heat(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                               std::uint32_t h) const {
    // Widening w to size_t first keeps the product from wrapping in 32 bits.
    if (w < 1 || h < 1 || rgb.size() != std::size_t{w} * h * 3)
        return fail("tampon RGB de {} octets pour un crop {}x{}", rgb.size(), w, h);
    const std::size_t n = std::size_t{w} * h;
    // Planar layout: channel ch fills kOutputValues floats starting at ch * kOutputValues.
    std::vector<float> input(kOutputValues * 3);
    std::vector<float> src(n);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t i = 0; i < n; ++i) src[i] = rgb[i * 3 + ch];
        // Both axes go to kSide whatever the crop's proportions; the resize at the end undoes the
        // same stretch.
        const auto along_x = saliency::resize_linear_1d(src, w, h, kSide, 0);
        const auto resized = saliency::resize_linear_1d(along_x, kSide, h, kSide, 1);
        float* dst = input.data() + ch * kOutputValues;
        for (std::size_t i = 0; i < kOutputValues; ++i) dst[i] = (resized[i] / 255.0f - kMean[ch]) / kDev[ch];
    }

    // Relaxed order is enough because the counter only picks a session and publishes no other
    // data. With two sessions, turns 0, 1, 2 use sessions 0, 1, 0.
    const std::uint64_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
    auto out = TRY(run(sessions_[turn % sessions_.size()], input));
    // The resizes below read kSide * kSide values, so any other count stops here.
    if (out.size() != kOutputValues) return fail("U2Net a rendu {} valeurs, {} attendues", out.size(), kOutputValues);

    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (float v : out) {
        // NaN takes no part in the range but stays NaN through the rescaling below.
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The floor avoids 0 / 0 on a flat output, which then becomes all zeros. With lo = -1 and hi =
    // 3, a value of 1 maps to 0.5.
    const float range = std::max(hi - lo, 1e-8f);
    for (float& v : out) v = (v - lo) / range;

    const auto along_x = saliency::resize_linear_1d(out, kSide, kSide, w, 0);
    return saliency::resize_linear_1d(along_x, w, kSide, h, 1);
}

Result<std::vector<std::uint8_t>> SubjectMasker::mask(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                                      std::uint32_t h) const {
    return mask_from_heat(TRY(heat(rgb, w, h)));
}

Result<std::vector<std::uint8_t>> SubjectMasker::matte(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                                       std::uint32_t h) const {
    return matte_from_heat(TRY(heat(rgb, w, h)));
}

}  // namespace quillo_core::subject_mask
