// The `images` rows: creating a photo's row, and the writes of the analysis
// road that store what a frame says of the photo. Every function runs on
// the connection the caller holds (the writer), inside the caller's
// transaction when it opened one; none opens a transaction of its own. A
// failed statement is returned, and inside a transaction the caller must
// roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/store/frame_facts.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// The `images.id` of the photo `lr_id`, creating its row when missing with
// the given values (an empty catalog is stored as NULL). On a row that
// already exists, `thumbnail_path` is filled only where it is NULL and
// `lr_path` only where it is NULL or empty; nothing else changes. A failure
// to create the row is an error.
Result<std::int64_t> insert_image(db::Connection& conn, std::int64_t session_id, std::string_view lr_id,
                                  std::optional<float> lat, std::optional<float> lon, std::string_view catalog,
                                  std::optional<std::string_view> lr_path,
                                  std::optional<std::string_view> thumbnail_path);

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

// What the analysis road needs of a stored photo before storing a frame.
struct StoredImage {
    std::int64_t id = 0;
    bool on_trip = false;            // placed by a trip (`trip_id` set)
    bool location_manual = false;    // placed by hand
    bool thumbnail_missing = false;  // `thumbnail_path` is NULL
    bool path_missing = false;       // `lr_path` is NULL or empty
};

// The stored photo `lr_id`; none when it has no row.
Result<std::optional<StoredImage>> find_stored_image(db::Connection& conn, std::string_view lr_id);

// The id of the stored photo `lr_id` and whether it was placed by hand;
// none when it has no row.
struct ImagePlacement {
    std::int64_t id = 0;
    bool location_manual = false;
};
Result<std::optional<ImagePlacement>> find_image_placement(db::Connection& conn, std::string_view lr_id);

// The session the stored photo `lr_id` is filed under; none when the photo
// has no row (or no session).
Result<std::optional<std::int64_t>> image_session_id(db::Connection& conn, std::string_view lr_id);

// Undoes the trip placement of photo `id` (its pre-trip place comes back,
// the trip's accuracy and city label go, the photo is no longer placed by
// hand, the pre-trip columns are emptied) and stores the coordinates. The number
// of rows changed: 0 when the photo is on no trip.
Result<std::int64_t> release_trip_placement(db::Connection& conn, std::int64_t id, float lat, float lon);

// Stores the country name and code of photo `id`, unless it was placed by hand.
Result<> set_country_unless_manual(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& code);
// Stores only the country name, or only the code, of photo `id`.
Result<> set_country_name(db::Connection& conn, std::int64_t id, std::string_view name);
Result<> set_country_code(db::Connection& conn, std::int64_t id, std::string_view code);

// Forgets the city of photo `id` unless its stored coordinates are within
// 0.00001 degree of (lat, lon).
Result<> clear_geo_city_if_moved(db::Connection& conn, std::int64_t id, float lat, float lon);

// Columns of a photo's row set from what a frame says; each is written only
// when present. The texts are stored as given (the gear already in its
// canonical form); `captured_at` is a text DuckDB casts to a TIMESTAMP.
struct ImageFacts {
    std::optional<float> lat{};
    std::optional<float> lon{};
    std::optional<std::int32_t> rating{};
    std::optional<std::string> color_label{};
    std::optional<bool> edited{};
    std::optional<std::string> captured_at{};
    std::optional<std::string> camera_make{};
    std::optional<std::string> camera_model{};
    std::optional<std::string> camera_serial{};
    std::optional<std::string> lens{};
    std::optional<std::string> iso{};
    std::optional<std::string> aperture{};
    std::optional<std::string> shutter_speed{};
    std::optional<double> focal_mm{};
    bool analyzed_now = false;  // stamps `analyzed_at` with the current time
    std::optional<std::string> thumbnail_path{};
    std::optional<std::string> lr_path{};
    std::optional<std::string> preview_digest{};

    // True when no column would be written.
    bool empty() const;
};

// Writes the present facts on photo `id` in one statement; nothing when
// `facts` is empty.
Result<> update_image_facts(db::Connection& conn, std::int64_t id, const ImageFacts& facts);

// ------------------------------------------------------------ by identifier
// The functions below find the photo by its `lr_id`; a photo without a row
// is left alone, which is not an error.

// The id of the stored photo `lr_id`; none when it has no row.
Result<std::optional<std::int64_t>> find_image_id(db::Connection& conn, std::string_view lr_id);

// The `lr_id` of photo `id`; none when it has no row or a NULL `lr_id`.
Result<std::optional<std::string>> image_lr_id(db::Connection& conn, std::int64_t id);

// Stores the coordinates, unless the photo was placed by hand.
Result<> set_coordinates_unless_manual(db::Connection& conn, std::string_view lr_id, float lat, float lon);

// Stores a place name as the photo's location, unless it was placed by hand.
Result<> set_location_unless_manual(db::Connection& conn, std::string_view lr_id, std::string_view location);
// Stores a region as the photo's location, unless it was placed by hand or
// has coordinates (a region is too coarse to replace what they say).
Result<> set_region_unless_manual_or_located(db::Connection& conn, std::string_view lr_id,
                                             std::string_view region);
// Stores the country code only where the photo has none (NULL or blank).
// Whether the photo `lr_id` was placed by hand and whether it has both
// coordinates; none when no row holds it.
struct PlaceGuard {
    bool manual = false;
    bool has_point = false;
};
Result<std::optional<PlaceGuard>> find_place_guard(db::Connection& conn, std::string_view lr_id);
// Sets the photo's `location` text, or clears it (none).
Result<> set_location(db::Connection& conn, std::string_view lr_id, const std::optional<std::string>& location);
Result<> set_country_code_if_missing(db::Connection& conn, std::string_view lr_id, std::string_view code);

// The rendering signatures of a stored photo, as the plug-in last sent them.
struct StoredRendering {
    std::optional<std::string> preview_digest{};
    std::optional<std::string> develop_sig{};
};
Result<std::optional<StoredRendering>> find_stored_rendering(db::Connection& conn, std::string_view lr_id);

Result<> set_preview_digest(db::Connection& conn, std::string_view lr_id, std::string_view digest);
Result<> set_develop_sig(db::Connection& conn, std::string_view lr_id, std::string_view develop_sig);

// The frame a stored photo was analysed on, and whether it was edited.
struct StoredFrame {
    std::optional<std::string> frame_geometry{};  // JSON text
    std::optional<bool> edited{};
};
Result<std::optional<StoredFrame>> find_stored_frame(db::Connection& conn, std::string_view lr_id);

// The frame the plug-in sent, stored with `frame_basis` 'lr_plugin'; every
// column is written, an absent value as NULL.
struct PluginFrame {
    std::optional<bool> edited{};
    std::optional<std::int64_t> frame_w{};
    std::optional<std::int64_t> frame_h{};
    std::optional<std::string> frame_geometry{};  // JSON text
};
Result<> set_plugin_frame(db::Connection& conn, std::string_view lr_id, const PluginFrame& frame);

// What the analysis road read of a photo's file, stored in one statement.
// The plain members are always written (an absent value as NULL); each
// optional group is written whole when present, so its absent members clear
// their columns, and left alone when absent.
struct FileFacts {
    std::optional<std::string> content_hash{};
    std::optional<std::int64_t> file_mtime{};
    std::optional<std::int64_t> file_size{};
    std::optional<std::string> rel_dir{};
    std::optional<std::int64_t> file_ino{};
    std::int64_t thumb_version = 0;
    std::optional<std::string> develop_sig{};  // written only when present

    struct Signatures {
        std::optional<std::string> sidecar_sig{};
        std::optional<std::string> pixel_sig{};
    };
    std::optional<Signatures> signatures{};

    // The photo's DxO edit state.
    struct Dxo {
        std::string dop_sig{};
        bool dxo_pending = false;
        std::optional<std::string> dxo_variant{};
        std::optional<std::string> dxo_preview_sig{};
    };
    std::optional<Dxo> dxo{};

    // The frame of a DxO rendering; `frame_basis` becomes 'dxo'.
    struct DxoFrame {
        std::int64_t frame_w = 0;
        std::int64_t frame_h = 0;
        std::optional<std::string> frame_geometry{};  // JSON text
    };
    std::optional<DxoFrame> dxo_frame{};
};
Result<> update_file_facts(db::Connection& conn, std::string_view lr_id, const FileFacts& facts);

// What a photo the Lightroom Classic plug-in sent stores on its new row
// besides its facts, as `set_plugin_frame`, `set_develop_sig` and the cache
// version writes would store them: its frame, its develop signature and,
// when its thumbnail was written, the thumbnail's version with the display
// image's dropped (version 0).
struct PluginSend {
    PluginFrame frame{};
    std::optional<std::string> develop_sig{};
    std::optional<std::int64_t> thumb_version{};
};

// A photo analysed for the first time, its row written whole: what the
// frame says of it (`facts`), its place and what was read of its file
// (`file`), as `update_image_facts` and `update_file_facts` would write them
// on a fresh row. An empty catalog is stored as NULL; a missing country or
// location leaves the column's default. `rev`, when given, is the photo's
// first revision, so the journal needs no second write of the row.
struct NewImage {
    std::int64_t session_id = 0;
    std::string_view lr_id{};
    std::string_view catalog{};
    std::optional<std::string> country{};
    std::optional<std::string> country_code{};
    std::optional<std::string> location{};
    ImageFacts facts{};
    FileFacts file{};
    std::optional<std::int64_t> rev{};
    // The facts of the frame the photo was analysed from, when the row is
    // created with them (written as `set_frame_facts` writes them).
    const FrameFacts* frame = nullptr;
    // A photo the plug-in sent: no file of it was read, so `file` is not
    // written and these are.
    const PluginSend* plugin = nullptr;
};
// Creates the row in one statement and returns its id. A row already held
// by `lr_id` is an error (the caller looked it up first, in its transaction).
Result<std::int64_t> insert_analysed_image(db::Connection& conn, const NewImage& image);
// Creates the rows of several photos, each as `insert_analysed_image`
// would, with one statement per set of columns written; returns their ids
// in order. Any row already held fails them all.
Result<std::vector<std::int64_t>> insert_analysed_images(db::Connection& conn, std::span<const NewImage> images);

// Where a photo's file lies and what the walk saw of it.
struct FileLocation {
    std::string_view path{};
    std::string_view rel_dir{};
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
};

// The photo's file was found elsewhere: every location column is written
// as given, the inode too. The number of rows changed.
Result<std::int64_t> move_image_file(db::Connection& conn, std::string_view lr_id, const FileLocation& file);

// Adopts the walked inode where the photo has none stored (NULL or 0).
Result<> adopt_file_ino(db::Connection& conn, std::string_view lr_id, std::uint64_t ino);

// Stores the file's facts as walked on a re-read: an inode of 0 keeps the
// stored one. The number of rows changed.
Result<std::int64_t> store_walked_file(db::Connection& conn, std::string_view lr_id, const FileLocation& file,
                                       std::string_view sidecar_sig, std::string_view dop_sig);

// The paths stored with a photo; none when it has no row or no path.
Result<std::optional<std::string>> image_thumbnail_path(db::Connection& conn, std::string_view lr_id);

// Whether a stored photo names `path` as its thumbnail.
Result<bool> thumbnail_path_is_stored(db::Connection& conn, std::string_view path);
Result<std::optional<std::string>> image_lr_path(db::Connection& conn, std::string_view lr_id);
// The id of a photo stored under exactly this `lr_path`; none when no row has it.
Result<std::optional<std::string>> lr_id_at_path(db::Connection& conn, std::string_view lr_path);

// The versions of a photo's cached thumbnail and display image, which the
// interface puts in image addresses so a rebuilt file is fetched anew.
Result<> set_thumb_version(db::Connection& conn, std::string_view lr_id, std::int64_t version);
Result<> set_display_version(db::Connection& conn, std::string_view lr_id, std::int64_t version);
Result<> set_cache_versions(db::Connection& conn, std::string_view lr_id, std::int64_t thumb_version,
                            std::int64_t display_version);

struct CacheVersions {
    std::string lr_id;
    std::int64_t thumb_version = 0;
    std::int64_t display_version = 0;
};
// `set_cache_versions` for every entry (one per `lr_id`), in one statement
// over a temporary table, in one transaction: all are written or none.
Result<> set_cache_versions_all(db::Connection& conn, std::span<const CacheVersions> versions);

// The photo's preview file remembered for its display image, with the
// preview's orientation code; forgotten when the display cache is dropped.
Result<> remember_preview(db::Connection& conn, std::string_view lr_id, std::string_view preview_path,
                          std::int64_t preview_orient);
Result<> forget_preview(db::Connection& conn, std::string_view lr_id);

// The number of stored photos, of the source `catalog` when given.
Result<std::int64_t> count_images(db::Connection& conn, std::optional<std::string_view> catalog);

// The identifiers of the stored photos, of the source `catalog` when given.
Result<std::vector<std::string>> image_ids(db::Connection& conn, std::optional<std::string_view> catalog);

// The photos (of the source `catalog` when given) with a develop signature,
// as (lr_id, develop_sig) pairs.
Result<std::vector<std::pair<std::string, std::string>>> develop_sigs(db::Connection& conn,
                                                                      std::optional<std::string_view> catalog);

// The photos (of the source `catalog` when given) analysed at or after
// `since_secs` (Unix seconds).
Result<std::vector<std::string>> images_analysed_since(db::Connection& conn, std::optional<std::string_view> catalog,
                                                       std::int64_t since_secs);

// What a re-read of a known photo needs of its row: its source ("" when
// none), its session (0 when none) and its pixel signature.
struct KnownImage {
    std::string catalog{};
    std::int64_t session_id = 0;
    std::optional<std::string> pixel_sig{};
};
Result<std::optional<KnownImage>> find_known_image(db::Connection& conn, std::string_view lr_id);

// The photo `lr_id` as held by a source other than `catalog` (a row whose
// source is NULL counts as held by ""): that source and the photo's path
// ("" when none); none when no other source holds it.
struct ImageHolder {
    std::string catalog{};
    std::string lr_path{};
};
// The source and path of the photo that holds `lr_id`, whatever its source;
// none when no row holds it.
Result<std::optional<ImageHolder>> find_holder(db::Connection& conn, std::string_view lr_id);
Result<std::optional<ImageHolder>> find_holder_elsewhere(db::Connection& conn, std::string_view lr_id,
                                                        std::string_view catalog);

// Where photo `lr_id`'s file lies: its path and folder ("" when none
// stored); none when it has no row.
struct FilePlace {
    std::string path;
    std::string rel_dir;
};
Result<std::optional<FilePlace>> image_file_place(db::Connection& conn, std::string_view lr_id);

// The folder (`rel_dir`, "" when none) of every photo of the source
// `catalog`, as (lr_id, rel_dir) pairs.
Result<std::vector<std::pair<std::string, std::string>>> image_folders(db::Connection& conn,
                                                                       std::string_view catalog);

}  // namespace quillo_core::store
