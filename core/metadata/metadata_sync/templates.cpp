/*
 * Expands a field template into one photo's text. resolve_template groups the subjects once, then
 * walks the template with next_token_span, copies the plain text between tokens and hands each
 * token to resolve_token, which answers with a value, missing or unknown. Per-species tokens are
 * read through ValueGetter functions, so the same grouping and joining helpers serve names, ranks,
 * synonyms and names in other languages. Because the groups are sorted by count, the first value
 * found is the dominant one. The functions keep no state between calls.
 */
#include "core/metadata/metadata_sync/templates.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text/text.h"

namespace quillo_core::metadata_sync {

using nlohmann::json;

namespace {

// A name counts only when it holds text: an empty name gives way to the
// next one in line, as an absent one does.
bool has_text(const std::optional<std::string>& a) { return a && !a->empty(); }

std::optional<std::string> first_named(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (has_text(a)) return a;
    if (has_text(b)) return b;
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Subjects with none of the three share the empty identity and so fall into one group. A subject
// known only by name is not merged with one of the same name that has a taxon id.
std::string identity(const Subject& s) {
    if (has_text(s.taxon_id)) return *s.taxon_id;
    if (has_text(s.scientific_name)) return *s.scientific_name;
    if (has_text(s.common_name)) return *s.common_name;
    return {};
}

// Must stay in step with token_value: a token listed here that it does not handle would come out
// as missing.
bool is_per_species(std::string_view token) {
    for (std::string_view t : {"common-name", "specie", "genus", "family", "order", "class", "synonyms"})
        if (token == t) return true;
    return false;
}

// The common name of one language, when it is not blank.
ValueGetter alt_common_getter(std::string code) {
    // The code is moved into the closure, so the getter does not depend on the caller's string.
    // Blankness is judged on the trimmed name, but the name is returned untrimmed.
    return [code = std::move(code)](const Subject& s) -> std::optional<std::string> {
        auto it = s.alt_common.find(code);
        if (it == s.alt_common.end() || taxonomy::trim_unicode(it->second).empty()) return std::nullopt;
        return it->second;
    };
}

ValueGetter per_species_getter(std::string token) {
    return [token = std::move(token)](const Subject& s) { return token_value(s, token); };
}

// A letter or a number anywhere (any Unicode letter or number category).
bool has_alnum(std::string_view s) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
        // U8_NEXT advances i and sets c negative on a malformed sequence, which is then passed
        // over.
        if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return true;
    }
    return false;
}

// The distinct values of the groups (first occurrence kept), in group
// order; groups without a value are skipped.
std::vector<std::string> distinct_values(const std::vector<SpeciesGroup>& groups, const ValueGetter& get) {
    std::vector<std::string> values;
    for (const SpeciesGroup& g : groups) {
        auto v = get(g.subject);
        if (v && std::find(values.begin(), values.end(), *v) == values.end()) values.push_back(std::move(*v));
    }
    return values;
}

// Missing and Unknown are kept apart because only Missing is subject to the missing policy; an
// unknown token is put back in the text.
struct TokenResult {
    enum class Kind { Value, Missing, Unknown } kind = Kind::Missing;
    std::string text;
};

TokenResult resolved(std::optional<std::string> v) {
    if (!v) return {TokenResult::Kind::Missing, {}};
    return {TokenResult::Kind::Value, std::move(*v)};
}

TokenResult resolve_token(std::string_view token, const PhotoFacts& facts, const std::vector<SpeciesGroup>& groups,
                          const ResolveOptions& options) {
    if (is_per_species(token))
        return resolved(single_valued(groups, per_species_getter(std::string(token)), options));
    if (token == "common-name-summary") return resolved(resume(groups, common_name_summary));
    if (token == "species-summary") return resolved(resume(groups, species_summary));
    if (token == "date") return resolved(facts.date);
    if (token == "camera") return resolved(facts.camera);
    if (token == "lens") return resolved(facts.lens);
    if (token == "focal-length") return resolved(facts.focal_length);
    if (token == "location") return resolved(facts.location);
    if (token == "subject-count") {
        // Counts animals, not species: two mallards and a heron give "3". No animal at all is
        // missing rather than "0", so the missing policy applies.
        if (facts.subjects.empty()) return {TokenResult::Kind::Missing, {}};
        return {TokenResult::Kind::Value, fmt::format("{}", facts.subjects.size())};
    }
    if (auto alt = split_alt_token(token)) {
        const auto& langs = facts.alt_languages;
        // A language outside the photo's list is unknown even when a subject carries a name in it.
        if (std::find(langs.begin(), langs.end(), alt->second) == langs.end()) return {TokenResult::Kind::Unknown, {}};
        if (alt->first == "common-name")
            return resolved(single_valued(groups, alt_common_getter(alt->second), options));
        return resolved(resume(groups, alt_common_getter(alt->second)));
    }
    return {TokenResult::Kind::Unknown, {}};
}

// The getter behind the several-values check, for the tokens it covers.
std::optional<ValueGetter> several_getter(std::string_view token) {
    if (is_per_species(token)) return per_species_getter(std::string(token));
    auto alt = split_alt_token(token);
    if (alt && alt->first == "common-name") return alt_common_getter(alt->second);
    return std::nullopt;
}

}  // namespace

std::string_view warning_kind_text(TokenWarning::Kind kind) {
    switch (kind) {
    case TokenWarning::Kind::Missing: return "missing";
    case TokenWarning::Kind::MissingFor: return "missingFor";
    case TokenWarning::Kind::Several: return "several";
    case TokenWarning::Kind::Unknown: return "unknown";
    case TokenWarning::Kind::NotGlobal: return "notGlobal";
    }
    return "unknown";
}

json warning_json(const TokenWarning& w) {
    json j = {{"kind", warning_kind_text(w.kind)}, {"token", w.token}};
    if (w.kind == TokenWarning::Kind::MissingFor || w.kind == TokenWarning::Kind::Several) j["values"] = w.values;
    return j;
}

std::string display_name(const Subject& s) { return first_named(s.common_name, s.scientific_name).value_or(""); }

std::vector<SpeciesGroup> groupes(const std::vector<Subject>& subjects) {
    std::vector<SpeciesGroup> groups;
    // ids runs parallel to groups, so a position found in one indexes the other. This holds until
    // the sort, after which ids is not used.
    std::vector<std::string> ids;
    for (const Subject& s : subjects) {
        std::string id = identity(s);
        auto it = std::find(ids.begin(), ids.end(), id);
        if (it != ids.end()) {
            ++groups[static_cast<std::size_t>(it - ids.begin())].count;
            continue;
        }
        ids.push_back(std::move(id));
        groups.push_back({s, 1});
    }
    // Stable, so that groups tied on count and name keep the order in which
    // they were seen and the same facts always give the same text.
    std::stable_sort(groups.begin(), groups.end(), [](const SpeciesGroup& a, const SpeciesGroup& b) {
        if (a.count != b.count) return a.count > b.count;
        // A byte comparison: "Zebra" sorts before "ant", and a group without any name comes first
        // among those of the same count.
        return display_name(a.subject) < display_name(b.subject);
    });
    return groups;
}

std::optional<std::string> single_valued(const std::vector<SpeciesGroup>& groups, const ValueGetter& get,
                                         const ResolveOptions& options) {
    std::vector<std::string> values = distinct_values(groups, get);
    if (values.empty()) return std::nullopt;
    if (values.size() == 1) return values.front();
    // For Mallard twice and Teal once, All gives "Mallard, Teal", Dominant gives "Mallard" and
    // Mixed gives the label. Dominant means the largest group that has a value, which need not be
    // the largest group.
    switch (options.multi) {
    case MultiPolicy::All: return joined(values);
    case MultiPolicy::Dominant: return values.front();
    case MultiPolicy::Mixed: return options.mixed_label;
    }
    return values.front();
}

std::optional<std::string> resume(const std::vector<SpeciesGroup>& groups, const ValueGetter& get) {
    std::vector<std::string> items;
    for (const SpeciesGroup& g : groups) {
        auto v = get(g.subject);
        // A group without a name is left out together with its count, so the listed counts can add
        // up to less than subject-count.
        if (!v || v->empty()) continue;
        items.push_back(fmt::format("{} \u00D7 {}", g.count, *v));
    }
    if (items.empty()) return std::nullopt;
    return joined(items);
}

std::optional<std::string> token_value(const Subject& s, std::string_view token) {
    if (token == "common-name") return s.common_name;
    if (token == "specie") return s.scientific_name;
    if (token == "genus") return s.genus;
    if (token == "family") return s.family;
    if (token == "order") return s.order;
    if (token == "class") return s.class_name;
    if (token == "synonyms") return synonyms_of(s);
    auto alt = split_alt_token(token);
    if (alt && alt->first == "common-name") return alt_common_getter(alt->second)(s);
    return std::nullopt;
}

std::optional<std::string> synonyms_of(const Subject& s) {
    if (s.synonyms.empty()) return std::nullopt;
    return joined(s.synonyms);
}

std::optional<std::string> species_summary(const Subject& s) {
    return first_named(s.scientific_name, s.common_name);
}
std::optional<std::string> common_name_summary(const Subject& s) {
    return first_named(s.common_name, s.scientific_name);
}

TokenSpan next_token_span(std::string_view t, std::size_t from) {
    TokenSpan span;
    span.first_open = t.find('{', from);
    if (span.first_open == std::string_view::npos) return span;
    // The search for "}" starts at the "{", so a stray "}" before it is plain text. In "a{b{c}"
    // the positions are first_open 1, close 5 and open 3.
    span.close = t.find('}', span.first_open);
    span.open = span.close == std::string_view::npos ? span.first_open : t.rfind('{', span.close);
    return span;
}

Resolution resolve_template(std::string_view t, const PhotoFacts& facts, const ResolveOptions& options) {
    Resolution r;
    const std::vector<SpeciesGroup> groups = groupes(facts.subjects);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        TokenSpan span = next_token_span(t, pos);
        if (span.first_open == std::string_view::npos) {
            out += t.substr(pos);
            break;
        }
        if (span.close == std::string_view::npos) {
            // An unclosed "{" is a plain character; what is there is kept.
            out += t.substr(pos);
            // This exit does not apply the letter-or-number test made at the end, so a lone "{"
            // stays "{".
            r.text = std::string(taxonomy::trim_unicode(out));
            return r;
        }
        // Copies up to the innermost "{", so in "a{b{c}" the part "a{b" is kept as text. Values
        // are appended to out and not scanned again, so a "{" inside a value starts no token.
        out += t.substr(pos, span.open - pos);
        // The name is taken as typed: "{ date }" is not the date token.
        const std::string token(t.substr(span.open + 1, span.close - span.open - 1));
        pos = span.close + 1;

        TokenResult v = resolve_token(token, facts, groups, options);
        switch (v.kind) {
        case TokenResult::Kind::Value: out += v.text; break;
        case TokenResult::Kind::Unknown:
            r.warnings.push_back({TokenWarning::Kind::Unknown, token, {}});
            out += fmt::format("{{{}}}", token);
            break;
        case TokenResult::Kind::Missing:
            r.warnings.push_back({TokenWarning::Kind::Missing, token, {}});
            // The warnings gathered so far are kept, but the rest of the template is not examined.
            if (options.missing == MissingPolicy::SkipField) {
                r.text.reset();
                return r;
            }
            if (options.missing == MissingPolicy::Fallback) {
                auto it = options.fallbacks.find(token);
                // A token for one language that has no fallback of its own uses the one of its
                // base token. With neither, nothing is added.
                if (it == options.fallbacks.end())
                    if (auto alt = split_alt_token(token)) it = options.fallbacks.find(alt->first);
                if (it != options.fallbacks.end()) out += it->second;
            }
            break;
        }

        // Checked whatever the multi policy, so the preview tells of several values even when one
        // was chosen. A token used twice warns twice.
        if (auto get = several_getter(token)) {
            std::vector<std::string> values = distinct_values(groups, *get);
            if (values.size() >= 2) r.warnings.push_back({TokenWarning::Kind::Several, token, std::move(values)});
        }
    }
    std::string_view trimmed = taxonomy::trim_unicode(out);
    // Drops punctuation left over by missing tokens: "{camera}, {lens}" with both missing and no
    // fallback leaves ",", which becomes "". That empty text is still a result, and
    // plan_field_write skips it.
    r.text = has_alnum(trimmed) ? std::string(trimmed) : std::string();
    return r;
}

}  // namespace quillo_core::metadata_sync
