// The analysis of a whole Lightroom Classic catalog with Lightroom Classic
// closed: the catalog and its previews read in place, photos deleted there
// retired (only from a read that can be trusted), metadata refreshed when
// asked, then the photos to analyse handed to worker threads that take
// their pixels from the previews or the master files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"

namespace quillo_tauri::server {

struct SourcesContext;
struct LrcatScanArgs;

// Runs the direct analysis of batch `args.seq` on the calling thread and
// reports through the batch state, the progress record, the scan log, the
// source's coverage and skip log. Scopes: "all" every photo in scope,
// "refresh" the changed ones (the others get their metadata refreshed),
// "metadata" no analysis (every known photo refreshed), anything else the
// ordinary run: photos never analysed, and photos analysed directly whose
// preview changed since. A catalog that cannot be enumerated goes to the
// plug-in when it has that catalog open, and is refused otherwise.
void run_lrcat_scan(const SourcesContext& state, const LrcatScanArgs& args);
// The same, calling `before_photo` on a worker thread as each photo is
// taken up, before its pixels are read: where a test makes a photo's work
// fail. The program's run has none.
void run_lrcat_scan(const SourcesContext& state, const LrcatScanArgs& args,
                    const std::function<void(const quillo_core::lrcat::LrcatPhoto&)>& before_photo);

// What the run plans for the photos in scope.
struct StoredSig {
    std::optional<std::string> develop_sig;
    std::optional<std::string> preview_digest;
};
struct DirectPlan {
    std::vector<quillo_core::lrcat::LrcatPhoto> analyse;
    std::vector<quillo_core::lrcat::LrcatPhoto> metadata;
    std::uint64_t unchanged = 0;
};
DirectPlan plan_direct_run(const std::string& scope, const std::vector<quillo_core::lrcat::LrcatPhoto>& in_scope,
                           bool skip_rejected, std::uint64_t rejected,
                           const quillo_core::lrcat::PreviewIndex& previews,
                           const std::unordered_map<std::string, StoredSig>& stored);

// Registers the run as the Lightroom dispatch's direct analysis.
void register_lrcat_scan_runner(const SourcesContext& state);

}  // namespace quillo_tauri::server
