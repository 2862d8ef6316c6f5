/*
 * Turns taxonomy records into JSON objects and reads a lineage back from one. Nested records go
 * through the same overloads, so a candidate's JSON holds its origin and its lineage as objects of
 * their own. An absent value is either written as null or, for some members of a candidate, left
 * out, so a reader of the JSON must allow for both.
 */
#include "core/taxonomy/types.h"

#include <cmath>

namespace quillo_core::taxonomy {

using nlohmann::json;

namespace {
// Keeps the key and gives it a null, so an absent string stays distinct from an empty one.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
}  // namespace

json to_json(const Taxon& t) {
    return json{{"id", t.id},
                {"rank", t.rank},
                {"name", t.name},
                {"common", opt(t.common)},
                {"parent_id", t.parent_id ? json(*t.parent_id) : json(nullptr)}};
}

json to_json(const Taxonomy& t) {
    return json{{"kingdom", opt(t.kingdom)}, {"phylum", opt(t.phylum)}, {"class", opt(t.class_)},
                {"order", opt(t.order)},     {"family", opt(t.family)}, {"genus", opt(t.genus)},
                {"species", opt(t.species)}};
}

Result<Taxonomy> taxonomy_from_json(const json& j) {
    if (!j.is_object()) return fail("invalid type: expected struct Taxonomy");
    Taxonomy t;
    // A missing key and a null both leave the field absent, so what to_json writes for a Taxonomy
    // reads back equal. Any other value that is not a string, such as a number, is a failure
    // naming the key.
    auto read = [&](const char* key, std::optional<std::string>& out) -> Result<> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string()) return fail("invalid type for \"{}\": expected a string", key);
        out = it->get<std::string>();
        return {};
    };
    TRY(read("kingdom", t.kingdom));
    TRY(read("phylum", t.phylum));
    TRY(read("class", t.class_));
    TRY(read("order", t.order));
    TRY(read("family", t.family));
    TRY(read("genus", t.genus));
    TRY(read("species", t.species));
    return t;
}

json to_json(const Locale& l) {
    return json{{"code", l.code},
                {"display_name", l.display_name},
                {"fallback_code", opt(l.fallback_code)},
                {"is_core", l.is_core},
                {"name_count", l.name_count}};
}

json to_json(const CandidateOrigin& o) {
    struct V {
        json operator()(const OriginDirect&) const { return json{{"kind", "direct"}}; }
        json operator()(const OriginRenamed& r) const { return json{{"kind", "renamed"}, {"from", r.from}}; }
        json operator()(const OriginSplitMember& s) const {
            return json{{"kind", "split_member"}, {"from", s.from}, {"tied", s.tied}};
        }
        json operator()(const OriginAlsoKnownAs& a) const {
            return json{{"kind", "also_known_as"}, {"target", a.target}, {"confidence", a.confidence}};
        }
        json operator()(const OriginHomonym& h) const { return json{{"kind", "homonym"}, {"targets", h.targets}}; }
    };
    // V has no catch-all overload, so a new alternative in CandidateOrigin stops the build here
    // until it gets a JSON form.
    return std::visit(V{}, o);
}

json to_json(const ResolvedCandidate& c) {
    // JSON has no NaN or infinity, so a score that is not finite becomes null.
    json j{{"catalog_id", c.catalog_id ? json(*c.catalog_id) : json(nullptr)},
           {"node_id", c.node_id},
           {"scientific_name", c.scientific_name},
           {"score", std::isfinite(c.score) ? json(static_cast<double>(c.score)) : json(nullptr)},
           {"origin", to_json(c.origin)},
           {"has_range", c.has_range},
           {"taxonomy", to_json(c.taxonomy)}};
    if (c.geo_badge) j["geo_badge"] = *c.geo_badge;
    // A missing key means no distance was set; a null means one was set but was not finite.
    if (c.geo_km) j["geo_km"] = std::isfinite(*c.geo_km) ? json(*c.geo_km) : json(nullptr);
    if (c.domestic) j["domestic"] = true;
    return j;
}

json to_json(const SplitMemberInfo& s) {
    return json{{"node_id", s.node_id}, {"name", s.name}, {"nominate", s.nominate}};
}

}  // namespace quillo_core::taxonomy
