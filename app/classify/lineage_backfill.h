// The lineage of validated boxes stored before it was kept with them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/db/gate.h"

namespace quillo_tauri::server {

struct TaxonomySlot;

// What a pass over the validated boxes without a lineage covered.
struct ValidatedTaxonomyBackfill {
    std::int64_t detections = 0;  // boxes given their species' lineage
};

// Gives every validated or overridden box whose stored lineage is missing
// or has no species the lineage the taxonomy knows for its validated
// species (one look-up per distinct name, under the taxonomy's lock only);
// the writer is held for the read and again for each few hundred updates.
// None when nothing could be done: no taxonomy, or the boxes could not be
// listed. A failed update leaves its boxes as they were, uncounted; a box
// whose validated species changed since the listing is left to its new
// decision.
std::optional<ValidatedTaxonomyBackfill> run_validated_taxonomy_backfill(quillo_core::db::WriterDb& writer,
                                                                         TaxonomySlot& taxonomy);

}  // namespace quillo_tauri::server
