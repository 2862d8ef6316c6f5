/*
 * Builds a detection's keyword lineage by handing the resolved base lineage through the dog, form
 * and breed steps, each working on the result of the one before. The plain version carries on when
 * a read fails, while the checked one stops at the first error. Both run the same steps in the
 * same order, so a change to one belongs in the other too.
 */
#include "core/keywords/detection_lineage.h"

#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/store/detections.h"

namespace quillo_core::keywords {

Lineage detection_lineage(db::Connection& conn, std::int64_t detection_id, std::string_view candidates,
                          std::string_view label, TaxonomyDb* db, std::string_view spec, KeywordDetail detail) {
    Lineage lineage = resolve_lineage_detail(candidates, label, db, spec, detail);
    // The dog's leaf is named before the form step, which may replace the
    // leaf with a form's own name.
    lineage = dog_named(conn, detection_id, label, std::move(lineage), db, spec);
    lineage = with_form(std::move(lineage), confirmed_form(conn, detection_id, label, db, spec), label, detail);
    // The breed comes last because the form step removes entries from the end of the lineage and
    // would take the breed with it. An empty lineage stays empty, so a breed is never a keyword on
    // its own.
    if (auto breed = breed_leaf(conn, detection_id, label); breed && !lineage.empty())
        lineage.push_back(std::move(*breed));
    return lineage;
}

Result<Lineage> detection_lineage_checked(db::Connection& conn, std::int64_t detection_id,
                                          std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                          std::string_view spec, KeywordDetail detail) {
    TaxonomyReads reads;
    Lineage lineage = resolve_lineage_detail(candidates, label, db, spec, detail, reads);
    // The resolver returns a plain lineage and reports a failed read only through `reads`, so this
    // test must come before the lineage is used.
    if (reads.failed) return fail("the taxonomy's lineage of {} could not be read", label_base_name(label));
    lineage = TRY(dog_named_checked(conn, detection_id, label, std::move(lineage), db, spec));
    auto form = TRY(confirmed_form_checked(conn, detection_id, label, db, spec));
    lineage = with_form(std::move(lineage), form, label, detail);
    if (auto breed = TRY(breed_leaf_checked(conn, detection_id, label)); breed && !lineage.empty())
        lineage.push_back(std::move(*breed));
    return lineage;
}

Lineage lineage_for_detection(db::Connection& conn, std::int64_t detection_id, std::string_view label,
                              TaxonomyDb* db, std::string_view spec, KeywordDetail detail) {
    // An empty JSON array stands in when the read fails or nothing is stored, so the lineage is
    // then resolved from the label alone.
    std::string candidates = "[]";
    if (auto stored = store::detection_naming_candidates(conn, detection_id); stored && *stored)
        candidates = std::move(**stored);
    return detection_lineage(conn, detection_id, candidates, label, db, spec, detail);
}

}  // namespace quillo_core::keywords
