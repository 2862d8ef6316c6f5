// The other detections of a photo and the keywords they keep on it.
//
// A photo may hold several detections whose lineages share names (the
// upper ranks often, the whole lineage when two are of one species). Taking
// one detection's keywords off must leave every name another detection may
// have written. The detections that count are those whose keywords were
// written or that a person validated or overrode; each stands for its
// effective species.
//
// Every read behind what the siblings keep (the siblings themselves, their
// forms, breeds, taxonomy names and thesaurus paths) would shrink the keep
// set if it failed quietly, so each failure is an error here, never a
// missing value: a planner that meets it plans nothing rather than an
// action that removes what others need.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/support/error.h"

namespace quillo_core::keywords {

// One counted other detection of the photo.
struct Sibling {
    std::int64_t id = 0;
    std::string candidates;  // its stored candidates, "[]" when NULL
    std::string species;     // its effective species

    bool operator==(const Sibling&) const = default;
};

// The counted detections of photo `image_id` other than `leave_out`.
Result<std::vector<Sibling>> siblings_outside(db::Connection& conn, std::int64_t image_id,
                                              std::span<const std::int64_t> leave_out);

// Every name the siblings carry under `spec`: their lineages (with dog
// name, form and breed leaf), old epithets, base lineages and older shapes.
// A failed read of a sibling's form, breed or taxonomy names is an error: a
// name missing here would be taken off the photo.
Result<KeepSet> sibling_lineages(db::Connection& conn, std::span<const Sibling> siblings, TaxonomyDb* db,
                         std::string_view spec, KeywordDetail detail);

// Every name the photo's other counted detections (all but `detection_id`)
// could have written under any written spec of `spec`.
Result<KeepSet> other_lineages_written_langs(db::Connection& conn, std::int64_t image_id, std::int64_t detection_id,
                                             TaxonomyDb* db, std::string_view spec, KeywordDetail detail);

// The thesaurus paths of the siblings, each once, in the order met. A failed
// read is an error, for the same reason as for the siblings themselves.
Result<std::vector<ThesaurusPath>> sibling_thesaurus_paths(db::Connection& conn, std::span<const Sibling> siblings,
                                                           TaxonomyDb* db);

}  // namespace quillo_core::keywords
