// What the application keeps of the frames outside hosts push: the render
// stamp of each nature per photo (`image_render_sigs`), the photo's
// reference in another application (`external_refs`), and the facts of the
// last analysed frame on the photo's `images` row. Runs on the writer
// connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db/duckdb.h"
#include "core/store/own_write_stamps.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The stored stamp of `kind` for the photo; none without a row.
Result<std::optional<std::string>> render_sig_of(db::Connection& conn, std::string_view lr_id, std::string_view kind);
// Replaces the photo's stamp of `kind` (one row per photo and kind), in one
// transaction of its own (or the caller's, when one is open): a failed
// insert keeps the old stamp.
Result<> replace_render_sig(db::Connection& conn, std::string_view lr_id, std::string_view kind,
                            std::string_view sig);

// Whether the photo has an `images` row.
Result<bool> photo_exists(db::Connection& conn, std::string_view lr_id);
// Replaces the photo's reference for `app`, in one transaction of its own
// (or the caller's, when one is open): a failed insert keeps the old
// reference. A pair already holding exactly this one reference is not
// written.
Result<> replace_external_ref(db::Connection& conn, std::string_view lr_id, std::string_view app,
                              std::string_view ref);
// One reference to set: the photo, the application and its identifier.
struct ExternalRef {
    std::string lr_id;
    std::string app;
    std::string ref;
};
// Which of `lr_ids` have an `images` row.
Result<std::unordered_set<std::string>> photos_present(db::Connection& conn, const std::vector<std::string>& lr_ids);
// Replaces the references of every pair in `refs` with three statements
// whatever their number; where a pair comes more than once, the last one
// wins. Inside the caller's transaction, or one of its own.
Result<> replace_external_refs(db::Connection& conn, const std::vector<ExternalRef>& refs);
// Whether the pair (photo, `app`) holds exactly this one reference, so
// that replacing it would write nothing.
Result<bool> external_ref_held(db::Connection& conn, std::string_view lr_id, std::string_view app,
                               std::string_view ref);

// What the last analysed frame of a photo left on its row.
struct KnownFrame {
    std::optional<std::string> catalog;
    std::optional<std::string> frame_phash;
    std::optional<std::string> frame_geometry;
    bool operator==(const KnownFrame&) const = default;
};
// None when the photo has no row.
Result<std::optional<KnownFrame>> known_frame(db::Connection& conn, std::string_view lr_id);

struct FrameFacts {
    std::optional<std::string> basis;
    bool edited = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string geometry;  // JSON object text
    std::string phash;     // 16 lower-case hexadecimal digits
    std::optional<std::int64_t> master_w;
    std::optional<std::int64_t> master_h;
    std::optional<std::string> master_name;
};
Result<> set_frame_facts(db::Connection& conn, std::string_view lr_id, const FrameFacts& facts);
// The frame facts of an analysed frame and the photo's revision raised by
// one, in one update; the revision it ended with and the photo's catalog,
// none when no photo has the id.
Result<std::optional<RaisedRev>> set_frame_facts_raising_rev(db::Connection& conn, std::string_view lr_id,
                                                             const FrameFacts& facts);
// Only the geometry, written with the boxes it was projected for.
Result<> set_frame_geometry(db::Connection& conn, std::string_view lr_id, std::string_view geometry_json);

// COALESCE(rev, 0) of the photo; none without a row.
Result<std::optional<std::int64_t>> photo_rev(db::Connection& conn, std::string_view lr_id);
// The photo's session, none without a row or a session.
Result<std::optional<std::int64_t>> photo_session(db::Connection& conn, std::string_view lr_id);

}  // namespace quillo_core::store
