// The animal families the user is interested in, stored in the settings
// table as `interest_families`: the chosen families joined with ",", in
// canonical order. An absent key means no choice was ever made; an empty
// text, a choice of no family.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::db {
class Connection;
}

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::shell::interest {

inline constexpr std::string_view kKey = "interest_families";
// The canonical families, in their order.
inline constexpr std::string_view kFamilies[] = {"bird", "mammal", "reptile", "aquatic", "insect"};
// Read in place of an absent key: NUL followed by "never".
inline constexpr std::string_view kNeverChosen{"\0never", 6};

// The canonical families found among the comma-separated pieces (trimmed,
// ASCII lower-cased), in canonical order, each once; nothing for the
// never-chosen marker.
std::optional<std::vector<std::string>> parse(std::string_view stored);

// The stored choice; nothing when the user never made one.
std::optional<std::vector<std::string>> read(quillo_core::db::Connection& conn);

// Keeps the strings among `values` (trimmed, ASCII lower-cased) that name
// canonical families, stores them in canonical order (a failed store is
// ignored) and answers that list.
std::vector<std::string> write(quillo_core::db::Connection& conn, std::span<const nlohmann::json> values);

// Adds `interest_families` to the settings routes: GET reports `read` (null
// when never chosen), POST of an array stores it through `write`; any other
// value is ignored.
void register_setting(quillo_core::database_migrations::SettingsRegistry& registry);

}  // namespace quillo_tauri::shell::interest
