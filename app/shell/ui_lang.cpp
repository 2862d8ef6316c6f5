/*
 * Picks the text language by taking the first usable locale variable and matching its first two
 * letters.
 */
#include "app/shell/ui_lang.h"

#include <cstdlib>
#include <string>

#include "core/text/text.h"

namespace quillo_tauri::shell {

namespace {

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

int index_of(std::string_view tag) {
    // "fr_CA.UTF-8" is cut to "fr" and gives 1.
    const std::string low = quillo_core::taxonomy::ascii_lower(quillo_core::taxonomy::trim_unicode(tag).substr(0, 2));
    constexpr std::string_view kCodes[] = {"en", "fr", "de", "es", "it", "ja"};
    // Starts at 1 because 0 serves both English and anything unknown.
    for (int i = 1; i < 6; ++i)
        if (low == kCodes[i]) return i;
    return 0;
}

}  // namespace

int ui_lang_from(std::optional<std::string_view> language, std::optional<std::string_view> lc_all,
                 std::optional<std::string_view> lc_messages, std::optional<std::string_view> lang) {
    // LANGUAGE is a priority list ("de:en"); only its first entry counts.
    if (language && !language->empty()) {
        // Without a colon the whole value is taken; ":de" has an empty first entry and falls
        // through to the other variables.
        const std::string_view first = language->substr(0, language->find(':'));
        if (!first.empty()) return index_of(first);
    }
    // The first non-empty variable decides even when unknown: LC_ALL=C gives 0 despite LANG=fr_FR.
    for (const auto& v : {lc_all, lc_messages, lang})
        if (v && !v->empty()) return index_of(*v);
    return 0;
}

int ui_lang() { return ui_lang_from(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG")); }

}  // namespace quillo_tauri::shell
