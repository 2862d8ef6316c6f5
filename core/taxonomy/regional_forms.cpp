// The regional forms of one species with everything the interface shows
// about each, and the decision of which form a photo shows from where it was
// taken. Every kind of data (names, regions, counts, countries) is read for
// all forms of the species in one query.
#include "core/taxonomy/regional_forms.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/taxonomy/sources.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

using nlohmann::json;

namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A photo whose point is known more loosely than this is treated as having no
// point: its region would be a guess.
constexpr std::int64_t kLocatedAccuracyM = 25'000;

}  // namespace

json to_json(const FormRegion& r) { return json{{"id", r.id}, {"name", r.name}, {"holdsPhoto", r.holds_photo}}; }

json to_json(const FormCountry& c) { return json{{"cc", c.cc}, {"observations", c.observations}}; }

json to_json(const FormLinks& l) {
    return json{{"inat", opt(l.inat)}, {"gbif", opt(l.gbif)}, {"wikidata", opt(l.wikidata)}};
}

json to_json(const RegionalForm& f) {
    json regions = json::array(), countries = json::array();
    for (const auto& r : f.regions) regions.push_back(to_json(r));
    for (const auto& c : f.countries) countries.push_back(to_json(c));
    return json{{"trinomial", f.trinomial},
                {"epithet", f.epithet},
                {"isNominate", f.is_nominate},
                {"name", opt(f.name)},
                {"regions", std::move(regions)},
                {"observations", f.observations},
                {"nearby", f.nearby},
                {"countries", std::move(countries)},
                {"links", to_json(f.links)}};
}

json to_json(const FormDecision& d) {
    if (const auto* x = std::get_if<FormDecided>(&d))
        return json{{"kind", "decided"}, {"trinomial", x->trinomial}, {"by", x->by}};
    if (const auto* x = std::get_if<FormChoices>(&d)) return json{{"kind", "choices"}, {"trinomials", x->trinomials}};
    return json{{"kind", "none"}};
}

std::vector<std::string> decision_trinomials(const FormDecision& d) {
    if (const auto* x = std::get_if<FormDecided>(&d)) return {x->trinomial};
    if (const auto* x = std::get_if<FormChoices>(&d)) return x->trinomials;
    return {};
}

FormDecision decide(const std::vector<RegionalForm>& forms, bool located, const std::optional<std::string>& cc,
                    const std::map<std::string, std::string>& region_cc) {
    auto choices = [](std::vector<const RegionalForm*> list) -> FormDecision {
        if (list.empty()) return FormUndecided{};
        FormChoices c;
        for (const auto* f : list) c.trinomials.push_back(f->trinomial);
        return c;
    };
    if (located) {
        std::vector<const RegionalForm*> holding;
        for (const auto& f : forms)
            if (std::ranges::any_of(f.regions, [](const FormRegion& r) { return r.holds_photo; }))
                holding.push_back(&f);
        if (holding.size() == 1) return FormDecided{holding.front()->trinomial, "region"};
        if (!holding.empty()) return choices(std::move(holding));
        // In no form's region: the forms observed around the point, most first.
        std::vector<const RegionalForm*> near;
        for (const auto& f : forms)
            if (f.nearby >= 1) near.push_back(&f);
        std::ranges::sort(near, [](const RegionalForm* a, const RegionalForm* b) {
            return a->nearby != b->nearby ? a->nearby > b->nearby : a->trinomial < b->trinomial;
        });
        return choices(std::move(near));
    }
    if (!cc || cc->empty()) return FormUndecided{};
    // A country holds several forms' regions as a rule: it narrows the list
    // but never decides.
    std::vector<const RegionalForm*> in_country;
    for (const auto& f : forms)
        if (std::ranges::any_of(f.regions, [&](const FormRegion& r) {
                auto it = region_cc.find(r.id);
                return it != region_cc.end() && iequals_ascii(it->second, *cc);
            }))
            in_country.push_back(&f);
    return choices(std::move(in_country));
}

bool TaxonomyDb::has_regional_forms() {
    auto r = memoized<bool>("has_regional_forms", "", [&]() -> Result<bool> {
        auto n = conn_->query_i64(
            "SELECT count(*) FROM information_schema.tables WHERE table_name = 'regional_forms'");
        // A failing probe reads as "no forms", and is stored like an answer.
        return n && *n && **n > 0;
    });
    return r && *r;
}

bool TaxonomyDb::has_form_cells() {
    if (!geo_attached_) return false;
    auto r = memoized<bool>("has_form_cells", "", [&]() -> Result<bool> {
        auto n = conn_->query_i64(
            "SELECT count(*) FROM information_schema.tables WHERE table_catalog = 'geo' AND table_name = 'form_cells'");
        // A failing probe reads as "no cells", and is stored like an answer.
        return n && *n && **n > 0;
    });
    return r && *r;
}

Result<SpeciesForms> TaxonomyDb::regional_forms(std::string_view species, std::span<const std::string> languages,
                                                const std::optional<geo_prior::Place>& place,
                                                const std::optional<std::string>& cc) {
    // 1-3. The species, without an author citation, as it is accepted today.
    SpeciesForms out{binomial_of_label(species), {}, FormUndecided{}};
    if (!has_regional_forms()) return out;
    std::string names[] = {out.species};
    auto nodes = TRY(current_nodes(names));
    auto node = nodes.find(out.species);
    if (node == nodes.end()) return out;
    const std::int64_t node_id = node->second.id;
    out.species = node->second.scientific_name;

    // 4. The forms, by epithet, each with its row id while the list is built.
    std::vector<std::int64_t> ids;
    {
        auto res = TRY(conn_->query("SELECT id, trinomial, epithet, is_nominate, inat_id, gbif_key, wikidata_id FROM "
                                    "regional_forms WHERE species_node_id = ? ORDER BY epithet",
                                    db::params(node_id)));
        auto page = [](const std::string& host, std::string_view path, std::string_view segment) {
            return fmt::format("https://{}{}{}", host, path, segment);
        };
        for (const auto& r : TRY(res.rows())) {
            auto id = r.opt_i64(0);
            auto trinomial = r.opt_str(1);
            auto epithet = r.opt_str(2);
            auto nominate = r.opt_bool(3);
            if (!id || !trinomial || !epithet || !nominate) return fail("regional form row with a NULL column");
            RegionalForm f;
            f.trinomial = *trinomial;
            f.epithet = *epithet;
            f.is_nominate = *nominate;
            if (auto v = r.opt_i64(4)) f.links.inat = page(site_hosts_.inat, "/taxa/", std::to_string(*v));
            if (auto v = r.opt_i64(5)) f.links.gbif = page(site_hosts_.gbif, "/species/", std::to_string(*v));
            // The identifier comes from the file: it enters the address as one
            // encoded path segment, so it cannot reach another page.
            if (auto v = r.opt_str(6))
                if (auto seg = percent_encode_segment(*v)) f.links.wikidata = page(site_hosts_.wikidata, "/wiki/", *seg);
            ids.push_back(*id);
            out.forms.push_back(std::move(f));
        }
    }
    if (out.forms.empty()) return out;
    auto index_of = [&](std::int64_t id) -> RegionalForm* {
        auto it = std::ranges::find(ids, id);
        return it == ids.end() ? nullptr : &out.forms[static_cast<std::size_t>(it - ids.begin())];
    };
    const std::string id_list = sql_placeholders(ids.size());

    // 5. Names in the caller's languages, English last.
    auto cascade = TRY(locale_cascade_with(languages, true));
    auto form_name = TRY(form_names(ids, cascade));
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (auto it = form_name.find(ids[i]); it != form_name.end()) out.forms[i].name = it->second;

    // 6. The photo's point, when it is known closely enough.
    const bool located = place && (!place->accuracy_m || *place->accuracy_m <= kLocatedAccuracyM);
    std::vector<std::string> at;
    if (located) at = regions_at(place->lat, place->lon);

    // 7. Region countries.
    std::map<std::string, std::string> region_cc;
    for (const auto& s : *region_shapes()) region_cc.emplace(s.id, s.cc);

    // 8. The regions of each form, named in the display language, else in
    // English, else by their id.
    {
        std::string display = cascade.empty() ? "en" : cascade.front().substr(0, cascade.front().find('-'));
        db::Params p = db::params(display);
        p.insert(p.end(), ids.begin(), ids.end());
        auto res = TRY(conn_->query(
            "SELECT fr.form_id, fr.region_id, coalesce((SELECT n.name FROM region_names n WHERE n.region_id = "
            "fr.region_id AND lower(n.language) = ? LIMIT 1), (SELECT n.name FROM region_names n WHERE n.region_id = "
            "fr.region_id AND n.language = 'en' LIMIT 1), fr.region_id) FROM regional_form_regions fr WHERE "
            "fr.form_id IN (" + id_list + ") ORDER BY fr.region_id",
            p));
        for (const auto& r : TRY(res.rows())) {
            auto id = r.opt_i64(0);
            auto region = r.opt_str(1);
            auto name = r.opt_str(2);
            if (!id || !region || !name) return fail("form region row with a NULL column");
            if (auto* f = index_of(*id))
                f->regions.push_back(FormRegion{*region, *name, std::ranges::find(at, *region) != at.end()});
        }
    }

    if (has_form_cells()) {
        // 9. Observations, all and around the photo; the longitude distance
        // wraps around the antimeridian, and a negative ring counts nothing.
        std::int64_t ring = -1, cell_lat = 0, cell_lon = 0;
        if (located) {
            ring = place->ring();
            cell_lat = static_cast<std::int64_t>(std::floor(place->lat));
            cell_lon = static_cast<std::int64_t>(std::floor(place->lon));
        }
        db::Params p = db::params(ring, cell_lat, ring, cell_lon, cell_lon, ring);
        p.insert(p.end(), ids.begin(), ids.end());
        auto res = TRY(conn_->query(
            "SELECT form_id, sum(n), sum(CASE WHEN ? >= 0 AND abs(geo.geo_cell_lat(cell_key) - ?) <= ? AND "
            "least(abs(geo.geo_cell_lon(cell_key) - ?), 360 - abs(geo.geo_cell_lon(cell_key) - ?)) <= ? THEN n "
            "ELSE 0 END) FROM geo.form_cells WHERE form_id IN (" + id_list + ") GROUP BY form_id",
            p));
        for (const auto& r : TRY(res.rows())) {
            auto id = r.opt_i64(0);
            auto all = r.opt_i64(1);
            auto near = r.opt_i64(2);
            if (!id || !all || !near) return fail("form cell count with a NULL column");
            if (auto* f = index_of(*id)) {
                f->observations = *all;
                f->nearby = *near;
            }
        }

        // 10. Countries: a cell counts for every country with a known place
        // in it.
        if (has_geo_places_) {
            db::Params q(ids.begin(), ids.end());
            auto res2 = TRY(conn_->query(
                "SELECT c.form_id, p.cc, sum(c.n) AS obs FROM geo.form_cells c JOIN (SELECT DISTINCT "
                "geo.geo_cell_key(lat, lon) AS k, cc FROM geo.geo_places) p ON p.k = c.cell_key WHERE c.form_id IN (" +
                    id_list + ") AND coalesce(p.cc, '') <> '' GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2",
                q));
            for (const auto& r : TRY(res2.rows())) {
                auto id = r.opt_i64(0);
                auto country = r.opt_str(1);
                auto obs = r.opt_i64(2);
                if (!id || !country || !obs) return fail("form country row with a NULL column");
                if (auto* f = index_of(*id)) f->countries.push_back(FormCountry{*country, *obs});
            }
        }
    }

    // 11. The decision, on the forms in epithet order.
    out.decision = decide(out.forms, located, cc, region_cc);

    // 12. The decision's forms first, in its order; then named forms, the
    // most observed, and by trinomial.
    const auto listed = decision_trinomials(out.decision);
    auto rank = [&](const RegionalForm& f) {
        auto it = std::ranges::find(listed, f.trinomial);
        return it == listed.end() ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(it - listed.begin());
    };
    std::ranges::stable_sort(out.forms, [&](const RegionalForm& a, const RegionalForm& b) {
        auto ka = std::make_tuple(rank(a), !a.name.has_value(), -a.observations);
        auto kb = std::make_tuple(rank(b), !b.name.has_value(), -b.observations);
        if (ka != kb) return ka < kb;
        return a.trinomial < b.trinomial;
    });
    return out;
}

}  // namespace quillo_core::taxonomy
