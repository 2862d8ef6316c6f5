/*
 * Turns the stored per-field sync settings into JSON descriptions and token lists, and edits
 * templates when a language is dropped. Settings are read by key with the field's built-in
 * defaults standing in for unset ones. Language tokens have the form base:code; one code check
 * serves both the parsing of the language list and the splitting of tokens, so the two agree on
 * what a code is. Removing a language erases its tokens from a template and then repairs the
 * punctuation left behind.
 */
#include "core/metadata/metadata_sync/field_config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/migrations/settings.h"
#include "core/text/text.h"

namespace quillo_core::metadata_sync {

using nlohmann::json;
using quillo_core::database_migrations::get_setting;

namespace {

constexpr std::string_view kCommonName = "common-name";
constexpr std::string_view kCommonNameSummary = "common-name-summary";

// Lower-case ASCII only: "en" and "deu" pass, "EN", "x1" and "pt-br" do not. Callers that accept
// other case must lower it first.
bool is_code(std::string_view s) {
    return (s.size() == 2 || s.size() == 3) &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Groups go by position in kTemplateTokens: 0 to 6, 7 to 11, then the rest. Inserting or
// reordering tokens there means moving these bounds too.
std::string_view token_group(std::size_t index) {
    if (index < 7) return "taxonomy";
    if (index < 12) return "capture";
    return "aggregate";
}

// Every occurrence of `what` removed; true when anything was.
bool erase_all(std::string& s, std::string_view what) {
    bool changed = false;
    // The search resumes where the text was cut, so a match that begins before the cut is missed:
    // "(())" without "()" becomes "()". tidy_pass is repeated until nothing changes, which picks
    // up such leftovers.
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
        s.erase(pos, what.size());
        changed = true;
    }
    return changed;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // Resuming after the inserted text keeps the loop finite even if `to` contains `from`. It also
    // means "- - -" shrinks only to "- -" in one call.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// Runs of white space become one space; none is left at either end.
std::string collapse_ws(std::string_view s) {
    std::string out;
    for (std::string_view word : taxonomy::split_unicode_ws(s)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The separators a removed token can leave dangling, in the order doubled
// ones are merged.
constexpr std::array<std::string_view, 7> kSeparators = {"\u2014", "\u2013", "-", "/", "\u00B7", "|", ","};

// White space and separators removed from both ends.
std::string trim_separators(std::string s) {
    // Taking off one separator can bare white space or another separator, so rounds go on until
    // one changes nothing: "- , x" becomes " , x", then " x", then "x".
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        std::string_view t = taxonomy::trim_unicode(s);
        if (t.size() != s.size()) {
            s = std::string(t);
            changed = true;
        }
        for (std::string_view sep : kSeparators) {
            if (s.starts_with(sep)) {
                s.erase(0, sep.size());
                changed = true;
            }
            if (s.ends_with(sep)) {
                s.erase(s.size() - sep.size());
                changed = true;
            }
        }
    }
    return s;
}

// One tidying pass over a text from which tokens were removed.
std::string tidy_pass(std::string s) {
    // Matches only separators with exactly one space between them, which is why white space is
    // collapsed before the first pass.
    for (std::string_view sep : kSeparators) replace_all(s, fmt::format("{} {}", sep, sep), sep);
    erase_all(s, "()");
    erase_all(s, "[]");
    s = collapse_ws(s);
    for (std::string_view p : {".", ",", ";", ":", "!", "?", ")"}) replace_all(s, fmt::format(" {}", p), p);
    return trim_separators(std::move(s));
}

}  // namespace

std::string_view missing_text(MissingPolicy p) {
    switch (p) {
    case MissingPolicy::Blank: return "blank";
    case MissingPolicy::Fallback: return "fallback";
    case MissingPolicy::SkipField: return "skipField";
    }
    return "fallback";
}

std::string_view multi_text(MultiPolicy p) {
    switch (p) {
    case MultiPolicy::All: return "all";
    case MultiPolicy::Dominant: return "dominant";
    case MultiPolicy::Mixed: return "mixed";
    }
    return "all";
}

// The match is exact and case-sensitive. Unknown or empty text reads as Fallback, so the spellings
// here must stay equal to those missing_text returns, or a stored choice would be lost silently.
MissingPolicy read_missing_policy(std::string_view text) {
    if (text == "blank") return MissingPolicy::Blank;
    if (text == "skipField") return MissingPolicy::SkipField;
    return MissingPolicy::Fallback;
}

MultiPolicy read_multi_policy(std::string_view text) {
    if (text == "dominant") return MultiPolicy::Dominant;
    if (text == "mixed") return MultiPolicy::Mixed;
    return MultiPolicy::All;
}

// A field not named below keeps the member defaults of FieldConfig with fill-if-empty as its mode.
// Keywords append instead, so that existing ones stay.
FieldConfig FieldConfig::defaults(std::string_view field) {
    FieldConfig c;
    c.mode = xmp::WriteMode::fill_if_empty();
    if (field == "title") {
        c.template_text = "{common-name-summary}";
    } else if (field == "description") {
        c.template_text = "An image of {common-name-summary} taken on {date} with a {lens}.";
    } else if (field == "headline") {
        c.template_text = "{common-name-summary} \u2014 {location}";
    } else if (field == "keywords") {
        c.template_text = "{common-name}";
        c.mode = xmp::WriteMode::append();
        c.enabled = true;
    }
    return c;
}

std::optional<std::string_view> field_xmp_property(std::string_view field) {
    if (field == "title") return "dc:title";
    if (field == "description") return "dc:description";
    if (field == "headline") return "photoshop:Headline";
    if (field == "keywords") return "dc:subject";
    return std::nullopt;
}

// In XMP these two are language alternatives, while the headline is plain text and dc:subject is a
// list.
bool field_is_lang_alt(std::string_view field) { return field == "title" || field == "description"; }

std::string setting_key(std::string_view field, std::string_view option) {
    return fmt::format("sync.{}.{}", field, option);
}

// Keeps the first three distinct valid codes in order and skips the rest without an error: "
// EN,de,en,x1,fr,es" gives en, de, fr, and es is never looked at.
std::vector<std::string> parse_alt_languages(std::string_view text) {
    std::vector<std::string> codes;
    std::size_t start = 0;
    while (start <= text.size() && codes.size() < 3) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string code = taxonomy::ascii_lower(taxonomy::trim_unicode(text.substr(start, comma - start)));
        if (is_code(code) && std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(std::move(code));
        // When no comma is left this puts start past the end, which stops the loop; start equal to
        // the size is still an empty last piece.
        start = comma + 1;
    }
    return codes;
}

// Splits at the first colon, so "common-name:de" gives the pair, while "common-name", "date:de"
// and "common-name:de:x" give nothing.
std::optional<std::pair<std::string, std::string>> split_alt_token(std::string_view token) {
    std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view base = token.substr(0, colon);
    std::string_view code = token.substr(colon + 1);
    if ((base != kCommonName && base != kCommonNameSummary) || !is_code(code)) return std::nullopt;
    return std::pair{std::string(base), std::string(code)};
}

std::vector<SyncToken> sync_tokens(const std::vector<std::string>& alt_languages) {
    std::vector<SyncToken> out;
    for (std::size_t i = 0; i < std::size(kTemplateTokens); ++i)
        out.push_back({std::string(kTemplateTokens[i]), std::string(token_group(i))});
    for (const std::string& code : alt_languages) {
        out.push_back({fmt::format("{}:{}", kCommonName, code), "taxonomy"});
        out.push_back({fmt::format("{}:{}", kCommonNameSummary, code), "aggregate"});
    }
    return out;
}

json token_entry_json(const SyncToken& token) {
    json j = {{"id", token.token}, {"group", token.group}};
    if (auto alt = split_alt_token(token.token)) {
        j["base"] = alt->first;
        j["lang"] = alt->second;
    }
    return j;
}

json field_description(db::Connection& conn, std::string_view field) {
    const FieldConfig d = FieldConfig::defaults(field);
    const bool enabled = get_setting(conn, setting_key(field, "enabled"), d.enabled ? "1" : "0") == "1";
    // An unset "added" follows "enabled": with nothing stored, keywords count as added because
    // they are enabled by default. A stored value wins either way, and only "1" counts as true.
    const bool added = get_setting(conn, setting_key(field, "added"), enabled ? "1" : "0") == "1";
    json j;
    j["field"] = field;
    auto prop = field_xmp_property(field);
    j["xmp"] = prop ? json(*prop) : json(nullptr);
    j["langAlt"] = field_is_lang_alt(field);
    j["added"] = added;
    j["enabled"] = enabled;
    j["template"] = get_setting(conn, setting_key(field, "template"), d.template_text);
    j["defaultTemplate"] = d.template_text;
    // Mode, missing and multi go out as stored text, without passing through the read functions,
    // so an unknown value is not normalised here.
    j["mode"] = get_setting(conn, setting_key(field, "mode"), xmp::config_mode_text(d.mode));
    j["missing"] = get_setting(conn, setting_key(field, "missing"), missing_text(d.missing));
    j["multi"] = get_setting(conn, setting_key(field, "multi"), multi_text(d.multi));
    j["globalTemplate"] = field == "keywords" ? json(get_setting(conn, kGlobalKeywordsTemplateKey, ""))
                                              : json(nullptr);
    return j;
}

std::map<std::string, std::string> fallback_texts(db::Connection& conn) {
    std::map<std::string, std::string> out;
    for (std::string_view token : kTemplateTokens) {
        // A token without a fallback and one with an empty fallback look the same to the caller:
        // neither has an entry.
        std::string text = get_setting(conn, fmt::format("{}{}", kFallbackKeyPrefix, token), "");
        if (!text.empty()) out.emplace(std::string(token), std::move(text));
    }
    return out;
}

std::vector<std::string> alt_token_languages(std::string_view template_text) {
    std::vector<std::string> codes;
    for (std::size_t open = template_text.find('{'); open != std::string_view::npos;
         open = template_text.find('{', open + 1)) {
        // Stopping at either brace lets the doubled form work: in "{{common-name:de}}" the first
        // brace yields an empty token, the second yields "common-name:de". A token left unclosed
        // at the end of the text counts as well.
        std::size_t end = template_text.find_first_of("{}", open + 1);
        if (end == std::string_view::npos) end = template_text.size();
        auto alt = split_alt_token(template_text.substr(open + 1, end - open - 1));
        if (alt && std::find(codes.begin(), codes.end(), alt->second) == codes.end())
            codes.push_back(alt->second);
    }
    return codes;
}

std::string without_language_tokens(std::string_view template_text, bool is_keywords_field,
                                    const std::vector<std::string>& removed_codes) {
    std::string s(template_text);
    bool changed = false;
    for (const std::string& code : removed_codes) {
        for (std::string_view base : {kCommonName, kCommonNameSummary}) {
            // The doubled-brace form goes first; erasing the single form first would leave "{}"
            // behind from it. The `|=` makes both erasures run whatever the earlier result.
            changed |= erase_all(s, fmt::format("{{{{{}:{}}}}}", base, code));
            changed |= erase_all(s, fmt::format("{{{}:{}}}", base, code));
        }
    }
    // A template that held none of the tokens is returned byte for byte, with the user's own
    // spacing and punctuation intact.
    if (!changed) return s;

    // Keywords are a comma list, so only emptied pieces are dropped: "{common-name},
    // {common-name:de}, bird" without de becomes "{common-name}, bird".
    if (is_keywords_field) {
        std::string out;
        std::size_t start = 0;
        while (start <= s.size()) {
            std::size_t comma = s.find(',', start);
            if (comma == std::string::npos) comma = s.size();
            std::string_view piece = taxonomy::trim_unicode(std::string_view(s).substr(start, comma - start));
            if (!piece.empty()) {
                if (!out.empty()) out += ", ";
                out += piece;
            }
            start = comma + 1;
        }
        return out;
    }

    s = collapse_ws(s);
    // Repeats until a pass changes nothing, since one pass can leave work for the next: "A - - -
    // B" becomes "A - - B", then "A - B". It ends because no step makes the text longer.
    for (;;) {
        std::string next = tidy_pass(s);
        if (next == s) return s;
        s = std::move(next);
    }
}

}  // namespace quillo_core::metadata_sync
