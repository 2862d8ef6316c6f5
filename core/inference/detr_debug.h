// Debug dumps of the detector's inputs and results, for developers.
//
// With QUILLO_DETR_DUMP naming a folder, each detector run writes its source
// frame, its input tensor (as PNG and raw floats) and one-line records into
// that folder, keyed by a digest of the frame. Unset, nothing happens.
// QUILLO_DETR_TAG prefixes the keys. Both are read once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::inference {
struct Detection;
}

namespace quillo_core::inference::detr_debug {

std::string tag();
std::optional<std::filesystem::path> dump_dir();
// Reads QUILLO_DETR_DUMP and QUILLO_DETR_TAG again at next use (tests only).
void reload_settings_for_tests();

// Dumps the frame and its tensor; returns the dump key, none when off.
std::optional<std::string> dump_input(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height, std::span<const float> tensor);
void log_detections(std::string_view key, const std::vector<Detection>& dets);
void log_runtime(std::string_view model_path, std::string_view version, int units);
// Appends a line to "manifest.tsv" in `folder`.
void append(const std::filesystem::path& folder, std::string_view line);
// The tensor back to 576 x 576 interleaved RGB bytes; none when too short.
std::optional<std::vector<std::uint8_t>> denormalize_input_tensor(std::span<const float> tensor);

// Encodes 8-bit pixels (3 or 4 channels) as PNG.
std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                     std::uint32_t height, int channels);

}  // namespace quillo_core::inference::detr_debug
