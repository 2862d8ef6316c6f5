// The scientific binomial a detection stands for: the user's decision
// first, the top candidate second, brought up to the current name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillo_core::collections {

// For a "validated" or "overridden" box, the validated text before its first
// "(" (trimmed) when not empty; else the top candidate's genus and epithet
// (the epithet alone without a genus); none when neither is there. Mapped
// through the current-name table.
std::optional<std::string> binomial(std::string_view state, const std::optional<std::string>& validated,
                                    std::string_view candidates_text);
// The same over parsed candidates (anything but an array counts as empty).
std::optional<std::string> binomial_from(std::string_view state, const std::optional<std::string>& validated,
                                         const nlohmann::json& candidates);

}  // namespace quillo_core::collections
