// What the external API reads of the photos it describes to outside
// applications: a photo's row with its source's kind, its visible boxes, the
// pages of a source's photos, the photos that may be a candidate of the
// sibling application, and where a photo's source stands with that
// application. Every outside value is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/duckdb.h"
#include "core/sources/vantor_link.h"
#include "core/support/error.h"

namespace quillo_core::store {

// One photo's row as its document gives it.
struct ImageRow {
    std::string lr_id;
    std::optional<std::string> catalog;
    std::optional<std::string> catalog_kind;  // none when the source row is gone or has no kind
    std::int64_t rev = 0;
    std::optional<std::string> path;
    std::optional<std::string> captured_at;  // "%Y-%m-%dT%H:%M:%S"
    std::optional<std::string> analyzed_at;  // the stored time, else the newest box's creation
    std::optional<double> lat;               // the single-precision value widened exactly
    std::optional<double> lon;
    bool location_manual = false;
    std::optional<std::int64_t> location_accuracy_m;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::string> location;
    std::optional<std::string> frame_basis;
    std::optional<bool> frame_edited;
    std::optional<std::int64_t> frame_w;
    std::optional<std::int64_t> frame_h;
    std::optional<std::string> frame_geometry;
};

// The reader of one row of the photo query below, column by column.
ImageRow image_row(const db::Row& row);
// The photo's row; none when no photo has exactly this id.
Result<std::optional<ImageRow>> read_image_row(db::Connection& conn, std::string_view lr_id);

// One visible box of a photo.
struct DetRow {
    std::int64_t id = 0;
    float x = 0, y = 0, w = 0, h = 0;  // 0 when stored as null
    std::string state;                 // "to_review" when null
    std::optional<std::string> validated_species;
    // The re-ranked candidates when there are some, else the classifier's,
    // else "[]"; `geo_ranked` says which.
    std::string candidates;
    bool geo_ranked = false;
    std::optional<double> detection_confidence;
    std::optional<double> focus_score;
    std::optional<std::string> focus_label;
    std::optional<double> aesthetics;
    bool manual = false;
    std::optional<std::string> created;  // "%Y-%m-%dT%H:%M:%S"
};

// The boxes of the photo an outside application sees, by ascending id:
// every box the user decided on or drew, and the others at or above
// `min_confidence` (or with no detector confidence) that carry species
// information or were held back by the insect gate.
Result<std::vector<DetRow>> visible_detections(db::Connection& conn, std::string_view lr_id, float min_confidence);

// The render stamps of a photo, (kind, sig) in the order the table gives them.
Result<std::vector<std::pair<std::string, std::string>>> render_sig_rows(db::Connection& conn, std::string_view lr_id);

// The photo's references in other applications, (app, ref) in table order.
Result<std::vector<std::pair<std::string, std::string>>> external_ref_rows(db::Connection& conn,
                                                                         std::string_view lr_id);

// A photo's row and side tables, as its document reads them.
struct PhotoRecord {
    ImageRow row;
    std::vector<DetRow> detections;                         // as `visible_detections`
    std::vector<std::pair<std::string, std::string>> sigs;  // as `render_sig_rows`
    std::vector<std::pair<std::string, std::string>> refs;  // as `external_ref_rows`
    // A side table whose read failed is left empty and named here.
    std::vector<std::string> failed_reads;
};

// The records of many photos in one query per table, keyed by id; an id
// no photo has exactly is absent. Only a failed read of the photos
// themselves is an error.
Result<std::unordered_map<std::string, PhotoRecord>> read_photo_records(db::Connection& conn,
                                                                        std::span<const std::string> lr_ids,
                                                                        float min_confidence);
// The photo's reference for `app`; none without one.
Result<std::optional<std::string>> external_ref_of(db::Connection& conn, std::string_view lr_id,
                                                   std::string_view app);

// One row of a page of a source's photos.
struct PagedPhoto {
    std::int64_t id = 0;  // images.id, the page's key
    std::string lr_id;
};
// The photos of source `catalog` (compared exactly) whose revision is above
// `rev_after` and whose row id is above `cursor`, by row id, at most `limit`.
Result<std::vector<PagedPhoto>> catalog_page(db::Connection& conn, std::string_view catalog, std::int64_t rev_after,
                                             std::int64_t cursor, std::int64_t limit);

// A photo that may be one a candidate describes, with what the answer needs.
struct MatchRow {
    vantor_link::KnownPhoto known;
    std::int64_t rev = 0;
    std::optional<std::string> analyzed_at;
    std::optional<std::string> catalog;
};
// What a candidate is searched by.
struct MatchSearch {
    std::vector<std::string> ids;    // photo ids, exact
    std::vector<std::string> paths;  // photo paths, exact
    // File names; each is searched as the last component of a photo's path,
    // letter case ignored, with `%`, `_` and `\` taken literally.
    std::vector<std::string> names;
    bool empty() const { return ids.empty() && paths.empty() && names.empty(); }
};
// At most `limit` photos: those named by id or path first, then those whose
// path ends in one of the names, each group by row id, none listed twice.
// Nothing is read for an empty search.
Result<std::vector<MatchRow>> match_rows(db::Connection& conn, const MatchSearch& search, std::int64_t limit);

// What the link into the sibling application is built from: the source's
// kind ("lightroom" when the source row is gone or has none), its path and
// its `links` text.
struct PhotoSourceFacts {
    std::string kind;
    std::optional<std::string> path;
    std::optional<std::string> links;
};
// None when no photo has this id.
Result<std::optional<PhotoSourceFacts>> photo_source_facts(db::Connection& conn, std::string_view lr_id);

}  // namespace quillo_core::store
