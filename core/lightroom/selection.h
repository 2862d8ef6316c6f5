// A Lightroom Classic selection: the ticked nodes of a catalog's tree
// (folders with their sub-folders, collections and collection sets, smart
// collections, imports), and the photos of the catalog it designates.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::lrcat {

struct LrTree;

// A folder node: a root folder's `id_local` and a path from that root in the
// catalog's `pathFromRoot` form ("2023/06/"); an empty path is the whole root.
struct FolderNode {
    std::int64_t root = 0;
    std::string path;
    bool operator==(const FolderNode&) const = default;
};

// The node identifiers of a selection read by their grammar, in selection
// order; identifiers that do not read are left out.
struct ParsedNodes {
    std::vector<FolderNode> folders;
    std::vector<std::int64_t> collections;
    std::vector<std::int64_t> imports;
    bool operator==(const ParsedNodes&) const = default;
};

// A signed 64-bit decimal: an optional "+" or "-", then digits only; none
// for anything else or an overflow.
std::optional<std::int64_t> parse_node_number(std::string_view text);

// "f:" root [":" path], "c:" id, "i:" id, read exactly as given (no
// trimming); only the first ":" after the root separates it from the path.
ParsedNodes parse_nodes(const std::vector<std::string>& nodes);

struct LrSelection {
    std::vector<std::string> nodes;  // as the interface sent them, in order

    // The JSON object {"nodes": [...]}: a missing "nodes" is an empty list,
    // other keys are ignored; anything but an array of strings is refused.
    static Result<LrSelection> from_json(const nlohmann::json& v);
    // The same from the text of a JSON object; a repeated "nodes" key is
    // refused rather than one of its values silently chosen.
    static Result<LrSelection> from_text(std::string_view text);
    nlohmann::json to_json() const;

    // No identifier, or every identifier blank once trimmed.
    bool is_empty() const;

    // The local ids (decimal text after "c:") of the smart collections this
    // selection covers in `tree`: ticked themselves or below a ticked node;
    // sorted by bytes, without repeats.
    std::vector<std::string> dynamic_collection_ids(const LrTree& tree) const;
};

// Every photo the selection designates in the catalog: the `id_global` of
// every image row in a ticked folder or below it, in a ticked collection or
// any collection nested below it, in a ticked import, and, when an import is
// ticked, the virtual copies of all of these; sorted by bytes, no repeats.
// An identifier that does not read designates nothing, so a selection of
// only such identifiers designates no photo. A statement that does not
// prepare is the catalog's SQL error.
Result<std::vector<std::string>> resolve_selection(sqlite3* catalog, const LrSelection& selection);

// Ids bound per statement by the selection reads.
inline constexpr std::size_t kSelectionChunk = 900;

}  // namespace quillo_core::lrcat
