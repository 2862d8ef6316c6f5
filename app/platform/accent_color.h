// The user's accent colour and text scale as the desktop reports them: the
// Settings portal's "accent-color" (org.freedesktop.appearance) and
// "text-scaling-factor" (org.gnome.desktop.interface), read through `gdbus`
// from an argument vector. Nothing when the portal, gdbus or a value is
// missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform {

// Red, green and blue as fractions from 0 to 1.
struct Rgb {
    double red = 0, green = 0, blue = 0;
};

// The argument vector of the portal read (program first).
std::vector<std::string> accent_color_command(const std::string& gdbus);
// The colour in gdbus's answer, "(<<(0.2, 0.5, 0.8)>>,)" or "(<(0.2, 0.5, 0.8)>,)":
// exactly three numbers, each within 0..1 (the portal's way to say "no
// colour chosen" is a value outside it).
std::optional<Rgb> parse_accent_color(std::string_view answer);
// Runs gdbus (found on PATH) and reads its answer.
std::optional<Rgb> read_accent_color();

// The range the desktop's schema allows for the text scale.
inline constexpr double kMinTextScale = 0.5;
inline constexpr double kMaxTextScale = 3.0;

// The argument vector of the portal read of the text scale (program first).
std::vector<std::string> text_scale_command(const std::string& gdbus);
// The scale in gdbus's answer, "(<<1.25>>,)" or "(<1.25>,)": one double
// within the schema's range.
std::optional<double> parse_text_scale(std::string_view answer);
// Runs gdbus (found on PATH) and reads its answer.
std::optional<double> read_text_scale();

}  // namespace quillo_tauri::platform
