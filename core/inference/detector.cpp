/*
 * Turns an image into a short list of animal boxes. A frame is resampled and normalised into
 * planar floats, run through either the ONNX or the CoreML session, and the raw boxes and logits
 * are then scored, suppressed and capped by decode_model_outputs and decode_detections, which both
 * backends share. Each successful run also updates mutex-guarded counters, from which the runtime
 * statistics and the batch summary are read. Around this sit JPEG decoding with an installable
 * fallback, JPEG encoding, a timed stage for identify requests and the input for the Neural Engine
 * probe.
 */
#include "core/inference/detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "core/decode/image_source.h"
#include "core/inference/detr_debug.h"
#include "core/inference/ort.h"

namespace quillo_core::inference {

namespace {

struct ClassRow {
    const char* name;
    float k;
};
// The row order is the order of the first six logit columns, so a row's position is its class
// index. Reordering the rows would relabel detections.
constexpr std::array<ClassRow, 6> kClasses{{
    {"amphibian", 0.8443f},
    {"bird", 0.6083f},
    {"insect", 0.8213f},
    {"mammal", 0.7164f},
    {"marine animals", 0.6603f},
    {"reptiles", 0.6425f},
}};
// The same exponents as in kClasses, as a plain array that decode_model_outputs can pass as a
// span. A change to one table has to be made in both.
constexpr std::array<float, 6> kExponents{0.8443f, 0.6083f, 0.8213f, 0.7164f, 0.6603f, 0.6425f};

constexpr std::size_t kLogitsPerQuery = 8;
// Columns 6 and 7 of each query's eight logits are skipped by the scoring loops.
constexpr std::size_t kScoredClasses = 6;
// Applied to the raw sigmoid before calibration; kMinScore applies after it. A raw 0.01 becomes
// about 0.06 for a bird and passes, but about 0.02 for an amphibian and is dropped.
constexpr float kMinCandidate = 0.01f;
constexpr float kMinScore = 0.05f;
// The calibrated confidence from which a run counts as having found an animal in the statistics.
// It does not filter the returned boxes.
constexpr float kDetectedAt = 0.5f;

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The argument order makes NaN come out as 0, because std::max returns its first argument when the
// comparison is false.
float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Source index pair and weight for each output column (or row).
struct Tap {
    std::size_t i0, i1;
    float w;
};

// Precomputes the two source positions and the blend weight for each output position along one
// axis, so the pixel loop needs no coordinate arithmetic.
std::vector<Tap> taps(std::uint32_t src, std::uint32_t dst) {
    std::vector<Tap> out(dst);
    const float scale = static_cast<float>(src) / static_cast<float>(dst);
    const std::size_t last = src - 1;  // src >= 1: checked by the caller
    for (std::uint32_t x = 0; x < dst; ++x) {
        // Maps pixel centres, not corners. Going from 1152 to 576, output 0 lands at 0.5 and
        // blends source pixels 0 and 1 equally.
        float s = scale * (static_cast<float>(x) + 0.5f) - 0.5f;
        float f = std::floor(s);
        std::size_t i0 = f < 0 ? 0 : static_cast<std::size_t>(f);
        i0 = std::min(i0, last);
        // Positions outside the first or last pixel centre take the edge pixel with weight 0.
        // Going from 288 to 576, output 0 lands at -0.25 and uses pixel 0 alone, and output 575
        // lands at 287.25 and uses pixel 287 alone.
        float w = (f >= 0 && i0 < last) ? s - f : 0.0f;
        out[x] = {i0, std::min(i0 + 1, last), w};
    }
    return out;
}

// --------------------------------------------------------------- counters

struct Counters {
    std::mutex mu;
    std::deque<float> recent;
    std::uint64_t seen = 0;
    std::uint64_t no_detection = 0;
    std::uint64_t seg_seen = 0;
    std::uint64_t seg_no_detection = 0;
    float seg_best = 0;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
Counters& counters() {
    static Counters c;
    return c;
}

// Takes the uncalibrated top score beside the final boxes, so a run without detections still shows
// how near the model came.
void record_run(float raw_top, const std::vector<Detection>& dets) {
    auto& c = counters();
    std::lock_guard lock(c.mu);
    c.seen += 1;
    c.seg_seen += 1;
    bool detected = std::ranges::any_of(dets, [](const Detection& d) { return d.confidence >= kDetectedAt; });
    if (!detected) {
        c.no_detection += 1;
        c.seg_no_detection += 1;
    }
    if (!std::isnan(raw_top)) c.seg_best = std::max(c.seg_best, raw_top);
    // The newest score goes in at the back and the oldest leaves at the front once there are more
    // than kRecentWindow.
    c.recent.push_back(raw_top);
    while (c.recent.size() > kRecentWindow) c.recent.pop_front();
}

std::mutex g_fallback_mu;
FallbackImageDecoder g_fallback;

struct RunOutput {
    std::vector<Detection> dets;
    float raw_top = 0;
};

// Runs the ONNX model and decodes its outputs before the tensors that own them are destroyed.
Result<RunOutput> run_onnx(OrtModel& m, std::vector<float>& input) {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[4] = {1, 3, kDetectorInputSide, kDetectorInputSide};
    // The tensor wraps input's memory without copying it, so the vector must stay alive and
    // unresized until Run returns.
    auto tensor = ort_call([&] {
        return Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    });
    if (!tensor) return std::unexpected(std::move(tensor).error().context("create input tensor"));

    const char* in_names[] = {"input"};
    const char* out_names[] = {"dets", "labels"};
    auto outs = ort_call([&] {
        return m.session.Run(Ort::RunOptions{nullptr}, in_names, &*tensor, 1, out_names, 2);
    });
    if (!outs) return std::unexpected(std::move(outs).error().context("session.run"));

    // Checks the element type before reading, since GetTensorData would otherwise reinterpret the
    // bytes of another type as floats. The span points into the output tensor and is valid while
    // outs lives.
    auto floats = [](Ort::Value& v) -> Result<std::span<const float>> {
        return ort_call([&] {
            auto info = v.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                throw std::runtime_error(fmt::format("element type {} is not float32",
                                                     static_cast<int>(info.GetElementType())));
            return std::span<const float>(v.GetTensorData<float>(), info.GetElementCount());
        });
    };
    auto boxes = floats((*outs)[0]);
    if (!boxes) return std::unexpected(std::move(boxes).error().context("extract boxes"));
    auto logits = floats((*outs)[1]);
    if (!logits) return std::unexpected(std::move(logits).error().context("extract class logits"));
    RunOutput r;
    r.dets = TRY(decode_model_outputs(*boxes, *logits));
    r.raw_top = raw_top_score(*logits);
    return r;
}

Result<RunOutput> run_coreml(const CoreMLSession& s, const std::vector<float>& input) {
    const std::uint64_t shape[4] = {1, 3, kDetectorInputSide, kDetectorInputSide};
    // The exported CoreML model has its own input and output names. Boxes are requested first and
    // logits second, to match the binding on the left.
    auto [boxes, logits] = TRY(s.run_two("tensors", input, shape, "concat_3", "linear_122"));
    RunOutput r;
    r.dets = TRY(decode_model_outputs(boxes.values, logits.values));
    r.raw_top = raw_top_score(logits.values);
    return r;
}

}  // namespace

// --------------------------------------------------------------- classes

const char* detector_class_name(std::uint32_t index) {
    return index < kClasses.size() ? kClasses[index].name : "unknown";
}

Detection detection_from_row(std::string_view class_name, float x1, float y1, float x2, float y2) {
    Detection d;
    // The given name is kept even when it matches no class, so an unlisted "cat" stays "cat" with
    // index kUnknownClass.
    d.className = std::string(class_name);
    d.classIndex = kUnknownClass;
    for (std::uint32_t i = 0; i < kClasses.size(); ++i)
        if (class_name == kClasses[i].name) {
            d.classIndex = i;
            break;
        }
    d.confidence = 1.0f;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    return d;
}

float detector_class_exponent(std::uint32_t index) { return index < kClasses.size() ? kClasses[index].k : 1.0f; }

nlohmann::json Detection::to_json() const {
    return nlohmann::json{{"classIndex", classIndex}, {"className", className}, {"confidence", confidence},
                          {"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}};
}

// --------------------------------------------------------------- input

Result<std::vector<float>> preprocess_pixels(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height) {
    if (width == 0 || height == 0) return fail("empty frame ({}x{})", width, height);
    // Widened to 64 bits before multiplying: a 40000 x 30000 frame needs 4.8 billion bytes, which
    // would wrap in 32 bits.
    const std::uint64_t need = std::uint64_t{width} * height * 4;
    if (rgba.size() < need) return fail("frame of {}x{} needs {} bytes, got {}", width, height, need, rgba.size());

    constexpr std::uint32_t S = kDetectorInputSide;
    // Each axis is scaled on its own with no padding, so the fractional boxes the model returns
    // apply directly to the original frame. Just two taps per axis are read: at 5760 pixels wide,
    // output column 0 blends columns 4 and 5 and ignores the rest of its ten.
    const auto cols = taps(width, S);
    const auto rows = taps(height, S);
    std::vector<float> out(kDetectorInputLen);
    const std::size_t stride = std::size_t{width} * 4;
    const std::size_t plane = std::size_t{S} * S;
    for (std::uint32_t y = 0; y < S; ++y) {
        const auto& ry = rows[y];
        const std::uint8_t* r0 = rgba.data() + ry.i0 * stride;
        const std::uint8_t* r1 = rgba.data() + ry.i1 * stride;
        for (std::uint32_t x = 0; x < S; ++x) {
            const auto& cx = cols[x];
            const std::size_t a = cx.i0 * 4, b = cx.i1 * 4;
            // Three channels are read from four-byte pixels, so alpha never reaches the model.
            for (int c = 0; c < 3; ++c) {
                float p00 = r0[a + c], p01 = r0[b + c], p10 = r1[a + c], p11 = r1[b + c];
                float top = p00 + cx.w * (p01 - p00);
                float bottom = p10 + cx.w * (p11 - p10);
                float v = (top + ry.w * (bottom - top)) / 255.0f;
                // Writes planar order, all of R, then G, then B, whereas the source is
                // interleaved. A full red sample of 255 becomes (1 - 0.485) / 0.229, about 2.25,
                // and a zero becomes about -2.12.
                out[c * plane + std::size_t{y} * S + x] = (v + (-kMean[c])) / kStd[c];
            }
        }
    }
    return out;
}

// --------------------------------------------------------------- outputs

float raw_top_score(std::span<const float> logits) {
    // Starting at 0 makes empty or all-NaN logits report 0. No calibration or threshold is
    // applied, so this differs from a detection's confidence.
    float best = 0;
    const std::size_t q = logits.size() / kLogitsPerQuery;
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t c = 0; c < kScoredClasses; ++c) {
            float p = sigmoid(logits[i * kLogitsPerQuery + c]);
            if (!std::isnan(p)) best = std::max(best, p);
        }
    return best;
}

Result<std::vector<Detection>> decode_model_outputs(std::span<const float> boxes, std::span<const float> logits) {
    const std::size_t L = logits.size(), B = boxes.size();
    // An empty tensor is an error here, not a frame without animals, so a broken model cannot pass
    // for an empty picture.
    if (L == 0 || L % kLogitsPerQuery != 0)
        return fail("class-logit tensor has {} values, not a multiple of {} — outputs swapped or the model "
                    "contract changed",
                    L, kLogitsPerQuery);
    const std::size_t q = L / kLogitsPerQuery;
    // Four box values go with eight logits. With 300 queries the sizes are 1200 and 2400; if
    // swapped, the 1200 taken as logits still divide by 8, but 2400 boxes are not the expected
    // 600, so it fails here.
    if (B != L / 2)
        return fail("box tensor has {} values, expected {} for {} queries — outputs swapped or the model contract "
                    "changed",
                    B, L / 2, q);
    return decode_detections(boxes, logits, q, std::span<const float>(kExponents));
}

// Picks candidates by raw probability, calibrates them, converts boxes to clamped corners, then
// suppresses overlaps, drops border slivers and caps the count. Without exponents the raw
// probability is the score.
std::vector<Detection> decode_detections(std::span<const float> boxes, std::span<const float> logits,
                                         std::size_t queries, std::optional<std::span<const float>> exponents) {
    struct Cand {
        std::size_t q;
        float p;
        std::uint32_t c;
    };
    std::vector<Cand> cands;
    // Limits the loop to queries that both buffers fully cover, so a direct caller with short
    // spans cannot cause a read past the end.
    queries = std::min({queries, logits.size() / kLogitsPerQuery, boxes.size() / 4});
    for (std::size_t q = 0; q < queries; ++q)
        for (std::uint32_t c = 0; c < kScoredClasses; ++c) {
            // One query can yield several candidates, up to one per class, all sharing the same
            // box. A NaN logit fails the comparison and yields none.
            float p = sigmoid(logits[q * kLogitsPerQuery + c]);
            if (p >= kMinCandidate) cands.push_back({q, p, c});
        }
    // Keeps at most as many candidates as there are queries, ranked by raw probability, because
    // calibration has not happened yet.
    if (cands.size() > queries) {
        std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.p > b.p; });
        cands.resize(queries);
    }
    std::vector<Detection> dets;
    for (const auto& cd : cands) {
        float k = (exponents && cd.c < exponents->size()) ? (*exponents)[cd.c] : 1.0f;
        // Exponents below 1 raise scores between 0 and 1: a bird at raw 0.33 comes out at about
        // 0.51.
        float score = std::max(0.0f, std::min(1.0f, std::pow(cd.p, k)));
        if (!(score >= kMinScore)) continue;
        const float* b = boxes.data() + cd.q * 4;
        // Converts centre and size to corners and cuts them to the frame: centre 0.1 with width
        // 0.4 gives -0.1 to 0.3, stored as 0 to 0.3.
        float x1 = clamp01(b[0] - b[2] * 0.5f), y1 = clamp01(b[1] - b[3] * 0.5f);
        float x2 = clamp01(b[0] + b[2] * 0.5f), y2 = clamp01(b[1] + b[3] * 0.5f);
        // Drops boxes left without area after clamping. A NaN centre or size ends here too, since
        // both edges clamp to 0.
        if (!(x1 < x2) || !(y1 < y2)) continue;
        dets.push_back({detector_class_name(cd.c), cd.c, score, x1, y1, x2, y2});
    }
    dets = apply_nms(std::move(dets));
    // Removes slivers along a frame edge: a box from 0 to 0.08 goes, one from 0 to 0.15 stays.
    // This runs after suppression, so a sliver may already have removed a weaker box.
    std::erase_if(dets, [](const Detection& d) {
        bool thin_x = (d.x1 <= 0.01f || d.x2 >= 0.99f) && (d.x2 - d.x1) < 0.1f;
        bool thin_y = (d.y1 <= 0.01f || d.y2 >= 0.99f) && (d.y2 - d.y1) < 0.1f;
        return thin_x || thin_y;
    });
    if (dets.size() > kMaxDetections) {
        std::stable_sort(dets.begin(), dets.end(),
                         [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
        dets.resize(kMaxDetections);
    }
    return dets;
}

// Greedy pass from the strongest box down: each survivor removes the weaker boxes it overlaps or
// nests with, whatever their class. The result is in descending confidence, and equal scores keep
// their input order.
std::vector<Detection> apply_nms(std::vector<Detection> dets) {
    std::stable_sort(dets.begin(), dets.end(),
                     [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
    // Slack for rounding, so that boxes sharing an edge still count as nested.
    constexpr float tol = 1e-6f;
    auto area = [](const Detection& d) { return (d.x2 - d.x1) * (d.y2 - d.y1); };
    auto inside = [](const Detection& in, const Detection& out) {
        return in.x1 >= out.x1 - tol && in.y1 >= out.y1 - tol && in.x2 <= out.x2 + tol && in.y2 <= out.y2 + tol;
    };
    std::vector<bool> gone(dets.size(), false);
    std::vector<Detection> kept;
    for (std::size_t i = 0; i < dets.size(); ++i) {
        // A box already removed must not remove others in turn.
        if (gone[i]) continue;
        const auto& a = dets[i];
        kept.push_back(a);
        for (std::size_t j = i + 1; j < dets.size(); ++j) {
            if (gone[j]) continue;
            const auto& b = dets[j];
            float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
            float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
            float inter = iw * ih;
            float uni = area(a) + area(b) - inter;
            // Intersection over union. Two boxes of equal height, 0.5 wide and shifted by 0.1,
            // give 0.4 / 0.6, about 0.67, and the weaker goes; shifted by 0.15 they give about
            // 0.54 and both stay. The test on uni avoids dividing by zero.
            bool overlap = uni > 0 && inter / uni > 0.6f;
            // Nesting counts in both directions and at any size ratio, so a strong small box also
            // removes a weaker large one around it.
            if (overlap || inside(b, a) || inside(a, b)) gone[j] = true;
        }
    }
    return kept;
}

// --------------------------------------------------------------- run

Result<std::vector<Detection>> run_rtdetr_sync(const ModelSession& session, std::span<const std::uint8_t> rgba,
                                               std::uint32_t width, std::uint32_t height) {
    // Bad frame sizes return here, before any inference or counting.
    auto input = TRY(preprocess_pixels(rgba, width, height));
    auto dump_key = detr_debug::dump_input(rgba, width, height, input);
    RunOutput out;
    if (auto* m = session.onnx()) {
        out = TRY(run_onnx(*m, input));
    } else if (auto* c = session.coreml()) {
        out = TRY(run_coreml(*c, input));
    } else {
        return fail("empty model session");
    }
    if (dump_key) detr_debug::log_detections(*dump_key, out.dets);
    // Reached after a successful run, so failed frames do not enter the statistics.
    record_run(out.raw_top, out.dets);
    return std::move(out.dets);
}

// --------------------------------------------------------------- statistics

nlohmann::json DetectorRuntimeStats::to_json() const {
    nlohmann::json j{{"imagesSeen", imagesSeen}, {"imagesNoDetection", imagesNoDetection},
                     {"recentWindow", recentWindow}};
    // The key is present even without a value, as null, so readers can tell "no runs yet" from a
    // score of 0.
    j["maxRawScoreRecent"] = maxRawScoreRecent ? nlohmann::json(*maxRawScoreRecent) : nlohmann::json(nullptr);
    return j;
}

DetectorRuntimeStats detector_runtime_stats() {
    auto& c = counters();
    std::lock_guard lock(c.mu);
    DetectorRuntimeStats s;
    s.imagesSeen = c.seen;
    s.imagesNoDetection = c.no_detection;
    // The maximum is recomputed on each call because old scores leave the window, so a running
    // maximum could not come back down. The two counts are not limited to that window.
    for (float v : c.recent) {
        if (std::isnan(v)) continue;
        s.maxRawScoreRecent = s.maxRawScoreRecent ? std::max(*s.maxRawScoreRecent, v) : v;
    }
    return s;
}

std::optional<std::string> take_detector_segment_summary() {
    auto& c = counters();
    std::unique_lock lock(c.mu);
    // Also keeps the percentage below from dividing by zero.
    if (c.seg_seen == 0) return std::nullopt;
    auto seen = c.seg_seen, none = c.seg_no_detection;
    float best = c.seg_best;
    c.seg_seen = 0;
    c.seg_no_detection = 0;
    c.seg_best = 0;
    // The values are copied and reset under one lock, so no run is lost or counted twice between
    // summaries. Formatting and the accelerator lookup then happen without blocking record_run.
    lock.unlock();
    double share = static_cast<double>(none) * 100.0 / static_cast<double>(seen);
    return fmt::format("[detector] batch summary: {} photo(s), {} without an animal ≥ {}          ({:.0f} %), best raw "
                       "score {:.3f}, on {}",
                       seen, none, 0.5, share, best, accelerator("RTDETR").value_or("?"));
}

void reset_detector_counters_for_tests() {
    auto& c = counters();
    std::lock_guard lock(c.mu);
    c.recent.clear();
    c.seen = c.no_detection = c.seg_seen = c.seg_no_detection = 0;
    c.seg_best = 0;
}

// --------------------------------------------------------------- JPEG

void set_fallback_image_decoder(FallbackImageDecoder decoder) {
    std::lock_guard lock(g_fallback_mu);
    g_fallback = std::move(decoder);
}

namespace {

// Shared tail of both decode_jpeg_bytes overloads: passes on a decoded JPEG, or tries the
// installed fallback for failures other than TooLarge.
Result<RgbaImage> decode_jpeg_or_other(std::span<const std::uint8_t> bytes,
                                       std::expected<image_source::DecodedFrame, image_source::FullJpegError> jpeg) {
    if (jpeg) return RgbaImage{std::move(jpeg->rgba), jpeg->width, jpeg->height};
    // A picture too large to decode is as large for every other decoder.
    if (jpeg.error().kind == image_source::FullJpegError::Kind::TooLarge)
        return std::unexpected(Error(jpeg.error().message).context("JPEG decode"));
    const std::string tj_error = std::move(jpeg.error().message);
    FallbackImageDecoder fallback;
    {
        std::lock_guard lock(g_fallback_mu);
        // Copied under the lock and called outside it, so a slow decode blocks neither other
        // decodes nor a replacement of the fallback.
        fallback = g_fallback;
    }
    // The JPEG error is reported just when there is no fallback; once a fallback has run, its own
    // error is returned instead.
    if (!fallback) return std::unexpected(Error(tj_error).context("JPEG decode"));
    auto img = fallback(bytes);
    if (!img) return std::unexpected(std::move(img).error().context("JPEG decode"));
    return img;
}

}  // namespace

Result<RgbaImage> decode_jpeg_bytes(std::span<const std::uint8_t> bytes) {
    return decode_jpeg_or_other(bytes, image_source::decode_jpeg_full(bytes));
}

Result<RgbaImage> decode_jpeg_bytes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t> reuse) {
    return decode_jpeg_or_other(bytes, image_source::decode_jpeg_full(bytes, std::move(reuse)));
}

namespace {

std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> px, std::uint32_t width,
                                                     std::uint32_t height, int pixel_format, int quality) {
    const std::size_t channels = static_cast<std::size_t>(tjPixelSize[pixel_format]);
    // JPEG stores width and height in 16 bits, hence the 65535 limit.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) return std::nullopt;
    // A longer buffer is accepted and its tail ignored; a shorter one would be read past its end.
    if (px.size() < std::size_t{width} * channels * height) return std::nullopt;
    tjhandle h = tjInitCompress();
    if (!h) return std::nullopt;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With buf null, TurboJPEG allocates the output itself, so it has to be released with tjFree
    // after the copy, also when compression fails.
    int rc = tjCompress2(h, px.data(), static_cast<int>(width), static_cast<int>(width * channels),
                         static_cast<int>(height), pixel_format, &buf, &size, TJSAMP_420, quality, 0);
    std::optional<std::vector<std::uint8_t>> out;
    if (rc == 0 && buf) out.emplace(buf, buf + size);
    if (buf) tjFree(buf);
    tjDestroy(h);
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                         std::uint32_t height, int quality) {
    return encode_jpeg(rgb, width, height, TJPF_RGB, quality);
}

std::optional<std::vector<std::uint8_t>> encode_jpeg_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height, int quality) {
    // RGBX: the encoder skips the fourth byte itself, so no RGB copy is made.
    return encode_jpeg(rgba, width, height, TJPF_RGBX, quality);
}

// --------------------------------------------------------------- identify stage

Result<IdentifyDetections> identify_detector_stage(const ModelSession& session, std::span<const std::uint8_t> jpeg,
                                                   std::string_view lr_id,
                                                   std::chrono::steady_clock::time_point queued_at,
                                                   const std::function<void(std::string_view)>& perf_log) {
    using ms = std::chrono::duration<double, std::milli>;
    auto t0 = std::chrono::steady_clock::now();
    // Time between queueing and the start of this stage, kept apart from decoding and inference in
    // the log line.
    double queue_ms = ms(t0 - queued_at).count();
    IdentifyDetections out;
    out.frame = TRY(decode_jpeg_bytes(jpeg));
    auto t1 = std::chrono::steady_clock::now();
    // A failure here or in decoding returns early, so the performance line describes completed
    // stages alone.
    out.detections = TRY(run_rtdetr_sync(session, out.frame.rgba, out.frame.width, out.frame.height));
    auto t2 = std::chrono::steady_clock::now();
    if (perf_log)
        perf_log(fmt::format("stage=rtdetr lr_id={} px={}x{} queue_ms={:.1f} decode_ms={:.1f} infer_ms={:.1f}", lr_id,
                             out.frame.width, out.frame.height, queue_ms, ms(t1 - t0).count(),
                             ms(t2 - t1).count()));
    // The decoded frame goes back with the boxes, so the caller need not decode the JPEG again.
    return out;
}

// --------------------------------------------------------------- probe input

Result<AneProbeSpec> ane_probe_spec(std::span<const std::uint8_t> reference_jpeg) {
    auto img = decode_jpeg_bytes(reference_jpeg);
    if (!img) return std::unexpected(std::move(img).error().context("decode the embedded ANE probe reference image"));
    auto values = TRY(preprocess_pixels(img->rgba, img->width, img->height));
    // Uses the same input name, shape and logit output name as run_coreml, and the same
    // preprocessing as a real frame. Renaming them for one means renaming them for both.
    return AneProbeSpec("tensors", {1, 3, kDetectorInputSide, kDetectorInputSide}, "linear_122", std::move(values),
                        false);
}

}  // namespace quillo_core::inference
