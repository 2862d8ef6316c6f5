// What a stored review decision hands on to the other areas, as seams the
// composition root fills in (app/wiring/decision_delivery.h), so the review
// area never reaches keyword delivery, the file write-back or the
// conservation scores itself. A member left unset does nothing (a count
// answers 0, the file summary is null, a form change is refused with 500).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/keywords/kw_action.h"
#include "core/store/file_sync_pending.h"

namespace quillo_tauri::server {

// A batch of decisions' keyword actions, in batch order.
struct BatchKeywords {
    std::vector<quillo_core::keywords::KwAction> actions;
    std::uint64_t total = 0;  // decisions of the batch, with or without an action
    std::uint64_t as_of = 0;  // Unix seconds the batch was accepted
    // Photos listed as owing a file write with the decisions (see
    // store::mark_file_sync_pending_new); delivery takes them off once written.
    std::vector<quillo_core::store::NewPendingMark> premarked;
    // Told each photo whose actions have all been carried out, from the
    // thread that carried them; may be empty.
    std::function<void(const std::string& lr_id)> photo_done;
};
struct BatchKeywordsReport {
    std::uint64_t delivered = 0;   // decisions done, those without an action included
    std::uint64_t routing_ns = 0;  // time spent delivering the actions
    std::uint64_t file_ns = 0;     // time spent writing the photos' files
};

// A refused change: the reply's status and its "error" text.
struct DecisionRefusal {
    unsigned status = 500;
    std::string message;
};

struct DecisionDelivery {
    // Carries one keyword change to the photo's source, then rewrites the
    // photo's metadata. Neither is forced: automatic writing decides. Each
    // answers whether every write it made succeeded.
    std::function<bool(const quillo_core::keywords::KwAction&)> keywords;
    std::function<bool(const std::string& lr_id)> metadata;
    // Both of the above for one decision, the photo's file rewritten once;
    // `listed` is the owed-write marking the decision made, taken off with
    // the writes' records when every write succeeded. Used in their place
    // when set.
    std::function<bool(const quillo_core::keywords::KwAction&,
                       const std::optional<quillo_core::store::PendingMark>& listed)>
        decision;
    // A batch's keyword changes: each photo on one of at most four threads,
    // the plug-in's connection judged as of the batch's acceptance, the
    // write-back settings loaded once, each photo's file rewritten once per
    // action with its lineage edits folded in.
    std::function<BatchKeywordsReport(const BatchKeywords&)> keywords_batch;
    // How many of the decided photos had their keywords held back because
    // automatic writing is off, with the durable line (every batch, only the
    // first single decision of the run).
    std::function<std::uint64_t(std::span<const std::int64_t> image_ids, bool auto_write_on, bool batch)>
        keywords_held;
    // The photo's file write summary for the reply: {"status", "target"}.
    std::function<nlohmann::ordered_json(std::string_view lr_id)> file_sync;
    // The same of several photos, in their order, read together.
    std::function<std::vector<nlohmann::ordered_json>(std::span<const std::string> lr_ids)> file_syncs;
    // Recomputes the conservation scores of every box of these photos on the
    // caller's writer connection; failures are logged.
    std::function<void(quillo_core::db::Connection& writer, std::span<const std::int64_t> image_ids)>
        conservation;
    // Sets (or, absent, clears) the regional form of a confirmed box, with
    // its own journal row and keyword change; the photo's file summary.
    // Called with the box's photo decision lock held (decision_locks.h).
    std::function<std::expected<nlohmann::ordered_json, DecisionRefusal>(std::int64_t detection_id,
                                                                         const std::optional<std::string>& form)>
        form;
};

}  // namespace quillo_tauri::server
