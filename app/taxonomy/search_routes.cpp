/*
 * Answers four look-ups of taxa from typed text as JSON. A request enters through route, which
 * reads the query string into one TaxSearchQuery on the blocking pool and hands it to the search
 * function bound to that path. The function settles limits and languages, takes the taxonomy's
 * mutex, tests the handle under it and builds the reply before letting go. Without a taxonomy the
 * reply is an empty list with an error text beside it; a main look-up that fails is answered with
 * status 500.
 */
#include "app/taxonomy/search_routes.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/replies.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/text/text.h"

namespace quillo_tauri::server::taxonomy_search {

namespace ex = extract;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Characters of the trimmed text, counted as Unicode scalar values.
std::size_t chars_of(std::string_view q) {
    // Trimmed first, so that blanks around the text cannot lift it over a route's minimum length.
    q = tx::trim_unicode(q);
    // In UTF-8 every byte after the first of a character has the top bits 10, so only bytes
    // without them are counted: "mé" is 6D C3 A9, three bytes, and gives 2.
    return static_cast<std::size_t>(
        std::count_if(q.begin(), q.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cap applies to a given limit only and there is no lower bound: with a fallback of 20 and a
// cap of 100, a missing limit gives 20, 500 gives 100 and 0 stays 0.
std::uint64_t limit_of(const TaxSearchQuery& q, std::uint64_t fallback, std::uint64_t most) {
    return q.limit ? std::min(*q.limit, most) : fallback;
}

// The widening by forms asks for species: no rank filter, or one that
// lists "species".
bool asks_species(const std::optional<std::string>& rank) {
    if (!rank || rank->empty()) return true;
    std::string_view rest = *rank;
    while (true) {
        // At the last item comma is npos and substr takes the whole rest. The end test has to
        // stand before remove_prefix, because npos + 1 wraps to 0 and the loop would never end.
        // For "genus, species" the first round compares "genus", the second " species", which
        // matches once trimmed.
        auto comma = rest.find(',');
        if (tx::trim_unicode(rest.substr(0, comma)) == "species") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// The list key is kept, empty, so a caller can read the same field as in a full reply.
json not_loaded(std::string_view key) { return {{key, json::array()}, {"error", kTaxonomyNotLoaded}}; }

}  // namespace

Response search(const TaxonomyContext& ctx, const TaxSearchQuery& query) {
    const std::uint64_t limit = limit_of(query, 20, 100);
    const std::string language = ctx.naming->name_language.get();
    // An empty rank is passed on as no filter, in line with asks_species.
    const std::optional<std::string> ranks =
        query.rank && !query.rank->empty() ? query.rank : std::optional<std::string>();

    // The handle is tested and used under one hold of the mutex, so nobody else who takes it can
    // swap the handle in between.
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(not_loaded("taxa"));
    auto& db = *ctx.taxonomy->db;
    auto found = db.search(query.q, limit, ranks, language);
    if (!found) return error_reply(500, found.error(), "taxonomy search");

    json taxa = json::array();
    for (const auto& t : *found) taxa.push_back(tx::to_json(t));
    // Forms only fill the room the direct matches leave: with a limit of 20 and 18 matches, at
    // most two species are added.
    if (query.forms && asks_species(query.rank) && taxa.size() < limit && chars_of(query.q) >= 2) {
        const std::string languages[] = {language, "en"};
        // This look-up is an extra. If it fails, the direct matches are still returned without an
        // error.
        if (auto hits = db.species_by_subspecies(query.q, languages, static_cast<std::int64_t>(limit))) {
            std::set<std::int64_t> listed;
            for (const auto& t : *found) listed.insert(t.id);
            for (const auto& h : *hits) {
                if (taxa.size() >= limit) break;
                // The insert fails for a species that is already listed, whether as a direct match
                // or through an earlier form, so a species with several matching forms appears
                // once, with the first of them.
                if (!listed.insert(h.species.id).second) continue;
                json t = tx::to_json(h.species);
                t["subspecies"] = {{"trinomial", h.trinomial},
                                   {"name", or_null(h.form_name)},
                                   {"matched", or_null(h.matched_name)}};
                taxa.push_back(std::move(t));
            }
        }
    }
    return Response::json({{"taxa", std::move(taxa)}});
}

Response alias_search(const TaxonomyContext& ctx, const TaxSearchQuery& query) {
    // Answered before the lock, so text that is too short gets a plain empty list even when no
    // taxonomy is loaded.
    if (chars_of(query.q) < 3) return Response::json({{"matches", json::array()}});
    const std::uint64_t limit = limit_of(query, 12, 50);
    const std::string language = ctx.naming->name_language.get();

    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(not_loaded("matches"));
    auto& db = *ctx.taxonomy->db;
    auto found = db.search_aliases(query.q, limit, language);
    if (!found) return error_reply(500, found.error(), "alias search");
    json matches = json::array();
    for (const auto& m : *found) matches.push_back({{"sci", m.scientific}, {"matched", m.matched}, {"lang", m.language}});
    // Forms come after, found by one of their own names; a form found by its
    // trinomial alone says nothing about an alias.
    const std::string languages[] = {language, "en"};
    // The limit is handed to each look-up separately and the joined list is not cut again, so a
    // reply can be longer than the limit. A failure here leaves the alias matches as they are.
    if (auto hits = db.species_by_subspecies(query.q, languages, static_cast<std::int64_t>(limit)))
        for (const auto& h : *hits)
            if (h.matched_name) matches.push_back({{"sci", h.trinomial}, {"matched", *h.matched_name}, {"lang", nullptr}});
    return Response::json({{"matches", std::move(matches)}});
}

Response old_name_search(const TaxonomyContext& ctx, const TaxSearchQuery& query) {
    if (chars_of(query.q) < 2) return Response::json({{"matches", json::array()}});
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(not_loaded("matches"));
    auto found = ctx.taxonomy->db->species_by_old_name(query.q, limit_of(query, 20, 100));
    if (!found) return error_reply(500, found.error(), "old-name search");
    json matches = json::array();
    for (const auto& [t, old] : *found)
        matches.push_back({{"id", t.id}, {"name", t.name}, {"common", or_null(t.common)}, {"oldName", old}});
    return Response::json({{"matches", std::move(matches)}});
}

Response subspecies_search(const TaxonomyContext& ctx, const TaxSearchQuery& query) {
    if (chars_of(query.q) < 2) return Response::json({{"matches", json::array()}});
    // The language list needs the read pool, so it is fetched before the taxonomy is locked and a
    // wait for the pool does not hold up other searches.
    const auto languages = quillo_core::keywords::name_cascade(*ctx.read_pool, *ctx.naming);
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(not_loaded("matches"));
    auto found = ctx.taxonomy->db->species_by_subspecies(query.q, languages,
                                                         static_cast<std::int64_t>(limit_of(query, 20, 100)));
    if (!found) return error_reply(500, found.error(), "subspecies search");
    json matches = json::array();
    for (const auto& h : *found)
        matches.push_back({{"id", h.species.id},
                           {"name", h.species.name},
                           {"common", or_null(h.species.common)},
                           {"trinomial", h.trinomial},
                           {"subspecies", or_null(h.form_name)},
                           {"matched", or_null(h.matched_name)}});
    return Response::json({{"matches", std::move(matches)}});
}

namespace {

// Stops at the first field that cannot be read and returns its error. A missing limit or rank
// stays unset, which lets each route apply its own default.
ex::Extracted<TaxSearchQuery> read_query(const Request& req) {
    TaxSearchQuery out;
    auto q = ex::query_field<std::string>(req, "q");
    if (!q) return std::unexpected(q.error());
    out.q = q->value_or("");
    auto limit = ex::query_field<std::uint64_t>(req, "limit");
    if (!limit) return std::unexpected(limit.error());
    out.limit = *limit;
    auto rank = ex::query_field<std::string>(req, "rank");
    if (!rank) return std::unexpected(rank.error());
    out.rank = *rank;
    auto forms = ex::query_field<bool>(req, "forms");
    if (!forms) return std::unexpected(forms.error());
    out.forms = forms->value_or(false);
    return out;
}

Handler route(const TaxonomyContext& ctx, Response (*fn)(const TaxonomyContext&, const TaxSearchQuery&)) {
    // The handler runs after register_routes has returned, so it keeps its own copy of the
    // context.
    return blocking_handler(*ctx.blocking, [ctx, fn](Request& req) {
        auto q = read_query(req);
        if (!q) return q.error().response();
        return fn(ctx, *q);
    });
}

}  // namespace

void register_routes(Router& router, const TaxonomyContext& ctx) {
    // The four paths share one query reader, so rank and forms are accepted on all of them, though
    // only search looks at them.
    router.get("/taxonomy/search", route(ctx, search), RouteOptions().light());
    router.get("/taxonomy/alias-search", route(ctx, alias_search), RouteOptions().light());
    router.get("/taxonomy/old-name-search", route(ctx, old_name_search), RouteOptions().light());
    router.get("/taxonomy/subspecies-search", route(ctx, subspecies_search), RouteOptions().light());
}

}  // namespace quillo_tauri::server::taxonomy_search
