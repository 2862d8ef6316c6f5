/*
 * Converts the family choice between its stored text and a list, and ties it to the settings
 * routes. Both directions pass through the same clean-up, so what is stored and what is reported
 * follow the same order and spelling. The difference between no choice (nullopt, JSON null) and a
 * choice of nothing (an empty list) is kept all the way through.
 */
#include "app/shell/interest.h"

#include <algorithm>

#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/text/text.h"

namespace quillo_tauri::shell::interest {

namespace {

std::string normalised(std::string_view piece) {
    return quillo_core::taxonomy::ascii_lower(quillo_core::taxonomy::trim_unicode(piece));
}

// Walks kFamilies rather than the input, which gives the fixed order and drops repeats and unknown
// names: {"insect", "cat", "bird", "bird"} becomes {"bird", "insect"}.
std::vector<std::string> canonical(const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (std::string_view f : kFamilies)
        if (std::find(pieces.begin(), pieces.end(), f) != pieces.end()) out.emplace_back(f);
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> parse(std::string_view stored) {
    // Tested before splitting: as an ordinary piece the marker would match no family and read as a
    // choice of none.
    if (stored == kNeverChosen) return std::nullopt;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = stored.find(',', start);
        pieces.push_back(normalised(stored.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        // The last piece has no comma after it. An empty text gives one empty piece, which matches
        // nothing, hence an empty list.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return canonical(pieces);
}

std::optional<std::vector<std::string>> read(quillo_core::db::Connection& conn) {
    return parse(quillo_core::database_migrations::get_setting(conn, kKey, kNeverChosen));
}

std::vector<std::string> write(quillo_core::db::Connection& conn, std::span<const nlohmann::json> values) {
    std::vector<std::string> pieces;
    for (const auto& v : values)
        if (v.is_string()) pieces.push_back(normalised(v.get_ref<const std::string&>()));
    auto chosen = canonical(pieces);
    std::string joined;
    for (const auto& f : chosen) {
        if (!joined.empty()) joined += ',';
        joined += f;
    }
    (void)quillo_core::database_migrations::set_setting(conn, kKey, joined);
    return chosen;
}

void register_setting(quillo_core::database_migrations::SettingsRegistry& registry) {
    namespace dm = quillo_core::database_migrations;
    registry.add(dm::SettingKey::custom(
        std::string(kKey),
        [](quillo_core::db::Connection& conn, const nlohmann::json& value) -> quillo_core::Result<bool> {
            // Returning here leaves the stored choice as it was.
            if (!value.is_array()) return false;
            std::vector<nlohmann::json> values(value.begin(), value.end());
            write(conn, values);
            return true;
        },
        [](quillo_core::db::Connection& conn) -> nlohmann::json {
            auto families = read(conn);
            return families ? nlohmann::json(*families) : nlohmann::json(nullptr);
        }));
}

}  // namespace quillo_tauri::shell::interest
