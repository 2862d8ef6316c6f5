// The animal group (detector group key) a taxon belongs to, from its class
// and family.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::collections {

// "bird", "mammal", "reptiles", "amphibian", "insect" or "marine animals"
// (every class not named, and the mite family Halacaridae whatever its
// class); none for an empty class. Both texts are trimmed and compared
// without ASCII case.
std::optional<std::string> group_for_taxon(std::string_view class_name, std::string_view family);

}  // namespace quillo_core::collections

namespace quillo_core::bioclip {

// The interface section of a taxon: "bird", "mammal" and "insect" as
// `group_for_taxon` names them, "reptile" for reptiles and amphibians, and
// "aquatic" for every other group or none.
std::string family_of_taxon(std::string_view class_name, std::string_view family);

}  // namespace quillo_core::bioclip
