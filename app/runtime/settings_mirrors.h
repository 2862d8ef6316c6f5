// The settings mirrors: hot paths read these, never the settings table;
// the registry's apply hooks keep them current.
#pragma once

#include <cstdint>

#include "core/support/guarded.h"

namespace quillo_tauri::server {

// Copies of the settings the whole server reads, each behind its own lock.
// Booleans are on when the stored text is exactly "1".
struct SettingsMirrors {
    quillo_core::Guarded<float> rtdetr_min_confidence{0.5f};
    quillo_core::Guarded<float> bioclip_min_confidence{0.0f};
    quillo_core::Guarded<std::uint32_t> thumbnail_size{1600};
    quillo_core::Guarded<bool> auto_write_keywords{true};
    // Consent to write into the photo's own JPEG and PSD files, instead of
    // leaving them alone.
    quillo_core::Guarded<bool> auto_write_keywords_jpeg{false};
    quillo_core::Guarded<bool> auto_write_keywords_psd{false};
    // Lightroom Classic photos also get their XMP sidecar written.
    quillo_core::Guarded<bool> lr_write_xmp_sidecar{false};
    quillo_core::Guarded<bool> auto_write_location{false};
    // Validated species go into the files as keyword paths, not only as
    // flat keywords.
    quillo_core::Guarded<bool> auto_write_hierarchical{true};
    // Photos photos: species albums follow the keyword lineages' leaves, and
    // keyword changes go to the Photos keyword queue.
    quillo_core::Guarded<bool> apple_write_albums{false};
    quillo_core::Guarded<bool> apple_write_keywords{false};
    quillo_core::Guarded<bool> bioclip_enabled{true};
    quillo_core::Guarded<bool> coreml_enabled{true};
    quillo_core::Guarded<bool> diag_dump{false};
    quillo_core::Guarded<bool> stress_test_workers{false};
    quillo_core::Guarded<bool> keep_awake_during_analysis{false};
    quillo_core::Guarded<bool> low_power_in_background{false};
};

}  // namespace quillo_tauri::server
