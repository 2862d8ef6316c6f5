// The one read-only handle on the taxonomy database `taxonomy.duckdb`, with
// the distribution database `geo.duckdb` attached as schema `geo` when it was
// built for the same taxonomy version.
//
// The connection is not safe for two threads at once: callers hold the lock
// of the slot that keeps the installed handle (TaxonomySlot). The two memo
// caches have their own locks, never held while the database is queried, so
// two callers may compute one entry and the later insertion wins. A failed
// computation is never stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/places/city.h"
#include "core/places/geo_prior.h"
#include "core/thesaurus/name_lookup.h"
#include "core/taxonomy/context.h"
#include "core/taxonomy/name_picker.h"
#include "core/taxonomy/links.h"
#include "core/taxonomy/overview.h"
#include "core/taxonomy/profile.h"
#include "core/taxonomy/regional_forms.h"
#include "core/taxonomy/sources.h"
#include "core/taxonomy/types.h"

namespace quillo_core::species_lists {
struct Area;
struct Proposal;
}  // namespace quillo_core::species_lists

namespace quillo_core::taxonomy {

// Key of the lineage memo: scientific name, keyword language, detail level,
// optional regional form.
using LineageKey = std::tuple<std::string, std::string, std::uint8_t, std::optional<std::string>>;

inline constexpr std::size_t kMemoBound = 50'000;
inline constexpr std::size_t kLineageBound = 20'000;

// The handle is also the keyword thesaurus's name look-up: its four slots
// forward to the `thesaurus_*` methods.
class TaxonomyDb : public thesaurus::NameLookup {
public:
    // Opens `path` read-only and attaches `geo.duckdb` beside it when its
    // version matches. Fails only when the taxonomy file cannot be opened.
    static Result<TaxonomyDb> open(const std::filesystem::path& path);

    TaxonomyDb(TaxonomyDb&&) noexcept = default;
    TaxonomyDb& operator=(TaxonomyDb&&) noexcept = default;
    TaxonomyDb(const TaxonomyDb&) = delete;
    TaxonomyDb& operator=(const TaxonomyDb&) = delete;
    ~TaxonomyDb() override;

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::string>& geo_refusal() const { return geo_refusal_; }
    bool geo_attached() const { return geo_attached_; }
    bool has_geo_places() const { return has_geo_places_; }
    bool has_is_canonical() const { return has_is_canonical_; }
    bool has_extinction() const { return has_extinction_; }
    db::Connection& conn() { return *conn_; }

    // ---- handle (build facts, probes)
    std::vector<std::string> missing_required_tables();
    std::optional<std::string> build_info(std::string_view key);
    std::optional<std::string> fingerprint();
    Result<bool> has_geo_table(std::string_view table);
    Result<std::optional<std::string>> query_opt_str(std::string_view sql, const db::Params& p = {});

    // ---- lookups, lineage, rank-level labels
    Result<std::optional<Taxon>> by_name(const std::string& name);
    Result<std::vector<Taxon>> children(std::int64_t id);
    Result<std::vector<Taxon>> ancestors(std::int64_t id);
    Result<std::map<std::int64_t, Taxonomy>> taxonomy_of(std::span<const std::int64_t> ids);
    Result<std::optional<Taxon>> rank_level_node(std::string_view label);

    // ---- current names
    Result<std::map<std::string, CurrentNode>> current_nodes(std::span<const std::string> names);
    Result<std::map<std::string, CurrentNode>> current_nodes_uncached(std::span<const std::string> names);
    Result<std::map<std::string, std::int64_t>> node_ids_for(std::span<const std::string> names);
    Result<std::optional<Taxon>> by_name_current(const std::string& name);
    Result<std::optional<std::int64_t>> node_id_for_catalog(std::int64_t catalog_id);

    // ---- distribution and places
    Result<std::set<std::int64_t>> species_with_range(std::span<const std::int64_t> ids);
    Result<std::vector<RangeRun>> geo_range(std::int64_t id);
    Result<std::optional<RangeQuality>> geo_range_quality(std::int64_t id);
    Result<std::vector<GlobeCell>> globe_cells(std::span<const std::string> names);
    Result<std::vector<geo::City>> places_in_box(const SearchBox& box);
    Result<std::vector<geo::City>> places_near(double lat, double lon, double radius_km);
    Result<std::vector<std::vector<geo::City>>> places_near_many(
        std::span<const std::pair<double, double>> points, double radius_km);
    Result<std::vector<geo::City>> search_places(std::string_view query, std::int64_t limit);

    // ---- candidate resolution and geographic ranking
    Result<std::vector<ResolvedCandidate>> resolve_candidates_for(
        std::span<const std::pair<std::int64_t, float>> candidates,
        const std::optional<geo_prior::Place>& place, const std::optional<std::string>& breed);
    Result<std::vector<ResolvedCandidate>> resolve_candidates(
        std::span<const std::pair<std::int64_t, float>> candidates);
    Result<std::optional<std::string>> geo_ranked_candidates_json(
        std::string_view stored, const std::optional<geo_prior::Place>& place,
        const std::optional<std::string>& breed);
    Result<std::map<std::int64_t, std::pair<geo_prior::GeoStatus, double>>> geo_status_of(
        std::span<const std::int64_t> ids, const geo_prior::Place& place);
    Result<std::vector<std::pair<geo_prior::GeoStatus, double>>> split_ranking_status(
        const std::vector<ResolvedCandidate>& list,
        const std::vector<std::pair<geo_prior::GeoStatus, double>>& statuses,
        const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>& splits);
    Result<std::optional<bool>> split_can_decide(std::int64_t split_id);
    // Context-prior verdicts for the detections of one photo without a
    // place: nothing without the distribution database or with fewer than
    // two detections.
    Result<ContextAnswer> context_verdicts(std::span<const ContextZoneInput> inputs);
    Result<bool> location_can_decide(std::int64_t split_id, std::int64_t member_id);

    // ---- locales and cascades
    Result<std::vector<Locale>> locales();
    Result<std::vector<std::string>> locale_cascade_with(std::span<const std::string> codes, bool expand);
    Result<std::vector<std::string>> locale_chain(std::span<const std::string> codes);
    Result<std::vector<std::string>> language_chain(std::string_view code);
    Result<std::vector<std::string>> base_languages();

    // ---- common names
    using NameMap = std::map<std::string, std::string>;
    Result<NameMap> common_names_in(std::span<const std::string> names, std::span<const std::string> cascade);
    Result<NameMap> common_names_cascade(std::span<const std::string> names, std::span<const std::string> codes);
    Result<NameMap> common_names(std::span<const std::string> names, const std::string& code);
    Result<NameMap> common_names_chain(std::span<const std::string> names, std::span<const std::string> codes);
    Result<NameMap> common_names_exact(std::span<const std::string> names, const std::string& code);
    Result<NameMap> common_names_language(std::span<const std::string> names, const std::string& code);
    Result<NameMap> index_common_names(std::span<const std::string> names);
    Result<std::vector<std::string>> nameless(std::span<const std::string> names, const NameMap& named);
    Result<std::map<std::int64_t, std::int64_t>> name_counts(std::span<const std::int64_t> ids,
                                                             std::span<const std::string> codes);

    // ---- conservation status and marine flags
    Result<std::map<std::string, std::string>> iucn_status(std::span<const std::string> names);
    Result<std::map<std::string, bool>> marine_flags(std::span<const std::string> names);

    // ---- renames
    Result<std::vector<RenamedSpecies>> renamed_species();

    // ---- validated taxonomy and lineage memo
    std::optional<std::string> validated_taxonomy_json(const std::string& name);
    std::optional<std::string> rank_name_exact(std::string_view name, const std::string& language);
    // Memoises the keyword lineage built by `compute` (the keyword naming's
    // uncached builder) under `key`.
    std::vector<std::string> cached_lineage(
        const LineageKey& key, const std::function<std::vector<std::string>(TaxonomyDb&)>& compute);
    // The same for a computation that reports whether every taxonomy read it
    // made succeeded: a lineage computed while a read failed is returned but
    // not stored, so a passing failure does not fix a short lineage for the
    // life of the process.
    struct ComputedLineage {
        std::vector<std::string> lineage;
        bool complete = true;
    };
    std::vector<std::string> cached_lineage(const LineageKey& key,
                                            const std::function<ComputedLineage(TaxonomyDb&)>& compute);

    // ---- regional forms (see regional_forms.h)
    // True when the file holds the table `regional_forms`; never fails.
    bool has_regional_forms();
    // True when the distribution file is attached and holds `form_cells`;
    // never fails.
    bool has_form_cells();
    // The forms of a species (an author citation in parentheses ignored),
    // with their names in `languages`, regions, observation counts around
    // `place` and countries, ordered as the decision ranks them.
    Result<SpeciesForms> regional_forms(std::string_view species, std::span<const std::string> languages,
                                        const std::optional<geo_prior::Place>& place,
                                        const std::optional<std::string>& cc);

    // Names of forms: id -> the first name along `languages` (lower-case
    // codes, tried in order); forms without one are absent.
    Result<std::map<std::int64_t, std::string>> form_names(std::span<const std::int64_t> ids,
                                                           std::span<const std::string> languages);
    // Trinomial (as given) -> its form's name in the cascade of `languages`
    // with English, or the trinomial itself; trinomials of no form are absent.
    Result<std::map<std::string, std::string>> form_names_for(std::span<const std::string> trinomials,
                                                               std::span<const std::string> languages);
    // Trinomial -> how many names the picker offers for its form.
    Result<std::map<std::string, std::int64_t>> form_name_counts(std::span<const std::string> names,
                                                                 std::span<const std::string> languages);
    // Every offered name of a form per language of the cascade; none for a
    // trinomial of no form.
    Result<std::optional<NameGroups>> form_name_groups(std::string_view trinomial,
                                                       std::span<const std::string> languages);
    // The name of the form `trinomial` of `species` in `language` (with its
    // fallbacks; with English too unless `strict`). Memoised; never fails.
    std::optional<std::string> regional_form_name(std::string_view trinomial, std::string_view species,
                                                  std::string_view language, bool strict);
    // The same where a failed read must not pass for "no name".
    Result<std::optional<std::string>> regional_form_name_checked(std::string_view trinomial,
                                                                  std::string_view species,
                                                                  std::string_view language, bool strict);

    Result<std::optional<FormDetail>> form_detail(std::string_view trinomial, std::span<const std::string> languages);
    // The row id of the form `trinomial` (any case) of the current species of
    // `species`; none when either is unknown. Callers test
    // has_regional_forms first: without the tables this fails.
    Result<std::optional<std::int64_t>> form_id_of(std::string_view trinomial, std::string_view species);
    // Whether `trinomial` is a form of `species`; false on any failure.
    bool is_form_of(std::string_view trinomial, std::string_view species);
    // Species found through the trinomials and names of their forms, every
    // word of `query` matched ignoring case, accents and the typographic
    // apostrophe; at most `limit` forms.
    Result<std::vector<SubspeciesHit>> species_by_subspecies(std::string_view query,
                                                             std::span<const std::string> languages,
                                                             std::int64_t limit);

    // Every region outline of the file, parsed once per handle.
    std::shared_ptr<const std::vector<RegionShape>> region_shapes();
    // Ids of the regions holding (lat, lon) or within their buffer of it, in
    // region-id order.
    std::vector<std::string> regions_at(double lat, double lon);
    // The observation cells of the forms named `trinomial` (any case) as
    // runs of adjacent cells per latitude row; the cell at 0° N 0° E never
    // counts. Empty without form cells.
    Result<std::vector<RangeRun>> form_range(std::string_view trinomial);

    // ---- thesaurus look-ups (names matched by a key that ignores case,
    // accents and punctuation; every answer is a current accepted species)
    using CandidateMap = std::map<std::string, std::vector<thesaurus::ThesaurusCandidate>>;
    Result<std::map<std::string, CurrentNode>> thesaurus_current(std::span<const std::string> names);
    Result<std::map<std::string, CurrentNode>> thesaurus_current_uncached(std::span<const std::string> names);
    Result<CandidateMap> thesaurus_species(std::span<const std::string> texts);
    Result<std::set<std::string>> thesaurus_higher_ranks(std::span<const std::string> texts);
    Result<std::vector<thesaurus::ThesaurusCandidate>> thesaurus_near_species(std::string_view text,
                                                                              std::string_view order);
    Result<std::map<std::string, std::vector<std::string>>> thesaurus_forms_of(std::span<const std::string> names);
    Result<std::map<std::int64_t, thesaurus::ThesaurusCandidate>> thesaurus_species_by_id(
        std::span<const std::int64_t> ids);

    Result<CandidateMap> species(std::span<const std::string> texts) override { return thesaurus_species(texts); }
    Result<std::set<std::string>> higher_ranks(std::span<const std::string> texts) override {
        return thesaurus_higher_ranks(texts);
    }
    Result<std::vector<thesaurus::ThesaurusCandidate>> near_species(std::string_view text,
                                                                    std::string_view order) override {
        return thesaurus_near_species(text, order);
    }
    Result<std::map<std::string, std::vector<std::string>>> forms_of(std::span<const std::string> names) override {
        return thesaurus_forms_of(names);
    }

    // ---- taxon search
    // Taxa of any rank whose scientific name or some common name contains
    // every word of `query`: exact names first, then names that start with
    // it, then names that contain it. `ranks` is a comma-separated filter.
    Result<std::vector<Taxon>> search(std::string_view query, std::uint64_t limit,
                                      const std::optional<std::string>& ranks, std::string_view language);
    // Species found through a former name: (taxon, first matching old name).
    Result<std::vector<std::pair<Taxon, std::string>>> species_by_old_name(std::string_view query,
                                                                           std::uint64_t limit);
    // Lower-cased trimmed name -> scientific names of the species bearing
    // exactly that common name, ascending.
    Result<std::map<std::string, std::vector<std::string>>> species_by_vernacular_exact(
        std::span<const std::string> names);

    // ---- name picker
    Result<NameGroups> name_groups(std::int64_t node_id, std::span<const std::string> codes);
    // For each species the search finds, the common name that matched the
    // typed words; per-species failures drop that species.
    Result<std::vector<AliasMatch>> search_aliases(std::string_view query, std::uint64_t limit,
                                                   std::string_view language);

    // ---- species-list proposals (defined with the species lists)
    // Species of the animal kingdom with range cells in the area (the cell
    // at 0° N 0° E never counts); none without the distribution database.
    Result<std::vector<species_lists::Proposal>> species_list_proposals_in_area(const species_lists::Area& area);
    // GBIF (species key, count) pairs mapped through `gbif_xref`, and the
    // pairs no species node matched, in input order.
    Result<std::pair<std::vector<species_lists::Proposal>, std::vector<std::pair<std::int64_t, std::uint64_t>>>>
    species_list_proposals_for_gbif(std::span<const std::pair<std::int64_t, std::uint64_t>> pairs);
    // (name, count) pairs resolved by accepted name or synonym; a name that
    // matches nothing, or whose query fails, is left out.
    std::vector<species_lists::Proposal> species_list_proposals_by_names(
        std::span<const std::pair<std::string, std::uint64_t>> pairs);
    // Entries of the classifier catalog per animal group: "bird", "mammal",
    // "reptile" (amphibians included), "insect", "aquatic" (everything else).
    Result<std::map<std::string, std::int64_t>> catalog_species_by_family();
    // Regional forms recorded for a species; 0 without the table or when the
    // count cannot be read.
    std::uint64_t subspecies_count(std::int64_t species_id);

    // ---- data sources, overview and identification paths
    // The source of the record of `synonym` on `node_id` (a 'certain' record
    // first, then the latest); none without a record.
    Result<std::optional<EventSource>> synonym_source(std::string_view synonym, std::int64_t node_id);
    // The whole file's overview, on this handle (run it on a private handle:
    // compute_overview_at, OverviewCache).
    Result<TaxonomyOverview> overview();
    // The identity of the file's overview: "<version>-<fingerprint>-f2", the
    // fingerprint "unknown" when it has none, the version left out likewise.
    std::string overview_key();
    // Which classifier labels lead to the species, how, and at which level.
    Result<IdentificationPath> identification_path(std::int64_t species_id);

    // ---- taxon profile (none for an unknown id)
    Result<std::optional<TaxonProfile>> taxon_profile(std::int64_t id);

    // ---- external links (memoised per name, unknown names included)
    Result<ExternalLinks> external_links(const std::string& name);
    // The hosts the addresses of links and change pages are built on; set
    // them before the first look-up, since answers are memoised.
    const SiteHosts& site_hosts() const { return site_hosts_; }
    void set_site_hosts(SiteHosts hosts) { site_hosts_ = std::move(hosts); }

    // ---- memo (exposed for the tests of its bound)
    std::size_t memo_size() const;
    std::size_t lineage_cache_size() const;

    // Looks `key` up under `tag`; on a miss runs `compute` without the lock
    // and stores a success. The value type is fixed per tag.
    template <class T, class F>
    Result<T> memoized(std::string_view tag, std::string_view key, F&& compute) {
        std::string k = memo_key(tag, key);
        if (auto hit = memo_get(k)) return *std::static_pointer_cast<const T>(hit);
        Result<T> r = compute();
        if (r) memo_put(std::move(k), std::make_shared<const T>(*r));
        return r;
    }

private:
    TaxonomyDb() = default;
    static std::string memo_key(std::string_view tag, std::string_view key);
    std::shared_ptr<const void> memo_get(const std::string& k) const;
    void memo_put(std::string k, std::shared_ptr<const void> v);
    // The English best-name expression for node alias `a`.
    std::string best_en(std::string_view alias) const;
    void build_excluded_names();

    struct Caches {
        mutable std::mutex memo_mu;
        std::unordered_map<std::string, std::shared_ptr<const void>> memo;
        mutable std::mutex lineage_mu;
        std::map<LineageKey, std::vector<std::string>> lineage;
    };

    std::filesystem::path path_;
    std::unique_ptr<db::Database> db_;
    std::unique_ptr<db::Connection> conn_;
    std::optional<std::string> geo_refusal_;
    std::unique_ptr<Caches> caches_;
    // The two place statements, prepared on first use and reused.
    std::unique_ptr<db::Statement> places_in_box_stmt_;
    std::unique_ptr<db::Statement> search_places_stmt_;
    SiteHosts site_hosts_;
    bool geo_attached_ = false;
    bool has_geo_places_ = false;
    bool has_is_canonical_ = false;
    bool has_extinction_ = false;
};

// ---- free helpers of the taxonomy layer

// Parses one `nodes` row of (id, rank, name, common, parent_id).
Result<Taxon> row_to_taxon(const db::Row& row);
std::string capitalize_genus(std::string_view s);
std::string scientific_name(std::string_view genus, std::string_view species_part,
                            std::optional<std::string_view> infraspecific);
std::string normalize_scientific(std::string_view s);
// The scientific part of a classifier label (before the first "(").
std::string binomial_of_label(std::string_view label);
// The one or two boxes a circle of `radius_km` covers (two across 180°).
std::vector<SearchBox> places_near_boxes(double lat, double lon, double radius_km);
std::string decode_html_entities(std::string_view s);
// One candidate of a stored verdict: "catalogId", "commonName",
// "confidence", "label" (the scientific name, with the common name in
// parentheses when there is one) and "taxonomy".
nlohmann::json verdict_entry(const ResolvedCandidate& c, float confidence,
                             const std::optional<std::string>& common_name);

}  // namespace quillo_core::taxonomy

namespace quillo_core::rank_level {
// The taxon name of a rank-level label such as "Corvus sp." (a view into
// `label`), or none.
std::optional<std::string_view> base_name(std::string_view label);
inline bool is_rank_level(std::string_view label) { return base_name(label).has_value(); }
}  // namespace quillo_core::rank_level
