/*
 * Turns thesaurus records into JSON and back, and builds the path key that identifies a keyword.
 * Two tables pair the enum values with their words and serve both directions, so what is written
 * can be read again. Reading goes through small helpers that check presence and type and answer an
 * error naming the key; the first failure ends the reading of the leaf, and no partly filled
 * record is returned.
 */
#include "core/thesaurus/model.h"

#include <array>
#include <limits>
#include <utility>

#include "core/text/text.h"

namespace quillo_core::thesaurus {

namespace {

using nlohmann::json;

// A status without a row here would be written as unresolved and could not be read back.
constexpr std::array<std::pair<Status, std::string_view>, 4> kStatuses{{
    {Status::resolved, "resolved"},
    {Status::manual, "manual"},
    {Status::unresolved, "unresolved"},
    {Status::not_species, "not_species"},
}};

// The same holds for methods, which fall back to manual.
constexpr std::array<std::pair<Method, std::string_view>, 5> kMethods{{
    {Method::exact, "exact"},
    {Method::normalized, "normalized"},
    {Method::sibling, "sibling"},
    {Method::spelling, "spelling"},
    {Method::manual, "manual"},
}};

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The member `key` of object `j`, or null when absent.
const json* member(const json& j, std::string_view key) {
    // The pointer leads into j and holds only as long as j is alive and unchanged.
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Null counts as a wrong type here, while opt_string takes it as no value.
Result<std::string> req_string(const json& j, std::string_view key) {
    const json* v = member(j, key);
    if (!v) return fail("missing field `{}`", key);
    if (!v->is_string()) return fail("invalid type for `{}`: expected a string", key);
    return v->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const json& j, std::string_view key) {
    const json* v = member(j, key);
    // Absent and null both give an empty optional; an empty string is kept as a value.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail("invalid type for `{}`: expected a string or null", key);
    return std::optional(v->get<std::string>());
}

Result<std::optional<std::int64_t>> opt_i64(const json& j, std::string_view key) {
    const json* v = member(j, key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    // The JSON library counts unsigned numbers as integers too, so those above the signed maximum
    // are refused before the conversion: 9223372036854775807 passes, 9223372036854775808 does not.
    // A number such as 3.0 is a float and is refused.
    const bool fits = v->is_number_integer() &&
                      !(v->is_number_unsigned() &&
                        v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return fail("invalid type for `{}`: expected a 64-bit integer or null", key);
    return std::optional(v->get<std::int64_t>());
}

Result<std::vector<std::string>> string_list(const json& v, std::string_view key) {
    if (!v.is_array()) return fail("invalid type for `{}`: expected a list of strings", key);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& item : v) {
        // One wrong item refuses the whole list; items are not skipped or converted.
        if (!item.is_string()) return fail("invalid type for `{}`: expected a list of strings", key);
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

std::string_view status_text(Status s) {
    for (const auto& [v, t] : kStatuses)
        if (v == s) return t;
    return "unresolved";
}

std::optional<Status> parse_status(std::string_view text) {
    for (const auto& [v, t] : kStatuses)
        if (t == text) return v;
    return std::nullopt;
}

std::string_view method_text(Method m) {
    for (const auto& [v, t] : kMethods)
        if (v == m) return t;
    return "manual";
}

std::optional<Method> parse_method(std::string_view text) {
    for (const auto& [v, t] : kMethods)
        if (t == text) return v;
    return std::nullopt;
}

// Segments " Birds " and "Robin" give birds|robin, and no segments give an empty key. An empty
// segment keeps its separators, as in a||b. LeafPaths::path_key joins nodes by the same steps, so
// a change here has to be made there too, or the two keys stop matching.
std::string path_key(std::span<const std::string> segments) {
    std::string key;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) key += '|';
        key += taxonomy::unicode_lower(taxonomy::trim_unicode(segments[i]));
    }
    return key;
}

json to_json(const Alternative& a) {
    return json{{"nodeId", a.node_id}, {"scientific", a.scientific}, {"form", opt(a.form)}};
}

json to_json(const MappedLeaf& leaf) {
    // Made an array at once, because a default json value is null and would stay null with no
    // alternatives.
    json alternatives = json::array();
    for (const auto& a : leaf.alternatives) alternatives.push_back(to_json(a));
    return json{
        {"pathKey", leaf.path_key},
        {"segments", leaf.segments},
        {"synonyms", leaf.synonyms},
        {"status", status_text(leaf.status)},
        {"method", leaf.method ? json(method_text(*leaf.method)) : json(nullptr)},
        {"nodeId", opt(leaf.node_id)},
        {"scientific", opt(leaf.scientific)},
        {"form", opt(leaf.form)},
        {"warning", opt(leaf.warning)},
        {"suggestionNodeId", opt(leaf.suggestion_node_id)},
        {"suggestion", opt(leaf.suggestion)},
        {"suggestionForm", opt(leaf.suggestion_form)},
        {"alternatives", std::move(alternatives)},
        {"source", leaf.source},
    };
}

json to_json(const MergeStats& stats) {
    return json{{"added", stats.added}, {"removed", stats.removed}, {"moved", stats.moved},
                {"kept_manual", stats.kept_manual}};
}

Result<Alternative> alternative_from_json(const json& j) {
    if (!j.is_object()) return fail("invalid type for an alternative: expected an object");
    Alternative a;
    // opt_i64 gives an empty value for absent and for null, so both are reported as a missing
    // field.
    const auto id = TRY(opt_i64(j, "nodeId"));
    if (!id) return fail("missing field `nodeId`");
    a.node_id = *id;
    a.scientific = TRY(req_string(j, "scientific"));
    a.form = TRY(opt_string(j, "form"));
    return a;
}

Result<MappedLeaf> mapped_leaf_from_json(const json& j) {
    if (!j.is_object()) return fail("invalid type for a leaf: expected an object");
    MappedLeaf leaf;
    leaf.path_key = TRY(req_string(j, "pathKey"));
    const json* segments = member(j, "segments");
    if (!segments) return fail("missing field `segments`");
    leaf.segments = TRY(string_list(*segments, "segments"));
    // An absent list leaves synonyms empty, but null is refused, since string_list wants an array.
    if (const json* synonyms = member(j, "synonyms")) leaf.synonyms = TRY(string_list(*synonyms, "synonyms"));

    const auto status = TRY(req_string(j, "status"));
    const auto s = parse_status(status);
    if (!s) return fail("unknown status `{}`", status);
    leaf.status = *s;
    // Absent or null leaves the method empty; a word outside the table rejects the leaf.
    if (const auto method = TRY(opt_string(j, "method"))) {
        const auto m = parse_method(*method);
        if (!m) return fail("unknown method `{}`", *method);
        leaf.method = *m;
    }

    leaf.node_id = TRY(opt_i64(j, "nodeId"));
    leaf.scientific = TRY(opt_string(j, "scientific"));
    leaf.form = TRY(opt_string(j, "form"));
    leaf.warning = TRY(opt_string(j, "warning"));
    leaf.suggestion_node_id = TRY(opt_i64(j, "suggestionNodeId"));
    leaf.suggestion = TRY(opt_string(j, "suggestion"));
    leaf.suggestion_form = TRY(opt_string(j, "suggestionForm"));
    if (const json* alternatives = member(j, "alternatives")) {
        if (!alternatives->is_array()) return fail("invalid type for `alternatives`: expected a list");
        for (const json& a : *alternatives) leaf.alternatives.push_back(TRY_CTX("alternatives", alternative_from_json(a)));
    }
    if (const json* source = member(j, "source")) {
        // source is a plain string in the record, so null is refused here, unlike in the optional
        // texts above.
        if (!source->is_string()) return fail("invalid type for `source`: expected a string");
        leaf.source = source->get<std::string>();
    }
    return leaf;
}

}  // namespace quillo_core::thesaurus
