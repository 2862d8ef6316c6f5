// External links of a species, from the cross-reference tables.
#include "core/taxonomy/links.h"

#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

// An absent link is written as null instead of being left out, so the object has the same five
// members for every species.
nlohmann::json to_json(const ExternalLinks& l) {
    using nlohmann::json;
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"inat", opt(l.inat)},
                {"wikidata", opt(l.wikidata)},
                {"ebird", opt(l.ebird)},
                {"gbif", opt(l.gbif)},
                {"isBird", l.is_bird}};
}

Result<ExternalLinks> TaxonomyDb::external_links(const std::string& name) {
    return memoized<ExternalLinks>("external_links", name, [&]() -> Result<ExternalLinks> {
        ExternalLinks out;
        // The name serves only to find the node; the later queries go by its id. A name that is no
        // species gives an answer without links and with is_bird false, not an error.
        auto node = TRY(conn_->query_i64("SELECT id FROM nodes WHERE scientific_name = ? AND rank = 'species' LIMIT 1",
                                         db::params(name)));
        if (!node) return out;
        std::int64_t id = *node;
        // Joins the parts as they are, so a text segment must be percent-encoded beforehand.
        // Numeric ids are plain digits and need no encoding: a gbif_key of 42 ends the address in
        // "/species/42".
        auto page = [](const std::string& host, std::string_view path, std::string_view segment) {
            return fmt::format("https://{}{}{}", host, path, segment);
        };

        // The GBIF link is a nicety: its failure never fails the answer.
        if (auto g = conn_->query_i64("SELECT gbif_key FROM gbif_xref WHERE node_id = ?", db::params(id)); g && *g)
            out.gbif = page(site_hosts_.gbif, "/species/", std::to_string(**g));
        // Unlike the GBIF lookup, a failed query here or below fails the whole answer; a species
        // without a row merely lacks that link.
        if (auto i = TRY(conn_->query_i64("SELECT inat_id FROM inat_xref WHERE node_id = ? LIMIT 1", db::params(id))))
            out.inat = page(site_hosts_.inat, "/taxa/", std::to_string(*i));
        // Text identifiers come from the file: each enters the address as
        // one encoded path segment, so none can reach another page.
        if (auto q = TRY(query_opt_str("SELECT wikidata_qid FROM wikimedia_xref WHERE node_id = ? LIMIT 1",
                                       db::params(id))))
            if (auto seg = percent_encode_segment(*q)) out.wikidata = page(site_hosts_.wikidata, "/wiki/", *seg);
        if (auto c = TRY(query_opt_str("SELECT species_code FROM ebird_xref WHERE node_id = ? LIMIT 1",
                                       db::params(id))))
            if (auto seg = percent_encode_segment(*c)) out.ebird = page(site_hosts_.ebird, "/species/", *seg);
        // The class is compared without regard to ASCII case, so "Aves" counts as a bird; a node
        // without a class does not.
        auto cls = TRY(query_opt_str("SELECT class FROM nodes WHERE id = ? LIMIT 1", db::params(id)));
        out.is_bird = cls && iequals_ascii(*cls, "aves");
        return out;
    });
}

}  // namespace quillo_core::taxonomy
