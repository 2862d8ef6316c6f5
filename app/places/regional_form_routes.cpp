/*
 * Answers the two regional form queries by combining the taxonomy with the user's names, the
 * photo's place and the detection's stored form. Each handler gathers what it needs from the photo
 * databases first, then holds the taxonomy mutex just for the taxonomy queries, and lays the
 * chosen names over the result once the mutex is released. That order keeps database locks and the
 * taxonomy mutex from being held together in these functions. With no taxonomy loaded, the detail
 * query fails with 503 while the list query answers with an empty list.
 */
#include "app/places/regional_form_routes.h"

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/places/photo_places.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/replies.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/places/country_index.h"
#include "core/store/detections.h"

namespace quillo_tauri::server::places {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

constexpr std::string_view kArea = "regional forms";

// The user's chosen names over the forms' own.
void lay_choices(const PlacesContext& ctx, std::vector<tx::RegionalForm>& forms,
                 std::span<const std::string> cascade) {
    // The names are collected first so that one lookup serves the whole list.
    std::vector<std::string> trinomials;
    for (const auto& f : forms) trinomials.push_back(f.trinomial);
    const auto chosen = kw::form_choices(*ctx.read_pool, trinomials, cascade);
    // A form without a chosen name keeps the one the taxonomy gave it.
    for (auto& f : forms)
        if (auto it = chosen.find(f.trinomial); it != chosen.end()) f.name = it->second.second;
}

json forms_json(const std::vector<tx::RegionalForm>& forms) {
    json out = json::array();
    for (const auto& f : forms) out.push_back(tx::to_json(f));
    return out;
}

// The decision sent when no forms could be looked up, so the reply keeps the key.
json none_decision() { return tx::to_json(tx::FormDecision{tx::FormUndecided{}}); }

}  // namespace

Response regional_form(const PlacesContext& ctx, const kw::NamingMirrors& naming, std::string_view trinomial) {
    const auto languages = kw::name_cascade(*ctx.read_pool, naming);
    std::vector<std::string> cascade;
    // Starts as a success holding nothing. Afterwards three outcomes are told apart: an error
    // gives 500, an empty value 404, a form the detail.
    quillo_core::Result<std::optional<tx::FormDetail>> detail = std::optional<tx::FormDetail>();
    {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return error_reply(503, std::string(kTaxonomyNotLoaded));
        // Expanding the languages needs the taxonomy database, so it happens under the mutex; the
        // expanded list is kept for lay_choices, which runs after it.
        cascade = kw::expand_languages(*ctx.taxonomy->db, languages);
        detail = ctx.taxonomy->db->form_detail(trinomial, languages);
    }
    if (!detail) return error_reply(500, detail.error(), kArea);
    if (!*detail) return error_reply(404, "no such subspecies");
    // lay_choices works on a list, so the single form is put into one and then moved back into the
    // detail.
    std::vector<tx::RegionalForm> one{(*detail)->form};
    lay_choices(ctx, one, cascade);
    (*detail)->form = std::move(one.front());
    return Response::json(tx::to_json(**detail));
}

Response regional_forms(const PlacesContext& ctx, const kw::NamingMirrors& naming, const RegionalFormsQuery& query) {
    std::optional<quillo_core::geo_prior::Place> place;
    std::optional<std::string> country;
    // Done before the taxonomy mutex is taken, because place_of_image locks the writer. An unknown
    // photo leaves the place empty and the forms are still listed.
    if (query.lr_id) place = place_of_image(ctx, *query.lr_id);
    // The country comes from the place's coordinates, not from the photo's stored country code. A
    // point for which the index gives no code leaves it empty.
    if (place && ctx.geo_index) {
        auto found = ctx.geo_index->lookup(static_cast<float>(place->lat), static_cast<float>(place->lon));
        if (!found.code.empty()) country = found.code;
    }
    std::optional<std::string> current;
    if (query.det_id) {
        auto reader = ctx.read_pool->lock();
        // A failed read is treated like a detection without a form: "confirmed" becomes null and
        // the request goes on.
        if (auto f = quillo_core::store::detection_validated_form(*reader, *query.det_id)) current = *f;
    }
    const auto languages = kw::name_cascade(*ctx.read_pool, naming);

    std::vector<std::string> cascade;
    quillo_core::Result<tx::SpeciesForms> found = tx::SpeciesForms{};
    std::string binomial;
    {
        std::lock_guard lock(ctx.taxonomy->mu);
        // The species is sent back exactly as received here, since the binomial has not been
        // worked out yet.
        if (!ctx.taxonomy->db)
            return Response::json(
                {{"species", query.species}, {"forms", json::array()}, {"decision", none_decision()}, {"confirmed", nullptr}});
        auto& db = *ctx.taxonomy->db;
        binomial = tx::binomial_of_label(query.species);
        cascade = kw::expand_languages(db, languages);
        // A form of another species says nothing about this one.
        if (current && !db.is_form_of(*current, binomial)) current.reset();
        // Place and country are both optional inputs to the decision; the list of forms is asked
        // for even when neither is known.
        found = db.regional_forms(binomial, languages, place, country);
    }
    if (!found) {
        // Called for its logging alone: the response it builds is dropped, and the client gets an
        // empty list with an "error" key instead of a 500.
        error_reply(500, found.error(), kArea);  // logs the cause
        return Response::json(
            {{"species", binomial}, {"forms", json::array()}, {"decision", none_decision()}, {"error", "internal error"}});
    }
    lay_choices(ctx, found->forms, cascade);

    // Stays null when the photo has no usable place, which differs from a place whose accuracy is
    // unknown.
    json where = nullptr;
    // An unknown accuracy counts as precise. With the limit of 25000 included, a point at 1000 m
    // is precise and a country-level place at 500000 m is not.
    if (place)
        where = {{"accuracyM", place->accuracy_m ? json(*place->accuracy_m) : json(nullptr)},
                 {"precise", !place->accuracy_m || *place->accuracy_m <= kPreciseAccuracyM},
                 {"country", country ? json(*country) : json(nullptr)}};
    return Response::json({{"species", found->species},
                           {"forms", forms_json(found->forms)},
                           {"decision", tx::to_json(found->decision)},
                           {"confirmed", current ? json(*current) : json(nullptr)},
                           {"place", std::move(where)}});
}

void register_regional_form_routes(Router& router, const PlacesContext& ctx,
                                   std::shared_ptr<const kw::NamingMirrors> naming) {
    // The handlers capture the context and the naming pointer by value, so both stay alive as long
    // as the routes do.
    auto& pool = *ctx.blocking;
    router.get("/taxonomy/regional-form", blocking_handler(pool, [ctx, naming](Request& req) {
                   // The result has two layers: an error means the parameter could not be read, an
                   // empty value that it was not given.
                   auto trinomial = ex::query_field<std::string>(req, "trinomial");
                   if (!trinomial) return trinomial.error().response();
                   if (!*trinomial)
                       return Response::text(400, "Failed to deserialize query string: missing field `trinomial`");
                   return regional_form(ctx, *naming, **trinomial);
               }),
               RouteOptions().light());
    router.get("/taxonomy/regional-forms", blocking_handler(pool, [ctx, naming](Request& req) {
                   auto species = ex::query_field<std::string>(req, "species");
                   if (!species) return species.error().response();
                   if (!*species)
                       return Response::text(400, "Failed to deserialize query string: missing field `species`");
                   // "detId" and "lrId" may be missing and are then passed on empty; only a
                   // malformed value ends the request.
                   auto det = ex::query_field<std::int64_t>(req, "detId");
                   if (!det) return det.error().response();
                   auto lr = ex::query_field<std::string>(req, "lrId");
                   if (!lr) return lr.error().response();
                   // Filled by position: species, detection id, photo id, as RegionalFormsQuery
                   // declares them.
                   return regional_forms(ctx, *naming, {**species, *det, *lr});
               }),
               RouteOptions().light());
}

}  // namespace quillo_tauri::server::places
