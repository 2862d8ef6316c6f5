#include "app/analysis/thumbnail.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/stage_clock.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

namespace {

constexpr std::uint32_t kThumbShortSide = 800;

ThumbnailWrite write_thumbnail(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame) {
    ThumbnailWrite out;
    auto jpeg = images::encode_thumb_from_rgba(frame.rgba, frame.width, frame.height, kThumbShortSide);
    if (!jpeg) return out;
    out.target = images::thumb_path_for(state.thumbnails_dir, images::cache_key(lr_id), false);
    // The bytes wait under a hidden name until the photo's row commits, for a
    // new photo as for one already shown: a process killed in between leaves
    // only a staged file, which the launch sweep removes, never a thumbnail
    // of a photo the database does not hold. One namer for every staged cache
    // file, so an ingest pass and a plug-in send of the same photo never
    // stage under one name.
    const auto staged = images::staged_path_for(out.target);
    if (!images::write_cache_file(staged, *jpeg)) {
        fmt::print(stderr, "[quillo] source thumb write {}: {}\n", lr_id, "cannot write " + staged.string());
        return out;
    }
    out.staged = staged;
    out.path = out.target.string();
    return out;
}

}  // namespace

void ThumbnailWrite::publish(std::string_view lr_id) {
    if (!staged) return;
    std::error_code ec;
    std::filesystem::rename(*staged, target, ec);
    if (ec) {
        fmt::print(stderr, "[quillo] source thumb write {}: cannot replace {}: {}\n", lr_id, target.string(),
                   ec.message());
        std::filesystem::remove(*staged, ec);
    }
    staged.reset();
}

void ThumbnailWrite::discard() {
    std::error_code ec;
    if (staged) std::filesystem::remove(*staged, ec);
    staged.reset();
}

ThumbnailWrite make_thumbnail(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame) {
    auto thumb_start = StageClock::now();
    auto thumbnail = write_thumbnail(state, lr_id, frame);
    perf_log(*state.perf, fmt::format("stage=thumb ms={:.1f} lr_id={}", stage_ms_since(thumb_start), lr_id));
    return thumbnail;
}

}  // namespace quillo_tauri::server
