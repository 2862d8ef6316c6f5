// The Photos library's own database, read directly for what PhotoKit does
// not tell: the camera facts of each asset and whether its original is on
// this machine.
//
// The database belongs to the Photos application. It is only ever opened
// immutable and read-only, so nothing in the library is written, created or
// locked, whatever state the application leaves it in.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/decode/image_source/photo_meta.h"
#include "core/lightroom/catalog_open.h"
#include "core/support/error.h"

namespace quillo_core::apple_db {

using image_source::PhotoMeta;

// The database's name of an asset: one leading "ap:" removed, then the text
// before the first "/" (the whole text without one).
std::string asset_uuid(std::string_view id);

// Trimmed text; none when missing or blank.
std::optional<std::string> text(std::optional<std::string_view> column);

class AppleMetaDb {
public:
    // The library that knows the most of the first 24 assets (the first of
    // equal ones), searched in QUILLO_APPLE_LIBRARY alone when it is set,
    // else in the libraries under HOME; none when no library knows any.
    static std::optional<AppleMetaDb> open_for(std::span<const std::string> ids);

    // Camera facts, capture time and position of the assets the library
    // knows, keyed by the identifiers as given; empty when the query fails.
    std::map<std::string, PhotoMeta> bulk(std::span<const std::string> ids) const;

    // How many assets of the whole library carry each camera fact.
    Result<nlohmann::ordered_json> coverage() const;

    sqlite3* conn() const { return conn_.get(); }
    const std::filesystem::path& library() const { return library_; }

private:
    AppleMetaDb(lrcat::Catalog conn, std::filesystem::path library)
        : conn_(std::move(conn)), library_(std::move(library)) {}
    lrcat::Catalog conn_;
    std::filesystem::path library_;
};

// The given assets (keyed as given) whose library holds no local original
// at least `min_px` on its longer side; none when the database cannot be
// read (never a partial set).
std::optional<std::set<std::string>> cloud_only_in(sqlite3* conn, std::span<const std::string> ids,
                                                   std::uint32_t min_px);

}  // namespace quillo_core::apple_db
