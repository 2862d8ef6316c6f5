// The metadata refresh of a direct catalog run: what the user changed in
// Lightroom Classic (camera facts, capture time, rating, label, position,
// a position removed, the IPTC place and country) copied onto photos
// already known, without analysing them again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/lightroom/photos.h"

namespace quillo_tauri::server {

struct SourcesContext;

inline constexpr std::size_t kLrcatMetadataTranche = 1000;

struct LrcatMetadataRun {
    std::string catalog;
    std::string path;         // the catalog file
    std::uint64_t run_id = 0;
    bool metadata_scope = false;  // the whole run is the refresh: it shows its own progress
};

// Refreshes `photos` in tranches of 1000. Each tranche's values are
// computed from one read of what is stored and written in one transaction
// under the removal gate and the writer. When that write fails, the facts
// and the clearing of positions removed in the catalog are written again
// without the IPTC places and countries (the places' loss logged); when
// that fails too, nothing of the tranche is stored ("tranche failed" on
// stderr, the next tranche runs).
// Pause and cancel are obeyed between tranches. False when the
// refresh stopped early (cancelled, or another batch replaced the run).
bool refresh_lrcat_metadata(const SourcesContext& state, const LrcatMetadataRun& run,
                            const std::vector<quillo_core::lrcat::LrcatPhoto>& photos);

}  // namespace quillo_tauri::server
