// Planning the keyword change of one review decision: a detection validated
// as a species (or overridden to another one), or a decision that takes its
// species back. The plan is made from the detection as stored before the
// decision; the caller then stores the decision together with the
// keywords-written value the plan returns, and hands the action to delivery.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/keywords/kw_action.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}
namespace quillo_core::store {
struct BoxPlanFacts;
}
namespace quillo_core::taxonomy {
class TaxonomyDb;
}

namespace quillo_core::keywords {

// The action (none when the photo's keywords need no change) and the value
// the detection's keywords-written column takes with the decision.
//
// With a species: the new lineage is added when `write` holds, or when the
// detection's written keywords name another species (the old names then go,
// except those the photo's other counted detections still need). Without a
// species: the written keywords of the validated species are taken off and
// the detection counts as unwritten.
//
// A failed read of the other detections is an error: planning on without
// them could take off keywords they still need.
Result<std::pair<std::optional<KwAction>, bool>> plan_validate_detail(
    db::Connection& conn, std::int64_t detection_id, const std::optional<std::string>& species, bool write,
    taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail);

// `plan_validate_detail` from the box's facts as read in one statement
// (`store::box_plan_facts`) instead of column by column: the same plan.
// The reads the facts do not hold (the photo's other boxes, the thesaurus)
// are made on `conn` as before.
Result<std::pair<std::optional<KwAction>, bool>> plan_validate_facts(
    db::Connection& conn, const store::BoxPlanFacts& facts, const std::optional<std::string>& species, bool write,
    taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail);

// The thesaurus paths of (species, form) and the base lineages of
// (candidates, species) read so far by the plans of one run; a failed read
// is not kept, so the next plan reads again.
class ThesaurusPathMemo {
public:
    const std::vector<ThesaurusPath>& paths(db::Connection& conn, std::string_view label,
                                            const std::optional<std::string>& form, taxonomy::TaxonomyDb* tax);
    // `resolve_lineage_detail` of these arguments: boxes of one species
    // with the same candidates ask the taxonomy once.
    Lineage lineage(std::string_view candidates, std::string_view label, taxonomy::TaxonomyDb* tax,
                    std::string_view spec, KeywordDetail detail);

private:
    std::map<std::pair<std::string, std::optional<std::string>>, std::vector<ThesaurusPath>, std::less<>> known_;
    std::vector<ThesaurusPath> none_;
    std::map<std::string, Lineage, std::less<>> lineages_;
};

// `plan_validate_detail` with a species, from the box's facts read before
// (`store::box_plan_facts`) instead of box by box; the same plan.
Result<std::pair<std::optional<KwAction>, bool>> plan_validate_known(
    db::Connection& conn, const store::BoxPlanFacts& facts, const std::string& species, bool write,
    taxonomy::TaxonomyDb* tax, std::string_view spec, KeywordDetail detail, ThesaurusPathMemo& memo);

}  // namespace quillo_core::keywords
