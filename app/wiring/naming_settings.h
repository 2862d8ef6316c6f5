// The naming settings: their keys in the settings registry, which keep the
// naming mirrors current, and the start-up conversion of the old leaf-format
// setting.
#pragma once

#include <memory>

#include "core/db/duckdb.h"
#include "core/keywords/naming.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::server {

// Registers name_language, name_languages, name_strict, keyword_language,
// keyword_detail and keyword_root_node, each updating its mirror.
void register_naming_settings(quillo_core::database_migrations::SettingsRegistry& reg,
                              const std::shared_ptr<quillo_core::keywords::NamingMirrors>& m);

// Run once at start-up, after the registry loaded the mirrors: a stored
// "common_latin" leaf format becomes the keywords template that writes the
// scientific name after the common one (when the template is still the
// plain default), and is remembered as used. Then fills the mirrors the
// registry does not: the used flag, and the strict flag, which only a
// stored "0" turns off.
void load_naming_state(quillo_core::db::Connection& conn, quillo_core::keywords::NamingMirrors& m);

}  // namespace quillo_tauri::server
