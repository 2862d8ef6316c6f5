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
// is kept). "Differs" is judged against the last report whose row was
// written, so a report whose write failed is written again by the next
// one; the failure itself is logged and the answer stays true.
bool note_open_catalog(const server::LightroomContext& state, std::string_view name,
                       const std::optional<std::string>& path);

// Gives the open catalog `name`, whose path the plug-in did not report,
// the path registered for it, when it has one; the path stays unknown
// otherwise, so the routes that open the catalog's files answer that they
// have none rather than read another catalog's.
void adopt_registered_catalog_path(quillo_core::db::WriterDb& writer, server::bridge::PluginState& plugin,
                                   const std::string& name);

// The stored path of catalog `name` (read on the writer connection); with
// no name, or a blank one, the path the plug-in last reported. None when
// there is no such row or path, or the read fails.
std::optional<std::string> lrcat_path_for(const server::LightroomContext& state, const std::optional<std::string>& name);

// Whether two path texts name one catalog file: the same text, or two
// existing paths to the same file (same device and inode, links followed).
bool same_catalog_file(std::string_view a, std::string_view b);

// Whether the text names an existing Lightroom Classic catalog file: no
// control character, an extension "lrcat" in any case after trimming
// Unicode white space, and an existing regular file (links followed).
bool catalogue_lrcat_valide(std::string_view path);
// The path that check accepted (the text trimmed), none when it refuses:
// what is stored, published or opened is the file that was checked.
std::optional<std::string> checked_catalog_path(std::string_view path);

using quillo_core::lrcat::parse_lr_crop;

}  // namespace quillo_tauri::lrcat
