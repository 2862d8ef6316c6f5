// Keywords of Photos-library photos. Photos keeps flat keywords, so a
// Photos item gets the list the metadata keywords template makes (the same
// list written into files), not lineages. What the program put on each
// photo is remembered in `lr_written_fields` under "keywords", so a later
// run can take off the keywords it wrote and no longer wants without
// touching the photographer's own.
#pragma once

#include <string_view>

#include "app/keywords/keywords_context.h"
#include "core/metadata/metadata_sync/meta_settings.h"

namespace quillo_tauri::server::keywords {

// Queues the photo's template keywords and the removal of its stale ones
// on the Photos keyword queue. The record is replaced only once the queue
// reports the batch applied; a failed batch keeps the old record, so the
// next run takes the stale keywords off again. `settings` is loaded when null.
void route_apple_keywords(const KeywordsContext& ctx, std::string_view lr_id,
                          const quillo_core::metadata_sync::MetaSettings* settings);

}  // namespace quillo_tauri::server::keywords
