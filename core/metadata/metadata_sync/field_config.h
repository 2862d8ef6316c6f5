// The configuration of the text fields written from templates (title,
// description, headline, keywords): each field's template, write mode and
// policies, the settings keys that hold them, the template tokens offered to
// the interface and the alternative name languages.
//
// Nothing here fails: an absent or unreadable setting gives its default, an
// unknown field name the neutral defaults.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/metadata/xmp/write_mode.h"

namespace quillo_core::metadata_sync {

// What a template token without a value does.
enum class MissingPolicy { Blank, Fallback, SkipField };
// How a per-species token renders when the photo's species disagree.
enum class MultiPolicy { All, Dominant, Mixed };

std::string_view missing_text(MissingPolicy p);
std::string_view multi_text(MultiPolicy p);
// Stored texts as the writer reads them: exactly "blank" or "skipField",
// fallback otherwise; exactly "dominant" or "mixed", all otherwise.
MissingPolicy read_missing_policy(std::string_view text);
MultiPolicy read_multi_policy(std::string_view text);

struct FieldConfig {
    std::string template_text;
    // None: the field is configured not to be written ("skip").
    std::optional<xmp::WriteMode> mode;
    bool enabled = false;
    MissingPolicy missing = MissingPolicy::Fallback;
    MultiPolicy multi = MultiPolicy::All;

    // The built-in configuration of a field (names compared exactly);
    // any other name gets an empty template, fill if empty, disabled.
    static FieldConfig defaults(std::string_view field);

    bool operator==(const FieldConfig&) const = default;
};

// The fields the program writes, in the order it writes them.
inline constexpr std::string_view kSyncFields[] = {"title", "description", "headline", "keywords"};

// The XMP property a field is written to, none for an unknown field.
std::optional<std::string_view> field_xmp_property(std::string_view field);
// True for the fields held as language alternatives (title, description).
bool field_is_lang_alt(std::string_view field);

// "sync.{field}.{option}".
std::string setting_key(std::string_view field, std::string_view option);

inline constexpr std::string_view kGlobalKeywordsTemplateKey = "sync.keywords.global_template";
inline constexpr std::string_view kAltLanguagesKey = "sync.alt_languages";
inline constexpr std::string_view kFallbackKeyPrefix = "sync.fallback.";

// At most three distinct language codes of two or three letters a-z, in the
// order given; pieces are trimmed and lower-cased, invalid ones skipped.
std::vector<std::string> parse_alt_languages(std::string_view text);

// A language token, "common-name:de" or "common-name-summary:de": its base
// and its code; none for any other token.
std::optional<std::pair<std::string, std::string>> split_alt_token(std::string_view token);

struct SyncToken {
    std::string token;
    std::string group;  // "taxonomy", "capture" or "aggregate"
    bool operator==(const SyncToken&) const = default;
};

// The fifteen template tokens, in vocabulary order.
inline constexpr std::string_view kTemplateTokens[] = {
    "common-name", "synonyms", "specie", "genus", "family", "order", "class",
    "date", "camera", "lens", "focal-length", "location",
    "common-name-summary", "species-summary", "subject-count"};

// The fifteen tokens, then for each alternative language its common-name
// token (taxonomy) and its common-name-summary token (aggregate).
std::vector<SyncToken> sync_tokens(const std::vector<std::string>& alt_languages);

// {"id", "group"} and, for a language token, "base" and "lang".
nlohmann::json token_entry_json(const SyncToken& token);

// The description of one field for the interface: its defaults and the
// stored settings, every stored text shown verbatim; keys in sorted order.
nlohmann::json field_description(db::Connection& conn, std::string_view field);

// The non-empty fallback texts of the fifteen tokens, by token.
std::map<std::string, std::string> fallback_texts(db::Connection& conn);

// The distinct language codes of the language tokens in a template, in
// order of first appearance.
std::vector<std::string> alt_token_languages(std::string_view template_text);

// The template without the language tokens of the removed codes, tidied so
// that no orphaned separator or empty bracket is left; a template holding
// none of them comes back unchanged.
std::string without_language_tokens(std::string_view template_text, bool is_keywords_field,
                                    const std::vector<std::string>& removed_codes);

}  // namespace quillo_core::metadata_sync
