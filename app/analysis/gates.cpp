#include "app/analysis/gates.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/analysis/skip_log.h"
#include "app/analysis/analysis_context.h"
#include "core/decode/image_source.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace {

constexpr std::uint32_t kBlankTestMinSide = 800;

// Small frames are skipped unless the user turned the check off.
bool skip_small_images_on(const AnalysisContext& state) {
    if (!state.read_pool) return true;
    auto reader = state.read_pool->lock();
    return quillo_core::database_migrations::get_setting_flag(*reader, "skip_small_images", true);
}

}  // namespace

bool frame_passes_gates(const AnalysisContext& state, std::string_view catalog, std::string_view lr_id,
                        const AcquiredFrame& frame, std::string_view ext, std::uint32_t min_size,
                        std::string_view skip_path) {
    std::uint32_t long_side = std::max(frame.width, frame.height);

    // A frame whose buffer is shorter than its size would be read past its
    // end by every step below.
    if (frame.width == 0 || frame.height == 0 ||
        frame.rgba.size() < std::uint64_t{frame.width} * frame.height * 4) {
        record_skip_detail(state, catalog, lr_id, "bad_frame", kSourceSkipLabel, skip_path,
                           fmt::format("{}x{} frame with {} bytes", frame.width, frame.height, frame.rgba.size()));
        return false;
    }

    // Size gate. The size goes with the skip, so the report says how small.
    if (long_side < min_size && skip_small_images_on(state)) {
        record_skip_detail(state, catalog, lr_id, "too_small", kSourceSkipLabel, skip_path,
                           fmt::format("{}x{}", frame.width, frame.height));
        return false;
    }

    // Blank-frame gate: uniform frames come from RAW files whose preview
    // could not be rendered.
    if (quillo_core::image_source::is_raw_ext(ext) && long_side >= kBlankTestMinSide &&
        quillo_core::image_source::is_blank_frame(frame.rgba, frame.width, frame.height)) {
        quillo_core::applog::durable(fmt::format("[analysis] I495 blank frame skipped: lr_id={} ext={} {}x{} source={}",
                                                 lr_id, ext, frame.width, frame.height, skip_path));
        record_skip_detail(state, catalog, lr_id, "blank_frame", kSourceSkipLabel, skip_path, std::nullopt);
        return false;
    }
    return true;
}

}  // namespace quillo_tauri::server
