// The plug-in's copy of a catalog's collections and their members.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The `lr_id`s listed as members of the collections of `catalog` whose
// catalog-local ids are `local_ids`, in the order the database returns
// them (a photo in two of them comes twice).
Result<std::vector<std::string>> lr_collection_member_ids(db::Connection& conn, std::string_view catalog,
                                                          const std::vector<std::string>& local_ids);

// How many collections of `catalog` are mirrored.
Result<std::int64_t> lr_collection_count(db::Connection& conn, std::string_view catalog);

}  // namespace quillo_core::store

namespace quillo_core::collections {

// One collection of a catalog as the plug-in uploads it.
struct CollectionInput {
    std::string lr_local_id;
    std::string name;
    std::string set_path;
    std::string kind;
    std::vector<std::string> lr_ids;
};

// What a sync received: collections, and member ids over all of them
// (repeats counted).
struct SyncCounts {
    std::uint64_t collections = 0;
    std::uint64_t members = 0;
};

// Replaces the mirror of `catalog` by `collections` in one transaction of
// its own on `conn`: the catalog's members and collections no longer sent
// go, each collection is written (id "<catalog>:<lr_local_id>", the last
// one sent wins), and of its members only those not stored yet are added. On any failure the
// transaction is rolled back, the old mirror stays whole, and the first
// error is returned. Other catalogs' rows are not touched.
Result<SyncCounts> sync_collections(db::Connection& conn, std::string_view catalog,
                                    std::span<const CollectionInput> collections);

}  // namespace quillo_core::collections
