// Frame ingestion: a frame an outside host pushed (see frame_upload.h)
// taken to the analysis road as if one of the application's own sources
// had read it. The frame's basis and run are checked, the frame decoded,
// its source and photo id resolved, and the frame verdict decides whether
// the frame needs analysing at all: a frame whose render stamp or pixels
// did not change since the last analysed one costs nothing to re-send.
//
// Frames of one photo are handled one at a time from the resolution to the
// last bookkeeping, so that no two of them re-project its boxes from the
// same stored geometry. Decoded frames in flight share one pixel budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/api_context.h"
#include "app/api/ingest/frame_upload.h"
#include "app/api/ingest/ingest_services.h"
#include "app/http/http.h"
#include "core/db/duckdb.h"
#include "core/sources/vantor_link.h"
#include "core/support/error.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server {
class EventBus;
}

namespace quillo_tauri::server::v1_ingest {

// The frame's longer side must reach this for the recognition.
inline constexpr std::uint32_t kMinLongEdge = 800;
// The whole form a host may push; what lies beyond is cut off and read as
// a form that ended there.
inline constexpr std::size_t kFrameFormBytes = 2'097'152;
// The server's limit of the two frame routes: above the form's own, so that
// a form a little too long is cut (and answers `image_required`) rather
// than refused by the server before it is read.
inline constexpr std::size_t kFrameRouteBodyLimit = 4 * kFrameFormBytes;


// The frame facts, render stamp and external reference of a handled frame;
// the frame facts only when `analysed`. Failures are logged, not reported.
void record_frame_facts(quillo_core::db::Connection& writer, std::string_view photo_id, const FrameMeta& meta,
                        std::uint32_t frame_w, std::uint32_t frame_h, std::uint64_t frame_hash, bool analysed);

// The geometry a frame stands for: the uploaded one when `edited`, else the
// whole master.
quillo_core::vantor_link::Geometry frame_geometry_of(const FrameMeta& meta);

// The last component of a path split at every slash and backslash.
std::string master_name_of(std::string_view path);

// Handles one pushed frame: the reply (202 analysed, 200 not analysed, or
// an error reply). `path_photo_id` is the id of the route's path, if any.
Response ingest_api_frame(const v1::ApiContext& ctx, const IngestServices& services, FrameMeta meta, std::string image,
                          const std::optional<std::string>& path_photo_id);

// The handler of POST /frames and PUT /photos/{id}/frame: reads the form
// (cut at kFrameFormBytes) and ingests it.
Response frame_route(const v1::ApiContext& ctx, const IngestServices& services, Request& req,
                     const std::optional<std::string>& path_photo_id);

}  // namespace quillo_tauri::server::v1_ingest
