// POST /pending-keywords/flush: replays one catalog's keyword backlog to
// the plug-in once the user applies the catalog's banner with the catalog
// open. Each parked row is sent as stored, trimmed, or dropped as superseded
// by the live operations marked after it.
//
// A superseded row leaves the table at once. A replayed row stays until the
// plug-in's answers settle its photo's actions (confirmed, dropped, or
// parked again as a new row), so a quit or crash before that replays it at
// the next flush; replaying a write or removal twice is harmless.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/keywords/keywords_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::keywords {

struct FlushReport {
    std::uint64_t ops = 0;         // actions handed to the plug-in
    std::uint64_t photos = 0;      // photos that received one
    std::uint64_t superseded = 0;  // rows dropped without an action
};

// Fails, leaving every row in place, when the live marks cannot be read:
// replaying without them could undo newer live operations.
quillo_core::Result<FlushReport> flush_pending_keywords(const KeywordsContext& ctx, const std::string& catalog);

// {"ok": true, "ops", "photos", "superseded"} or {"ok": false, "error"}.
nlohmann::json flush_reply(const quillo_core::Result<FlushReport>& report);

void register_flush_route(Router& router, const KeywordsContext& ctx);

}  // namespace quillo_tauri::server::keywords
