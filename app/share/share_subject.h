// The subject cut-out for sharing: a PNG as large as the photo's cached
// JPEG (at most 1024 on its longer side), white, whose alpha is the
// subject's matte over the whole frame. Only the region around the
// detector's boxes goes through the subject masker; the rest is
// transparent. Also the capability probe and the installer of the mask
// model.
//
// All pixel work reads the cached JPEGs (never the original file). The
// masker is the advanced-focus engine's when one is loaded, else one this
// module loads once and keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/share/share_state.h"
#include "core/support/error.h"

namespace quillo_core::models {
struct ResourceSpec;
}

namespace quillo_tauri::server::share_subject {

using Masker = quillo_core::subject_mask::SubjectMasker;

// A detector box: top-left corner and size as fractions of the photo.
struct Box {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};

// A rectangle of the working image, in pixels.
struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Region&) const = default;
};

// The longest side of the working image.
inline constexpr std::uint32_t kWorkingMaxSide = 1024;

// ------------------------------------------------------------ pixels

// The union of the usable boxes (finite, positive size) grown by 20 % of
// its size on each side, clamped to the frame; the whole frame when no box
// is usable or the region would be one pixel or less on an axis.
Region subject_roi(std::span<const Box> boxes, std::uint32_t width, std::uint32_t height);

// A W x H matte, zero outside `region`, with `region_matte` pasted in. All
// zero when the region leaves the frame, is empty, or the matte does not
// hold exactly one byte per region pixel.
std::vector<std::uint8_t> full_frame_matte(std::uint32_t width, std::uint32_t height, const Region& region,
                                           std::span<const std::uint8_t> region_matte);

// The grey+alpha PNG: every grey 255, alpha the matte byte. None when the
// matte is not exactly W x H bytes or the encoder fails.
std::optional<std::vector<std::uint8_t>> matte_png(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> matte);

// Why a cut-out has no PNG: the reply's status and error code.
struct CutoutFailure {
    unsigned status = 500;
    std::string error;
};

// The region matte of a crop: none when no masker can be had.
using RegionMatte = std::function<std::optional<quillo_core::Result<std::vector<std::uint8_t>>>(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height)>;

// From the cached JPEG's bytes to the PNG: decode (404 "unreadable_image"),
// shrink to the working image, crop to the boxes' region, matte it (409
// "mask_model_missing"; 500 "mask_failed", with a line on stderr naming
// `lr_id`), paste and encode (500 "encode_failed").
std::expected<std::vector<std::uint8_t>, CutoutFailure> cutout_png(std::span<const std::uint8_t> jpeg,
                                                                   std::span<const Box> boxes,
                                                                   const RegionMatte& matte, std::string_view lr_id);

// ------------------------------------------------------------ sources

// The JPEG bytes to cut out from: the plug-in's hi-res JPEG, else the cached
// display JPEG, else the cached thumbnail, else the thumbnail path the
// photo's row names. None when none is readable.
std::optional<std::vector<std::uint8_t>> photo_bytes(const ShareState& state, std::string_view lr_id);

// The photo's boxes at or above the detector's confidence floor (boxes
// without a confidence count); a box with a NULL side is skipped, and a
// failed query gives no boxes.
std::vector<Box> photo_boxes(const ShareState& state, std::string_view lr_id);

// ------------------------------------------------------------ the masker

// Whether a CoreML model may be picked: the switch, on a system that has
// CoreML.
bool coreml_allowed(const ShareState& state);

// The manifest's mask model for the current CoreML choice (CoreML first
// when allowed, else ONNX); none when the manifest has neither.
std::optional<quillo_core::models::ResourceSpec> mask_spec(const ShareState& state);

// The mask model file to load: the picked entry's file in the models
// folder, else the known names in the models folder and in the data
// folder's "models".
std::optional<std::filesystem::path> mask_model_path(const ShareState& state);

// Runs `operation` with a masker: the advanced-focus engine's, else the one
// this module loaded, else one loaded now from `mask_model_path` and kept.
// False when none can be had (no model file, or it failed to load; the
// load error is then kept as the last error and written to stderr).
bool with_masker_do(const ShareState& state, const std::function<void(const Masker&)>& operation);

// The same, answering what `operation` returns.
template <class F>
auto with_masker(const ShareState& state, F&& operation)
    -> std::optional<std::invoke_result_t<F, const Masker&>> {
    std::optional<std::invoke_result_t<F, const Masker&>> out;
    if (!with_masker_do(state, [&](const Masker& m) { out.emplace(operation(m)); })) return std::nullopt;
    return out;
}

// ------------------------------------------------------------ services

// GET /subject-mask/{lr_id}: the PNG, or the failure.
std::expected<std::vector<std::uint8_t>, CutoutFailure> subject_cutout(const ShareState& state,
                                                                       std::string_view lr_id);

// GET /share/capabilities: {"subjectMask": {"error", "installing", "ready",
// "received", "sizeBytes", "total"}}.
nlohmann::json capabilities(const ShareState& state);

// POST /share/subject-mask/install: downloads the mask model unless a file
// is there, then loads it. Blocks; the install flag is cleared on every way
// out.
Response install_mask_model(const ShareState& state);

void register_routes(Router& router, const ShareState& state);

}  // namespace quillo_tauri::server::share_subject
