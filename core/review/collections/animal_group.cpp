#include "core/review/collections/animal_group.h"

#include <array>

#include "core/text/text.h"

namespace quillo_core::collections {

namespace {

struct ClassGroup {
    std::string_view group;
    std::array<std::string_view, 8> classes;
};

// Classes as the taxonomies in use name them, several ranks deep for the
// reptiles and amphibians whose class some sources leave out.
constexpr std::array<ClassGroup, 5> kGroups{{
    {"bird", {"aves"}},
    {"mammal", {"mammalia"}},
    {"reptiles",
     {"reptilia", "squamata", "testudines", "crocodylia", "sauropsida", "lepidosauria", "archelosauria",
      "rhynchocephalia"}},
    {"amphibian", {"amphibia", "anura", "caudata", "urodela", "gymnophiona"}},
    {"insect", {"insecta", "arachnida", "myriapoda", "chilopoda", "diplopoda", "entognatha", "collembola"}},
}};

}  // namespace

std::optional<std::string> group_for_taxon(std::string_view class_name, std::string_view family) {
    std::string c = taxonomy::ascii_lower(taxonomy::trim_unicode(class_name));
    if (c.empty()) return std::nullopt;
    // Water mites live in the sea though they are arachnids.
    if (taxonomy::ascii_lower(taxonomy::trim_unicode(family)) == "halacaridae") return "marine animals";
    for (const auto& g : kGroups)
        for (auto name : g.classes)
            if (!name.empty() && name == c) return std::string(g.group);
    return "marine animals";
}

}  // namespace quillo_core::collections

namespace quillo_core::bioclip {

std::string family_of_taxon(std::string_view class_name, std::string_view family) {
    const auto g = collections::group_for_taxon(class_name, family);
    if (!g) return "aquatic";
    if (*g == "bird" || *g == "mammal" || *g == "insect") return *g;
    if (*g == "reptiles" || *g == "amphibian") return "reptile";
    return "aquatic";
}

}  // namespace quillo_core::bioclip
