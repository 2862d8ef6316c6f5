// Carrying a photo's template-driven metadata to wherever the photo lives,
// after every change that can alter what its text fields should say (a box
// validated, corrected or deleted, a form or breed confirmed, keywords
// written, a rerun, a naming change, a new place, a batch validation):
//
// - a Lightroom Classic photo gets its location and fields as plug-in
//   writes (and, when the user asked for it, its sidecar as below);
// - a Photos-library photo goes to the Photos keyword queue;
// - any other photo has its file destination rewritten in one pass: the
//   title, description, headline and keywords from the templates, the
//   place, the analysis block and the program's own write records, written
//   at most once and not at all when nothing changed.
//
// A photo whose file cannot be written (missing, unreadable packet, failed
// write) is left in the file-sync backlog for the replay.
#pragma once

#include <string_view>

#include "app/metadata/metadata_context.h"
#include "core/metadata/metadata_sync/meta_settings.h"

namespace quillo_tauri::server {

// Runs on the caller's thread and handles every failure itself. Without
// `explicit_write` the text fields follow the automatic-writing switch;
// `settings` is the batch's one copy, loaded here when null. A JPEG's
// keyword edits that the calling thread deferred are folded into the
// photo's one rewrite. False when it left the photo in the backlog (its
// file missing, its packet unreadable, the write failed).
bool route_metadata_with(const MetadataContext& ctx, std::string_view lr_id, bool explicit_write,
                         const quillo_core::metadata_sync::MetaSettings* settings);

}  // namespace quillo_tauri::server
