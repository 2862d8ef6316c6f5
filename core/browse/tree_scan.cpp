#include "core/browse/tree_scan.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/review/collections/animal_group.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"
#include "core/text/text.h"

namespace quillo_core::browse {

namespace coll = quillo_core::collections;
namespace tx = quillo_core::taxonomy;
using quillo_tauri::server::CardScope;

namespace {

constexpr std::string_view kTop = "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates)";
constexpr std::array<std::string_view, 7> kRanks = {"kingdom", "phylum", "class", "order",
                                                    "family",  "genus",  "species"};

}  // namespace

std::string top_chain_sql(std::string_view text) {
    // One parse of the text for all seven ranks: the same texts the seven
    // single-path reads give, each read alone would parse it again. TRY: one
    // malformed candidates text would fail the whole statement; that box
    // then reads as having no chain.
    std::string paths;
    for (auto rank : kRanks) paths += fmt::format("{}'$[0].taxonomy.{}'", paths.empty() ? "" : ", ", rank);
    return fmt::format("TRY(json_extract_string({}, [{}]))", text, paths);
}

namespace {

// Column positions of the scan.
enum Col : std::size_t { kState, kValidated, kAnimalClass, kCandidates, kChain, kTaxonomy = kChain + 7, kKey };

// Boxes that read alike are read once, with their number: only a decided
// box's candidates are read (for its group), so undecided boxes of one
// chain and label collapse into one row.
std::string scan_sql(const CardScope& scope, bool with_key) {
    std::string cols =
        "d.state, d.validated_species, d.animal_class, CASE WHEN d.state IN ('validated','overridden') "
        "THEN COALESCE(d.candidates, '[]') ELSE '[]' END";
    for (std::size_t k = 1; k <= kRanks.size(); ++k) cols += fmt::format(", chain_[{}]", k);
    cols += ", d.validated_taxonomy";
    if (with_key) cols += ", key_";
    // Place filters on boxes read the photo row too.
    const std::string photo_clause = scope.clause();
    const bool join = !photo_clause.empty() || !scope.text_places.empty();
    return fmt::format(
        "SELECT {}, count(*) FROM (SELECT d.state, d.validated_species, d.animal_class, d.candidates, "
        "d.validated_taxonomy, {} AS chain_{} FROM detections d{} WHERE (d.rtdetr_confidence IS NULL OR "
        "d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'{}{}) d GROUP BY ALL",
        cols, top_chain_sql(kTop), with_key ? ", " + coll::species_key_sql("d") + " AS key_" : std::string(),
        join ? " JOIN images i ON i.id = d.image_id" : "", photo_clause, scope.det_clause("d"));
}

// The trimmed member `rank` of the validated taxonomy when it is a string
// that is not blank, else the trimmed rank of the top candidate.
std::string section_rank(const nlohmann::json& taxonomy, std::string_view rank, std::string_view top) {
    if (taxonomy.is_object())
        if (auto it = taxonomy.find(rank); it != taxonomy.end() && it->is_string())
            if (auto t = tx::trim_unicode(it->get_ref<const std::string&>()); !t.empty()) return std::string(t);
    return std::string(tx::trim_unicode(top));
}

}  // namespace

Result<TreeScan> tree_scan_with(db::Connection& conn, const CardScope& scope, const coll::GearGroupMap& groups,
                                float threshold) {
    const bool by_section = !scope.fams.empty();
    coll::SectionMap sections;
    if (by_section) {
        bool failed = false;
        sections = coll::scope_section_map(conn, scope, groups, threshold, &failed);
        // A partial vote would file species under the wrong section.
        if (failed) return fail("species tree: the families filter could not be read");
    }

    auto binds = scope.binds(threshold);
    quillo_tauri::server::append_binds(binds, scope.det_binds());
    auto rows = TRY_CTX("species tree", conn.query(scan_sql(scope, by_section), quillo_tauri::server::to_params(binds)));

    std::map<coll::TaxonomyChain, std::pair<std::uint64_t, std::uint64_t>> chains;
    std::map<std::string, GroupTally> tallies;
    TRY_CTX("species tree", rows.for_each([&](const db::Row& r) {
        auto state = r.opt_str(kState);
        auto animal_class = r.opt_str(kAnimalClass);
        auto candidates = r.opt_str(kCandidates);
        if (!state || !animal_class || !candidates) return true;
        const auto validated = r.opt_str(kValidated);
        const auto taxonomy = r.opt_str(kTaxonomy);
        const auto count = r.opt_i64(r.size() - 1);
        if (!count || *count <= 0) return true;
        const auto n = static_cast<std::uint64_t>(*count);
        const bool reviewed = *state == "validated" || *state == "overridden";

        coll::TaxonomyChain top;
        for (std::size_t k = 0; k < 7; ++k) top[k] = r.str(kChain + k);
        if (!top[5].empty() && !top[6].empty()) top[6] = top[5] + " " + top[6];

        if (by_section) {
            nlohmann::json vt;
            if (taxonomy) vt = nlohmann::json::parse(*taxonomy, nullptr, false);
            const std::string cls = section_rank(vt, "class", top[2]);
            const std::string fam = section_rank(vt, "family", top[4]);
            const std::string section = coll::section_of(sections, r.opt_str(kKey),
                                                         [&] { return groups.group_of(cls, fam, *animal_class); });
            if (std::ranges::find(scope.fams, section) == scope.fams.end()) return true;
        }

        std::string group;
        if (reviewed) {
            group = coll::group_for_detection(*state, validated, *candidates, *animal_class, taxonomy);
        } else if (auto g = coll::group_for_taxon(top[2], top[4])) {
            group = std::move(*g);
        } else {
            group = *animal_class;
        }
        GroupTally& tally = tallies[group];
        if (reviewed) tally.reviewed += n;
        else if (*state == "to_review") tally.to_review += n;
        tally.total += n;

        auto chain = coll::taxonomy_chain_for_detection(*state, validated, std::move(top), taxonomy);
        if (!chain[0].empty() || !chain[6].empty()) {
            auto& counts = chains[std::move(chain)];
            (reviewed ? counts.first : counts.second) += n;
        }
        return true;
    }));

    // The chain map orders its keys rank by rank, each text byte-wise.
    std::vector<TreeRow> out;
    out.reserve(chains.size());
    for (auto& [c, n] : chains) out.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], n.first, n.second});
    return TreeScan{std::move(out), std::move(tallies)};
}

}  // namespace quillo_core::browse
