// The file write-back switches: their keys in the settings registry, each
// keeping its mirror current.
#pragma once

#include <memory>

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::server {

struct SettingsMirrors;

// Registers auto_write_keywords_jpeg, auto_write_keywords_psd,
// lr_write_xmp_sidecar, auto_write_location, auto_write_hierarchical,
// apple_write_albums and apple_write_keywords. All but
// auto_write_hierarchical are off by default: nothing is written into a
// photo's own JPEG or PSD, a Lightroom Classic sidecar or a place until the
// user says so. The keyword paths are on: without them a validation would
// deliver no keyword addition at all.
void register_write_back_settings(quillo_core::database_migrations::SettingsRegistry& reg,
                                  const std::shared_ptr<SettingsMirrors>& m);

}  // namespace quillo_tauri::server
