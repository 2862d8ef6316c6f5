/*
 * Binds two metadata functions to copies of one context, so that a form change can call them with
 * just a photo's `lr_id`, without a reference to `state`.
 */
#include "app/wiring/form_write_back.h"

#include "app/metadata/file_sync.h"
#include "app/metadata/route_metadata.h"

namespace quillo_tauri::server {

keywords::FormWriteBack form_write_back(const ServerState& state) {
    const MetadataContext ctx(state);
    keywords::FormWriteBack out;
    out.rewrite_metadata = [ctx](std::string_view lr_id) { return route_metadata_with(ctx, lr_id, false, nullptr); };
    out.file_sync = [ctx](std::string_view lr_id) { return file_sync_outcome(ctx, lr_id); };
    return out;
}

}  // namespace quillo_tauri::server
