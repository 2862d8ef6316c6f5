// Data sources of the taxonomy file and sources of taxonomic changes.
#include "core/taxonomy/sources.h"

#include <array>

#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

// Tests plain ranges, so the result does not depend on the locale and bytes of multi-byte
// characters are never digits or letters.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lower case without spaces, hyphens and underscores, so that "Bio-CLIP"
// and "Tree of Life" are caught like "bioclip" and "treeoflife".
bool mentions_model(const std::optional<std::string>& text) {
    if (!text) return false;
    std::string squeezed;
    for (char c : ascii_lower(*text))
        if (c != ' ' && c != '-' && c != '_') squeezed += c;
    static constexpr std::array<std::string_view, 3> kNames = {"bioclip", "openclip", "treeoflife"};
    for (auto n : kNames)
        if (squeezed.find(n) != std::string::npos) return true;
    return false;
}

// A template because the two JSON types differ in key order: ordered_json keeps the order of the
// assignments below, while json sorts its keys. Missing values are written as null, not left out.
template <class J>
J source_json(const TaxonomySource& s) {
    auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
    J o = J::object();
    o["source"] = s.source;
    o["version"] = opt(s.version);
    o["file_date"] = opt(s.file_date);
    o["licence"] = opt(s.licence);
    o["used_for"] = opt(s.used_for);
    o["citation"] = opt(s.citation);
    o["doi"] = opt(s.doi);
    return o;
}

}  // namespace

// Encodes text as one step of a URL path. Empty text, "." and ".." give none, since a path would
// lose the first and resolve the other two as directory steps.
std::optional<std::string> percent_encode_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return std::nullopt;
    std::string out;
    // Reading bytes as unsigned keeps those above 127 at two hex digits: "é" becomes "%C3%A9" and
    // a blank "%20".
    for (unsigned char c : s) {
        if (ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Returns the first piece shaped like "10.", four to nine digits, a slash and a non-empty suffix.
// In "See 10.1234/abc.5. More" the suffix scan stops at the blank with "abc.5.", the closing stop
// is dropped, and "10.1234/abc.5" is returned.
std::optional<std::string> doi_in(std::string_view text) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find("10.", from);
        if (at == std::string_view::npos) return std::nullopt;
        // Set before any check, so that each continue resumes behind this "10." and the loop
        // cannot find the same place again.
        from = at + 3;
        std::size_t i = at + 3;
        while (i < text.size() && ascii_digit(text[i])) ++i;
        std::size_t digits = i - (at + 3);
        if (digits < 4 || digits > 9 || i >= text.size() || text[i] != '/') continue;
        std::size_t start = i + 1, end = start;
        while (end < text.size() &&
               (ascii_alnum(text[end]) || text[end] == '-' || text[end] == '.' || text[end] == '/' || text[end] == '_'))
            ++end;
        // A sentence that ends on the DOI leaves its full stop outside it.
        while (end > start && text[end - 1] == '.') --end;
        // Nothing but full stops followed the slash, so the search goes on further along the text.
        if (end == start) continue;
        return std::string(text.substr(at, end - at));
    }
}

// Returns the source unchanged when none of the four tested texts names a model. Otherwise it
// builds a new one with a neutral name that keeps version and file date, and the use only if that
// text names no model; licence, citation and DOI stay unset.
TaxonomySource without_model_name(TaxonomySource s) {
    if (!mentions_model(s.source) && !mentions_model(s.licence) && !mentions_model(s.used_for) &&
        !mentions_model(s.citation))
        return s;
    TaxonomySource n;
    n.source = "Species catalogue";
    n.version = std::move(s.version);
    n.file_date = std::move(s.file_date);
    if (!mentions_model(s.used_for)) n.used_for = std::move(s.used_for);
    return n;
}

EventSource event_source(std::string name, std::optional<std::string> reference, std::optional<std::string> date,
                         std::string_view inat_host) {
    EventSource e;
    // The address is built before name and reference are moved into the result, as both are still
    // read here. Other sources, an empty reference, or one that percent_encode_segment refuses
    // leave url unset; reference "123" gives a path ending in "/taxon_changes/123".
    if (name == "inat_taxon_change" && reference && !reference->empty())
        if (auto seg = percent_encode_segment(*reference))
            e.url = fmt::format("https://{}/taxon_changes/{}", inat_host, *seg);
    e.name = std::move(name);
    e.reference = std::move(reference);
    e.date = std::move(date);
    return e;
}

// Expects the columns source, version, file date, licence, use and citation in that order. Only
// the source is required; the DOI is no column but is taken from the citation.
Result<TaxonomySource> taxonomy_source_from_row(const db::Row& row) {
    auto source = row.opt_str(0);
    if (!source) return fail("taxonomy source row without a source");
    TaxonomySource s{*source, row.opt_str(1), row.opt_str(2), row.opt_str(3), row.opt_str(4), row.opt_str(5), {}};
    if (s.citation) s.doi = doi_in(*s.citation);
    // Runs last so that a replaced source also loses the DOI just found in its citation.
    return without_model_name(std::move(s));
}

nlohmann::json to_json(const EventSource& s) {
    using nlohmann::json;
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"name", s.name}, {"reference", opt(s.reference)}, {"date", opt(s.date)}, {"url", opt(s.url)}};
}

nlohmann::json to_json(const TaxonomySource& s) { return source_json<nlohmann::json>(s); }
nlohmann::ordered_json to_ordered_json(const TaxonomySource& s) { return source_json<nlohmann::ordered_json>(s); }

// Reads back what source_json writes. A missing key and a null both leave the field unset, unknown
// keys are ignored, and the first value of a wrong type ends the read with an error. The DOI is
// taken as given, not searched for in the citation.
Result<TaxonomySource> taxonomy_source_from_json(const nlohmann::ordered_json& j) {
    if (!j.is_object()) return fail("invalid type: expected struct TaxonomySource");
    auto src = j.find("source");
    if (src == j.end()) return fail("missing field `source`");
    if (!src->is_string()) return fail("invalid type for `source`: expected a string");
    TaxonomySource s;
    s.source = src->get<std::string>();
    auto opt = [&](const char* key, std::optional<std::string>& out) -> Result<> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return ok();
        if (!it->is_string()) return fail("invalid type for `{}`: expected a string or null", key);
        out = it->get<std::string>();
        return ok();
    };
    TRY(opt("version", s.version));
    TRY(opt("file_date", s.file_date));
    TRY(opt("licence", s.licence));
    TRY(opt("used_for", s.used_for));
    TRY(opt("citation", s.citation));
    TRY(opt("doi", s.doi));
    return s;
}

Result<std::optional<EventSource>> TaxonomyDb::synonym_source(std::string_view synonym, std::int64_t node_id) {
    // One synonym of a node can have several rows. Certain ones come first, then the latest date,
    // with undated rows last, and only the top row is used. The names are compared without regard
    // to case.
    auto row = TRY(conn_->query_row(
        "SELECT source, source_ref, CAST(committed_on AS VARCHAR) FROM taxon_synonyms WHERE lower(synonym_name) = "
        "lower(?) AND node_id = ? ORDER BY (confidence = 'certain') DESC, committed_on DESC NULLS LAST LIMIT 1",
        db::params(synonym, node_id)));
    // No matching row is an ordinary empty answer, while a row without a source is an error.
    if (!row) return std::optional<EventSource>{};
    auto name = row->opt_str(0);
    if (!name) return fail("synonym source row without a source");
    return std::optional<EventSource>(event_source(*name, row->opt_str(1), row->opt_str(2), site_hosts_.inat));
}

}  // namespace quillo_core::taxonomy
