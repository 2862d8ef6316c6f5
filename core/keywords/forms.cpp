#include "core/keywords/forms.h"

#include <algorithm>

#include "core/store/detections.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

using taxonomy::iequals_ascii;
using taxonomy::trim_unicode;

}  // namespace

std::optional<std::string> detection_form(db::Connection& conn, std::int64_t detection_id) {
    auto stored = store::detection_validated_form(conn, detection_id);
    if (!stored || !*stored || trim_unicode(**stored).empty()) return std::nullopt;
    return **stored;
}

Lineage with_form(Lineage lineage, const std::optional<FormParts>& parts, std::string_view label,
                  KeywordDetail detail) {
    if (!parts || lineage.empty()) return lineage;
    if (detail == KeywordDetail::Simple) {
        // The ranks stay; only the leaf names the form.
        if (!parts->leaf) return lineage;
        lineage.pop_back();
        append_common_name(lineage, parts->leaf);
        return lineage;
    }
    // Full: the binomial and the species leaf after it give way to the
    // trinomial and the form's leaf. A lineage without the binomial (a
    // rank-level one) gets both at its end.
    std::string binomial = taxonomy::normalize_scientific(label);
    auto at = std::find_if(lineage.begin(), lineage.end(),
                           [&](const std::string& n) { return iequals_ascii(n, binomial); });
    std::optional<std::string> old_leaf;
    if (at != lineage.end() && std::next(at) != lineage.end()) old_leaf = *std::next(at);
    lineage.erase(at, lineage.end());
    append_common_name(lineage, parts->name);
    append_common_name(lineage, parts->leaf ? parts->leaf : old_leaf);
    return lineage;
}

}  // namespace quillo_core::keywords
