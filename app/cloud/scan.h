// The scan batch of a cloud catalog: the photos the application does not
// hold yet, or whose development settings changed in the cloud since they
// were analysed, are downloaded once each as a JPEG rendition of at least
// 800 px and taken down the analysis road like folder photos.
//
// One lister thread replays the local mirror, then brings it up to date
// with the service's listing, and queues what must be analysed; N workers
// download, decode and ingest. A failure that would fail every photo (the
// sign-in lost, the service unreachable, the mirror refusing a page)
// pauses the batch with a reason. Photos whose asset vanished from the
// cloud are retired only after a whole-catalog listing stored every page,
// and only when the loss is plausible.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/batch/batch_state.h"
#include "app/sources/sources_context.h"
#include "core/cloud/model.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/inference/detector.h"

namespace quillo_tauri::server::lrcloud_source {

// Registers the scan as the runner of `LrCloudScan` batches. Called once
// while the server state is built.
void register_lrcloud_scan_runner(const SourcesContext& state);

// Starts `run_lrcloud_scan` for dispatched batch `seq` on the blocking pool
// and returns at once.
void spawn_lrcloud_scan(const SourcesContext& state, std::uint64_t seq, const std::string& name,
                        const Albums& albums);

// The whole scan of catalog source `name` on the calling thread; returns
// once the batch is settled, or another batch took over.
void run_lrcloud_scan(const SourcesContext& state, std::uint64_t seq, const std::string& name,
                      const Albums& albums);

// The worker count: `QUILLO_LRCLOUD_WORKERS` when it holds a decimal
// integer from 1 to 16 (a leading "+" accepted), else `fallback`.
std::size_t lrcloud_workers(const char* env, std::size_t fallback);

// The photo facts of a rendition: its own EXIF, with the listing's capture
// time, position (both coordinates valid), camera, lens and rating in
// their place, and no orientation (renditions come upright).
quillo_core::image_source::PhotoMeta photo_meta(const quillo_core::lrcloud::model::Asset& asset,
                                                std::span<const std::uint8_t> rendition);

// Whether the 2048 px rendition should be fetched for species
// identification: the rendition (`width` x `height`, its own size, not
// the decoded frame's) is under 2048 px on its longer side and some box
// (corners as fractions) is under 300 px on its shorter side.
bool wants_larger_rendition(const std::vector<quillo_core::inference::Detection>& boxes, std::uint32_t width,
                            std::uint32_t height);

}  // namespace quillo_tauri::server::lrcloud_source
