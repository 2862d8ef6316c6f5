// A change of the write-back template settings as the interface sends it
// (token fallbacks, alternative languages, one field's switches, template
// and policies), checked whole and turned into the settings to store.
//
// The check covers the whole body before anything is stored, so the caller
// stores either every setting of the change (in one transaction) or none:
// a refused value never leaves half a change behind.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::metadata_sync {

// Longest fallback text and longest template, in characters.
inline constexpr std::size_t kMaxFallbackChars = 200;
inline constexpr std::size_t kMaxTemplateChars = 600;
// Most alternative languages a template may use.
inline constexpr std::size_t kMaxAltLanguages = 3;

// Why a change is refused: the code and the one key naming what was refused.
struct SyncFieldsRefusal {
    std::string code;  // "unknown_token", "unknown_language", ...
    std::string key;   // "token", "language", "max", "field", "mode", "missing", "multi"
    nlohmann::json value;
    bool operator==(const SyncFieldsRefusal&) const = default;
    // {"ok": false, "error": code, key: value}
    nlohmann::json to_json() const;
};

// The settings to store, each key once, with its final value.
using SettingWrites = std::vector<std::pair<std::string, std::string>>;

// What the check reads besides the body: a stored setting's text ("" when
// absent) and the languages the taxonomy has names in (empty: no taxonomy,
// every well-formed code is accepted).
struct SyncFieldsReads {
    std::function<std::string(std::string_view key)> stored;
    std::vector<std::string> base_languages;
};

// The body's keys, all optional, checked in this order (the first refusal
// wins): "fallbacks" (token -> text, cut to 200 characters; a value that
// is not a string stores ""), "altLanguages" (at most three codes the
// taxonomy knows, sent exactly as parsing gives them; dropping a language
// takes its tokens out of the four templates), "field" with its "added",
// "enabled" (each implying the other's matching state), "template" and, for
// keywords, "globalTemplate" (cut to 600 characters), "mode", "missing" and
// "multi". Keys of another JSON type are passed over.
std::expected<SettingWrites, SyncFieldsRefusal> plan_sync_fields(const nlohmann::json& body,
                                                                 const SyncFieldsReads& reads);

}  // namespace quillo_core::metadata_sync
