/*
 * Derives one scientific name for a box, trying the decided text before the first candidate's
 * taxonomy, and passes either one through the current-name lookup. The text overload only parses
 * and then hands over to the JSON one, so both follow the same rules.
 */
#include "core/review/collections/binomial.h"

#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_core::collections {

namespace {

bool decided(std::string_view state) { return state == "validated" || state == "overridden"; }

}  // namespace

std::optional<std::string> binomial_from(std::string_view state, const std::optional<std::string>& validated,
                                         const nlohmann::json& candidates) {
    if (decided(state) && validated) {
        std::string_view v = *validated;
        if (auto p = v.find('('); p != std::string_view::npos) v = v.substr(0, p);
        v = taxonomy::trim_unicode(v);
        // A decision with nothing before its parenthesis, such as "(Raven)", falls through to the
        // candidates instead of ending without a name.
        if (!v.empty()) return species_current::current_name(std::string(v));
    }
    if (!candidates.is_array() || candidates.empty() || !candidates[0].is_object()) return std::nullopt;
    auto tax = candidates[0].find("taxonomy");
    if (tax == candidates[0].end() || !tax->is_object()) return std::nullopt;
    auto sp = tax->find("species");
    if (sp == tax->end() || !sp->is_string()) return std::nullopt;
    const auto& species = sp->get_ref<const std::string&>();
    auto ge = tax->find("genus");
    const bool has_genus = ge != tax->end() && ge->is_string() && !ge->get_ref<const std::string&>().empty();
    std::string name;
    // Genus "Corvus" with species "corax" gives "Corvus corax"; without a genus the result is just
    // "corax", and a genus without a species gives none.
    if (!has_genus || species.empty()) {
        if (species.empty()) return std::nullopt;
        name = species;
    } else {
        name = ge->get_ref<const std::string&>() + " " + species;
    }
    return species_current::current_name(std::move(name));
}

std::optional<std::string> binomial(std::string_view state, const std::optional<std::string>& validated,
                                    std::string_view candidates_text) {
    auto doc = nlohmann::json::parse(candidates_text, nullptr, false);
    // Unreadable text becomes an empty list, so a decided name is still returned.
    if (doc.is_discarded()) doc = nlohmann::json::array();
    return binomial_from(state, validated, doc);
}

}  // namespace quillo_core::collections
