// The per-photo analysis dump, a development aid: while the setting
// `diag_dump` is on, each analysed photo leaves one row in
// `analysis_diag.csv` (its key facts and a sentence retelling its journey
// through the analysis), a PNG of the frame the analysis saw, one of the
// square view the detector saw and the crops of its strongest boxes as the
// species model sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inference/detector.h"

namespace quillo_tauri::server {

// The dump folder: "analysis_diag" inside the folder holding `beside`
// (inside `beside` itself when it has no parent).
std::filesystem::path diag_dump_dir(const std::filesystem::path& beside);

struct DiagRecord {
    std::string tag;     // the road: "plugin", "source" or "direct"
    std::string lr_id;   // the photo
    std::optional<std::filesystem::path> source_file;
    float keep_threshold = 0.5f;
    std::string pixel_source;  // "preview", "master", "rootpixels", "skip_no_pixels", ...
    std::string source_path;   // what was read
    std::optional<std::uint32_t> preview_edge;
    std::string orientation;
    std::span<const std::uint8_t> frame;  // 8-bit RGBA rows
    std::uint32_t frame_w = 0;
    std::uint32_t frame_h = 0;
    std::vector<quillo_core::inference::Detection> boxes;
    std::optional<std::pair<std::string, float>> best_species;  // name, cosine
};

// Appends the record's row (the header first when the file is new) and,
// for a usable frame, writes the frame PNG, the detector's 576 x 576 view
// and 224 x 224 crops of the six strongest boxes (none below 0.2), all
// named by the photo's thumbnail key. Reports no failure: a dump that
// cannot be written is simply missing.
void diag_dump_analysis(const std::filesystem::path& folder, const DiagRecord& record);

// The row's "journey" sentence.
std::string diag_journey(const DiagRecord& record);

}  // namespace quillo_tauri::server
