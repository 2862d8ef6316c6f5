/*
 * Works out which names and thesaurus paths a photo's other detections hold, so that planners can
 * leave them in place. `siblings_outside` selects the detections, and the name and path functions
 * each take that list, so a caller needing both can read it once. `other_lineages_written_langs`
 * joins selection and names for a single left-out detection.
 */
#include "core/keywords/siblings.h"

#include <fmt/format.h>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/forms.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/keywords/written_lineages.h"
#include "core/store/detections.h"

namespace quillo_core::keywords {

Result<std::vector<Sibling>> siblings_outside(db::Connection& conn, std::int64_t image_id,
                                              std::span<const std::int64_t> leave_out) {
    auto boxes = TRY_CTX("read the other detections of the photo",
                         store::keyword_decisions_of_image(conn, image_id, store::KeywordBoxes::all, leave_out));
    std::vector<Sibling> out;
    // Either sign is enough to count: written keywords in any state, or a validated or overridden
    // state even when nothing has been written yet.
    for (auto& box : boxes) {
        // A box still under review whose keywords were never written put
        // nothing on the photo.
        if (!box.keywords_written && box.state != "validated" && box.state != "overridden") continue;
        // Must come before the `Sibling` is built, since that moves the candidates away.
        auto species = effective_species(box.candidates, box.validated_species, box.state);
        if (!species) continue;
        out.push_back(Sibling{box.id, std::move(box.candidates), std::move(*species)});
    }
    return out;
}

// Errs towards too many names: an extra one merely leaves a keyword on the photo, while a missing
// one lets a planner remove a keyword still in use.
Result<KeepSet> sibling_lineages(db::Connection& conn, std::span<const Sibling> siblings, TaxonomyDb* db,
                                 std::string_view spec, KeywordDetail detail) {
    KeepSet keep;
    for (const auto& s : siblings) {
        const std::string what = fmt::format("name the keywords of detection {}", s.id);
        keep.insert_all(
            TRY_CTX(what, detection_lineage_checked(conn, s.id, s.candidates, s.species, db, spec, detail)));
        if (auto epithet = old_epithet(s.species, detail)) keep.insert(std::move(*epithet));
        // Made anew for each sibling, so a failure is reported against the right detection. The
        // two calls below return plain lineages and signal a failed read only through this object,
        // hence the check after both and before the next sibling.
        TaxonomyReads reads;
        keep.insert_all(resolve_lineage_detail(s.candidates, s.species, db, spec, detail, reads));
        for (const auto& l : legacy_lineages(s.candidates, s.species, db, spec, detail, reads)) keep.insert_all(l);
        if (reads.failed) {
            auto failed = fail("the taxonomy's lineages of {} could not be read", label_base_name(s.species));
            return std::unexpected(std::move(failed.error().context(what)));
        }
    }
    return keep;
}

Result<KeepSet> other_lineages_written_langs(db::Connection& conn, std::int64_t image_id, std::int64_t detection_id,
                                             TaxonomyDb* db, std::string_view spec, KeywordDetail detail) {
    const std::int64_t leave_out[] = {detection_id};
    const auto siblings = TRY(siblings_outside(conn, image_id, leave_out));
    KeepSet keep;
    // The sibling list does not depend on the language, so it is read once and only the lineages
    // are worked out again for each spec.
    for (const auto& w : written_lang_specs(spec))
        keep.merge(TRY(sibling_lineages(conn, siblings, db, w, detail)));
    return keep;
}

Result<std::vector<ThesaurusPath>> sibling_thesaurus_paths(db::Connection& conn, std::span<const Sibling> siblings,
                                                           TaxonomyDb* db) {
    std::vector<ThesaurusPath> out;
    for (const auto& s : siblings) {
        // The form is read first because the paths depend on it as well as on the species.
        auto paths = TRY_CTX("read the thesaurus paths of another detection",
                             thesaurus_paths_checked(conn, s.species, TRY(detection_form_checked(conn, s.id)), db));
        append_new_paths(out, paths);
    }
    return out;
}

}  // namespace quillo_core::keywords
