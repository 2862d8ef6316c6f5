// Whether a photo already stored must be analysed again, and which
// acquisition bucket a frame belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::refresh_decision {

// Direct analysis of a Lightroom Classic catalog: true when the photo must
// be analysed. A stored develop signature that starts with "d:" was written
// by this analysis and compares with the catalog's current one; any other
// was sent by the plug-in and is not comparable, so the stored preview
// digest decides.
bool direct_needs_analysis(bool has_row, const std::optional<std::string>& stored_develop_sig,
                           const std::optional<std::string>& stored_preview_digest,
                           const std::optional<std::string>& current_sig);

// What the plug-in's refresh request knows of a photo against what is stored.
struct RefreshFacts {
    bool has_row = false;
    std::optional<double> new_aspect;
    std::optional<double> stored_aspect;
    std::optional<std::string> stored_digest;
    std::optional<std::string> new_digest;
    std::optional<std::string> stored_develop_sig;
    std::optional<std::string> new_develop_sig;
};

// True when a refresh request can skip the analysis.
bool should_skip_reanalysis(const RefreshFacts& facts);

}  // namespace quillo_core::refresh_decision

namespace quillo_core {

// "preview" for any tag but "master"; for "master", "raw" when the path has
// a camera RAW extension, else "master".
std::string acq_bucket_from_lrcat_tag(std::string_view tag, const std::optional<std::string>& path);
// "master" for "master" and "other", "raw" for "raw", else "preview" (case
// sensitive).
std::string acq_bucket_from_thumb_source(const std::optional<std::string>& thumb_source);

}  // namespace quillo_core
