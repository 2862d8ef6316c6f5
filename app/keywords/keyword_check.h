// The keyword check: for the analysed photos of Lightroom Classic catalogs
// whose keywords name one species, the photos where every box the
// interface shows contradicts that species; and the resolution of a
// finding (its wrong keyword paths taken off the photo, the finding
// dismissed for good).
//
// POST /keyword-check {"catalog"?} -> {"ok", "checked", "total",
// "unreadable", "rows"}; POST /keyword-check/resolve {"lrId",
// "keywordSpecies", "removePaths"?} -> {"ok", "removed"}. Failures answer
// 200 with {"ok": false, "error"}.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/keywords/keywords_context.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server::keyword_check {

// Rows a check answers at most.
inline constexpr std::size_t kMaxCheckRows = 1000;

struct CheckBody {
    std::optional<std::string> catalog;  // absent or blank: every Lightroom Classic catalog
};
struct ResolveBody {
    std::string lr_id;
    std::string keyword_species;
    std::vector<std::vector<std::string>> remove_paths;
};

std::expected<nlohmann::json, std::string> check_keywords(const KeywordsContext& ctx,
                                                          const std::optional<std::string>& catalog);

// The dismissed findings ("lrId|binomial"); an unreadable value reads as none.
std::vector<std::string> ignored(quillo_core::db::Connection& conn);
// Appends the finding of this photo and species unless it is there already.
quillo_core::Result<> add_ignored(quillo_core::db::Connection& conn, const std::string& lr_id,
                                  const std::string& keyword_species);

// The resolution: {"ok": true, "removed": n}, or {"ok": false, "error":
// "ignore_not_stored", "removed": n} when the dismissal could not be stored.
nlohmann::json resolve(const KeywordsContext& ctx, const ResolveBody& body);

void register_routes(Router& router, const KeywordsContext& ctx);

}  // namespace quillo_tauri::server::keyword_check
