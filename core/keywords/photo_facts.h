// The facts the metadata templates are expanded over, for one photo: its
// capture facts, its place and one subject per validated species.
//
// A stored photo's facts are read in two halves, so that the writer lock is
// not held while the taxonomy is asked for names: `sync_facts_db_part`
// reads the database under the caller's writer lock, and
// `sync_facts_taxonomy_part` turns the validated species into subjects once
// that lock is released. A preview builds the facts from the interface's
// JSON instead (`sync_facts_from_json`). None of them fails: what cannot be
// read is left empty.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/metadata/metadata_sync/templates.h"
#include "core/store/name_choices.h"
#include "core/store/write_back_rows.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::keywords {

// The database half: the facts without subjects, and what the subjects are
// made from.
struct FactsFromDb {
    metadata_sync::PhotoFacts facts;
    std::vector<store::ValidatedSpeciesRow> validated;
    // The languages names fall back to: the language spec's own cascade, then the
    // further naming languages; empty for strict, single-language and
    // scientific-name specs.
    std::vector<std::string> fallback_languages;
    // Loaded only when there are validated rows.
    store::SpeciesNameChoices choices;
};

// Reads on `conn` (the writer, held by the caller) what photo `lr_id`'s
// templates need, for names in the language `spec`.
FactsFromDb sync_facts_db_part(db::Connection& conn, std::string_view lr_id, std::string_view spec);
// The same made from the photo's rows read at once (`rows` none: the photo
// has no row) and the chosen names, read by the caller when a detection is
// validated.
FactsFromDb sync_facts_of_rows(const std::optional<store::PhotoWriteBackRows>& rows, std::string_view lr_id,
                               std::string_view spec, const store::SpeciesNameChoices& choices);

// The subjects `sync_facts_taxonomy_part` made, kept by everything they
// are made from: the language spec, the alternative and fallback
// languages, each validated row (species, candidates, form) and whether a
// taxonomy is open. A caller routing many photos keeps one for facts read
// in one snapshot, for the short while it writes them (the chosen names and the
// taxonomy are the same for all of them), so photos of the same species
// ask the taxonomy once.
class TaxonomyPartMemo {
public:
    const std::vector<metadata_sync::Subject>* find(const std::string& key) const;
    void keep(std::string key, std::vector<metadata_sync::Subject> subjects);

private:
    std::map<std::string, std::vector<metadata_sync::Subject>, std::less<>> subjects_;
};

// The facts with one subject per validated row. The taxonomy (`db` under
// `mu`) is locked only when there are validated rows, for the whole subject
// loop; with `memo`, subjects made before from the same inputs are taken
// from it without the lock.
metadata_sync::PhotoFacts sync_facts_taxonomy_part(std::mutex& mu, std::optional<taxonomy::TaxonomyDb>& db,
                                                   FactsFromDb part, std::string_view spec,
                                                   TaxonomyPartMemo* memo = nullptr);

// The facts a preview sends: "subjects" (objects with the subject keys),
// "date", "camera", "lens", "focalLength", "location"; anything missing,
// empty or of the wrong type is absent.
metadata_sync::PhotoFacts sync_facts_from_json(const nlohmann::json& j);

// The camera name of a make and a model: the model alone when it already
// names the make (ignoring case), else both joined by a space.
std::optional<std::string> camera_name(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model);

}  // namespace quillo_core::keywords
