/*
 * Cuts the text at each colon and reads the trimmed pieces as doubles; one bad piece refuses the
 * whole text.
 */
#include "core/lightroom/crop_text.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/text/text.h"

namespace quillo_core::lrcat {

using taxonomy::trim_ascii;

std::optional<std::array<double, 5>> parse_lr_crop(std::string_view text) {
    std::array<double, 5> out{};
    std::size_t n = 0;
    for (;;) {
        const auto colon = text.find(':');
        // Without a further colon, substr takes all that is left. In "0:0:1:1:" the fifth piece is
        // empty, so the text is refused.
        const std::string piece(trim_ascii(text.substr(0, colon)));
        // Decimal text only: strtod would also read hexadecimal floats.
        if (n == out.size() || piece.empty() || piece.find_first_of("xX") != std::string::npos) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(piece.c_str(), &end);
        if (end != piece.c_str() + piece.size()) return std::nullopt;
        out[n++] = v;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (n != out.size()) return std::nullopt;
    return out;
}

}  // namespace quillo_core::lrcat
