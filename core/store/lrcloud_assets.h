// The local mirror of Lightroom cloud listings: one row per listed asset of
// a catalog (`lrcloud_assets`) and, per catalog, where the next incremental
// listing starts (`lrcloud_cursor`). Nothing here talks to the network;
// every function runs on the connection the caller holds (the writer for
// the writes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/model.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

using quillo_core::lrcloud::model::Asset;
using quillo_core::lrcloud::model::RenditionKind;

// The renditions column: the kinds' names joined by ",", in the given order.
std::string renditions_text(const std::vector<RenditionKind>& kinds);
// The reverse; unknown pieces are dropped.
std::vector<RenditionKind> renditions_from_text(std::string_view text);

// The row of one asset. An asset is stored deleted when it is marked deleted
// or is not an image, so it leaves the live set.
Result<> store_asset(db::Connection& conn, std::string_view catalog_id, const Asset& asset);

// One listing page as one transaction: every row of the page is stored, or
// none is and the error is returned. A page listing one asset twice keeps
// its last entry.
Result<> store_asset_page(db::Connection& conn, std::string_view catalog_id, std::span<const Asset> page);

// The same for a page none of whose assets the mirror holds yet (the first
// listing of a catalog): its rows are appended, without looking for rows to
// replace. When one is held already the page fails whole and nothing is
// stored: the caller then stores it with `store_asset_page`.
Result<> append_new_asset_page(db::Connection& conn, std::string_view catalog_id, std::span<const Asset> page);

// Whether the mirror holds any row of the catalog, deleted ones included.
Result<bool> mirror_has_catalog(db::Connection& conn, std::string_view catalog_id);

// The live (not deleted) assets of a catalog, newest capture first, those
// without a capture date last. A failed read is an error, never a shorter
// list.
Result<std::vector<Asset>> load_assets(db::Connection& conn, std::string_view catalog_id);

// The ids of the live assets of a catalog; a failed read is an error.
Result<std::vector<std::string>> live_asset_ids(db::Connection& conn, std::string_view catalog_id);

// The number of live assets of a catalog.
Result<std::uint64_t> count_live_assets(db::Connection& conn, std::string_view catalog_id);

// Where the next listing starts: the stored update time when the row exists,
// carries one and a listing of the catalog ran to its end; none otherwise.
Result<std::optional<std::string>> read_listing_cursor(db::Connection& conn, std::string_view catalog_id);

// Records a complete listing of the catalog, resuming after `updated_since`
// (none: the next listing starts from the beginning again).
Result<> write_listing_cursor(db::Connection& conn, std::string_view catalog_id,
                              const std::optional<std::string>& updated_since);

}  // namespace quillo_core::store
