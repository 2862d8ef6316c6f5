#include "app/platform/accent_color.h"

#include <cstdlib>

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"

namespace quillo_tauri::platform {

std::vector<std::string> accent_color_command(const std::string& gdbus) {
    return {gdbus,
            "call",
            "--session",
            "--timeout=2",
            "--dest=org.freedesktop.portal.Desktop",
            "--object-path=/org/freedesktop/portal/desktop",
            "--method=org.freedesktop.portal.Settings.Read",
            "org.freedesktop.appearance",
            "accent-color"};
}

std::optional<Rgb> parse_accent_color(std::string_view answer) {
    std::vector<double> numbers;
    std::size_t i = 0;
    while (i < answer.size()) {
        const char c = answer[i];
        const bool starts = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < answer.size() && std::string_view("0123456789+-.eE").find(answer[j]) != std::string_view::npos) ++j;
        const std::string piece(answer.substr(i, j - i));
        char* end = nullptr;
        const double v = std::strtod(piece.c_str(), &end);
        if (end != piece.c_str() + piece.size()) return std::nullopt;
        numbers.push_back(v);
        i = j;
    }
    if (numbers.size() != 3) return std::nullopt;
    for (double v : numbers)
        if (!(v >= 0.0 && v <= 1.0)) return std::nullopt;
    return Rgb{numbers[0], numbers[1], numbers[2]};
}

std::optional<Rgb> read_accent_color() {
    const auto gdbus = find_program("gdbus");
    if (!gdbus) return std::nullopt;
    const DialogRun r = run_dialog(accent_color_command(gdbus->string()));
    if (r.exit_code != 0) return std::nullopt;
    return parse_accent_color(r.out);
}

}  // namespace quillo_tauri::platform
