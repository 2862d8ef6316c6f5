// The offline country index: which country a point lies in, a point inside
// a given country, and the list of known countries. Built once from the
// compiled-in Natural Earth table and shared read-only between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::geo {

// Planar coordinates in decimal degrees: x = longitude, y = latitude.
struct Point {
    double x = 0;
    double y = 0;
};

// A closed list of points (the last point equals the first).
using Ring = std::vector<Point>;

struct Polygon {
    Ring exterior;
    std::vector<Ring> holes;
};

struct Rect {
    double min_lon = 0;
    double min_lat = 0;
    double max_lon = 0;
    double max_lat = 0;
};

struct CountryFeature {
    std::optional<Rect> bbox;  // of all polygons; absent when there are none
    std::string name;          // the Natural Earth admin name, e.g. "France"
    std::string code;          // two-letter code, never empty nor "-99"
    std::vector<Polygon> polygons;
    std::vector<std::optional<Rect>> polygon_boxes;  // one per polygon
};

// Answer of a point lookup. `name` and `country` always hold the same text;
// the fallback is "Unknown" / "Unknown" / "XX" ("XX" = no country known).
struct GeoResult {
    std::string name;
    std::string country;
    std::string code;
};

// Answer of `resolve_country`: the feature's own code and name with a point
// inside its largest polygon.
struct CountryPoint {
    std::string code;
    double lat = 0;
    double lon = 0;
    std::string name;
};

// Answer of `centroid_for`: a point inside the country and the feature's code.
struct Centroid {
    double lat = 0;
    double lon = 0;
    std::string code;
};

// One entry of `countries`.
struct CountryEntry {
    std::string name;
    std::string code;
};

class GeoIndex {
public:
    // The delta-encoded ring table (TAB-separated: name, code, polygon,
    // ring, coordinates). Errors: "country index: malformed line \"...\"",
    // "country index: bad point \"...\"", or an integer parse error.
    static Result<GeoIndex> from_tsv(std::string_view text);
    // A GeoJSON FeatureCollection with ADMIN/NAME and ISO_A2_EH/ISO_A2.
    static Result<GeoIndex> from_geojson(std::string_view text);

    // Containment first, else the nearest country (longitude-wrapped across
    // the antimeridian), else "Unknown"/"XX". Never fails.
    GeoResult lookup(float lat, float lon) const;

    // First feature whose code equals `code` ignoring ASCII case.
    std::optional<CountryPoint> resolve_country(std::string_view code) const;
    // First feature whose code equals `code` or whose name equals `name`,
    // both ignoring ASCII case; an empty argument takes no part.
    std::optional<Centroid> centroid_for(std::string_view code, std::string_view name) const;

    // One entry per distinct code (from its first feature), sorted by name
    // in byte order.
    std::vector<CountryEntry> countries() const;

    const std::vector<CountryFeature>& features() const { return features_; }

private:
    std::vector<CountryFeature> features_;
};

// The five small territories that lead every index (rectangles).
std::vector<CountryFeature> missing_small_territories();

// The process's index, built from the compiled-in 1:10m table. Fails when
// this build carries no table or the table is malformed.
Result<GeoIndex> load_bundled();

// Both finite, |lat| <= 90 and |lon| <= 180.
bool is_mappable(double lat, double lon);
// The pair when both are present and mappable (compared in single precision).
std::optional<std::pair<float, float>> mappable_pair(std::optional<float> lat, std::optional<float> lon);

}  // namespace quillo_core::geo
