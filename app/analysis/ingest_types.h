// What a source hands to the ingest road for one photo: the frame it
// acquired, who the photo is and what is known of its file, and its camera
// facts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/store/frame_facts.h"
#include "core/sources/vantor_link.h"

namespace quillo_tauri::server {

// The label the road's own skip records carry.
inline constexpr std::string_view kSourceSkipLabel = "source";

// The frame a source acquired for one photo.
struct AcquiredFrame {
    quillo_core::image_source::PhotoMeta meta;
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows packed, >= width * height * 4 bytes
    std::optional<std::string> color_label;
    std::optional<std::int32_t> rating;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // When set, the pixels are moved here once the road is done with them,
    // however the photo left it, so the caller can decode its next photo
    // into the same memory.
    std::vector<std::uint8_t>* give_back_to = nullptr;
};

// Who the photo is and what the source knows of its file. An absent value
// is stored as NULL where it reaches a column.
struct IngestIdentity {
    std::optional<std::int64_t> file_mtime;
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> file_ino;
    std::optional<std::string> content_hash;
    std::optional<std::string> rel_dir;
    // Full path of the photo file: picks the acquisition tag, names the photo
    // in skip records, and becomes `lr_path` when the photo has none yet.
    std::optional<std::string> path;
    std::optional<std::string> develop_sig;
    // The country the source already knows; wins over the index lookup.
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::string> iptc_city;
    std::optional<std::string> iptc_location;
    std::optional<std::string> iptc_state;
    std::optional<std::string> sidecar_sig;
    std::optional<std::string> pixel_sig;
    std::optional<std::string> dop_sig;
    // Present only when the frame is a DxO PhotoLab rendering.
    std::optional<std::string> dxo_variant;
    std::optional<std::string> dxo_preview_sig;
    std::optional<quillo_core::vantor_link::Geometry> frame_geometry;
    std::uint32_t frame_w = 0;
    std::uint32_t frame_h = 0;
    bool dxo_pending = false;
    bool dxo_provisional = false;
    // Apply the IPTC place texts to the photo.
    bool apply_iptc_place = false;
    // The road wrote its own analysis dump of the photo (the direct
    // catalog analysis); the ingest road then writes none.
    bool own_analysis_dump = false;
    // No row held the identifier when a reader looked, as the ingest began:
    // the photo's write creates its row without looking it up first, and
    // looks it up only when that fails (a row written since).
    bool seen_new = false;
    // Not empty: the photo opens a session of its own, of this origin
    // ("vantor", ...), in the transaction that stores it, and is counted in
    // it there; the session id the road was given is then unused. A photo
    // that is never stored leaves no session behind.
    std::string opens_session;
};

// Rows of the road's caller that commit in the transaction of a photo
// written new with its species result, the whole of what the road stores
// for such a photo (an analysed frame's stamp, reference, facts and journal
// entry): then neither is ever stored without the other, and the caller
// takes the writer once instead of twice. They go with no other photo.
// Should a write carrying them fail, the photo is written once more without
// them, and the caller writes them on its own.
struct CommitWithPhoto {
    std::function<quillo_core::Result<>(quillo_core::db::Connection&)> write;
    // The frame facts among those rows, if any: the photo's row is created
    // with them (one statement rather than an update after the insert),
    // its revision one higher for them, `row_rev` set to it before `write`
    // runs; `write` then stores the rest.
    std::optional<quillo_core::store::FrameFacts> facts;
    std::optional<std::int64_t> row_rev;
    bool tried = false;      // a write of the photo ran them
    bool left_out = false;   // the photo is written without them
    bool committed = false;  // they are in the database with the photo
};

// The camera facts of one photo, as stored.
struct Gear {
    std::optional<double> focal_mm;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> camera_serial;
    std::optional<std::string> lens;
    std::optional<std::string> iso;
    std::optional<std::string> aperture;
    std::optional<std::string> shutter_speed;

    static Gear from_meta(const quillo_core::image_source::PhotoMeta& meta);
};

}  // namespace quillo_tauri::server
