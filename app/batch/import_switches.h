// Source-kind import switches: each application-side kind of photo source
// can be switched off as a whole; its routes then refuse to add or scan it.
//
// A switch is on when its setting is exactly "1", or when its environment
// variable is present with any value but "0": the environment can force a
// switch on, never off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "app/batch/batch_context.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::server {

struct ImportSwitches;

// Source kinds as the catalogs table numbers them.
enum class SourceKindCode : std::uint8_t {
    lightroom = 0, folder = 1, apple = 2, google = 3, lrcloud = 4, independent = 5, vantor = 6
};
std::string_view source_kind_name(SourceKindCode kind);

struct ImportSwitchSpec {
    std::string_view setting;   // "folder_import_enabled"
    std::string_view env;       // "QUILLO_ENABLE_FOLDER_IMPORT"
    bool default_on;            // when the key is absent (lrcloud: off on a "prod" channel)
};
// The six switches: folder, apple, google, lrcloud, independent, lr_direct_analysis.
const ImportSwitchSpec& import_switch_spec(std::string_view setting);

// The build's update channel ("prod" turns the Lightroom cloud off by
// default); QUILLO_UPDATE_CHANNEL overrides the compiled-in name.
std::string update_channel();

// Whether a stored value and the environment make the switch on.
bool switch_on(const std::optional<std::string>& stored, bool default_on, std::string_view env_name);

// Registers the six keys with the settings routes (their mirrors are the
// flags of `switches`) and returns nothing; `load` of the registry then
// reads them at start-up with the environment rule above.
void register_import_switches(quillo_core::database_migrations::SettingsRegistry& reg, ImportSwitches& switches);

// The flag of a source kind; always true for Lightroom Classic and the
// sibling application.
bool import_on(const BatchContext& state, SourceKindCode kind);
bool lr_direct_analysis_on(const BatchContext& state);

// {"ok": false, "error": "<kind>_import_disabled"}.
nlohmann::json forbidden_source(SourceKindCode kind);

}  // namespace quillo_tauri::server
