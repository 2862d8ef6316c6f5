// The one error reply of the external API's own handlers:
// {"error": {"code", "message", "details"}}, every key always present.
//
// A client acts on `code`; `message` explains it to people. The codes and
// their fixed messages are the table below (`errors::`); the few messages
// composed at run time state a per-call limit or carry an underlying error.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/http.h"

namespace quillo_tauri::server::v1 {

// An error reply with a fixed message.
Response api_error_details(unsigned status, std::string_view code, std::string_view message,
                           nlohmann::json details = nullptr);
// The same with a message composed at run time.
Response api_error_details(unsigned status, std::string_view code, std::string&& message,
                           nlohmann::json details = nullptr);

namespace errors {

// One row of the code table: status, code and its fixed message.
struct ApiError {
    unsigned status;
    std::string_view code;
    std::string_view message;
};

// The reply of one row.
Response reply(const ApiError& e, nlohmann::json details = nullptr);

inline constexpr ApiError cursor_expired{
    410, "cursor_expired",
    "rows after this cursor were purged; resynchronise with GET /v1/photos?catalog=&rev_after="};
inline constexpr ApiError cursor_ahead{
    409, "cursor_ahead",
    "this cursor is ahead of the journal: it belongs to another installation or a restored database"};
// A declaration refused: the code is the declaration's own.
inline constexpr std::string_view kDeclarationIncomplete = "the declaration is incomplete";
inline constexpr ApiError source_not_found{404, "source_not_found", "no catalog with this id"};
inline constexpr ApiError source_uuid_required{400, "source_uuid_required", "source_uuid is required"};
// The links of a source, or a photo's references, could not be stored.
inline constexpr ApiError links_not_stored{500, "links_not_stored", "the links could not be stored"};

inline constexpr ApiError taxonomy_not_ready{503, "taxonomy_not_ready", "the reference taxonomy is not loaded yet"};
// Composed: "at most {} names per call".
inline constexpr std::string_view kTooManyNames = "too_many_names";

// Pushed frames and analysis runs.
inline constexpr ApiError image_required{400, "image_required", "the `image` part (JPEG) is required"};
// The form reached its size limit while its `image` part was still being
// read: the image is there, only too large.
inline constexpr ApiError image_too_large{413, "image_too_large",
                                          "the `image` part is larger than a frame's form may be (2 MiB)"};
// Composed: the reader's own description of the error.
inline constexpr std::string_view kBadMeta = "bad_meta";
inline constexpr std::string_view kBadJson = "bad_json";
// Composed: the database error's text.
inline constexpr std::string_view kRunNotCreated = "run_not_created";
inline constexpr ApiError run_not_found{404, "run_not_found", "no run with this id"};
inline constexpr ApiError unknown_action{400, "unknown_action", "pause, resume, cancel or finish"};

// Where a pushed frame belongs.
inline constexpr ApiError host_kind_required{400, "host_kind_required", "host.kind is required"};
// A frame's host declared and refused: the code is the declaration's own.
inline constexpr std::string_view kFrameHostNotDeclarable = "the frame's host cannot be declared";
inline constexpr ApiError frame_source_not_found{404, "source_not_found",
                                                 "declare the source first (POST /v1/sources/declare)"};
inline constexpr ApiError host_kind_mismatch{409, "host_kind_mismatch",
                                             "the frame's host kind is not the catalog's kind"};
inline constexpr ApiError master_path_required{400, "master_path_required", "master.path is required for a folder"};
inline constexpr ApiError vantor_ref_invalid{400, "vantor_ref_invalid", "vantor_ref must be the representation's UUID"};
inline constexpr ApiError external_id_required{400, "external_id_required",
                                               "host.external_id is required for this host"};
inline constexpr ApiError path_outside_source{422, "path_outside_source", "master.path is not under the folder source"};

// The frame itself and what became of it.
inline constexpr ApiError unknown_basis{400, "unknown_basis", "unknown frame basis"};
inline constexpr ApiError run_not_active{409, "run_not_active", "this run does not accept frames now"};
// Composed: the decoder's error text.
inline constexpr std::string_view kFrameUndecodable = "frame_undecodable";
inline constexpr ApiError frame_too_small{422, "frame_too_small", "the frame is below the recognition size"};
inline constexpr ApiError photo_in_another_catalog{409, "photo_in_another_catalog",
                                                   "this photo belongs to another catalog"};
inline constexpr ApiError models_not_ready{503, "models_not_ready", "Quillo's models are not loaded yet"};
inline constexpr ApiError not_analysed{422, "not_analysed", "the frame was skipped by the analysis"};
// Changes and removals a host asks for.
inline constexpr ApiError photo_not_found{404, "photo_not_found", "no photo with this id"};
// Photo listing, links and match.
inline constexpr ApiError missing_selector{400, "missing_selector", "pass ids= or catalog="};
// Composed: "at most {} ids per call".
inline constexpr std::string_view kTooManyIds = "too_many_ids";
inline constexpr ApiError too_many_links{400, "too_many_links", "at most 1000 links per call"};
// Composed: "at most {} candidates per call".
inline constexpr std::string_view kTooManyCandidates = "too_many_candidates";
inline constexpr ApiError not_owner{403, "not_owner", "only a Vantor-owned (vt:) photo can be removed by Vantor"};
// Composed: the error text.
inline constexpr std::string_view kRemoveFailed = "remove_failed";
inline constexpr ApiError lat_lon_out_of_range{400, "lat_lon_out_of_range", "lat/lon out of range"};
inline constexpr ApiError cannot_sync{409, "cannot_sync", "Quillo cannot update this source by itself: send the frames"};
}  // namespace errors

}  // namespace quillo_tauri::server::v1
