// The body of a pushed frame: a multipart form with a JSON part `meta`
// (what the host knows about the photo) and the encoded frame in `image`.
//
// Reading touches no database and holds no lock: it turns the form into the
// records below or into the error reply the host gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http.h"
#include "app/http/multipart.h"
#include "core/sources/vantor_link.h"
#include "core/support/error.h"

namespace quillo_tauri::server::v1_ingest {

using quillo_core::vantor_link::Geometry;
using quillo_core::vantor_link::HostKind;

// Where the photo lives on the host's side.
struct FrameHost {
    std::optional<HostKind> kind;
    std::optional<std::string> catalog;
    std::optional<std::string> catalog_path;
    std::optional<std::string> external_id;
    std::optional<std::string> vantor_source_uuid;
    std::optional<std::string> label;
    bool operator==(const FrameHost&) const = default;
};

// Facts of the master file.
struct FrameMaster {
    std::optional<std::string> path;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> ino;
    std::optional<std::int64_t> mtime;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    bool operator==(const FrameMaster&) const = default;
};

// Photo facts as the host knows them.
struct FrameMetadata {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> captured_at;
    std::optional<std::int32_t> rating;
    std::optional<std::string> color_label;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens;
    bool operator==(const FrameMetadata&) const = default;
};

// The `meta` part. Texts and numbers given as null read as absent; the two
// booleans and the three records refuse null.
struct FrameMeta {
    std::optional<std::string> run_id;
    std::optional<std::string> photo_id;  // an empty text reads as absent
    FrameHost host;
    std::optional<std::string> vantor_ref;
    std::optional<std::string> basis;
    bool edited = true;
    std::optional<std::string> render_sig;
    std::optional<std::string> render_sig_kind;
    std::optional<Geometry> geometry;
    FrameMaster master;
    FrameMetadata metadata;
    bool force = false;

    // What a form without a `meta` part gives: every field absent, both
    // booleans false.
    static FrameMeta absent() {
        FrameMeta m;
        m.edited = false;
        return m;
    }
    bool operator==(const FrameMeta&) const = default;
};

// A `meta` text as a FrameMeta: exactly one JSON object, nothing but white
// space after it, a key repeated within one object refused, unknown keys
// ignored. The refusal's text is what the host sees as `bad_meta`.
quillo_core::Result<FrameMeta> parse_frame_meta(std::string_view json_text);

// The bytes of a `meta` part as UTF-8 text: a leading byte-order mark
// (UTF-8, UTF-16LE, UTF-16BE) wins and is dropped; else the `charset` of
// the part's content type when it names a known encoding; else UTF-8.
// Bytes that do not decode become U+FFFD.
std::string decode_meta_text(std::string_view bytes, std::string_view content_type);

struct FrameUpload {
    FrameMeta meta;
    std::string image;
};

// Reads the form to its end or its first failure: the later of two parts
// of one name wins, other names are skipped. 400 `bad_meta` for a `meta`
// part that does not read, 400 `image_required` when no image was read whole.
std::expected<FrameUpload, Response> read_frame_parts(server::MultipartReader& form);

}  // namespace quillo_tauri::server::v1_ingest
