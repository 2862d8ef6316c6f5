// Which source and which photo id a pushed frame belongs to. The host
// describes where the photo lives on its side; this turns that into a row
// of `catalogs` (declaring the source when the host has not) and into the
// photo id under which the photo is stored, in the forms the application's
// own sources use. Declaring runs on the writer connection the caller holds.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/ingest/frame_upload.h"
#include "app/http/http.h"
#include "core/db/duckdb.h"

namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server::v1_ingest {

struct FrameCatalog {
    std::string name;
    std::string kind;                 // "lightroom", "folder", "apple" or "vantor"
    std::optional<std::string> path;  // the catalog file or folder root
    bool operator==(const FrameCatalog&) const = default;
};

// The frame's source: the named catalog, or the one the host's description
// declares (a declaration made here stays even when the frame is refused
// later). Refusals: `host_kind_required`, the declaration's own code,
// `source_not_found`, `host_kind_mismatch` (details {"catalogKind"}).
// `path_exists` tells the declaration whether a stored path is on disk.
std::expected<FrameCatalog, Response> frame_catalog(quillo_core::db::Connection& writer,
                                                    quillo_core::sync::Signal& journal_writes, const FrameMeta& meta,
                                                    const std::function<bool(std::string_view)>& path_exists);

// The frame's source when finding it would store nothing (the catalog is
// named, or declared as described already, with its link): reads only, so
// a reader will do. None when only `frame_catalog` can settle it, refusals
// included.
std::optional<FrameCatalog> settled_frame_catalog(quillo_core::db::Connection& conn, const FrameMeta& meta,
                                                  const std::function<bool(std::string_view)>& path_exists);

// A master path that may become a photo's file path: absolute, free of
// control characters and of "." and ".." components.
bool sound_master_path(std::string_view path);

// The file's folder under the source root, components joined by "/" (empty
// for a file directly in the root); none when the file has no parent or
// lies outside the root. Trailing slashes and backslashes of the root do
// not count.
std::optional<std::string> relative_folder(std::string_view master_path, std::string_view root);

// The photo id: the named one as it stands; else by the catalog's kind
// ("ap:" + external id, the Lightroom Classic id, "vt:" + representation
// uuid, or a folder photo's id); reads only. Refusals: `external_id_required`,
// `vantor_ref_invalid`, `master_path_required`, `path_outside_source`.
std::expected<std::string, Response> frame_photo_id(quillo_core::db::Connection& conn, const FrameMeta& meta,
                                                    std::string_view catalog_kind,
                                                    const std::optional<std::string>& catalog_path);

}  // namespace quillo_tauri::server::v1_ingest
