// Display labels of the detector's six animal groups in the keyword
// languages, and every written form of a group, so that a keyword already
// written in any of those languages is recognised as its group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::group_label {

// The label of `key` in `language` ("fr-FR" reads as "fr"); English for a
// language the table lacks; `key` itself when it is no group key.
std::string group_label(std::string_view key, std::string_view language);
// The label only when `key` is a group key and `language` one of the table's.
std::optional<std::string> group_label_exact(std::string_view key, std::string_view language);
// All written forms of the group that `text` (trimmed) is the key or a label
// of, or an empty list. Compared exactly: "birds" is no label.
std::vector<std::string> aliases_of_label(std::string_view text);
// The key followed by its labels, without repeats.
std::vector<std::string> group_label_aliases(std::string_view key);

}  // namespace quillo_core::group_label
