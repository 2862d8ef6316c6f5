/*
 * Judges how sharp a detected animal is, by computing a set of named measures on its crop and
 * feeding them to a small linear classifier embedded in the program.
 * FocusAdvancedEngine::score_detection cuts the crop, gets a subject mask, measures Laplacian
 * variance in several ways, and picks a centre of interest from a confident eye or from saliency.
 * classify then matches the measures to the classifier's features by name and turns them into
 * three probabilities and a label. The rest loads the models, finds their files, and reads or
 * writes the classifier and eye records as JSON.
 */
#include "core/quality/focus_advanced.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/support/config.h"
#include "core/support/float_cast.h"
#include "core/models/search_paths.h"
#include "core/quality/saliency.h"

namespace quillo_core::focus_advanced {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The included text is the initialiser itself, so it must be a string literal expression.
constexpr std::string_view kEmbeddedClassifier =
#include "core/quality/focus_classifier.json.inc"
    ;

// ------------------------------------------------------------ strict JSON

Result<json> parse_unique_top_level(std::string_view text) {
    std::set<std::string> seen;
    std::string repeated;
    // The parser would silently keep the last of two equal keys, so each key is noted as it is
    // read. Depth 1 means the keys of the outermost object; repeats inside nested objects pass.
    // Returning true keeps every value in the document.
    auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
            auto k = parsed.get<std::string>();
            if (!seen.insert(k).second && repeated.empty()) repeated = k;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!repeated.empty()) return fail("duplicate field `{}`", repeated);
    if (!doc.is_object()) return fail("expected an object");
    return doc;
}

// Returns a pointer into the given object, not a copy: it is valid as long as that object lives
// and is not changed.
Result<const json*> field(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return fail("missing field `{}`", key);
    return &*it;
}

// Integers are accepted too and converted; strings, booleans and null are refused.
Result<double> number(const json& v, std::string_view key) {
    if (!v.is_number()) return fail("invalid type for `{}`: expected a number", key);
    return v.get<double>();
}

Result<std::vector<double>> numbers(const json& v, std::string_view key) {
    if (!v.is_array()) return fail("invalid type for `{}`: expected an array of numbers", key);
    std::vector<double> out;
    for (const auto& e : v) out.push_back(TRY(number(e, key)));
    return out;
}

Result<std::vector<std::string>> texts(const json& v, std::string_view key) {
    if (!v.is_array()) return fail("invalid type for `{}`: expected an array of strings", key);
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return fail("invalid type for `{}`: expected an array of strings", key);
        out.push_back(e.get<std::string>());
    }
    return out;
}

// ------------------------------------------------------------ pixels

// Clamps to [0, 1]; NaN counts as 0.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the system time cannot distort a duration.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The Laplacian variance of a plane.
float laplacian_variance(std::span<const float> plane, std::uint32_t w, std::uint32_t h) {
    const auto lap = saliency::laplacian(plane, w, h);
    return saliency::mean_var(lap).second;
}

// The first value is a saliency-weighted variance of the Laplacian. The second divides it by the
// weighted variance of the grey values, so that raising the contrast alone hardly changes it.
struct SalwStats {
    float lap_salw = 0;
    float lap_salw_norm = 0;
};

// Laplacian energy weighted by the saliency map, on the crop shrunk to at
// most 256 pixels on its longer side.
SalwStats saliency_weighted(std::span<const float> grey, std::uint32_t cw, std::uint32_t ch, double& saliency_ms) {
    std::vector<float> small;
    std::span<const float> g = grey;
    std::uint32_t sw = cw, sh = ch;
    // Below 1 only when the crop is larger than the limit, so small crops are never enlarged. 1024
    // x 512 gives 0.25 and becomes 256 x 128; a very thin side stays at least 1 pixel.
    const float s = 256.0f / static_cast<float>(std::max(cw, ch));
    if (s < 1.0f) {
        sw = std::max<std::uint32_t>(float_cast::to_u32(std::floor(s * static_cast<float>(cw))), 1);
        sh = std::max<std::uint32_t>(float_cast::to_u32(std::floor(s * static_cast<float>(ch))), 1);
        small = saliency::resize_area(grey, cw, ch, sw, sh);
        g = small;
    }
    const auto t = Clock::now();
    const auto sal = saliency::saliency(g, sw, sh);
    saliency_ms += ms_since(t);
    const auto lap = saliency::laplacian(g, sw, sh);
    const std::size_t n = std::min({sal.size(), lap.size(), g.size()});
    // Starts just above 0 so that a map without any saliency divides by a nonzero sum and yields 0
    // rather than NaN.
    double sum_s = 1e-9, sum_sl = 0, sum_sg = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_s += sal[i];
        sum_sl += double{sal[i]} * lap[i];
        sum_sg += double{sal[i]} * g[i];
    }
    // The weighted means have to be complete before the second loop can sum the squared deviations
    // from them.
    const double mu_l = sum_sl / sum_s, mu_g = sum_sg / sum_s;
    double vl = 0, vg = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dl = lap[i] - mu_l, dg = g[i] - mu_g;
        vl += sal[i] * dl * dl;
        vg += sal[i] * dg * dg;
    }
    // The 1e-6 keeps the ratio finite on a crop of one flat grey.
    return {static_cast<float>(vl / sum_s), static_cast<float>((vl / sum_s) / (vg / sum_s + 1e-6))};
}

}  // namespace

// ------------------------------------------------------------ classifier

Result<ClassifierSpec> ClassifierSpec::parse(std::string_view json_text) {
    const json doc = TRY(parse_unique_top_level(json_text));
    // All keys are checked before any is read: indexing a const document with an absent key is
    // undefined behaviour in this library, not an error.
    for (const char* key : {"features", "log1p_features", "scaler_mean", "scaler_scale", "coef", "intercept",
                            "classes", "medians", "T_net", "T_flou"})
        TRY(field(doc, key));
    ClassifierSpec c;
    c.features = TRY(texts(doc["features"], "features"));
    c.log1p_features = TRY(texts(doc["log1p_features"], "log1p_features"));
    c.scaler_mean = TRY(numbers(doc["scaler_mean"], "scaler_mean"));
    c.scaler_scale = TRY(numbers(doc["scaler_scale"], "scaler_scale"));
    const auto& coef = doc["coef"];
    if (!coef.is_array()) return fail("invalid type for `coef`: expected an array of arrays of numbers");
    for (const auto& row : coef) c.coef.push_back(TRY(numbers(row, "coef")));
    c.intercept = TRY(numbers(doc["intercept"], "intercept"));
    c.classes = TRY(texts(doc["classes"], "classes"));
    const auto& medians = doc["medians"];
    if (!medians.is_object()) return fail("invalid type for `medians`: expected an object");
    for (const auto& [k, v] : medians.items()) c.medians[k] = TRY(number(v, "medians"));
    c.T_net = TRY(number(doc["T_net"], "T_net"));
    c.T_flou = TRY(number(doc["T_flou"], "T_flou"));

    // The evaluation indexes these by feature and by class: lengths that
    // disagree would read past an array.
    const std::size_t nf = c.features.size();
    if (c.scaler_mean.size() != nf || c.scaler_scale.size() != nf)
        return fail("classifier: {} features but {} means and {} scales", nf, c.scaler_mean.size(),
                    c.scaler_scale.size());
    // classify works on exactly three classes in fixed arrays, so any other count is refused.
    if (c.intercept.size() != 3 || c.coef.size() != 3)
        return fail("classifier: 3 classes expected, {} intercepts and {} coefficient rows", c.intercept.size(),
                    c.coef.size());
    for (const auto& row : c.coef)
        if (row.size() != nf) return fail("classifier: a coefficient row has {} values for {} features", row.size(), nf);
    return c;
}

// Parsed on first use and kept for the life of the program. Initialisation of a local static is
// thread-safe, so parallel first callers share one instance.
const ClassifierSpec& CLASSIFIER() {
    static const ClassifierSpec spec = [] {
        auto parsed = ClassifierSpec::parse(kEmbeddedClassifier);
        // The document is part of the program: a parse failure is a build fault.
        if (!parsed) throw std::logic_error("focus_classifier.json embarqué est malformé: " + parsed.error().to_string());
        return std::move(*parsed);
    }();
    return spec;
}

// A linear model followed by a softmax. Each feature is standardised with its mean and scale,
// multiplied by one coefficient per class and added to that class's intercept. The row order is
// fixed by the code below: 0 feeds p_flou, 1 p_acceptable, 2 p_net.
Classification classify(const ClassifierSpec& spec, const std::map<std::string, float>& features) {
    const std::set<std::string> log1p(spec.log1p_features.begin(), spec.log1p_features.end());
    std::array<double, 3> logits{};
    for (std::size_t k = 0; k < 3; ++k) logits[k] = spec.intercept[k];
    for (std::size_t i = 0; i < spec.features.size(); ++i) {
        const auto& name = spec.features[i];
        double v;
        auto it = features.find(name);
        // A feature that is absent or NaN takes its median, or 0 without one. This happens before
        // the logarithm, so medians are on the raw scale.
        if (it != features.end() && !std::isnan(it->second)) {
            v = it->second;
        } else {
            auto m = spec.medians.find(name);
            v = m != spec.medians.end() ? m->second : 0.0;
        }
        // Negative values are raised to 0 first, which keeps the logarithm defined; 0 stays 0.
        if (log1p.contains(name)) v = std::log(std::max(v, 0.0) + 1.0);
        const double z = (v - spec.scaler_mean[i]) / spec.scaler_scale[i];
        for (std::size_t k = 0; k < 3; ++k) logits[k] += spec.coef[k][i] * z;
    }
    // Subtracting the largest logit leaves the ratios unchanged and keeps exp from overflowing.
    // Logits 1000, 999 and 998 become 1, 0.368 and 0.135, hence about 0.67, 0.24 and 0.09.
    const double m = std::max({logits[0], logits[1], logits[2]});
    std::array<double, 3> e{};
    for (std::size_t k = 0; k < 3; ++k) e[k] = std::exp(logits[k] - m);
    const double sum = e[0] + e[1] + e[2];
    Classification c;
    c.p_flou = static_cast<float>(e[0] / sum);
    c.p_acceptable = static_cast<float>(e[1] / sum);
    c.p_net = static_cast<float>(e[2] / sum);
    // The order matters: when both thresholds are reached, sharp wins. Thresholds are narrowed to
    // float so both sides are compared at the same precision. Reaching neither gives soft.
    if (c.p_net >= static_cast<float>(spec.T_net))
        c.label = "sharp";
    else if (c.p_flou >= static_cast<float>(spec.T_flou))
        c.label = "blurry";
    else
        c.label = "soft";
    return c;
}

// ------------------------------------------------------------ eye record

namespace {

// A 32-bit value as the double of its shortest decimal form, so that 0.41f
// is written 0.41 and not 0.4099999964237213; not finite gives null.
nlohmann::ordered_json shortest_float(float v) {
    if (!std::isfinite(v)) return nullptr;
    return float_cast::shortest_double(v);
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here, so equal records give equal
// text. Without eyes the list is written as an empty array, not left out.
nlohmann::ordered_json EyeInfo::to_json() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : eyes) {
        nlohmann::ordered_json o;
        o["x"] = shortest_float(e.x);
        o["y"] = shortest_float(e.y);
        o["confidence"] = shortest_float(e.confidence);
        list.push_back(std::move(o));
    }
    nlohmann::ordered_json o;
    o["eyes"] = std::move(list);
    o["threshold_used"] = threshold_used;
    return o;
}

std::string EyeInfo::to_json_text() const { return to_json().dump(); }

// One bad eye fails the whole record. Null does not count as a number, so an eye with a null
// coordinate is refused.
Result<EyeInfo> EyeInfo::parse(std::string_view json_text) {
    const json doc = TRY(parse_unique_top_level(json_text));
    const json* eyes = TRY(field(doc, "eyes"));
    const json* threshold = TRY(field(doc, "threshold_used"));
    if (!eyes->is_array()) return fail("invalid type for `eyes`: expected an array");
    EyeInfo info;
    info.threshold_used = TRY(number(*threshold, "threshold_used"));
    for (const auto& e : *eyes) {
        if (!e.is_object()) return fail("invalid type for an eye: expected an object");
        EyeCandidate c;
        c.x = static_cast<float>(TRY(number(*TRY(field(e, "x")), "x")));
        c.y = static_cast<float>(TRY(number(*TRY(field(e, "y")), "y")));
        c.confidence = static_cast<float>(TRY(number(*TRY(field(e, "confidence")), "confidence")));
        info.eyes.push_back(c);
    }
    return info;
}

// ------------------------------------------------------------ features

std::array<float, 3> lap_local_percentiles(std::span<const float> grey, std::uint32_t w, std::uint32_t h,
                                           std::optional<std::span<const std::uint8_t>> mask) {
    // Declared outside the branch because img may view it until the function ends.
    std::vector<float> shrunk;
    std::span<const float> img = grey;
    std::uint32_t ww = w, wh = h;
    // Shrinks when the longer side exceeds 512: 1024 x 768 becomes 512 x 384. The window of the
    // box filters below is thus a similar share of every large crop.
    const float s = 512.0f / static_cast<float>(std::max(w, h));
    if (s < 1.0f) {
        ww = std::max<std::uint32_t>(float_cast::to_u32(std::floor(s * static_cast<float>(w))), 1);
        wh = std::max<std::uint32_t>(float_cast::to_u32(std::floor(s * static_cast<float>(h))), 1);
        const auto along_x = saliency::resize_area_1d(grey, w, h, ww, 0);
        shrunk = saliency::resize_area_1d(along_x, ww, h, wh, 1);
        img = shrunk;
    }
    const auto lap = saliency::laplacian(img, ww, wh);
    std::vector<float> lap2(lap.size());
    for (std::size_t i = 0; i < lap.size(); ++i) lap2[i] = lap[i] * lap[i];
    // Local variance without a loop per window: the local mean of the squares minus the square of
    // the local mean. Rounding can make that slightly negative, hence the floor at 0.
    const auto mean = saliency::box_filter(lap, ww, wh, 32, true, false);
    const auto mean2 = saliency::box_filter(lap2, ww, wh, 32, true, false);
    std::vector<float> var(mean.size());
    for (std::size_t i = 0; i < var.size(); ++i) var[i] = std::max(mean2[i] - mean[i] * mean[i], 0.0f);

    std::vector<float> chosen;
    // A mask whose length does not match the crop is ignored, as if none had been given.
    if (mask && mask->size() == std::size_t{w} * h) {
        std::vector<float> m(mask->size());
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = (*mask)[i] ? 1.0f : 0.0f;
        // Nearest-neighbour scaling keeps the mask at 0 or 1 instead of blending its edges, and
        // gives it the size of the variance map so that one index serves both.
        const auto mr = saliency::resize_nearest(m, w, h, ww, wh);
        for (std::size_t i = 0; i < var.size() && i < mr.size(); ++i)
            if (mr[i] > 0.0f) chosen.push_back(var[i]);
        // Fewer than 50 subject pixels are too few for percentiles, so the whole crop is used.
        if (chosen.size() < 50) chosen = var;
    } else {
        chosen = var;
    }
    const auto p = saliency::percentiles_multi(chosen, {90.0, 95.0, 100.0});
    return {p[0], p[1], p[2]};
}

// ------------------------------------------------------------ engine

Result<FocusAdvancedEngine> FocusAdvancedEngine::load(const fs::path& mask_path,
                                                      const std::optional<fs::path>& eye_path, bool accelerate,
                                                      std::size_t copies) {
    // Zero copies would build an eye detector without a session, which its constructor rejects by
    // throwing.
    copies = std::max<std::size_t>(copies, 1);
    auto masker = TRY_CTX("chargement du masque du sujet", subject_mask::SubjectMasker::load(mask_path, accelerate, copies));
    std::optional<eye_detector::EyeDetector> eyes;
    // Without a path the engine works with no eye detector, but a path that is given and cannot be
    // loaded fails the whole load.
    if (eye_path) {
        std::vector<inference::ModelSession> sessions;
        for (std::size_t i = 0; i < copies; ++i)
            sessions.push_back(TRY_CTX("chargement du détecteur d'œil",
                                       eye_detector::load_session(*eye_path, accelerate, "EYE_DETECTOR")));
        eyes.emplace(std::move(sessions));
    }
    return FocusAdvancedEngine(std::move(masker), std::move(eyes));
}

FocusAdvancedEngine::FocusAdvancedEngine(subject_mask::SubjectMasker masker,
                                         std::optional<eye_detector::EyeDetector> eyes)
    : masker_(std::move(masker)), eyes_(std::move(eyes)) {}

std::optional<FocusAdvancedResult> FocusAdvancedEngine::score_detection(std::span<const std::uint8_t> rgba,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        float x, float y, float w, float h,
                                                                        bool use_eyes) const {
    const auto started = Clock::now();
    FocusAdvancedResult out;

    // 1. Box.
    x = clamp01(x);
    y = clamp01(y);
    w = clamp01(w);
    h = clamp01(h);
    if (width == 0 || height == 0 || rgba.size() < std::uint64_t{width} * height * 4) return std::nullopt;
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    // Edges are rounded outwards so that partly covered pixels belong to the crop: on 1000 pixels,
    // x = 0.1004 and w = 0.2 give 100 to 301, the end excluded.
    const std::uint32_t left = float_cast::to_u32(std::floor(x * fw));
    const std::uint32_t top = float_cast::to_u32(std::floor(y * fh));
    const std::uint32_t right = std::min(width, float_cast::to_u32(std::ceil((x + w) * fw)));
    const std::uint32_t bottom = std::min(height, float_cast::to_u32(std::ceil((y + h) * fh)));
    // Must come before the subtractions, which are unsigned and would wrap to huge sizes.
    if (right <= left || bottom <= top) return std::nullopt;
    const std::uint32_t cw = right - left, ch = bottom - top;
    if (cw < kMinCropSide || ch < kMinCropSide) return std::nullopt;

    // 2. Crop: packed RGB for the networks, grey for the measures.
    const std::size_t n = std::size_t{cw} * ch;
    std::vector<std::uint8_t> rgb(n * 3);
    std::vector<float> grey(n);
    for (std::uint32_t r = 0; r < ch; ++r) {
        const std::uint8_t* row = rgba.data() + (std::size_t{top + r} * width + left) * 4;
        for (std::uint32_t c = 0; c < cw; ++c) {
            const std::size_t i = std::size_t{r} * cw + c;
            rgb[i * 3] = row[c * 4];
            rgb[i * 3 + 1] = row[c * 4 + 1];
            rgb[i * 3 + 2] = row[c * 4 + 2];
            grey[i] = 0.299f * row[c * 4] + 0.587f * row[c * 4 + 1] + 0.114f * row[c * 4 + 2];
        }
    }

    // 3. Radius of the patch and of the salient window.
    const std::uint64_t diag2 = std::uint64_t{cw} * cw + std::uint64_t{ch} * ch;
    // 5 % of the crop's diagonal, held between 14 and 80: a 600 x 800 crop gives 50, and a 48 x 48
    // crop gives 3, raised to 14.
    const std::int32_t radius = std::clamp<std::int32_t>(
        static_cast<std::int32_t>(std::round(0.05f * std::sqrt(static_cast<float>(diag2)))), 14, 80);

    // 4. Subject mask.
    auto t = Clock::now();
    auto mask = masker_.mask(rgb, cw, ch);
    out.mask_ms = ms_since(t);
    // The mask is required, so its failure ends the rating; a failure of the eye detector further
    // down merely leads to the saliency path.
    if (!mask) return std::nullopt;
    const std::size_t subject = static_cast<std::size_t>(std::ranges::count_if(*mask, [](std::uint8_t b) { return b != 0; }));

    // 5. Saliency-weighted Laplacian statistics.
    const SalwStats salw = saliency_weighted(grey, cw, ch, out.saliency_ms);

    // 6. Local variance percentiles, whole crop and subject only.
    t = Clock::now();
    const auto all = lap_local_percentiles(grey, cw, ch, std::nullopt);
    const auto subj = lap_local_percentiles(grey, cw, ch, std::span<const std::uint8_t>(*mask));
    out.laplacian_ms = ms_since(t);

    // 7. Centre of interest: a confident eye, else the most salient point of
    // the subject.
    std::optional<std::pair<std::int64_t, std::int64_t>> centre;
    std::vector<eye_detector::RawEyeCandidate> eyes_found;
    if (use_eyes && eyes_) {
        t = Clock::now();
        auto found = eyes_->detect(rgb, cw, ch);
        out.eye_ms = ms_since(t);
        if (found) {
            eyes_found = std::move(*found);
            // Set as soon as the detector has run, even if it found nothing, so a caller can tell
            // no eyes from no detection.
            out.eye_info.emplace();
            // The detector returns the most confident eye first, so testing the front is enough.
            // Weaker eyes do not set the centre but are still recorded in step 10.
            if (!eyes_found.empty() && eyes_found.front().score >= kEyeThreshold)
                centre = std::pair{float_cast::to_i64(std::round(eyes_found.front().x)),
                                   float_cast::to_i64(std::round(eyes_found.front().y))};
        }
    }
    if (!centre) {
        t = Clock::now();
        auto weights = saliency::saliency(grey, cw, ch);
        out.saliency_ms += ms_since(t);
        // Saliency outside the subject is zeroed so that a striking background cannot attract the
        // centre.
        for (std::size_t i = 0; i < weights.size() && i < mask->size(); ++i)
            if ((*mask)[i] == 0) weights[i] = 0.0f;
        auto at = saliency::salient_center(weights, cw, ch, radius);
        // The crop is at least 48 pixels on a side, which the centre search needs.
        const auto [sx, sy] = at ? *at : std::pair<std::uint32_t, std::uint32_t>{cw / 2, ch / 2};
        // Signed 64-bit, because the patch bounds below subtract the radius and may go under 0
        // before they are clipped.
        centre = std::pair{std::int64_t{sx}, std::int64_t{sy}};
    }

    // 8. Patch around the centre.
    t = Clock::now();
    float lap_patch_m = 0;
    {
        const auto [cx, cy] = *centre;
        // The window is cut at the crop's edges, not shifted: a centre at 10 with radius 50 covers
        // 0 to 60, the end excluded.
        const std::int64_t x0 = std::max<std::int64_t>(cx - radius, 0), x1 = std::min<std::int64_t>(cx + radius, cw);
        const std::int64_t y0 = std::max<std::int64_t>(cy - radius, 0), y1 = std::min<std::int64_t>(cy + radius, ch);
        std::optional<float> patch_var;
        if (x1 - x0 >= 8 && y1 - y0 >= 8) {
            const auto pw = static_cast<std::uint32_t>(x1 - x0), ph = static_cast<std::uint32_t>(y1 - y0);
            std::vector<float> patch(std::size_t{pw} * ph);
            for (std::uint32_t r = 0; r < ph; ++r)
                std::copy_n(grey.data() + (static_cast<std::size_t>(y0) + r) * cw + static_cast<std::size_t>(x0), pw,
                            patch.data() + std::size_t{r} * pw);
            // Every patch is brought to 64 x 64 so that its variance is measured at one size
            // whatever the radius. If resizing fails, the whole crop's variance stands in.
            if (auto big = saliency::resize_cubic(patch, pw, ph, 64, 64)) patch_var = laplacian_variance(*big, 64, 64);
        }
        lap_patch_m = patch_var ? *patch_var : laplacian_variance(grey, cw, ch);
    }
    // Added to the time of step 6, so this field covers both Laplacian stages, as saliency_ms
    // covers steps 5 and 7.
    out.laplacian_ms += ms_since(t);

    // 9. Share of the crop the subject covers.
    const float subj_frac = static_cast<float>(subject) / static_cast<float>(n);

    // 10. Eyes as fractions of the photo.
    if (out.eye_info) {
        // A box at x = 0.2 with w = 0.5 and an eye at pixel 100 of a 400-pixel crop give 0.2 + 0.5
        // * 0.25 = 0.325. This uses the box as clamped, before its edges were rounded to pixels.
        for (const auto& e : eyes_found)
            out.eye_info->eyes.push_back({x + w * (e.x / static_cast<float>(cw)),
                                          y + h * (e.y / static_cast<float>(ch)), e.score});
    }

    // 11. Classify.
    const std::map<std::string, float> features = {
        {"lap_salw", salw.lap_salw}, {"lap_salw_norm", salw.lap_salw_norm},
        {"lap_p90", all[0]},         {"lap_p95", all[1]},
        {"lap_max", all[2]},         {"lap_patch_m", lap_patch_m},
        {"lap_p90_m", subj[0]},      {"lap_max_m", subj[2]},
        {"subj_frac", subj_frac},
    };
    // The names in the map must match the classifier's feature names exactly: a name it does not
    // find is replaced by the median without an error.
    const auto c = classify(CLASSIFIER(), features);
    out.label = c.label;
    out.p_net = c.p_net;
    out.p_flou = c.p_flou;
    out.p_acceptable = c.p_acceptable;
    out.total_ms = ms_since(started);
    return out;
}

// ------------------------------------------------------------ model files

FocusModelPaths find_models(const std::vector<fs::path>& dirs, bool coreml_allowed) {
    // File names are the outer loop, so the order of names outranks the order of directories: the
    // first name in the last directory beats the second name in the first one.
    auto first = [&](models::Role role) -> std::optional<fs::path> {
        for (const auto& name : models::candidate_filenames(role, coreml_allowed))
            for (const auto& dir : dirs) {
                std::error_code ec;
                // The overload with an error code does not throw on a directory that cannot be
                // read; it reports false and the search goes on.
                if (fs::exists(dir / name, ec)) return dir / name;
            }
        return std::nullopt;
    };
    return {first(models::Role::FocusMask), first(models::Role::EyeDetector)};
}

FocusModelPaths find_models(bool coreml_allowed) {
    // The cache directory comes first, so for a given file name it wins over the extra
    // directories.
    std::vector<fs::path> dirs{config::models_cache_dir()};
    for (auto& d : models::extra_search_dirs()) dirs.push_back(std::move(d));
    return find_models(dirs, coreml_allowed);
}

}  // namespace quillo_core::focus_advanced
