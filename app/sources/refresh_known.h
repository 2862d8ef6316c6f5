// Re-reading a photo the database already holds, in place under its
// identifier, after its file or one of its sidecars changed on disk (found
// by a folder scan) or because the user asked to acquire it again.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/file_ingest.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/vantor_link.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server {

// A rendering as the refresh weighs it: its pixels (when decoding was
// asked), its signature and the frame the analysis is projected through.
struct RefreshRendering {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string variant;
    std::optional<std::string> preview_sig;
    std::optional<quillo_core::vantor_link::Geometry> geometry;
    std::uint32_t frame_w = 0;
    std::uint32_t frame_h = 0;
    bool pending = false;
    bool provisional = false;  // a thumbnail-size rendering
};

// What DxO PhotoLab left for a photo.
struct DxoAnswer {
    enum class Kind {
        NoDop,        // no .dop sidecar, or no variant in it
        NoRendering,  // a .dop, but no usable rendering of it (none matching, or unreadable)
        Rendering,    // a rendering of the photo's latest edit
    };
    Kind kind = Kind::NoDop;
    // With Rendering: its facts, and its pixels when decoding was asked.
    std::optional<RefreshRendering> rendering{};
};

// Looks up the rendering of the photo at `path`, decoding it when `decode`.
using DxoLookupFn = std::function<DxoAnswer(std::string_view path, bool decode)>;

// The lookup the program uses: the photo's .dop found beside it, and the
// rendering `dxo_lookup` gives for it.
DxoLookupFn dxo_lookup_of(const SourcesContext& state);

// Brings the photo's row in line with what its files now say, and analyses
// it again when its pixels (or the DxO rendering it is analysed from)
// changed:
// - its point from the sidecar's GPS, else the file's EXIF GPS; a photo
//   placed by hand keeps its place unless a trip placement gives way; a
//   point that moved by less than 0.00001 degree is the same point; a file
//   that lost its GPS loses the stored point;
// - the sidecar's rating and colour label (absent ones leave the stored
//   values);
// - a new analysis from the rendering or the file, the user's boxes moved
//   into the new frame.
// The file facts that tell the next scan the photo is current (stat,
// folder, sidecar and pixel signatures, .dop state) are stored last and only
// when every update before them succeeded, so a failed one is retried.
// Answers true when re-analysed, false when re-read without a new analysis,
// none when not done (photo unknown, file unreadable or undecodable, an
// update not stored).
// Takes the writer for each step itself; the caller holds nothing.
std::optional<bool> refresh_known_photo_with(const SourcesContext& state,
                                             const quillo_core::source_scan::RefreshItem& item, bool force);
// The same with the DxO lookup given.
std::optional<bool> refresh_known_photo_with(const SourcesContext& state,
                                             const quillo_core::source_scan::RefreshItem& item, bool force,
                                             const DxoLookupFn& dxo);

// Why a refresh was not done.
enum class RefreshFailure {
    unknown_photo,  // no row for the photo, or its row could not be read
    undecodable,    // the file (or its rendering) could not be read or decoded
    not_analysed,   // the new analysis was not stored by the ingest road
    gated,          // a gate (size, blank frame) turned the frame away and recorded why
    detector_not_loaded,  // no detector was loaded to look at the photo
    detector_failed,      // the detector's run failed on the photo
    not_stored,     // an update of the photo's row failed
};
// The refresh with the reason it was not done.
std::expected<bool, RefreshFailure> refresh_known_photo_outcome(const SourcesContext& state,
                                                                const quillo_core::source_scan::RefreshItem& item,
                                                                bool force, const DxoLookupFn& dxo);

}  // namespace quillo_tauri::server
