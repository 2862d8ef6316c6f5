// The name key the thesaurus look-ups compare names by, as SQL.
#pragma once

#include <string>
#include <string_view>

namespace quillo_core::taxonomy {

// The key of the SQL text expression `x`: lower-cased, œ æ ß spelled out,
// accents stripped, every run of characters other than a-z and 0-9 made one
// blank, trimmed. Hyphens, apostrophes, full stops, accents, case and
// repeated blanks never keep two names apart.
std::string name_key_sql(std::string_view x);

// The key the look-ups join on: the name key, or, for a text in which no
// letter a-z or digit survives (a name in another script), "#" and the text
// lower-cased and trimmed, so that such texts match only themselves instead
// of every other name whose key is empty.
std::string match_key_sql(std::string_view x);

}  // namespace quillo_core::taxonomy
