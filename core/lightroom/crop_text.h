// The crop text the Lightroom Classic plug-in sends with a photo.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quillo_core::lrcat {

// Exactly five decimal numbers separated by ":", blanks around each
// allowed; none otherwise.
std::optional<std::array<double, 5>> parse_lr_crop(std::string_view text);

}  // namespace quillo_core::lrcat
