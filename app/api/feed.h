// The health report and the change feed: what a client of the external API
// reads before anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/http/extract.h"
#include "app/http/http.h"
#include "app/runtime/journal.h"

namespace quillo_tauri::server::v1 {

// GET /v1/health: whether the application is up and ready, which
// installation it is and where its journal stands.
nlohmann::json health(const ApiContext& ctx);

// The change feed's query, its bounds applied.
struct ChangesQuery {
    std::int64_t since = 0;
    std::int64_t limit = 500;  // 1..1000
    std::int64_t wait = 0;     // seconds, 0..25
};
extract::Extracted<ChangesQuery> changes_query(const Request& req);

// One read of the journal from a cursor on a pooled connection: the error
// reply of a cursor below the purge watermark or above the head, else the
// head and the changes after the cursor.
struct FeedRead {
    std::optional<Response> refused;
    std::int64_t head = 0;
    std::vector<journal::Change> changes;
};
FeedRead read_feed(const ApiContext& ctx, const ChangesQuery& q);

// The page a read answers: {"changes","head","installId","more","next"}.
nlohmann::json changes_page(const std::string& install_id, std::int64_t since, const FeedRead& read);

// GET /v1/changes. With `wait`, a request that finds nothing new waits for
// the journal's next write without holding a thread or a connection.
void changes(const ApiContext& ctx, Request& req, Responder res);

}  // namespace quillo_tauri::server::v1
