// The Lightroom Classic catalog the plug-in reports as open, and the small
// parsers of what the plug-in sends about a catalog and a photo's crop.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/lightroom/lightroom_context.h"
#include "core/lightroom/crop_text.h"

namespace quillo_tauri::lrcat {

// Records the catalog the plug-in reports: false (and nothing read or
// written) for an empty name or "unknown". Otherwise the name becomes the
// current catalog, and the path too (trimmed) when it names an existing
// catalog file (`catalogue_lrcat_valide`): any other path is dropped, because the
// application later opens the current catalog's files. When the name or the
// kept path differs from the remembered one, the catalog's `catalogs` row is
// upserted (kind 'lightroom', last seen now; a stored path stays when none
// is kept); a failure of that write is ignored. Returns true.
bool note_open_catalog(const server::LightroomContext& state, std::string_view name,
                       const std::optional<std::string>& path);

// Whether the text names an existing Lightroom Classic catalog file: no
// control character, an extension "lrcat" in any case after trimming white
// space, and an existing regular file (links followed).
bool catalogue_lrcat_valide(std::string_view path);

using quillo_core::lrcat::parse_lr_crop;

}  // namespace quillo_tauri::lrcat
