/*
 * Plans how a photo's keywords change when a detection gets a new form or breed while its species
 * stays. Both planners read the stored detection, build the lineage as it will read after the
 * change, and, if keywords were written before, work out which old names go by taking away those
 * the new lineage or the photo's other detections need. An empty result means there is nothing to
 * deliver; an error means a read the plan depends on failed. Both must run while the old form or
 * breed is still stored, as the old names are derived from it.
 */
#include "core/keywords/plan_form_breed.h"

#include <algorithm>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/siblings.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/keywords/written_lineages.h"
#include "core/recognition/breed/labels.h"
#include "core/store/detections.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

// Limits only the breed's own keyword, and 0.3 itself passes; `dog_named_with` gets the breed
// whatever its score.
constexpr float kMinBreedScore = 0.3f;

// The names the detection wrote that neither the new lineage (in any ASCII
// case) nor another counted detection needs, without repeats.
std::vector<std::string> old_names_to_remove(const std::vector<std::string>& old_names, const Lineage& added,
                                             const KeepSet& keep) {
    // Old names Canidae, Wolf, Wolf against a new lineage canidae, Dog, with nothing to keep, give
    // just Wolf.
    std::vector<std::string> out;
    for (const std::string& n : old_names) {
        if (std::find(out.begin(), out.end(), n) != out.end()) continue;
        if (std::any_of(added.begin(), added.end(),
                        [&](const std::string& a) { return taxonomy::iequals_ascii(a, n); }))
            continue;
        if (kept(keep, n)) continue;
        out.push_back(n);
    }
    return out;
}

// Makes an absent form and a blank one the same, so both clear the stored form.
std::optional<std::string> trimmed_form(const std::optional<std::string>& form) {
    if (!form) return std::nullopt;
    std::string t(taxonomy::trim_unicode(*form));
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

Result<std::optional<KwAction>> plan_form_detail(db::Connection& conn, std::int64_t detection_id,
                                                 const std::optional<std::string>& new_form_text, bool write,
                                                 taxonomy::TaxonomyDb* tax, std::string_view spec,
                                                 KeywordDetail detail) {
    const std::optional<PriorDetection> prior = TRY(prior_detection_checked(conn, detection_id));
    if (!prior) return std::nullopt;
    const std::optional<std::string> species =
        effective_species(prior->candidates, prior->validated_species, prior->state);
    if (!species) return std::nullopt;

    // The form as stored, untrimmed: it names the old form's paths.
    std::optional<std::string> old_form;
    if (auto stored = store::detection_validated_form(conn, detection_id)) old_form = std::move(*stored);
    const std::optional<std::string> new_form = trimmed_form(new_form_text);
    // None to none is no change, and clearing a stored form is one. The stored side is untrimmed,
    // so stored text with outer spaces differs from the same form trimmed.
    const bool changes = old_form ? (!new_form || *new_form != *old_form) : new_form.has_value();
    if (!changes || !(write || prior->keywords_written)) return std::nullopt;

    auto lr_id = lr_id_for_image(conn, prior->image_id);
    if (!lr_id) return std::nullopt;

    Lineage lineage = resolve_lineage_detail(prior->candidates, *species, tax, spec, detail);
    // The order matters: the form is applied to the lineage that already has the dog's name, and
    // the breed's leaf is appended after both so that it ends the lineage. An empty lineage gets
    // no breed leaf, which would otherwise stand alone.
    lineage = dog_named(conn, detection_id, *species, std::move(lineage), tax, spec);
    std::optional<FormParts> parts;
    if (new_form) parts = form_parts_for(&conn, *new_form, *species, tax, spec);
    lineage = with_form(std::move(lineage), parts, *species, detail);
    if (auto leaf = breed_leaf(conn, detection_id, *species); leaf && !lineage.empty())
        lineage.push_back(std::move(*leaf));

    KwAction action;
    action.lr_id = std::move(*lr_id);
    if (prior->keywords_written) {
        const KeepSet keep =
            TRY_CTX("read the photo's other detections",
                    other_lineages_written_langs(conn, prior->image_id, detection_id, tax, spec, detail));
        // `detection_form` still reads the old form here; had the new one been stored already, the
        // old form's names would not be found and would stay on the photo.
        action.remove_names = old_names_to_remove(
            lineage_in_written_langs_with_form(conn, detection_id, detection_form(conn, detection_id),
                                               prior->candidates, *species, tax, spec, detail),
            lineage, keep);
    }
    if (lineage.empty() && action.remove_names.empty()) return std::nullopt;

    action.marks_written = !lineage.empty();
    if (!lineage.empty() && prior->keywords_written) {
        // The added paths are also kept: unread, one could be taken off.
        action.add_paths =
            TRY_CTX("read the thesaurus paths", thesaurus_paths_checked(conn, *species, new_form, tax));
    } else if (!lineage.empty()) {
        action.add_paths = thesaurus_paths(conn, *species, new_form, tax);
    }
    if (prior->keywords_written) {
        // With old paths P and Q, added paths Q and R, and another detection carrying P, nothing
        // is removed; without that other detection, P goes.
        std::vector<ThesaurusPath> keep_paths = action.add_paths;
        // This detection is left out, or its own stored paths would count as needed and never be
        // removed.
        const std::int64_t leave_out[] = {detection_id};
        auto siblings = TRY_CTX("read the photo's other detections",
                                siblings_outside(conn, prior->image_id, leave_out));
        auto sibling_paths = TRY_CTX("read the photo's other detections",
                                     sibling_thesaurus_paths(conn, siblings, tax));
        keep_paths.insert(keep_paths.end(), sibling_paths.begin(), sibling_paths.end());
        action.remove_paths = without_same_paths(thesaurus_paths(conn, *species, old_form, tax), keep_paths);
    }
    // Moved last, because the checks above still ask whether the lineage is empty.
    action.add_lineage = std::move(lineage);
    return std::optional<KwAction>(std::move(action));
}

Result<std::optional<KwAction>> plan_breed_detail(db::Connection& conn, std::int64_t detection_id,
                                                  const std::optional<std::string>& breed, bool breed_chosen,
                                                  bool write, taxonomy::TaxonomyDb* tax, std::string_view spec,
                                                  float score, KeywordDetail detail) {
    const std::optional<PriorDetection> prior = TRY(prior_detection_checked(conn, detection_id));
    if (!prior) return std::nullopt;
    const std::optional<std::string> species =
        effective_species(prior->candidates, prior->validated_species, prior->state);
    if (!species) return std::nullopt;
    // Breeds exist only for the wolf and its subspecies, the dog among them.
    if (!breed::is_dog(*species)) return std::nullopt;
    const bool decided = prior->state == "validated" || prior->state == "overridden";
    // Keywords already written are updated in any state; otherwise writing needs both `write` and
    // a validated or overridden detection.
    if (!prior->keywords_written && !(write && decided)) return std::nullopt;

    auto lr_id = lr_id_for_image(conn, prior->image_id);
    if (!lr_id) return std::nullopt;

    Lineage lineage = resolve_lineage_detail(prior->candidates, *species, tax, spec, detail);
    // The new breed is passed in, since the stored one is still the old one. The stored form is
    // then applied again, as a new breed does not change it.
    lineage = dog_named_with(breed, *species, std::move(lineage), tax, spec);
    lineage = with_form(std::move(lineage), confirmed_form(conn, detection_id, *species, tax, spec), *species, detail);
    if (breed && !breed->empty() && breed_chosen && *breed != "wolf" && score >= kMinBreedScore &&
        !lineage.empty()) {
        std::string label = breed::pretty_label(*breed);
        if (!label.empty()) lineage.push_back(std::move(label));
    }

    KwAction action;
    action.lr_id = std::move(*lr_id);
    if (prior->keywords_written) {
        const KeepSet keep =
            TRY_CTX("read the photo's other detections",
                    other_lineages_written_langs(conn, prior->image_id, detection_id, tax, spec, detail));
        action.remove_names = old_names_to_remove(
            lineage_in_written_langs(conn, detection_id, prior->candidates, *species, tax, spec, detail), lineage,
            keep);
    }
    if (lineage.empty() && action.remove_names.empty()) return std::nullopt;

    // Paths are only added: the species and the form stay the same, so there is no old mapping to
    // take off.
    if (!lineage.empty()) action.add_paths = detection_thesaurus_paths(conn, detection_id, *species, tax);
    // Set before the move below, which would leave the lineage's contents unspecified.
    action.marks_written = !lineage.empty();
    action.add_lineage = std::move(lineage);
    return std::optional<KwAction>(std::move(action));
}

}  // namespace quillo_core::keywords
