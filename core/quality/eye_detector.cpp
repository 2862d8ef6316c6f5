/*
 * Turns an RGB crop into eye points by running a two-output model and decoding its boxes. detect
 * checks the buffer, builds the canvas, picks the next session in turn, runs it, and hands the raw
 * outputs to eyes_from_outputs with the canvas scale, which is what maps them back to crop pixels.
 * The canvas layout and the decoding depend on each other: the image sits at the top-left corner,
 * so undoing the scale is enough and no offset is subtracted. The turn counter is the state that
 * calls change.
 */
#include "core/quality/eye_detector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "core/support/float_cast.h"
#include "core/inference/ort.h"
#include "core/quality/quality_session.h"
#include "core/quality/saliency.h"

namespace quillo_core::eye_detector {
namespace {

// Clamps to [lo, hi]; NaN goes to lo.
float clamp_to(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }

// Total order on floats, as an integer key (larger float, larger key).
std::int32_t total_order_key(float f) {
    // Positive floats already sort like their bits. For negatives a larger magnitude gives larger
    // bits, so the 31 lower bits are flipped to reverse them; -0 becomes -1, just below +0.
    const auto b = std::bit_cast<std::int32_t>(f);
    return b < 0 ? (b ^ INT32_MAX) : b;
}

struct Outputs {
    std::vector<float> boxes, scores;
};

// The input is taken by mutable reference because the ONNX tensor wraps this buffer without
// copying it, so it must stay alive and unchanged until the run ends.
Result<Outputs> run(const inference::ModelSession& session, std::vector<float>& input) {
    if (const auto* cm = session.coreml()) {
        const std::uint64_t shape[4] = {1, 3, kCanvasSide, kCanvasSide};
        auto [boxes, scores] = TRY(cm->run_two("image", input, shape, "boxes", "scores"));
        return Outputs{std::move(boxes.values), std::move(scores.values)};
    }
    auto* model = session.onnx();
    if (!model) return fail("session œil empoisonnée");
    const std::int64_t shape[4] = {1, 3, kCanvasSide, kCanvasSide};
    auto tensor = TRY_CTX("tenseur d'entrée du détecteur d'œil", inference::ort_call([&] {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        return Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    }));
    const char* in_names[] = {"image"};
    const char* out_names[] = {"boxes", "scores"};
    auto outs = TRY_CTX("exécution du détecteur d'œil", inference::ort_call([&] {
        return model->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 2);
    }));
    // Copies the values out, since the tensors are released when the function returns.
    auto extract = [&](std::size_t i) {
        return inference::ort_call([&] {
            auto& v = outs.at(i);
            const std::size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
            const float* p = v.GetTensorData<float>();
            return std::vector<float>(p, p + n);
        });
    };
    Outputs o;
    o.boxes = TRY_CTX("boxes", extract(0));
    o.scores = TRY_CTX("scores", extract(1));
    return o;
}

}  // namespace

Result<inference::ModelSession> load_session(const std::filesystem::path& path, bool accelerate,
                                             std::string_view tag) {
    return quality_session::load(path, accelerate, tag);
}

Canvas make_canvas(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
    Canvas c;
    // The longer side is brought to 640, enlarging small crops as well: 320 x 160 gets scale 2 and
    // fills 640 x 320, leaving the lower half as padding.
    c.scale = static_cast<float>(kCanvasSide) / static_cast<float>(std::max(w, h));
    // At least 1, because a very thin crop could round to nothing: 6400 x 3 has scale 0.1 and a
    // height of 0.3.
    const std::uint32_t nw =
        std::clamp<std::uint32_t>(float_cast::round_u32(c.scale * static_cast<float>(w)), 1, kCanvasSide);
    const std::uint32_t nh =
        std::clamp<std::uint32_t>(float_cast::round_u32(c.scale * static_cast<float>(h)), 1, kCanvasSide);
    constexpr std::size_t plane = std::size_t{kCanvasSide} * kCanvasSide;
    c.values.assign(plane * 3, kCanvasPad);
    const std::size_t n = std::size_t{w} * h;
    std::vector<float> src(n);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t i = 0; i < n; ++i) src[i] = rgb[i * 3 + ch];
        // Width first, then height, so the second call receives the already changed width nw.
        const auto along_x = saliency::resize_linear_1d(src, w, h, nw, 0);
        const auto resized = saliency::resize_linear_1d(along_x, nw, h, nh, 1);
        float* dst = c.values.data() + ch * plane;
        for (std::uint32_t y = 0; y < nh; ++y)
            std::copy_n(resized.data() + std::size_t{y} * nw, nw, dst + std::size_t{y} * kCanvasSide);
    }
    return c;
}

Result<std::vector<RawEyeCandidate>> eyes_from_outputs(std::span<const float> boxes, std::span<const float> scores,
                                                       float scale, std::uint32_t w, std::uint32_t h) {
    if (boxes.size() < 4 * scores.size())
        return fail("boxes/scores shape mismatch: {} vs {}", boxes.size(), scores.size());
    std::vector<RawEyeCandidate> found;
    const float max_x = static_cast<float>(w - 1), max_y = static_cast<float>(h - 1);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const float s = scores[i];
        // Dropping non-finite scores here keeps NaN out of the sort and out of the kept list.
        if (!std::isfinite(s) || s < kMinScore) continue;
        const float* b = boxes.data() + 4 * i;
        // The box holds two corners; their midpoint is the eye. At scale 2, edges 100 and 140 give
        // 120 on the canvas and 60 in the crop.
        const float x = ((b[0] + b[2]) * 0.5f) / scale;
        const float y = ((b[1] + b[3]) * 0.5f) / scale;
        found.push_back({clamp_to(x, 0.0f, max_x), clamp_to(y, 0.0f, max_y), s});
    }
    // Best first, which the pass below relies on: a point is compared with those already kept, all
    // at least as confident. Equal scores stay in model order.
    std::stable_sort(found.begin(), found.end(), [](const RawEyeCandidate& a, const RawEyeCandidate& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    // Two boxes on one eye: keep the more confident.
    const std::uint64_t diag2 = std::uint64_t{w} * w + std::uint64_t{h} * h;
    // Points closer than 5 % of the crop's diagonal count as one eye: 25 pixels for a 300 x 400
    // crop.
    const float r = 0.05f * std::sqrt(static_cast<float>(diag2));
    const float r2 = r * r;
    std::vector<RawEyeCandidate> kept;
    for (const auto& c : found) {
        if (kept.size() >= kMaxEyes) break;
        const bool apart = std::ranges::all_of(kept, [&](const RawEyeCandidate& k) {
            const float dx = c.x - k.x, dy = c.y - k.y;
            return dx * dx + dy * dy >= r2;
        });
        if (apart) kept.push_back(c);
    }
    return kept;
}

// detect takes the turn modulo the number of sessions, so an empty list is refused here.
EyeDetector::EyeDetector(std::vector<inference::ModelSession> sessions) : sessions_(std::move(sessions)) {
    if (sessions_.empty()) throw std::invalid_argument("EyeDetector needs a session");
}

// An atomic cannot be moved, so its value is read and a new counter starts from it.
EyeDetector::EyeDetector(EyeDetector&& other) noexcept
    : sessions_(std::move(other.sessions_)), turn_(other.turn_.load()) {}

Result<std::vector<RawEyeCandidate>> EyeDetector::detect(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                                         std::uint32_t h) const {
    if (w < 1 || h < 1 || rgb.size() != std::size_t{w} * h * 3)
        return fail("tampon RGB de {} octets pour un crop {}x{}", rgb.size(), w, h);
    auto canvas = make_canvas(rgb, w, h);
    // Relaxed order is enough: callers need distinct numbers, and no other data is passed through
    // the counter.
    const std::uint64_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
    const auto& session = sessions_[turn % sessions_.size()];
    auto out = TRY(run(session, canvas.values));
    return eyes_from_outputs(out.boxes, out.scores, canvas.scale, w, h);
}

}  // namespace quillo_core::eye_detector
