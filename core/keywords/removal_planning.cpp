/*
 * Builds actions that only take names and thesaurus paths off one photo. Both planners gather what
 * the given detections may have written, gather what the photo's remaining counted detections
 * hold, and subtract the second from the first. TRY ends a plan as soon as a read behind the
 * second set fails. They differ in scope: one handles a single detection by its effective species,
 * the other a group, counting only species a person validated.
 */
#include "core/keywords/removal_planning.h"

#include <algorithm>
#include <map>

#include "core/keywords/forms.h"
#include "core/keywords/siblings.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/keywords/written_lineages.h"

namespace quillo_core::keywords {

namespace {

// Either list alone is enough for an action: if siblings keep all the names but one path is left,
// the action carries that path and an empty `remove_names`.
std::optional<KwAction> removal(std::string lr_id, std::vector<std::string> names,
                                std::vector<ThesaurusPath> paths) {
    if (names.empty() && paths.empty()) return std::nullopt;
    KwAction a;
    a.lr_id = std::move(lr_id);
    a.remove_names = std::move(names);
    a.remove_paths = std::move(paths);
    return a;
}

}  // namespace

// Works from the effective species, so a detection with written keywords but no validated species
// can still be cleaned up, which `plan_revert_boxes` skips.
Result<std::optional<KwAction>> plan_delete_detail(db::Connection& conn, std::int64_t detection_id, TaxonomyDb* db,
                                                   std::string_view spec, KeywordDetail detail) {
    const auto prior = prior_detection(conn, detection_id);
    if (!prior || !prior->keywords_written) return std::nullopt;
    const auto species = effective_species(prior->candidates, prior->validated_species, prior->state);
    if (!species) return std::nullopt;
    auto lr_id = lr_id_for_image(conn, prior->image_id);
    if (!lr_id) return std::nullopt;

    // Covers every written spec and not just `spec`, because a name written in an earlier language
    // may also be one that a sibling still carries.
    const KeepSet keep = TRY(other_lineages_written_langs(conn, prior->image_id, detection_id, db, spec, detail));
    const auto form = detection_form(conn, detection_id);
    const auto old_names =
        lineage_in_written_langs_with_form(conn, detection_id, form, prior->candidates, *species, db, spec, detail);

    // The siblings are read again because `other_lineages_written_langs` returns only their names,
    // and the path comparison needs each sibling's species and form.
    const std::int64_t leave_out[] = {detection_id};
    const auto siblings = TRY(siblings_outside(conn, prior->image_id, leave_out));
    const auto sibling_paths = TRY(sibling_thesaurus_paths(conn, siblings, db));
    // What is removed may shrink on a failed read; what is kept may not.
    const auto own_paths = thesaurus_paths(conn, *species, form, db);
    // If the detection wrote Animalia, Aves and Parus major, and a sibling keeps Animalia and
    // Aves, only Parus major is taken off.
    return removal(std::move(*lr_id), not_kept(old_names, keep), without_same_paths(own_paths, sibling_paths));
}

Result<std::pair<std::optional<KwAction>, bool>> plan_revert_boxes(db::Connection& conn,
                                                                   std::span<const std::int64_t> detection_ids,
                                                                   TaxonomyDb* db, std::string_view spec,
                                                                   KeywordDetail detail) {
    using Planned = std::pair<std::optional<KwAction>, bool>;
    std::vector<std::string> names;
    std::vector<ThesaurusPath> paths;
    // Detections of one species and form share their paths: read them once.
    std::map<std::pair<std::string, std::optional<std::string>>, std::vector<ThesaurusPath>> paths_of;
    std::optional<std::int64_t> image_id;

    // The photo comes from the first detection found, and siblings are later read for that photo
    // alone, so all ids must belong to it. Ids without a stored detection are skipped.
    for (const auto id : detection_ids) {
        const auto prior = prior_detection(conn, id);
        if (!prior) continue;
        if (!image_id) image_id = prior->image_id;
        // Only a species a person chose was written as this detection's own.
        if (!prior->keywords_written || !prior->validated_species) continue;
        const std::string& species = *prior->validated_species;
        auto form = detection_form(conn, id);
        for (auto& n :
             lineage_in_written_langs_with_form(conn, id, form, prior->candidates, species, db, spec, detail))
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
        auto key = std::pair{species, form};
        auto it = paths_of.find(key);
        if (it == paths_of.end()) it = paths_of.emplace(key, thesaurus_paths(conn, species, form, db)).first;
        append_new_paths(paths, it->second);
    }
    // An empty id list, or one where no id was found, ends here, which is what makes the later
    // `*image_id` valid. Leaving before the sibling reads also means they cannot fail a plan that
    // has nothing to remove.
    if (!image_id || (names.empty() && paths.empty())) return Planned{std::nullopt, false};

    // All reverted detections are left out together. Were they left out one at a time, two boxes
    // of one species would each keep the other's names and none would go.
    const auto siblings = TRY(siblings_outside(conn, *image_id, detection_ids));
    KeepSet keep;
    for (const auto& w : written_lang_specs(spec)) keep.merge(TRY(sibling_lineages(conn, siblings, db, w, detail)));
    auto remove_names = not_kept(names, keep);

    // Looked up after the keep set, so a failed read of sibling names is reported as an error even
    // for a photo that has no id here.
    auto lr_id = lr_id_for_image(conn, *image_id);
    if (!lr_id) return Planned{std::nullopt, false};
    const auto sibling_paths = TRY(sibling_thesaurus_paths(conn, siblings, db));
    return Planned{removal(std::move(*lr_id), std::move(remove_names), without_same_paths(paths, sibling_paths)),
                   false};
}

}  // namespace quillo_core::keywords
