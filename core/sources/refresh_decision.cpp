/*
 * Decides from signatures, digests and aspect ratios whether a stored analysis still holds, and
 * maps source tags to bucket names. The two deciders answer opposite questions:
 * direct_needs_analysis returns true to analyse, should_skip_reanalysis returns true not to. Both
 * use the "d:" prefix to tell which stored signatures can be compared.
 */
#include "core/sources/refresh_decision.h"

#include <cmath>

#include "core/decode/image_source.h"

namespace quillo_core::refresh_decision {

namespace {

constexpr std::string_view kDirectPrefix = "d:";

bool written_by_direct_analysis(const std::string& sig) { return sig.starts_with(kDirectPrefix); }

}  // namespace

bool direct_needs_analysis(bool has_row, const std::optional<std::string>& stored_develop_sig,
                           const std::optional<std::string>& stored_preview_digest,
                           const std::optional<std::string>& current_sig) {
    if (!has_row) return true;
    // Without a current signature there is nothing to compare, so the stored photo is left as it
    // is.
    if (!current_sig) return false;
    if (stored_develop_sig && written_by_direct_analysis(*stored_develop_sig))
        return std::string_view(*stored_develop_sig).substr(kDirectPrefix.size()) != *current_sig;
    return !(stored_preview_digest && *stored_preview_digest == *current_sig);
}

bool should_skip_reanalysis(const RefreshFacts& f) {
    if (!f.has_row) return false;
    bool changed = false;
    bool comparable = false;
    if (f.new_aspect && f.stored_aspect && *f.stored_aspect > 0) {
        comparable = true;
        // The difference is relative to the stored ratio: 1.51 against 1.50 is about 0.7% and
        // passes, 1.33 against 1.50 is about 11% and counts as a change.
        changed = std::abs(*f.new_aspect - *f.stored_aspect) / *f.stored_aspect > 0.01;
    }
    if (f.stored_digest && f.new_digest) {
        comparable = true;
        changed = changed || *f.stored_digest != *f.new_digest;
    }
    // The plug-in's own develop signatures compare directly and decide.
    if (f.stored_develop_sig && f.new_develop_sig && !written_by_direct_analysis(*f.stored_develop_sig))
        return !changed && *f.stored_develop_sig == *f.new_develop_sig;
    // When neither pair of values was present, nothing shows the photo is unchanged, so the
    // request is not skipped.
    return comparable && !changed;
}

}  // namespace quillo_core::refresh_decision

namespace quillo_core {

std::string acq_bucket_from_lrcat_tag(std::string_view tag, const std::optional<std::string>& path) {
    if (tag != "master") return "preview";
    if (!path) return "master";
    return image_source::is_raw_ext(image_source::ext_of(*path)) ? "raw" : "master";
}

std::string acq_bucket_from_thumb_source(const std::optional<std::string>& thumb_source) {
    if (!thumb_source) return "preview";
    if (*thumb_source == "master" || *thumb_source == "other") return "master";
    if (*thumb_source == "raw") return "raw";
    return "preview";
}

}  // namespace quillo_core
