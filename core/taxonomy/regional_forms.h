// Regional forms of a species (subspecies and named populations, each a
// trinomial tied to named regions of the world): the records the taxonomy
// handle gives out about them, the decision of which form a photo shows, and
// the region outlines the decision tests a photo's point against.
//
// The form tables live in the taxonomy file (`regional_forms`,
// `regional_form_names`, `regional_form_regions`, `regions`,
// `region_names`), the observation cells of each form in the distribution
// file (`geo.form_cells`). The queries are methods of TaxonomyDb; this header
// holds what needs no database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/taxonomy/types.h"

namespace quillo_core::taxonomy {

// One named region of a form; `holds_photo` when the photo's point lies in
// the region's shape or within its buffer.
struct FormRegion {
    std::string id;
    std::string name;
    bool holds_photo = false;
    bool operator==(const FormRegion&) const = default;
};
nlohmann::json to_json(const FormRegion& r);

// Observations of a form in the cells that hold a known place of `cc`.
struct FormCountry {
    std::string cc;
    std::int64_t observations = 0;
    bool operator==(const FormCountry&) const = default;
};
nlohmann::json to_json(const FormCountry& c);

// Pages of a form on the public reference sites.
struct FormLinks {
    std::optional<std::string> inat, gbif, wikidata;
    bool operator==(const FormLinks&) const = default;
};
nlohmann::json to_json(const FormLinks& l);

struct RegionalForm {
    std::string trinomial;
    std::string epithet;
    bool is_nominate = false;
    std::optional<std::string> name;  // common name in the caller's languages
    std::vector<FormRegion> regions;  // in region-id order
    std::int64_t observations = 0;    // all cells of the form
    std::int64_t nearby = 0;          // cells around the photo
    std::vector<FormCountry> countries;  // most observations first, then by code
    FormLinks links;
    bool operator==(const RegionalForm&) const = default;
};
// Keys "countries", "epithet", "isNominate", "links", "name", "nearby",
// "observations", "regions", "trinomial"; a missing name is null.
nlohmann::json to_json(const RegionalForm& f);

// Which form a photo shows.
struct FormDecided {
    std::string trinomial;
    std::string by;  // what decided it: "region"
    bool operator==(const FormDecided&) const = default;
};
struct FormChoices {
    std::vector<std::string> trinomials;  // best first
    bool operator==(const FormChoices&) const = default;
};
struct FormUndecided {
    bool operator==(const FormUndecided&) const = default;
};
using FormDecision = std::variant<FormUndecided, FormDecided, FormChoices>;
// {"kind": "decided", "trinomial", "by"}, {"kind": "choices", "trinomials"}
// or {"kind": "none"}.
nlohmann::json to_json(const FormDecision& d);
// The trinomials a decision names, best first (none for "none").
std::vector<std::string> decision_trinomials(const FormDecision& d);

// The forms of one species as `TaxonomyDb::regional_forms` lists them.
struct SpeciesForms {
    std::string species;  // the current accepted name, or the cleaned argument
    std::vector<RegionalForm> forms;
    FormDecision decision;
};

// Which form the photo shows. Located: the one form whose region holds the
// point, or the forms whose regions do, or else the forms observed near the
// point (most first). Not located: the forms with a region in the country
// `cc` (ASCII case ignored) to choose from, never one decided. `region_cc`
// maps region ids to their country codes.
FormDecision decide(const std::vector<RegionalForm>& forms, bool located, const std::optional<std::string>& cc,
                    const std::map<std::string, std::string>& region_cc);

// One name of a form as stored (language code and text undecoded).
struct FormName {
    std::string language;
    std::string name;
    bool preferred = false;  // some source marks it preferred
    std::string source;      // the smallest source among its rows
    bool operator==(const FormName&) const = default;
};
nlohmann::json to_json(const FormName& n);

// The detail of one form: the form as its species lists it (no place), its
// current species, and every name it carries.
struct FormDetail {
    RegionalForm form;
    std::int64_t species_id = 0;
    std::string species;
    std::optional<std::string> species_common;
    std::vector<FormName> names;
    bool operator==(const FormDetail&) const = default;
};
// Keys "form", "names", "species", "speciesCommon", "speciesId".
nlohmann::json to_json(const FormDetail& d);

// One species found through a form: the species, the form's trinomial, the
// form's name in the caller's languages, and the form's name that holds every
// typed word (none when only the trinomial matched).
struct SubspeciesHit {
    Taxon species;
    std::string trinomial;
    std::optional<std::string> form_name;
    std::optional<std::string> matched_name;
    bool operator==(const SubspeciesHit&) const = default;
};

// ---- region outlines

// x is the longitude, y the latitude, in degrees.
struct GeoPoint {
    double x = 0;
    double y = 0;
    bool operator==(const GeoPoint&) const = default;
};
// Closed: the last point equals the first.
using GeoRing = std::vector<GeoPoint>;
// The exterior ring first, then the holes.
using GeoPolygon = std::vector<GeoRing>;

struct BoundingBox {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const BoundingBox&) const = default;
};

// One region ready for point tests.
struct RegionShape {
    std::optional<BoundingBox> bbox;  // none when the shape has no coordinates
    std::string id;
    std::string cc;
    std::vector<GeoPolygon> polygons;
    double buffer = 0;  // km around the outline that still count as the region
};

// The polygons of a GeoJSON "Polygon" or "MultiPolygon" geometry. None for
// text that is not such a geometry; malformed points, rings and polygons
// inside one are skipped, so a MultiPolygon may give an empty list.
std::optional<std::vector<GeoPolygon>> parse_multipolygon(std::string_view geometry);

// Whether `shape` holds (lat, lon) or lies within its buffer of it.
// Longitudes are not wrapped at ±180°.
bool region_holds(const RegionShape& shape, double lat, double lon);

}  // namespace quillo_core::taxonomy
