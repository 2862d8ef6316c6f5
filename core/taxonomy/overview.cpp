// The taxonomy overview, the identifiable levels and identification paths,
// and the overview's cache files.
#include "core/taxonomy/overview.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

using ojson = nlohmann::ordered_json;

// A label's node was split, or its name is a synonym of some node: only
// such labels need resolving one by one.
constexpr const char* kNeedsResolving =
    "n.id IN (SELECT legacy_node_id FROM taxon_splits) OR lower(n.scientific_name) IN "
    "(SELECT lower(synonym_name) FROM taxon_synonyms)";

// Resolves one catalog label by itself, as a list of a single candidate with score 1. The overview
// and the identification path both go through here, so they judge a label by the same rules.
Result<std::vector<ResolvedCandidate>> resolve_label(TaxonomyDb& db, std::int64_t catalog_id) {
    std::pair<std::int64_t, float> one[] = {{catalog_id, 1.0f}};
    return db.resolve_candidates_for(one, std::nullopt, std::nullopt);
}

// The level a label reaching `c` gives, from how it got there.
Result<IdentifiableLevel> level_of(TaxonomyDb& db, const ResolvedCandidate& c, std::int64_t label_node) {
    // A renamed species counts as reached through its former name, however many other candidates
    // the label has.
    if (std::holds_alternative<OriginRenamed>(c.origin)) return IdentifiableLevel::former_name;
    if (const auto* s = std::get_if<OriginSplitMember>(&c.origin)) {
        // A split member that is not tied is treated like a renaming. A tied one depends on
        // whether location can decide between the label's node and this one: by_location if it
        // can, candidate if not.
        if (!s->tied) return IdentifiableLevel::former_name;
        return TRY(db.location_can_decide(label_node, c.node_id)) ? IdentifiableLevel::by_location
                                                                   : IdentifiableLevel::candidate;
    }
    // The remaining origins (direct, also known as and homonym) count as core.
    return IdentifiableLevel::core;
}

// The names appear as the reason of a StepElsewhere. The visitor has one overload per origin, so
// an origin type added without one does not compile.
std::string_view origin_kind(const CandidateOrigin& o) {
    struct V {
        std::string_view operator()(const OriginDirect&) const { return "direct"; }
        std::string_view operator()(const OriginRenamed&) const { return "renamed"; }
        std::string_view operator()(const OriginSplitMember&) const { return "split"; }
        std::string_view operator()(const OriginAlsoKnownAs&) const { return "also_known_as"; }
        std::string_view operator()(const OriginHomonym&) const { return "homonym"; }
    };
    return std::visit(V{}, o);
}

// A missing or NULL result counts as 0. The clamp comes before the cast, because a negative number
// would otherwise turn into a huge unsigned one.
Result<std::uint64_t> count_of(db::Connection& conn, const std::string& sql) {
    auto n = TRY(conn.query_i64(sql));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n.value_or(0), 0));
}

// One body serves both JSON types, so the two outputs cannot differ in content by accident. With
// ojson the members keep the order of the assignments below; with nlohmann::json they are sorted
// by name.
template <class J>
J overview_json(const TaxonomyOverview& o) {
    auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
    J levels = J::array();
    // Each level is a pair such as ["core", 12] inside an array, which keeps the order of
    // o.levels. overview_from_cache_text expects exactly this two-element form.
    for (const auto& [l, n] : o.levels) levels.push_back(J::array({to_string(l), n}));
    J sources = J::array();
    for (const auto& s : o.sources) {
        // The source records need the ordered converter too, or their members would be sorted
        // inside an otherwise ordered text.
        if constexpr (std::is_same_v<J, ojson>)
            sources.push_back(to_ordered_json(s));
        else
            sources.push_back(to_json(s));
    }
    J j = J::object();
    j["version"] = opt(o.version);
    j["built_at"] = opt(o.built_at);
    j["git_commit"] = opt(o.git_commit);
    j["fingerprint"] = o.fingerprint;
    j["data_as_of"] = opt(o.data_as_of);
    j["nodes"] = o.nodes;
    j["species"] = o.species;
    j["vernacular_names"] = o.vernacular_names;
    j["vernacular_languages"] = o.vernacular_languages;
    j["catalog_entries"] = o.catalog_entries;
    j["synonyms"] = o.synonyms;
    j["split_links"] = o.split_links;
    j["subspecies"] = o.subspecies;
    j["subspecies_named"] = o.subspecies_named;
    j["subspecies_species"] = o.subspecies_species;
    j["levels"] = std::move(levels);
    j["identifiable"] = o.identifiable;
    j["sources"] = std::move(sources);
    j["computed_ms"] = o.computed_ms;
    return j;
}

// Parses JSON text, refusing an object that names one member twice (the
// parser itself would keep the last one silently).
Result<ojson> parse_without_duplicates(std::string_view text) {
    // One set of names per object currently open, innermost last. A name is compared only within
    // its own object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    auto cb = [&](int, ojson::parse_event_t ev, ojson& parsed) {
        switch (ev) {
            case ojson::parse_event_t::object_start: open.emplace_back(); break;
            case ojson::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case ojson::parse_event_t::key:
                // insert reports false for a name already present. Only the first repeat is
                // remembered, and it is reported after parsing, so a syntax error takes
                // precedence.
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        // Returning false would make the parser discard the value.
        return true;
    };
    try {
        ojson j = ojson::parse(text.begin(), text.end(), cb);
        if (duplicate) return fail("duplicate field `{}`", *duplicate);
        return j;
    } catch (const ojson::exception& e) {
        // The parser's exception ends here and becomes an ordinary failed Result, so callers need
        // no try block.
        return fail("{}", e.what());
    }
}

Result<std::uint64_t> read_count(const ojson& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return fail("missing field `{}`", key);
    // The parser stores a non-negative whole number as unsigned, so 12 passes while -1, 1.5 and
    // "12" are refused.
    if (!it->is_number_unsigned()) return fail("invalid type for `{}`: expected an unsigned integer", key);
    return it->get<std::uint64_t>();
}

Result<std::optional<std::string>> read_opt_text(const ojson& j, const char* key) {
    auto it = j.find(key);
    // A missing member and a null both mean no value, unlike the counts, which must be present.
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail("invalid type for `{}`: expected a string or null", key);
    return std::optional<std::string>(it->get<std::string>());
}

void log_line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

}  // namespace

// These names are written to the cache file and read back by parse_level. After a renaming, a file
// holding the former name no longer parses and its overview is computed again.
std::string_view to_string(IdentifiableLevel l) {
    switch (l) {
        case IdentifiableLevel::core: return "core";
        case IdentifiableLevel::former_name: return "former_name";
        case IdentifiableLevel::by_location: return "by_location";
        case IdentifiableLevel::candidate: return "candidate";
        case IdentifiableLevel::not_identifiable: break;
    }
    // Outside the switch so that the function returns a value on every path.
    return "not_identifiable";
}

Result<IdentifiableLevel> parse_level(std::string_view s) {
    // Compares against to_string instead of a second table of names, so writing and reading cannot
    // drift apart. A level has to be in kLevels to be readable.
    for (auto l : kLevels)
        if (to_string(l) == s) return l;
    return fail("unknown variant `{}`, expected one of `core`, `former_name`, `by_location`, `candidate`, "
                "`not_identifiable`",
                s);
}

nlohmann::json to_json(const TaxonomyOverview& o) { return overview_json<nlohmann::json>(o); }

// Compact text in a fixed member order, meant for the cache file and read back by
// overview_from_cache_text.
std::string overview_cache_text(const TaxonomyOverview& o) { return overview_json<ojson>(o).dump(); }

// Rebuilds an overview from what overview_cache_text wrote, and stops at the first member that is
// missing or has the wrong type. Members are found by name, so their order in the text does not
// matter, and unknown ones are ignored. A field added to overview_json has to be read here as
// well, or it is lost on the way through the cache.
Result<TaxonomyOverview> overview_from_cache_text(std::string_view text) {
    ojson j = TRY(parse_without_duplicates(text));
    if (!j.is_object()) return fail("invalid type: expected struct TaxonomyOverview");
    TaxonomyOverview o;
    o.version = TRY(read_opt_text(j, "version"));
    o.built_at = TRY(read_opt_text(j, "built_at"));
    o.git_commit = TRY(read_opt_text(j, "git_commit"));
    // The fingerprint must be a string; null is refused here, unlike for the version and the other
    // optional texts.
    auto fp = j.find("fingerprint");
    if (fp == j.end()) return fail("missing field `fingerprint`");
    if (!fp->is_string()) return fail("invalid type for `fingerprint`: expected a string");
    o.fingerprint = fp->get<std::string>();
    o.data_as_of = TRY(read_opt_text(j, "data_as_of"));
    o.nodes = TRY(read_count(j, "nodes"));
    o.species = TRY(read_count(j, "species"));
    o.vernacular_names = TRY(read_count(j, "vernacular_names"));
    o.vernacular_languages = TRY(read_count(j, "vernacular_languages"));
    o.catalog_entries = TRY(read_count(j, "catalog_entries"));
    o.synonyms = TRY(read_count(j, "synonyms"));
    o.split_links = TRY(read_count(j, "split_links"));
    o.subspecies = TRY(read_count(j, "subspecies"));
    o.subspecies_named = TRY(read_count(j, "subspecies_named"));
    o.subspecies_species = TRY(read_count(j, "subspecies_species"));
    auto lv = j.find("levels");
    if (lv == j.end()) return fail("missing field `levels`");
    if (!lv->is_array()) return fail("invalid type for `levels`: expected a sequence");
    for (const auto& e : *lv) {
        if (!e.is_array() || e.size() != 2) return fail("invalid level entry: expected a tuple of 2 elements");
        if (!e[0].is_string()) return fail("invalid type: expected variant identifier");
        // An unknown level name fails the whole text instead of dropping that one count.
        auto level = TRY(parse_level(e[0].get<std::string>()));
        if (!e[1].is_number_unsigned()) return fail("invalid level count: expected an unsigned integer");
        o.levels.emplace_back(level, e[1].get<std::uint64_t>());
    }
    o.identifiable = TRY(read_count(j, "identifiable"));
    auto src = j.find("sources");
    if (src == j.end()) return fail("missing field `sources`");
    if (!src->is_array()) return fail("invalid type for `sources`: expected a sequence");
    for (const auto& s : *src) o.sources.push_back(TRY(taxonomy_source_from_json(s)));
    o.computed_ms = TRY(read_count(j, "computed_ms"));
    return o;
}

namespace {
// Both branches have to be JSON values for the conditional to have one type; an absent source is
// written as null.
nlohmann::json source_or_null(const std::optional<EventSource>& e) { return e ? to_json(*e) : nlohmann::json(nullptr); }
}  // namespace

// Each step becomes an object whose "kind" tells a reader which other members to expect. A direct
// step has none besides it, and a step type without an overload here does not compile.
nlohmann::json to_json(const RouteStep& s) {
    using nlohmann::json;
    struct V {
        json operator()(const StepDirect&) const { return json{{"kind", "direct"}}; }
        json operator()(const StepRenamed& r) const {
            return json{{"kind", "renamed"}, {"source", source_or_null(r.source)}};
        }
        json operator()(const StepSplit& r) const {
            return json{{"kind", "split"},
                        {"members", r.members},
                        {"location_can_decide", r.location_can_decide},
                        {"source", source_or_null(r.source)}};
        }
        json operator()(const StepAlsoKnownAs& r) const {
            return json{{"kind", "also_known_as"}, {"confidence", r.confidence}, {"source", source_or_null(r.source)}};
        }
        json operator()(const StepElsewhere& r) const {
            return json{{"kind", "elsewhere"}, {"node_id", r.node_id}, {"name", r.name}, {"reason", r.reason}};
        }
    };
    return std::visit(V{}, s);
}

nlohmann::json to_json(const IdentificationRoute& r) {
    return nlohmann::json{{"catalog_id", r.catalog_id},
                          {"learned_node_id", r.learned_node_id},
                          {"learned_name", r.learned_name},
                          {"step", to_json(r.step)},
                          {"level", to_string(r.level)}};
}

nlohmann::json to_json(const IdentificationPath& p) {
    // An empty path gives [] for its routes, not null.
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& r : p.routes) routes.push_back(to_json(r));
    return nlohmann::json{{"level", to_string(p.level)}, {"routes", std::move(routes)}};
}

// Identifies the content of the database for the cache. Version "3" and fingerprint "abc" give
// "3-abc-f2"; without a version it is "abc-f2", and a fingerprint that cannot be read is replaced
// by "unknown". A different suffix changes every key, so files cached under the former keys are no
// longer found.
std::string TaxonomyDb::overview_key() {
    std::string f = fingerprint().value_or("unknown");
    auto v = build_info("version");
    return (v ? *v + "-" + f : f) + "-f2";
}

// Sorts each reachable species under its best level, derives the level counts from that, then adds
// the sources, build details and table counts. Most failed queries fail the overview as a whole.
Result<TaxonomyOverview> TaxonomyDb::overview() {
    auto start = std::chrono::steady_clock::now();
    TaxonomyOverview o;

    // Every catalog species outside the condition reaches itself: "core"
    // without resolving it.
    std::map<std::int64_t, IdentifiableLevel> best;
    {
        auto res = TRY(conn_->query(fmt::format("SELECT n.id FROM nodes n WHERE n.rank = 'species' AND "
                                                "n.bioclip_catalog_id IS NOT NULL AND NOT ({})",
                                                kNeedsResolving)));
        TRY(res.for_each([&](const db::Row& r) {
            best.emplace(r.i64(0), IdentifiableLevel::core);
            return true;
        }));
    }
    {
        // The complement of the query above: these labels may lead to another species, or to
        // several, and are resolved one at a time.
        auto res = TRY(conn_->query(fmt::format("SELECT n.bioclip_catalog_id, n.id FROM nodes n WHERE n.rank = "
                                                "'species' AND n.bioclip_catalog_id IS NOT NULL AND ({})",
                                                kNeedsResolving)));
        for (const auto& r : TRY(res.rows())) {
            // level_of needs the node that carries the label, which can differ from the node the
            // label resolves to.
            std::int64_t label_node = r.i64(1);
            for (const auto& c : TRY(resolve_label(*this, r.i64(0)))) {
                auto level = TRY(level_of(*this, c, label_node));
                // emplace leaves an existing entry alone, and several labels may reach the same
                // species. The lower enumerator then wins, so the enum must list better levels
                // first. A species already entered as core by the first query therefore keeps that
                // level.
                auto [it, fresh] = best.emplace(c.node_id, level);
                if (!fresh && level < it->second) it->second = level;
            }
        }
    }
    o.species = TRY(count_of(*conn_, "SELECT count(*) FROM nodes WHERE rank = 'species'"));
    std::map<IdentifiableLevel, std::uint64_t> per;
    for (const auto& [_, l] : best) ++per[l];
    // The map has one entry per node, so a species reached by several labels counts once.
    o.identifiable = best.size();
    // The counts are unsigned, so the difference is taken only when it is positive. With 100
    // species and 30 identifiable ones it is 70; were there fewer species than entries, it would
    // be 0 and not wrap around.
    per[IdentifiableLevel::not_identifiable] = o.species > o.identifiable ? o.species - o.identifiable : 0;
    // Walks kLevels and not the map, so a level without species is still listed, with the 0 that
    // per[l] creates.
    for (auto l : kLevels) o.levels.emplace_back(l, per[l]);

    // A file without the table lists no sources; a row that cannot be read
    // fails the overview.
    if (auto st = conn_->prepare("SELECT source, version, file_date, licence, used_for, citation FROM "
                                 "taxonomy_sources ORDER BY source")) {
        auto res = TRY(st->execute());
        for (const auto& r : TRY(res.rows())) o.sources.push_back(TRY(taxonomy_source_from_row(r)));
    }

    o.version = build_info("version");
    o.built_at = build_info("built_at");
    o.git_commit = build_info("git_commit");
    o.fingerprint = fingerprint().value_or("");
    // The newest synonym date stands for the age of the data. A failed query leaves the field
    // without a value instead of failing the overview.
    if (auto d = conn_->query_str("SELECT CAST(max(committed_on) AS VARCHAR) FROM taxon_synonyms")) o.data_as_of = *d;

    o.nodes = TRY(count_of(*conn_, "SELECT count(*) FROM nodes"));
    o.vernacular_names = TRY(count_of(*conn_, "SELECT count(*) FROM vernacular_names"));
    o.vernacular_languages = TRY(count_of(*conn_, "SELECT count(DISTINCT language) FROM vernacular_names"));
    o.catalog_entries = TRY(count_of(*conn_, "SELECT count(*) FROM bioclip_catalog"));
    o.synonyms = TRY(count_of(*conn_, "SELECT count(*) FROM taxon_synonyms"));
    o.split_links = TRY(count_of(*conn_, "SELECT count(*) FROM taxon_splits"));
    // The regional tables are queried only when the database has them, since a count over a
    // missing table would fail the overview.
    if (has_regional_forms()) {
        o.subspecies = TRY(count_of(*conn_, "SELECT count(*) FROM regional_forms"));
        // A form may have several names, and a species several forms, hence the distinct counts
        // here and below.
        o.subspecies_named = TRY(count_of(*conn_, "SELECT count(DISTINCT form_id) FROM regional_form_names"));
        o.subspecies_species = TRY(count_of(*conn_, "SELECT count(DISTINCT species_node_id) FROM regional_forms"));
    }
    // The time covers everything above and is stored with the overview, so a cached copy reports
    // the original computation and not its own reading time.
    o.computed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return o;
}

// Works backwards from a species: collects the labels that might lead to it, resolves each one
// forwards, and records how it arrives or where it goes instead.
Result<IdentificationPath> TaxonomyDb::identification_path(std::int64_t species_id) {
    IdentificationPath path;
    auto name = TRY(conn_->query_str("SELECT scientific_name FROM nodes WHERE id = ?", db::params(species_id)));
    // An unknown id gives a path without routes, not an error.
    if (!name) return path;

    // The labels that may lead here: its own, those of the taxa split into
    // it, and those of species named like one of its synonyms.
    auto res = TRY(conn_->query(
        "SELECT bioclip_catalog_id, id, scientific_name FROM nodes WHERE id = ? AND rank = 'species' AND "
        "bioclip_catalog_id IS NOT NULL "
        "UNION SELECT n.bioclip_catalog_id, n.id, n.scientific_name FROM taxon_splits s JOIN nodes n ON n.id = "
        "s.legacy_node_id WHERE s.candidate_node_id = ? AND n.rank = 'species' AND n.bioclip_catalog_id IS NOT NULL "
        "UNION SELECT n.bioclip_catalog_id, n.id, n.scientific_name FROM taxon_synonyms y JOIN nodes n ON "
        "lower(n.scientific_name) = lower(y.synonym_name) WHERE y.node_id = ? AND n.rank = 'species' AND "
        "n.bioclip_catalog_id IS NOT NULL ORDER BY 1",
        db::params(species_id, species_id, species_id)));
    // The query only proposes labels. UNION removes a label proposed twice, and the rows come in
    // order of catalog id.
    for (const auto& r : TRY(res.rows())) {
        auto lname = r.opt_str(2);
        if (!lname) return fail("learned label without a name");
        IdentificationRoute route;
        route.catalog_id = r.i64(0);
        route.learned_node_id = r.i64(1);
        route.learned_name = *lname;
        // The actual resolution decides the route: a label linked to the species by a split or a
        // synonym may still resolve to something else.
        auto found = TRY(resolve_label(*this, route.catalog_id));

        auto on_x = std::find_if(found.begin(), found.end(), [&](const auto& c) { return c.node_id == species_id; });
        // This origin names its target as text, so it is compared with the species' scientific
        // name, ignoring ASCII case, and not by node id.
        auto aka = std::find_if(found.begin(), found.end(), [&](const auto& c) {
            const auto* a = std::get_if<OriginAlsoKnownAs>(&c.origin);
            return a && iequals_ascii(a->target, *name);
        });
        // The cases go from strongest to weakest: the label reaches the species, it is merely also
        // known as the species, it leads elsewhere, or it resolves to nothing. A label that meets
        // the first two is reported as reaching it.
        if (on_x != found.end()) {
            if (std::holds_alternative<OriginRenamed>(on_x->origin)) {
                route.step = StepRenamed{TRY(synonym_source(route.learned_name, species_id))};
            } else if (const auto* s = std::get_if<OriginSplitMember>(&on_x->origin)) {
                StepSplit step;
                // Counts everything the label resolves to, this species included.
                step.members = found.size();
                // Location is consulted only for a tied member; an untied one is already settled.
                step.location_can_decide = s->tied && TRY(location_can_decide(route.learned_node_id, species_id));
                auto row = TRY(conn_->query_row(
                    "SELECT source, source_ref, CAST(committed_on AS VARCHAR) FROM taxon_splits WHERE "
                    "legacy_node_id = ? AND candidate_node_id = ? LIMIT 1",
                    db::params(route.learned_node_id, species_id)));
                // Without a matching row the step simply has no source, but a row whose source is
                // NULL is an error.
                if (row) {
                    auto src = row->opt_str(0);
                    if (!src) return fail("split row without a source");
                    step.source = event_source(*src, row->opt_str(1), row->opt_str(2), site_hosts_.inat);
                }
                route.step = std::move(step);
            } else {
                route.step = StepDirect{};
            }
            // Uses the same rule as the overview, so a route's level agrees with the level this
            // label contributes there.
            route.level = TRY(level_of(*this, *on_x, route.learned_node_id));
        } else if (aka != found.end()) {
            route.step = StepAlsoKnownAs{std::get<OriginAlsoKnownAs>(aka->origin).confidence,
                                         TRY(synonym_source(route.learned_name, species_id))};
            // A label that is only also known as the species does not identify it, whatever the
            // confidence.
            route.level = IdentifiableLevel::not_identifiable;
        } else if (!found.empty()) {
            // Only the first candidate is named, although the label may have several.
            route.step = StepElsewhere{found.front().node_id, found.front().scientific_name,
                                       std::string(origin_kind(found.front().origin))};
            route.level = IdentifiableLevel::not_identifiable;
        } else {
            // With no candidate at all, the route points back to the label's own node.
            route.step = StepElsewhere{route.learned_node_id, route.learned_name, "unresolved"};
            route.level = IdentifiableLevel::not_identifiable;
        }
        path.routes.push_back(std::move(route));
    }
    // Best level first. The stable sort keeps catalog order among equals: core routes 7 and 9 stay
    // in that order ahead of a former_name route 3.
    std::stable_sort(path.routes.begin(), path.routes.end(),
                     [](const auto& a, const auto& b) { return a.level < b.level; });
    // After sorting, the first route holds the best level; without routes the level keeps its
    // initial value.
    if (!path.routes.empty()) path.level = path.routes.front().level;
    return path;
}

// Opens a database of its own for one overview, and sets the hosts before computing because the
// cache key depends on them too.
Result<TaxonomyOverview> compute_overview_at(const std::filesystem::path& taxonomy_path, const SiteHosts& hosts) {
    auto db = TRY_CTX("open the taxonomy for its overview", TaxonomyDb::open(taxonomy_path));
    db.set_site_hosts(hosts);
    return db.overview();
}

std::string overview_cache_key(std::string_view overview_key, const SiteHosts& hosts) {
    // FNV-1a over the hosts, each ended by a zero byte: stable across runs
    // and builds, and short enough for a file name whatever the hosts.
    std::uint64_t h = 14695981039346656037ull;
    // The order of the hosts is part of the hash, so changing it changes every key.
    for (const std::string* host : {&hosts.inat, &hosts.wikidata, &hosts.ebird, &hosts.gbif}) {
        // unsigned char keeps bytes above 127 from being sign-extended before the XOR. The product
        // wraps modulo 2^64, which is well defined for unsigned numbers.
        for (unsigned char c : *host) h = (h ^ c) * 1099511628211ull;
        // XOR with zero changes nothing, but the multiplication still marks the end of a host, so
        // "ab", "c" and "a", "bc" are hashed as different sequences.
        h = (h ^ 0u) * 1099511628211ull;
    }
    // The hash is padded to 16 hexadecimal digits, so this part of the key has a constant length.
    return fmt::format("{}-h{:016x}", overview_key, h);
}

// Turns a key into a single file name: "3/abc:1" becomes "3_abc_1". No path separator remains, so
// the file lies directly in the cache directory. The replacement goes byte by byte, so a two-byte
// character becomes two underscores.
std::string overview_safe_key(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            c = '_';
    return out;
}

OverviewCache::OverviewCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path OverviewCache::default_dir() { return config::app_support_dir() / "taxonomy-overview"; }

std::filesystem::path OverviewCache::file_for(std::string_view key) const {
    return dir_ / (overview_safe_key(key) + ".json");
}

// Every reason for not getting an overview, from a missing file to a wrong field, gives the same
// empty answer, which makes get compute it again.
std::optional<TaxonomyOverview> OverviewCache::read(const std::filesystem::path& file) const {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    // A half-written file or an older layout counts as missing.
    auto o = overview_from_cache_text(*text);
    if (!o) return std::nullopt;
    return *o;
}

// Returns the cached overview or computes and stores it. The key must belong to this database and
// these hosts, because a file found under it is returned without looking at either.
Result<TaxonomyOverview> OverviewCache::get(const std::filesystem::path& taxonomy_path, std::string_view key,
                                            const SiteHosts& hosts) {
    auto file = file_for(key);
    // Read before taking the lock, so callers that find a file do not wait for a computation in
    // progress.
    if (auto o = read(file)) return *o;
    // One lock for all keys: overviews are computed one after another within this cache, even for
    // different databases.
    std::lock_guard permit(permit_);
    // Another caller may have computed it while this one waited.
    if (auto o = read(file)) return *o;
    // A failed computation returns here and leaves no file, so the next call tries again.
    auto o = TRY(compute_overview_at(taxonomy_path, hosts));
    std::error_code ec;
    // A directory that cannot be created is not reported here; the write below then fails, and the
    // caller still gets the overview, only uncached.
    std::filesystem::create_directories(dir_, ec);
    // The write has to be atomic because the first read above does not hold the lock and could
    // otherwise meet a partly written file.
    if (write_file_atomic(file, overview_cache_text(o)))
        log_line(fmt::format("[taxonomy] overview computed in {} ms, cached as {}", o.computed_ms, file.string()));
    return o;
}

}  // namespace quillo_core::taxonomy
