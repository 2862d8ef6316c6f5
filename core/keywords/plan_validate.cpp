#include "core/keywords/plan_validate.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/siblings.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/keywords/written_lineages.h"
#include "core/recognition/breed/labels.h"
#include "core/store/detections.h"
#include "core/taxonomy/group_label.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The detection's lineage for `species` with its dog name and breed keyword
// but not its stored form.
Lineage lineage_without_form(db::Connection& conn, std::int64_t detection_id, std::string_view candidates,
                             std::string_view species, taxonomy::TaxonomyDb* tax, std::string_view spec,
                             KeywordDetail detail) {
    Lineage lineage = resolve_lineage_detail(candidates, species, tax, spec, detail);
    lineage = dog_named(conn, detection_id, species, std::move(lineage), tax, spec);
    if (auto leaf = breed_leaf(conn, detection_id, species); leaf && !lineage.empty())
        lineage.push_back(std::move(*leaf));
    return lineage;
}

// The thesaurus paths the other counted detections of the photo carry.
Result<std::vector<ThesaurusPath>> other_detections_paths(db::Connection& conn, std::int64_t image_id,
                                                 std::int64_t detection_id, taxonomy::TaxonomyDb* tax) {
    const std::int64_t leave_out[] = {detection_id};
    auto siblings = TRY(siblings_outside(conn, image_id, leave_out));
    return sibling_thesaurus_paths(conn, siblings, tax);
}

// A decision without a species: the names and paths the validated species
// wrote go, unless another counted detection still needs them.
Result<std::pair<std::optional<KwAction>, bool>> plan_unvalidate(db::Connection& conn, std::int64_t detection_id,
                                                                 const PriorDetection& prior,
                                                                 taxonomy::TaxonomyDb* tax, std::string_view spec,
                                                                 KeywordDetail detail) {
    if (!prior.keywords_written || !prior.validated_species) return std::pair{std::nullopt, false};
    auto lr_id = lr_id_for_image(conn, prior.image_id);
    if (!lr_id) return std::pair{std::nullopt, false};

    const KeepSet keep =
        TRY_CTX("read the photo's other detections",
                other_lineages_written_langs(conn, prior.image_id, detection_id, tax, spec, detail));
    const std::optional<std::string> form = detection_form(conn, detection_id);
    KwAction action;
    action.lr_id = std::move(*lr_id);
    action.remove_names = not_kept(lineage_in_written_langs_with_form(conn, detection_id, form, prior.candidates,
                                                                      *prior.validated_species, tax, spec, detail),
                                   keep);
    const auto sibling_paths = TRY_CTX("read the photo's other detections",
                                       other_detections_paths(conn, prior.image_id, detection_id, tax));
    action.remove_paths =
        without_same_paths(thesaurus_paths(conn, *prior.validated_species, form, tax), sibling_paths);
    if (action.remove_names.empty() && action.remove_paths.empty()) return std::pair{std::nullopt, false};
    return std::pair{std::optional<KwAction>(std::move(action)), false};
}

// The plan of a decision with `species` on a box whose decision was
// `prior`; `facts` gives what else the plan reads about the box (its
// photo's identifier, its lineage with or without its stored form, its form
// and the thesaurus paths of a species), read now or before.
template <class Facts>
Result<std::pair<std::optional<KwAction>, bool>> plan_with_species(db::Connection& conn, std::int64_t detection_id,
                                                                   const PriorDetection& prior,
                                                                   const std::string& species, bool write,
                                                                   taxonomy::TaxonomyDb* tax, std::string_view spec,
                                                                   KeywordDetail detail, Facts&& facts) {
    // Only a stored species can have been written under another name; a
    // detection validated for the first time changes nothing on the photo.
    const bool changed = prior.validated_species && *prior.validated_species != species;
    // Keywords written for the old species must follow the new one, even
    // when this decision alone would not write them.
    if (!write && changed) write = prior.keywords_written;
    const bool remove_old = changed && prior.keywords_written;
    if (!write && !remove_old) return std::pair{std::nullopt, prior.keywords_written};

    auto lr_id = facts.lr_id(prior.image_id);
    if (!lr_id) return std::pair{std::nullopt, prior.keywords_written};

    // The stored form belongs to the stored species and is dropped with it
    // when the decision is stored, so a new species is named without it
    // (even when the form would also fit the new label, as the wolf's forms
    // fit the dog).
    const Lineage lineage = facts.lineage(changed);
    KwAction action;
    action.lr_id = std::move(*lr_id);
    const std::optional<std::string> form = facts.form();
    if (remove_old) {
        KeepSet keep = TRY_CTX("read the photo's other detections",
                               other_lineages_written_langs(conn, prior.image_id, detection_id, tax, spec, detail));
        keep.insert_all(lineage);
        action.remove_names = not_kept(lineage_in_written_langs_with_form(conn, detection_id, form,
                                                                          prior.candidates,
                                                                          *prior.validated_species, tax, spec,
                                                                          detail),
                                       keep);
    }
    // The stored form belongs to the stored species: a new species is
    // mapped without it.
    const std::optional<std::string> new_form = changed ? std::nullopt : form;
    if (write && remove_old) {
        // The added paths are also kept: unread, one could be taken off.
        action.add_paths =
            TRY_CTX("read the thesaurus paths", thesaurus_paths_checked(conn, species, new_form, tax));
    } else if (write) {
        action.add_paths = facts.paths(species, new_form);
    }
    if (remove_old) {
        std::vector<ThesaurusPath> keep_paths = action.add_paths;
        auto sibling_paths = TRY_CTX("read the photo's other detections",
                                     other_detections_paths(conn, prior.image_id, detection_id, tax));
        keep_paths.insert(keep_paths.end(), sibling_paths.begin(), sibling_paths.end());
        action.remove_paths =
            without_same_paths(facts.paths(*prior.validated_species, form), keep_paths);
    }
    if (write) {
        action.add_lineage = lineage;
        // A simple lineage starts with the animal group's label; the same
        // label written in another language would otherwise stay beside it.
        if (detail == KeywordDetail::Simple && !lineage.empty()) {
            for (std::string& alias : group_label::aliases_of_label(lineage.front()))
                if (alias != lineage.front() && !holds(action.remove_names, alias))
                    action.remove_names.push_back(std::move(alias));
        }
    }
    action.marks_written = write;
    const bool written = prior.keywords_written || write;
    return std::pair{std::optional<KwAction>(std::move(action)), written};
}

}  // namespace

Result<std::pair<std::optional<KwAction>, bool>> plan_validate_detail(
    db::Connection& conn, std::int64_t detection_id, const std::optional<std::string>& species, bool write,
    taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail) {
    const std::optional<PriorDetection> prior = TRY(prior_detection_checked(conn, detection_id));
    if (!prior) return std::pair{std::nullopt, false};
    if (!species) return plan_unvalidate(conn, detection_id, *prior, tax, spec, detail);
    struct Read {
        db::Connection& conn;
        std::int64_t id;
        const PriorDetection& prior;
        const std::string& species;
        taxonomy::TaxonomyDb* tax;
        std::string_view spec;
        KeywordDetail detail;
        std::optional<std::string> lr_id(std::int64_t image_id) { return lr_id_for_image(conn, image_id); }
        Lineage lineage(bool without_form) {
            return without_form ? lineage_without_form(conn, id, prior.candidates, species, tax, spec, detail)
                                : detection_lineage(conn, id, prior.candidates, species, tax, spec, detail);
        }
        std::optional<std::string> form() { return detection_form(conn, id); }
        std::vector<ThesaurusPath> paths(const std::string& label, const std::optional<std::string>& f) {
            return thesaurus_paths(conn, label, f, tax);
        }
    };
    return plan_with_species(conn, detection_id, *prior, *species, write, tax, spec, detail,
                             Read{conn, detection_id, *prior, *species, tax, spec, detail});
}

namespace {

// The steps of `detection_lineage` from a box's stored breed and form, over
// the base lineage of its candidates and species: the dog's leaf before the
// form, the breed's leaf last.
Lineage facts_lineage(db::Connection& conn, const store::BoxPlanFacts& facts, const std::string& species,
                      taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail, bool without_form,
                      Lineage lineage) {
    if (breed::is_dog(species)) lineage = dog_named_with(facts.breed.breed, species, std::move(lineage), tax, spec);
    if (!without_form && facts.validated_form)
        lineage = with_form(std::move(lineage), form_parts_for(&conn, *facts.validated_form, species, tax, spec),
                            species, detail);
    if (auto leaf = breed_leaf_of(facts.breed.breed, facts.breed.breed_prob, species); leaf && !lineage.empty())
        lineage.push_back(std::move(*leaf));
    return lineage;
}

// The box's stored form, none when blank.
std::optional<std::string> facts_form(const store::BoxPlanFacts& facts) {
    if (!facts.validated_form || taxonomy::trim_unicode(*facts.validated_form).empty()) return std::nullopt;
    return facts.validated_form;
}

}  // namespace

Result<std::pair<std::optional<KwAction>, bool>> plan_validate_facts(
    db::Connection& conn, const store::BoxPlanFacts& facts, const std::optional<std::string>& species, bool write,
    taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail) {
    const PriorDetection& prior = facts.decision;
    if (!species) return plan_unvalidate(conn, prior.id, prior, tax, spec, detail);
    struct Stored {
        db::Connection& conn;
        const store::BoxPlanFacts& facts;
        const std::string& species;
        taxonomy::TaxonomyDb* tax;
        std::string_view spec;
        KeywordDetail detail;
        std::optional<std::string> lr_id(std::int64_t) { return facts.lr_id; }
        Lineage lineage(bool without_form) {
            return facts_lineage(conn, facts, species, tax, spec, detail, without_form,
                                 resolve_lineage_detail(facts.decision.candidates, species, tax, spec, detail));
        }
        std::optional<std::string> form() { return facts_form(facts); }
        std::vector<ThesaurusPath> paths(const std::string& label, const std::optional<std::string>& f) {
            return thesaurus_paths(conn, label, f, tax);
        }
    };
    return plan_with_species(conn, prior.id, prior, *species, write, tax, spec, detail,
                             Stored{conn, facts, *species, tax, spec, detail});
}

const std::vector<ThesaurusPath>& ThesaurusPathMemo::paths(db::Connection& conn, std::string_view label,
                                                           const std::optional<std::string>& form,
                                                           taxonomy::TaxonomyDb* tax) {
    auto key = std::pair{std::string(label), form};
    if (auto it = known_.find(key); it != known_.end()) return it->second;
    auto read = thesaurus_paths_checked(conn, label, form, tax);
    if (!read) return none_;
    return known_.emplace(std::move(key), std::move(*read)).first->second;
}

Result<std::pair<std::optional<KwAction>, bool>> plan_validate_known(
    db::Connection& conn, const store::BoxPlanFacts& facts, const std::string& species, bool write,
    taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail, ThesaurusPathMemo& memo) {
    struct Known {
        db::Connection& conn;
        const store::BoxPlanFacts& facts;
        const std::string& species;
        taxonomy::TaxonomyDb* tax;
        std::string_view spec;
        KeywordDetail detail;
        ThesaurusPathMemo& memo;
        std::optional<std::string> lr_id(std::int64_t) { return facts.lr_id; }
        Lineage lineage(bool without_form) {
            return facts_lineage(conn, facts, species, tax, spec, detail, without_form,
                                 memo.lineage(facts.decision.candidates, species, tax, spec, detail));
        }
        std::optional<std::string> form() { return facts_form(facts); }
        std::vector<ThesaurusPath> paths(const std::string& label, const std::optional<std::string>& f) {
            return memo.paths(conn, label, f, tax);
        }
    };
    return plan_with_species(conn, facts.decision.id, facts.decision, species, write, tax, spec, detail,
                             Known{conn, facts, species, tax, spec, detail, memo});
}

Lineage ThesaurusPathMemo::lineage(std::string_view candidates, std::string_view label, taxonomy::TaxonomyDb* tax,
                                   std::string_view spec, KeywordDetail detail) {
    // Each text with its length first, so no two argument lists give one key.
    std::string key = fmt::format("{}|{}|{}:{}|{}:{}|{}:{}", tax ? 't' : 'n', static_cast<int>(detail), spec.size(),
                                  spec, label.size(), label, candidates.size(), candidates);
    if (auto it = lineages_.find(key); it != lineages_.end()) return it->second;
    TaxonomyReads reads;
    Lineage l = resolve_lineage_detail(candidates, label, tax, spec, detail, reads);
    if (!reads.failed) lineages_.emplace(std::move(key), l);
    return l;
}

}  // namespace quillo_core::keywords
