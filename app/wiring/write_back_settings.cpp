#include "app/wiring/write_back_settings.h"

#include "app/runtime/settings_mirrors.h"
#include "core/migrations/settings_registry.h"

namespace quillo_tauri::server {

namespace dm = quillo_core::database_migrations;

void register_write_back_settings(dm::SettingsRegistry& reg, const std::shared_ptr<SettingsMirrors>& m) {
    auto flag = [&](const char* key, quillo_core::Guarded<bool> SettingsMirrors::*member) {
        reg.add(dm::SettingKey::boolean(key, false).on_apply([m, member](const dm::SettingValue& v) {
            auto* b = std::get_if<bool>(&v);
            ((*m).*member).set(b && *b);
        }));
    };
    flag("auto_write_keywords_jpeg", &SettingsMirrors::auto_write_keywords_jpeg);
    flag("auto_write_keywords_psd", &SettingsMirrors::auto_write_keywords_psd);
    flag("lr_write_xmp_sidecar", &SettingsMirrors::lr_write_xmp_sidecar);
    flag("auto_write_location", &SettingsMirrors::auto_write_location);
    flag("auto_write_hierarchical", &SettingsMirrors::auto_write_hierarchical);
    flag("apple_write_albums", &SettingsMirrors::apple_write_albums);
    flag("apple_write_keywords", &SettingsMirrors::apple_write_keywords);
}

}  // namespace quillo_tauri::server
