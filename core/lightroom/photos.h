// The photos of a Lightroom Classic catalog and single facts about them,
// read from the catalog's own tables and turned into the text forms the
// application stores.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::lrcat {

// A photo's IPTC place; each value present only when it holds a character
// other than white space, and then kept as stored (untrimmed).
struct IptcPlace {
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::string> city;
    std::optional<std::string> location;
    std::optional<std::string> state;
    bool operator==(const IptcPlace&) const = default;
};

// One photo of a catalog.
struct LrcatPhoto {
    std::int64_t id_local = 0;
    std::string id_global;  // the photo's lr_id
    bool rejected = false;
    std::optional<std::int32_t> rating;       // above 0 only
    std::optional<std::string> color_label;   // canonical name
    std::optional<std::string> capture_time;  // as stored, not empty
    std::optional<std::string> path;          // root + folder + file name
    std::optional<float> gps_lat;
    std::optional<float> gps_lon;
    std::optional<double> focal_mm;
    std::optional<std::string> aperture;  // "f/5.7"
    std::optional<std::string> shutter;   // "1/256 s"
    std::optional<std::string> iso;       // "100"
    std::optional<std::string> camera_model;
    std::optional<std::string> lens;
    IptcPlace place;
    bool operator==(const LrcatPhoto&) const = default;
};

// Every photo the catalog's image table lists, in SQLite's row order. Rows
// whose values have the wrong storage class are left out and counted;
// when stepping fails part way, the photos read so far are kept and
// `stopped` says why the listing is short. A listing that is not complete
// must never be taken for the catalog's whole content.
struct PhotoListing {
    std::vector<LrcatPhoto> photos;
    std::uint64_t skipped = 0;
    std::optional<std::string> stopped;
    bool complete() const { return !stopped; }
};
// The error is the statement's (missing table or column, not a catalog).
Result<PhotoListing> enumerate_photos(sqlite3* catalog);

// The number of rows of Adobe_images.
Result<std::int64_t> count_photos(sqlite3* catalog);

// Every non-NULL global id. Fails when stepping fails: a short set would
// read as photos removed from the catalog. `skipped` counts ids that are
// not text.
struct PhotoIds {
    std::unordered_set<std::string> ids;
    std::uint64_t skipped = 0;
};
Result<PhotoIds> all_photo_ids(sqlite3* catalog);

// The local ids of the photos whose global id is in `ids`.
Result<std::unordered_set<std::int64_t>> known_locals(sqlite3* catalog, const std::unordered_set<std::string>& ids);

// The folder node ids ("f:" root ":" path from root) of the folders that
// hold at least one of the photos, in ascending byte order, once each.
Result<std::vector<std::string>> folders_holding(sqlite3* catalog, const std::unordered_set<std::string>& ids);

// The orientation code ("AB", upright, when NULL) and the pixel size of one
// photo's file as the catalog records them; none for an unknown photo, a
// size that is missing or not above 0, or any failed statement.
struct FrameFacts {
    std::string orientation;
    double width = 0;
    double height = 0;
};
std::optional<FrameFacts> frame_facts(sqlite3* catalog, std::string_view id_global);

// "red", "yellow", "green", "blue" or "purple" for a colour label in any
// of the languages the catalog may be kept in (trimmed, Unicode lower-
// cased); none for any other label.
std::optional<std::string> canonical_color_label(std::string_view label);

// The text forms of the camera values: the f-number of an APEX aperture
// value, the exposure time of an APEX time value, the rounded ISO speed.
// None when the value gives no usable figure.
std::optional<std::string> aperture_text(double apex_av);
std::optional<std::string> shutter_text(double apex_tv);
std::optional<std::string> iso_text(double iso);

// The place a place value keeps: present only with a non-white-space
// character, untrimmed.
std::optional<std::string> place_value(std::optional<std::string> v);

// The shared select list and joins of the five IPTC place values.
inline constexpr std::string_view kIptcColumns = "ico.value, iiso.value, icity.value, iloc.value, ist.value";
inline constexpr std::string_view kIptcJoins =
    " LEFT JOIN AgHarvestedIptcMetadata iptc ON iptc.image = i.id_local"
    " LEFT JOIN AgInternedIptcCountry ico ON ico.id_local = iptc.countryRef"
    " LEFT JOIN AgInternedIptcIsoCountryCode iiso ON iiso.id_local = iptc.isoCountryCodeRef"
    " LEFT JOIN AgInternedIptcCity icity ON icity.id_local = iptc.cityRef"
    " LEFT JOIN AgInternedIptcLocation iloc ON iloc.id_local = iptc.locationRef"
    " LEFT JOIN AgInternedIptcState ist ON ist.id_local = iptc.stateRef";

// The enumeration's statement (one pass, no parameters).
std::string enumeration_sql();

}  // namespace quillo_core::lrcat
