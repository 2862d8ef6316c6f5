// Every keyword a detection may have put on its photo.
//
// Keywords outlive the settings that named them: the user may have written
// lineages in French and switched to English, changed the leaf format, or
// kept photos tagged by earlier releases whose lineages had other shapes.
// To take a detection's keywords off again, the planners list every name it
// could have written under every naming spec that may have been in force
// (the written specs), in every shape still recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/store/detections.h"
#include "core/support/error.h"

namespace quillo_core::keywords {

// The names-language specs keywords may have been written under: `spec`
// itself, the codes of its cascade (when it has two or more), the six
// interface languages and the scientific-name spec; with a leaf-format
// suffix, each of them also without a suffix and with "+latin-leaf".
std::vector<std::string> written_lang_specs(std::string_view spec);

// The older lineage shapes of `species` under `spec`: the lineage built
// from its stored candidate record, and (Full detail, taxonomy present) the
// lineage without a genus that was only derived from the name; each only
// when it differs from today's lineage.
std::vector<Lineage> legacy_lineages(std::string_view candidates, std::string_view species, TaxonomyDb* db,
                                     std::string_view spec, KeywordDetail detail);
// The same, noting a failed taxonomy read in `reads`.
std::vector<Lineage> legacy_lineages(std::string_view candidates, std::string_view species, TaxonomyDb* db,
                                     std::string_view spec, KeywordDetail detail, TaxonomyReads& reads);

// Every name detection `detection_id` could have written for `species` (with
// the regional form `form` and its stored breed) under every written spec:
// its lineages with and without dog name, form and breed leaf, the leaf in
// lower case, the form leaf, the old epithet and the older shapes, each
// once, in that order for each language spec. Failed reads of the form's names or the
// breed give fewer names: fewer keywords taken off, never more.
std::vector<std::string> lineage_in_written_langs_with_form(db::Connection& conn, std::int64_t detection_id,
                                                            const std::optional<std::string>& form,
                                                            std::string_view candidates, std::string_view species,
                                                            TaxonomyDb* db, std::string_view spec,
                                                            KeywordDetail detail);
// The same with the form stored on the detection.
std::vector<std::string> lineage_in_written_langs(db::Connection& conn, std::int64_t detection_id,
                                                  std::string_view candidates, std::string_view species,
                                                  TaxonomyDb* db, std::string_view spec, KeywordDetail detail);

// The distinct lineages the boxes `which` selects on photo `image_id` carry,
// by ascending box id; boxes without a species give none. With `paths`, a
// box the user's thesaurus maps adds its paths there (each once) instead of
// its lineage. A failed read of the boxes, of their thesaurus paths or of
// what names them (form, breed, taxonomy) is an error: the result is what
// the photo is rewritten to.
Result<std::vector<Lineage>> lineages_where_impl(db::Connection& conn, std::int64_t image_id, TaxonomyDb* db,
                                                 std::string_view spec, KeywordDetail detail,
                                                 store::KeywordBoxes which, std::vector<ThesaurusPath>* paths);

// The lineages of the photo's boxes whose keywords were written.
Result<std::vector<Lineage>> written_lineages(db::Connection& conn, std::int64_t image_id, TaxonomyDb* db,
                                              std::string_view spec, KeywordDetail detail);
// The lineages of the photo's boxes whose keywords were written, or that
// were validated or overridden.
Result<std::vector<Lineage>> written_and_validated_lineages(db::Connection& conn, std::int64_t image_id,
                                                            TaxonomyDb* db, std::string_view spec,
                                                            KeywordDetail detail);
// The lineages of the written boxes (and of the validated ones with
// `include_validated`), the boxes the thesaurus maps giving their paths in
// the second list instead.
Result<std::pair<std::vector<Lineage>, std::vector<ThesaurusPath>>> written_keywords_with_thesaurus(
    db::Connection& conn, std::int64_t image_id, TaxonomyDb* db, std::string_view spec, KeywordDetail detail,
    bool include_validated);

}  // namespace quillo_core::keywords
