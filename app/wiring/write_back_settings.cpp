/*
 * Ties each write-back key to one flag in the shared mirrors, by giving the registry a handler
 * that copies an applied value into that flag.
 */
#include "app/wiring/write_back_settings.h"

#include "app/runtime/settings_mirrors.h"
#include "core/migrations/settings_registry.h"

namespace quillo_tauri::server {

namespace dm = quillo_core::database_migrations;

void register_write_back_settings(dm::SettingsRegistry& reg, const std::shared_ptr<SettingsMirrors>& m) {
    auto flag = [&](const char* key, bool default_on, quillo_core::Guarded<bool> SettingsMirrors::*member) {
        // The handler outlives this call, so it captures `m` by value and shares ownership of the
        // mirrors.
        reg.add(dm::SettingKey::boolean(key, default_on).on_apply([m, member](const dm::SettingValue& v) {
            // `get_if` gives null when the value holds another type, and the flag then becomes
            // false, even for a key whose default is true.
            auto* b = std::get_if<bool>(&v);
            ((*m).*member).set(b && *b);
        }));
    };
    flag("auto_write_keywords_jpeg", false, &SettingsMirrors::auto_write_keywords_jpeg);
    flag("auto_write_keywords_psd", false, &SettingsMirrors::auto_write_keywords_psd);
    flag("lr_write_xmp_sidecar", false, &SettingsMirrors::lr_write_xmp_sidecar);
    flag("auto_write_location", false, &SettingsMirrors::auto_write_location);
    flag("auto_write_hierarchical", true, &SettingsMirrors::auto_write_hierarchical);
    flag("apple_write_albums", false, &SettingsMirrors::apple_write_albums);
    flag("apple_write_keywords", false, &SettingsMirrors::apple_write_keywords);
}

}  // namespace quillo_tauri::server
