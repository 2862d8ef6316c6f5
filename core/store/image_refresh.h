// The rows a known photo's read-back touches: what was stored of it, its
// place and cull signals re-read from its files, its frame basis, and last
// the file facts that tell the next scan it is up to date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// What the read-back compares the files with.
struct RefreshFacts {
    std::int64_t id = 0;
    bool location_manual = false;
    std::optional<std::string> pixel_sig{};
    std::optional<double> lat{};
    std::optional<double> lon{};
    // The rendering the photo was last analysed from, when it was a DxO one.
    std::optional<std::string> dxo_preview_sig{};
    // Its frame geometry (JSON), only while the frame basis is DxO.
    std::optional<std::string> dxo_geometry{};
    std::string catalog{};
    std::int64_t session_id = 0;
};
Result<std::optional<RefreshFacts>> find_refresh_facts(db::Connection& conn, std::string_view lr_id);

// The photo's new point with the country it lies in (either may be none);
// the place is no longer the user's, and the derived city goes with the old
// point.
Result<> set_read_point(db::Connection& conn, std::int64_t id, double lat, double lon,
                        const std::optional<std::string>& country, const std::optional<std::string>& country_code);
// The photo lost its point: coordinates, country and place text go.
Result<> clear_read_point(db::Connection& conn, std::int64_t id);
Result<> set_rating(db::Connection& conn, std::int64_t id, std::int32_t rating);
Result<> set_color_label(db::Connection& conn, std::int64_t id, std::string_view label);

// The photo is analysed from a DxO rendering of this size and geometry.
struct DxoFrameColumns {
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::optional<std::string> frame_geometry{};  // JSON
    std::optional<std::string> dxo_variant{};
    std::optional<std::string> dxo_preview_sig{};
    bool dxo_pending = false;
};
Result<> set_dxo_frame(db::Connection& conn, std::int64_t id, const DxoFrameColumns& frame);
// The photo is analysed from its own file again (a no-op unless its frame was DxO's).
Result<> clear_dxo_frame(db::Connection& conn, std::int64_t id);

// The file as read: path, folder, stat and signatures.
struct ReadFileStat {
    std::string path{};
    std::string rel_dir{};
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    std::int64_t ino = 0;
    std::optional<std::string> sidecar_sig{};
    std::optional<std::string> pixel_sig{};
};
Result<> store_read_stat(db::Connection& conn, std::int64_t id, const ReadFileStat& stat);
Result<> store_dop_state(db::Connection& conn, std::int64_t id, const std::optional<std::string>& dop_sig,
                         bool dxo_pending);

// When the photo was last analysed (text), none when never.
Result<std::optional<std::string>> analysed_at(db::Connection& conn, std::int64_t id);

}  // namespace quillo_core::store
