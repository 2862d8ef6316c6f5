// The breed list compiled into the program and the text rules every
// subsystem applies to breeds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::breed {

// The embedded list parsed afresh (the classifier checks its model against it).
Result<std::vector<std::string>> parse_embedded_labels();
// The process-wide list, parsed once; empty if the embedded text is broken.
std::span<const std::string> known_labels();

// The list entry `text` names (surrounding white space and ASCII case ignored).
std::optional<std::string> canonical_label(std::string_view text);
// Capitalises a-z at the start and after a space or a hyphen.
std::string pretty_label(std::string_view label);
// "Canis lupus", alone or followed by a space or "(", after trimming.
bool is_dog(std::string_view species);
std::optional<std::string> dog_card_breed(std::string_view species, const std::optional<std::string>& breed,
                                          bool enabled);
// The same rule as an SQL expression. `alias` and `species_expr` come from
// our own code, never from user text (checked: identifier characters only).
std::string dog_card_breed_sql(std::string_view alias, std::string_view species_expr, bool enabled);

}  // namespace quillo_core::breed
