/*
 * Decides whether a kind of photo source may be imported, from a stored setting, a default and an
 * environment variable. One fixed table pairs each setting key with its variable and default;
 * register_import_switches turns its rows into settings keys whose apply callbacks write the
 * resolved value into flags. import_on and lr_direct_analysis_on read only the flags held in the
 * batch state, so they answer with the last value applied and do not look at the settings or the
 * environment again.
 */
#include "app/batch/import_switches.h"

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/batch/batch_state.h"
#include "app/batch/batch_context.h"
#include "core/migrations/settings_registry.h"

namespace quillo_tauri::server {

namespace dm = quillo_core::database_migrations;

namespace {

#ifndef QUILLO_UPDATE_CHANNEL
#define QUILLO_UPDATE_CHANNEL "dev"
#endif

const std::array<ImportSwitchSpec, 6>& specs() {
    static const std::array<ImportSwitchSpec, 6> all = [] {
        // The channel is read once, on the first call, so the defaults stay fixed for the life of
        // the process. On "prod" the lrcloud row gets default_on false, on "dev" true.
        bool prod = update_channel() == "prod";
        return std::array<ImportSwitchSpec, 6>{{
            {"folder_import_enabled", "QUILLO_ENABLE_FOLDER_IMPORT", true},
            {"apple_import_enabled", "QUILLO_ENABLE_APPLE_IMPORT", true},
            {"google_import_enabled", "QUILLO_ENABLE_GOOGLE_IMPORT", true},
            {"lrcloud_import_enabled", "QUILLO_ENABLE_LRCLOUD_IMPORT", !prod},
            {"independent_import_enabled", "QUILLO_ENABLE_INDEPENDENT_IMPORT", true},
            {"lr_direct_analysis", "QUILLO_ENABLE_LR_DIRECT", true},
        }};
    }();
    return all;
}

// A present variable forces the switch on, unless it says "0": nobody
// writes QUILLO_ENABLE_X=0 meaning "enable".
bool env_forces_on(std::string_view name) {
    // getenv needs a zero-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr && std::string_view(v) != "0";
}

}  // namespace

std::string_view source_kind_name(SourceKindCode kind) {
    switch (kind) {
        case SourceKindCode::lightroom: return "lightroom";
        case SourceKindCode::folder: return "folder";
        case SourceKindCode::apple: return "apple";
        case SourceKindCode::google: return "google";
        case SourceKindCode::lrcloud: return "lrcloud";
        case SourceKindCode::independent: return "independent";
        case SourceKindCode::vantor: return "vantor";
    }
    // Reached only by a value outside the enum, such as a number cast to it.
    return "lightroom";
}

std::string update_channel() {
    // A variable that is set but empty counts as absent, so the compiled-in channel applies.
    if (const char* v = std::getenv("QUILLO_UPDATE_CHANNEL"); v && *v) return v;
    return QUILLO_UPDATE_CHANNEL;
}

// The match is exact, and the returned reference points into the static table, so it stays valid
// until exit. An unknown name throws.
const ImportSwitchSpec& import_switch_spec(std::string_view setting) {
    for (const auto& s : specs())
        if (s.setting == setting) return s;
    throw std::logic_error("unknown import switch: " + std::string(setting));
}

bool switch_on(const std::optional<std::string>& stored, bool default_on, std::string_view env_name) {
    // The default counts only when nothing is stored: with default_on true, a stored "0", "true"
    // or "" all give off, and only "1" gives on.
    bool on = stored ? *stored == "1" : default_on;
    return on || env_forces_on(env_name);
}

void register_import_switches(dm::SettingsRegistry& reg, ImportSwitches& sw) {
    // Paired with specs() by position, so both lists must keep the same order and length. The
    // callbacks keep these pointers, so the switches must outlive the registry's use of them.
    quillo_core::Guarded<bool>* flags[] = {&sw.folder, &sw.apple, &sw.google, &sw.lrcloud, &sw.independent,
                                           &sw.lr_direct_analysis};
    for (std::size_t i = 0; i < specs().size(); ++i) {
        const auto& spec = specs()[i];
        auto* flag = flags[i];
        std::string env(spec.env);
        reg.add(dm::SettingKey::boolean(std::string(spec.setting), spec.default_on)
                    .on_apply([flag, env](const dm::SettingValue& v) {
                        // A value that is not a boolean counts as off. The environment is asked
                        // again at each apply, so storing "off" cannot override a variable that
                        // forces the switch on.
                        auto* b = std::get_if<bool>(&v);
                        flag->set((b && *b) || env_forces_on(env));
                    }));
    }
}

bool import_on(const BatchContext& state, SourceKindCode kind) {
    auto& sw = state.batches->switches;
    switch (kind) {
        case SourceKindCode::folder: return sw.folder.get();
        case SourceKindCode::apple: return sw.apple.get();
        case SourceKindCode::google: return sw.google.get();
        case SourceKindCode::lrcloud: return sw.lrcloud.get();
        case SourceKindCode::independent: return sw.independent.get();
        case SourceKindCode::lightroom:
        case SourceKindCode::vantor: return true;
    }
    return true;
}

bool lr_direct_analysis_on(const BatchContext& state) { return state.batches->switches.lr_direct_analysis.get(); }

nlohmann::json forbidden_source(SourceKindCode kind) {
    return {{"ok", false}, {"error", std::string(source_kind_name(kind)) + "_import_disabled"}};
}

}  // namespace quillo_tauri::server
