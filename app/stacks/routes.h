// The stacks routes: GET /stacks lists the stacks and the card counts of a
// grid, POST /stacks/exclude pulls frames out of their stacks or puts them
// back, POST /stacks/cover chooses the frame that stands for its stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/stacks/stacks_context.h"
#include "core/stacks/bursts.h"
#include "core/support/error.h"

namespace quillo_tauri::server::stacks {

struct ExcludeBody {
    std::vector<std::string> lr_ids;
    bool excluded = true;
};
quillo_core::Result<ExcludeBody> decode_exclude_body(const nlohmann::json& body);

struct CoverBody {
    std::string lr_id;
};
quillo_core::Result<CoverBody> decode_cover_body(const nlohmann::json& body);

// The object of one stack (keys sorted).
nlohmann::json stack_json(const quillo_core::bursts::Stack& s);

// The answer of GET /stacks for a gap the caller resolved: the summary
// object, or {"enabled", "gapMs", "stacks": [], "error": "compute"} when no
// index could be had. Holds the removal gate shared and a reader. Blocking.
nlohmann::json stacks_listing(const StacksContext& ctx, std::int64_t gap_ms, const std::optional<std::string>& catalog,
                              bool summary);

// The exclusions changed in one transaction: the rows it changed, or the
// database's error with nothing kept.
quillo_core::Result<std::int64_t> set_excluded(const StacksContext& ctx, const ExcludeBody& body);

// Makes the photo its stack's one chosen cover: false when it is in no
// stack (stacks off, no index); the delete and the insert commit together.
quillo_core::Result<bool> choose_cover(const StacksContext& ctx, const std::string& lr_id);

// GET /stacks/readiness on the caller's thread (blocking): the readiness
// object, or 500 {"error": "readiness"} when it could not be had.
Response handle_stacks_readiness(const StacksContext& ctx);

void register_routes(Router& router, const StacksContext& ctx);

}  // namespace quillo_tauri::server::stacks
