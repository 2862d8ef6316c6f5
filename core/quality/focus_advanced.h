// Advanced focus: is the animal sharp where it matters?
//
// For one detection box, nine sharpness features are measured on the crop
// (saliency-weighted Laplacian energy, percentiles of the local Laplacian
// variance over the crop and over the subject's silhouette, the Laplacian
// variance of a patch centred on the eye or on the most salient point, and
// the share of the crop the subject covers) and fed to a small multinomial
// logistic classifier compiled into the program: "sharp", "soft" or
// "blurry", with the three class probabilities and the eyes found.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "core/quality/eye_detector.h"
#include "core/quality/subject_mask.h"

namespace quillo_core::focus_advanced {

// The classifier as its JSON document describes it. Every field is
// required; other keys are ignored.
struct ClassifierSpec {
    std::vector<std::string> features;        // coefficient columns, in order
    std::vector<std::string> log1p_features;  // log-transformed before scaling
    std::vector<double> scaler_mean;
    std::vector<double> scaler_scale;
    std::vector<std::vector<double>> coef;  // one row per class
    std::vector<double> intercept;
    std::vector<std::string> classes;  // "flou", "acceptable", "net"
    std::map<std::string, double> medians;
    double T_net = 0;
    double T_flou = 0;

    // Strict: "missing field `{}`", "duplicate field `{}`", a wrong type, or
    // arrays whose lengths disagree with `features` and `intercept`.
    static Result<ClassifierSpec> parse(std::string_view json_text);
};

// The compiled-in classifier, parsed on first use.
const ClassifierSpec& CLASSIFIER();

struct Classification {
    std::string label;  // "sharp", "soft" or "blurry"
    float p_net = 0;
    float p_flou = 0;
    float p_acceptable = 0;
};

// Features by name; a missing or NaN one takes its median (0 without one).
Classification classify(const ClassifierSpec& spec, const std::map<std::string, float>& features);

// One eye, as fractions of the whole photo, and the detector's confidence.
struct EyeCandidate {
    float x = 0;
    float y = 0;
    float confidence = 0;
};

// The eyes found in one detection, stored as JSON with the keys "eyes" and
// "threshold_used", in that order.
struct EyeInfo {
    std::vector<EyeCandidate> eyes;  // most confident first
    double threshold_used = 0.6;     // confidence an eye needs to centre the patch

    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;
    static Result<EyeInfo> parse(std::string_view json_text);
};

inline constexpr float kEyeThreshold = 0.6f;
inline constexpr std::uint32_t kMinCropSide = 48;

struct FocusAdvancedResult {
    std::string label;
    std::optional<EyeInfo> eye_info;  // absent when the eye detector did not run or failed
    double eye_ms = 0;
    double saliency_ms = 0;
    double mask_ms = 0;
    double laplacian_ms = 0;
    double total_ms = 0;
    float p_net = 0;         // stored as focus_score_advanced
    float p_flou = 0;        // stored as focus_p_flou
    float p_acceptable = 0;  // stored as focus_p_acceptable
};

// The 90th, 95th and 100th percentiles of the Laplacian variance over 32 x
// 32 windows, on the image shrunk to at most 512 pixels on its longer side.
// With a mask (one byte per pixel of the w x h image, non-zero for subject)
// only the subject's windows count, unless fewer than 50 remain.
std::array<float, 3> lap_local_percentiles(std::span<const float> grey, std::uint32_t w, std::uint32_t h,
                                           std::optional<std::span<const std::uint8_t>> mask);

class FocusAdvancedEngine {
public:
    // The masker gets `copies` sessions (below 1 counts as 1), and so does
    // the eye detector when a path is given. Errors: "chargement du masque
    // du sujet" or "chargement du détecteur d'œil" around the cause.
    static Result<FocusAdvancedEngine> load(const std::filesystem::path& mask_path,
                                            const std::optional<std::filesystem::path>& eye_path, bool accelerate,
                                            std::size_t copies);

    FocusAdvancedEngine(subject_mask::SubjectMasker masker, std::optional<eye_detector::EyeDetector> eyes);
    FocusAdvancedEngine(FocusAdvancedEngine&&) noexcept = default;

    // `rgba`: the decoded photo, 4 bytes per pixel, rows packed; the box is
    // left, top, width, height as fractions of the photo. None when the
    // detection cannot be scored: inconsistent photo size or buffer, a crop
    // under 48 pixels on a side, or a subject mask failure.
    std::optional<FocusAdvancedResult> score_detection(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height, float x, float y, float w, float h,
                                                       bool use_eyes) const;

    const subject_mask::SubjectMasker& masker() const { return masker_; }
    bool has_eye_detector() const { return eyes_.has_value(); }

private:
    subject_mask::SubjectMasker masker_;
    std::optional<eye_detector::EyeDetector> eyes_;
};

// Installed model files of the engine, looked for under their candidate
// names in `dirs` (each name in every folder before the next name).
struct FocusModelPaths {
    std::optional<std::filesystem::path> mask;
    std::optional<std::filesystem::path> eye;
};
FocusModelPaths find_models(const std::vector<std::filesystem::path>& dirs, bool coreml_allowed);
// The same over the models cache folder and the other model search folders.
FocusModelPaths find_models(bool coreml_allowed);

}  // namespace quillo_core::focus_advanced
