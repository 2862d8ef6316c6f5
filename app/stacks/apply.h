// POST /stacks/apply: the species validated on one frame carried over to
// the other frames of its burst stack that hold as many animals, one batch
// validation per species.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/review/batch_validate.h"
#include "app/review/review_context.h"
#include "app/stacks/stacks_context.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server::stacks {

struct ApplyBody {
    std::string lr_id;
};
quillo_core::Result<ApplyBody> decode_apply_body(const nlohmann::json& body);

// The distinct species validated (or overridden) on the photo's boxes; a
// failed read gives none.
std::set<std::string> settled_species_of(quillo_core::db::Connection& conn, const std::string& lr_id);

// The whole route on the caller's thread (blocking).
Response handle_stacks_apply(const StacksContext& ctx, const ReviewContext& review,
                             const BatchValidateServices& services, const ApplyBody& body);

void register_apply_route(Router& router, const StacksContext& ctx, const ReviewContext& review,
                          BatchValidateServices services);

}  // namespace quillo_tauri::server::stacks
