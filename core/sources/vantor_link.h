// The link with the sibling cataloguing application: how an analysed frame
// maps onto the full camera image (and moving a box between two such
// frames), telling a pushed frame that needs no new analysis, matching the
// sibling's photos with the ones held here, its photo and source
// identifiers, its reveal links, and which source a declaration means.
// Pure functions: no database, file or network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::vantor_link {

// A frame geometry: the crop rectangle as fractions (0..1) of the rotated
// camera image, the rotation in whole degrees (a multiple of 90, clockwise)
// and the straighten angle in degrees.
struct Geometry {
    float x = 0, y = 0, w = 1, h = 1;
    int rotation = 0;
    float straighten = 0;

    bool operator==(const Geometry&) const = default;

    // {"crop":"x:y:w:h","rotation":r,"straighten":s} in that order, each
    // crop number in its shortest single-precision text; a straighten that
    // is not finite is null. None when a crop number is not finite (no
    // reader would take it back).
    std::optional<std::string> to_json() const;
    // The reader below; none on any refusal.
    static std::optional<Geometry> from_json(std::string_view text);
};

// x:y:w:h (blanks allowed around each number): x, y >= 0, w, h > 0,
// x + w and y + h at most 1.0001. None otherwise.
std::optional<std::array<float, 4>> parse_crop(std::string_view text);

// A geometry from its JSON: an object (every key optional, others ignored,
// a repeated key refused) or an array of up to three values in the order
// crop, rotation, straighten. A missing crop is the full frame, a missing
// rotation or straighten 0.
Result<Geometry> read_geometry(std::string_view json_text);
Result<Geometry> geometry_from_value(const nlohmann::json& value);

// ------------------------------------------------------------ pushed frames

// A difference hash over a 9 x 8 grey grid of the RGBA picture.
std::uint64_t dhash(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

enum class FrameVerdict { analyse, same_render_sig, same_pixels };
std::string_view to_string(FrameVerdict v);

// Whether a pushed frame needs analysing: forced, a new photo, or neither
// the same render signature nor pixels within 6 bits of the last frame.
FrameVerdict frame_verdict(bool has_row, const std::optional<std::string>& stored_sig,
                           const std::optional<std::string>& pushed_sig, std::optional<std::uint64_t> stored_hash,
                           std::uint64_t pushed_hash, bool force);

// ------------------------------------------------------------ matching

enum class MatchLevel { weak, probable, strong, exact };
std::string_view to_string(MatchLevel v);

enum class HostKind { lightroom, folder, apple, vantor };

struct MatchHost {
    std::optional<HostKind> kind;
    std::optional<std::string> catalog_path;
    std::optional<std::string> external_id;
};

struct MatchQuillo {
    std::string photo_id;
    std::string install_id;
};

struct MatchFile {
    std::optional<std::string> name;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> mtime;
    std::optional<std::string> captured_at;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

struct MatchCandidate {
    std::string ref;
    std::optional<MatchHost> host;
    std::optional<MatchQuillo> quillo;
    std::vector<std::string> paths;
    std::optional<MatchFile> file;
};

// A candidate from its JSON object; a missing `ref`, a wrong type, an
// unknown host kind or a repeated key is refused.
Result<MatchCandidate> match_candidate_from_value(const nlohmann::json& value);
Result<MatchCandidate> read_match_candidate(std::string_view json_text);

// A photo held here, as the match operation offers it.
struct KnownPhoto {
    std::string lr_id;
    std::string kind;  // the catalog's kind, "lightroom" when it has none
    std::optional<std::string> catalog_path;
    std::optional<std::string> lr_path;
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> file_mtime;
    std::optional<std::string> captured_at;  // "%Y-%m-%dT%H:%M:%S"
    std::optional<std::int64_t> master_w;
    std::optional<std::int64_t> master_h;
    std::optional<std::string> folder_root;  // the catalog's path for a "folder" catalog
};

// How surely the candidate is the known photo, and why ("xmp_photo_id",
// "host_id", "same_path", "path_suffix_in_folder_source",
// "name_and_capture_instant"); none when nothing ties them.
std::optional<std::pair<MatchLevel, std::string>> grade(const MatchCandidate& candidate, std::string_view install_id,
                                                        const KnownPhoto& known);

// A path's comparison key: trimmed, trailing '/' and '\' removed, lower-cased.
std::string norm(std::string_view path);

// ------------------------------------------------------------ identifiers and links

// "vt:" + the sibling's photo uuid in lower case; none unless 8-4-4-4-12 hex.
std::optional<std::string> vt_lr_id(std::string_view uuid);

// "vantor:" + the source uuid trimmed, in lower case.
std::string vantor_provider_ref(std::string_view source_uuid);

// The link that shows the photo in the sibling application: by catalog and
// photo id for a linked Lightroom Classic catalog, else by representation.
std::optional<std::string> vantor_reveal_url(std::string_view kind, const std::optional<std::string>& catalog_path,
                                             std::string_view lr_id, const std::optional<std::string>& representation,
                                             bool linked);

// ------------------------------------------------------------ declared sources

struct KnownCatalog {
    std::string name;
    std::string kind;  // "lightroom" when the row has none
    std::optional<std::string> path;
    std::optional<std::string> provider_ref;
};

struct Declaration {
    HostKind kind = HostKind::folder;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> source_uuid;
};

struct DeclaredSource {
    struct Existing {
        std::string name;
    };
    struct New {
        std::string name;
    };
    struct Rejected {
        std::string code;  // "path_required", "vantor_source_uuid_required"
    };
    std::variant<Existing, New, Rejected> outcome;
};

// Which catalog a declaration means: an existing row, a new row under a
// unique name, or a refusal. `path_still_present` tells whether a known
// catalog's file still exists.
DeclaredSource resolve_declared(const std::vector<KnownCatalog>& catalogs, const Declaration& declared,
                                const std::function<bool(std::string_view)>& path_still_present);

// A box (left, top, width, height as fractions of a frame).
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

struct Projected {
    Box box;        // in the new frame, clamped to it
    float visible;  // fraction of the box's area still inside the new frame
};

// The box of frame `from` expressed in frame `to`.
Projected project_box(const Box& box, const Geometry& from, const Geometry& to);

// The geometry of a frame the Lightroom Classic plug-in exported: its crop
// rectangle (left, top, right, bottom as fractions of the master), the
// catalog's orientation code ("AB", "BC", "CD", "DA"; absent or empty is
// upright), the exported frame's size, the straighten angle in degrees and
// the master's size as the catalog records it. None when an input is out of
// range or the crop's aspect disagrees with the frame's by more than 2 %.
std::optional<Geometry> lr_frame_geometry(double left, double top, double right, double bottom,
                                          const std::optional<std::string>& orientation, std::uint32_t frame_w,
                                          std::uint32_t frame_h, double straighten, double master_w,
                                          double master_h);

}  // namespace quillo_core::vantor_link
