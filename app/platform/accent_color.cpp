/*
 * Reads two desktop settings by running gdbus as a child process and scanning the text it prints.
 * Each reader finds the program, builds its arguments through one shared helper, runs it and hands
 * the output to a parser. The parsers share a number scanner that skips brackets and wrappers,
 * then apply their own checks on count and range. A failure at any step ends as an empty optional,
 * so callers can't tell a missing program from an unusable value.
 */
#include "app/platform/accent_color.h"

#include <cstdlib>

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"

namespace quillo_tauri::platform {

namespace {

// The two-second timeout bounds how long gdbus waits for the portal, and with it how long the
// blocking run_dialog holds up the caller.
std::vector<std::string> portal_read_command(const std::string& gdbus, std::string_view group, std::string_view key) {
    return {gdbus,
            "call",
            "--session",
            "--timeout=2",
            "--dest=org.freedesktop.portal.Desktop",
            "--object-path=/org/freedesktop/portal/desktop",
            "--method=org.freedesktop.portal.Settings.Read",
            std::string(group),
            std::string(key)};
}

// The numbers of a gdbus answer, in order; none when a piece that looks
// like a number is not one.
std::optional<std::vector<double>> answer_numbers(std::string_view answer) {
    std::vector<double> numbers;
    std::size_t i = 0;
    while (i < answer.size()) {
        const char c = answer[i];
        const bool starts = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!starts) {
            ++i;
            continue;
        }
        // Takes the longest run of number characters: in "(0.2, 0.5, 0.8)" the comma ends each
        // run, giving three pieces.
        std::size_t j = i;
        while (j < answer.size() && std::string_view("0123456789+-.eE").find(answer[j]) != std::string_view::npos) ++j;
        const std::string piece(answer.substr(i, j - i));
        char* end = nullptr;
        const double v = std::strtod(piece.c_str(), &end);
        // strtod has to use up the whole piece. "1-2" stops after the 1, and the whole answer is
        // dropped rather than read as two numbers.
        if (end != piece.c_str() + piece.size()) return std::nullopt;
        numbers.push_back(v);
        i = j;
    }
    return numbers;
}

}  // namespace

std::vector<std::string> accent_color_command(const std::string& gdbus) {
    return portal_read_command(gdbus, "org.freedesktop.appearance", "accent-color");
}

std::optional<Rgb> parse_accent_color(std::string_view answer) {
    const auto read = answer_numbers(answer);
    if (!read) return std::nullopt;
    const std::vector<double>& numbers = *read;
    if (numbers.size() != 3) return std::nullopt;
    // A number too large for a double, such as 1e999, becomes infinity and fails the upper bound.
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

std::vector<std::string> text_scale_command(const std::string& gdbus) {
    return portal_read_command(gdbus, "org.gnome.desktop.interface", "text-scaling-factor");
}

std::optional<double> parse_text_scale(std::string_view answer) {
    // gdbus writes a double with its decimal point ("<<1.0>>"); a bare
    // integer or any other type is not the setting.
    if (answer.find('.') == std::string_view::npos) return std::nullopt;
    const auto numbers = answer_numbers(answer);
    // "(1.0, 2.0)" passes the decimal point test above but is turned away here.
    if (!numbers || numbers->size() != 1) return std::nullopt;
    const double v = numbers->front();
    if (!(v >= kMinTextScale && v <= kMaxTextScale)) return std::nullopt;
    return v;
}

std::optional<double> read_text_scale() {
    const auto gdbus = find_program("gdbus");
    if (!gdbus) return std::nullopt;
    const DialogRun r = run_dialog(text_scale_command(gdbus->string()));
    if (r.exit_code != 0) return std::nullopt;
    return parse_text_scale(r.out);
}

}  // namespace quillo_tauri::platform
