// The routes through which the interface names species and lets the user
// pick names: common names of a batch of scientific names (GET and POST
// /taxonomy/common-names), the name picker of one species or regional form
// (GET /taxonomy/name-options), how many names each offers (POST
// /taxonomy/name-counts), storing or clearing the user's choice (POST
// /taxonomy/name-choice) and the taxonomy's languages (GET
// /taxonomy/locales).
//
// Each holds the taxonomy handle's lock for its look-ups; the handle is taken
// before a reader and released before the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/http/router.h"
#include "app/taxonomy/taxonomy_context.h"

namespace quillo_tauri::server::naming {

// The longest name stored while no taxonomy can vouch for it, in
// characters: the name ends up in keywords and XMP.
inline constexpr std::size_t kMaxUncheckedName = 200;

struct CommonNamesRequest {
    std::vector<std::string> names;
    std::vector<std::string> languages;  // the request languages
    bool strict = false;                 // no English fallback in the taxonomy's names
    bool with_forms = false;             // the body route: regional forms too
};
Response common_names(const TaxonomyContext& ctx, const CommonNamesRequest& req);

struct NameOptionsRequest {
    std::optional<std::int64_t> catalog_id;
    std::optional<std::int64_t> node_id;
    std::optional<std::string> name;
    std::vector<std::string> languages;
};
Response name_options(const TaxonomyContext& ctx, const NameOptionsRequest& req);

struct NameCountsRequest {
    std::optional<std::vector<std::string>> names;
    std::vector<std::int64_t> catalog_ids;
    std::vector<std::string> languages;
};
Response name_counts(const TaxonomyContext& ctx, const NameCountsRequest& req);

struct NameChoiceRequest {
    std::optional<std::int64_t> node_id;
    std::optional<std::string> form;
    std::string language;
    std::optional<std::string> name;  // absent or blank clears
};
Response name_choice(const TaxonomyContext& ctx, const NameChoiceRequest& req);

Response locales(const TaxonomyContext& ctx);

// The languages of a body: `langs` when non-empty, else [`lang`], else ["en"].
std::vector<std::string> body_languages(const std::optional<std::vector<std::string>>& langs,
                                        const std::optional<std::string>& lang);

void register_routes(Router& router, const TaxonomyContext& ctx);

}  // namespace quillo_tauri::server::naming
