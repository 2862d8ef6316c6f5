// The data sets a taxonomy file was built from, and the record of who
// registered one taxonomic change (a rename, a homonym, a split).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::taxonomy {

// The public web hosts of the naturalist sites that addresses are built
// for (always over https). Configuration may name other hosts.
struct SiteHosts {
    std::string inat = "www.inaturalist.org";
    std::string wikidata = "www.wikidata.org";
    std::string ebird = "ebird.org";
    std::string gbif = "www.gbif.org";
};

// `s` percent-encoded as one path segment: every byte other than an ASCII
// letter, digit, '-', '.', '_' or '~' becomes %XX. None for "", "." and
// "..", which address no page of their own (a browser resolves them to
// the parent folder whether or not they are encoded).
std::optional<std::string> percent_encode_segment(std::string_view s);

// One row of `taxonomy_sources`, with the DOI found in its citation.
struct TaxonomySource {
    std::string source;
    std::optional<std::string> version, file_date, licence, used_for, citation, doi;
    bool operator==(const TaxonomySource&) const = default;
};

// Who recorded a change: the source code stored with it, that source's own
// reference and the commit date, and a page of the change when one exists.
struct EventSource {
    std::string name;
    std::optional<std::string> reference, date, url;
    bool operator==(const EventSource&) const = default;
};

// The first DOI ("10.", 4 to 9 digits, "/", a suffix of letters, digits and
// "-./_" without trailing dots) in `text`.
std::optional<std::string> doi_in(std::string_view text);

// A source that names the image-recognition model or its training data
// becomes a neutral "Species catalogue" entry, keeping its version, file
// date and (when it does not name the model itself) its use.
TaxonomySource without_model_name(TaxonomySource s);

// The source of a change; "url" is the iNaturalist taxon-change page when
// the source is "inat_taxon_change" with a reference.
EventSource event_source(std::string name, std::optional<std::string> reference, std::optional<std::string> date,
                         std::string_view inat_host = SiteHosts{}.inat);

// Maps one row of (source, version, file_date, licence, used_for,
// citation): the source required, the others optional, then the DOI and
// the model-name scrub.
Result<TaxonomySource> taxonomy_source_from_row(const db::Row& row);

nlohmann::json to_json(const EventSource& s);
// Members sorted by name (replies).
nlohmann::json to_json(const TaxonomySource& s);
// Members in the record's order (the overview cache file).
nlohmann::ordered_json to_ordered_json(const TaxonomySource& s);
// Reads the cache file's form back: "source" required, the other members
// absent or null for none, unknown members ignored.
Result<TaxonomySource> taxonomy_source_from_json(const nlohmann::ordered_json& j);

}  // namespace quillo_core::taxonomy
