// Lightroom Classic scopes: the photos of one catalog an analysis, a rerun
// or a count is about, resolved from a selection of tree nodes (smart
// collections through the members the plug-in sent), the implicit scope of
// a catalog, the one list armed for the plug-in to fetch by token, and the
// bodies of the scope count and the scope tree.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/lightroom/lightroom_context.h"
#include "core/lightroom/catalog_tree.h"
#include "core/lightroom/selection.h"
#include "core/support/error.h"

namespace quillo_tauri::lrcat {

using quillo_core::lrcat::LrSelection;
using quillo_core::lrcat::LrTree;

// The catalog name of a catalog path: its file name without the last
// extension; "unknown" without a file name or when it is not UTF-8.
std::string catalog_name_of_path(std::string_view path);

// The `lr_id`s the selection designates in the catalog at `path`, with the
// members of its ticked smart collections as the plug-in last sent them;
// sorted by bytes, no repeats. A catalog that cannot be opened or whose
// selection cannot be read is an error, never an empty list: an empty list
// is a selection that designates no photo. A blank selection gives an empty
// list without opening the catalog. Smart collection members that cannot
// be read are said on stderr and left out. Blocking.
quillo_core::Result<std::vector<std::string>> resolve_lr_scope_ids(const server::LightroomContext& state,
                                                                   const std::string& path,
                                                                   const LrSelection& selection);

// The folder nodes holding photos already stored for catalog `name`; empty
// (the whole catalog) when none is stored or none is found. Blocking.
std::vector<std::string> implicit_lr_scope(const server::LightroomContext& state, const std::string& name);

// Arms `lr_ids` for the plug-in under a fresh token (nanoseconds since the
// epoch, lower-case hexadecimal) and gives the token and the number of ids;
// the list replaces any armed one. An empty list empties the slot and
// gives ("", 0).
std::pair<std::string, std::size_t> arm_lr_scope(const server::LightroomContext& state, std::vector<std::string> lr_ids);
// The token for a time in nanoseconds since the epoch.
std::string lr_scope_token(unsigned __int128 nanos);

// The photos of the scope and how many of them are stored for `catalog`;
// the read error when the catalog cannot be opened or its selection read
// (a count of 0 would say the scope is empty). Blocking.
quillo_core::Result<std::pair<std::uint64_t, std::uint64_t>> lr_scope_count(const server::LightroomContext& state,
                                                                            const std::string& path,
                                                                            const LrSelection& selection,
                                                                            const std::string& catalog);

// The catalog tree at `path` counted against `known`; the open error when
// the file cannot be opened. Blocking.
quillo_core::Result<LrTree> lr_scope_tree_body(const std::string& path, const std::unordered_set<std::string>& known);

}  // namespace quillo_tauri::lrcat
