// GET /detections: the page of boxes the review grid reads, in one of four
// reply forms (full records, tree records, "queue1" and "triage1" columns).
// Every form shares the filters, the order (newest box first, then by id)
// and the paging; they differ only in their columns and how rows are
// written out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/review/card_scope.h"
#include "app/review/species_numbers.h"
#include "app/http/extract.h"
#include "app/http/http.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "app/review/review_context.h"

namespace quillo_tauri::server::detections {

inline constexpr std::int64_t kDefaultListingLimit = 5'000'000;

enum class ListingForm { full, tree, queue, triage };

struct DetectionQuery {
    std::optional<std::string> state;
    std::optional<std::string> species;
    std::optional<std::string> shot_type;
    std::optional<std::string> focus_label;
    std::optional<std::string> focus_label_advanced;
    std::optional<float> ident_conf;
    std::optional<std::int64_t> session_id;
    std::optional<std::string> catalog;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::string> lr_id;
    std::optional<float> min_conf;
    std::optional<std::string> fields;
    std::optional<std::string> compact;
    std::optional<std::string> identified;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> places;

    ListingForm form() const;
    // The detector floor: `min_conf` when given, else the server's threshold.
    float floor_or(float threshold) const { return min_conf ? *min_conf : threshold; }
    // Full records without the camera facts and paths: `compact` set, or
    // the tree form asked for.
    bool compact_records() const;
    bool identified_only() const;
};

// True unless absent, empty, exactly "0" or exactly "false".
bool query_flag(const std::optional<std::string>& v);

// Decodes the query string; a number key that does not parse is refused
// (400) with the decoder's text.
extract::Extracted<DetectionQuery> parse_detection_query(const QueryMap& query);

// The WHERE text (conditions joined by " AND ") and its binds in
// placeholder order, for the detector floor `floor`.
struct ListingFilter {
    std::string where;
    ScopeBinds binds;
    CardScope scope;  // the date bounds and places, as the card scope parsed them
};
ListingFilter listing_filter(const DetectionQuery& q, float floor);

// The SELECT of a form over `detections d JOIN images i`.
std::string listing_sql(ListingForm form, const std::string& where, std::int64_t limit, std::int64_t offset);

// A reply: its text, or, for a whole-library tree, a stream that gathers the
// records in order from where they were written as the reply is sent (the
// same bytes, without a copy of hundreds of megabytes made first).
using ListingReply = std::variant<std::string, std::shared_ptr<BodyStream>>;
// The reply as one text.
std::string reply_text(ListingReply reply);

// Runs the listing on a read connection and returns the reply's JSON text
// (what dumping the reply document would give). Errors: a date bound the
// database cannot read (code "bad_date"), or the failed query. `numbers` is
// the locked species-number table. A cancelled `cancel` stops the rows
// early (code "cancelled").
quillo_core::Result<std::string> listing_body(quillo_core::db::Connection& conn, const DetectionQuery& q,
                                              float floor, const SpeciesNumberMap& numbers,
                                              const CancelToken& cancel = {});
// The same reply, streamed where it is a whole-library tree.
quillo_core::Result<ListingReply> listing_reply(quillo_core::db::Connection& conn, const DetectionQuery& q,
                                                float floor, const SpeciesNumberMap& numbers,
                                                const CancelToken& cancel = {});
// The same reply as a document.
quillo_core::Result<nlohmann::json> list_detections(quillo_core::db::Connection& conn, const DetectionQuery& q,
                                                    float floor, const SpeciesNumberMap& numbers);

// The whole request: the removal gate's shared side, a reader, the
// species-number table for the forms that read it, then `listing_reply`.
quillo_core::Result<ListingReply> run_listing_reply(const ReviewContext& state, const DetectionQuery& q, float floor,
                                                    const CancelToken& cancel = {});
// The same reply as one text.
quillo_core::Result<std::string> run_listing(const ReviewContext& state, const DetectionQuery& q, float floor,
                                             const CancelToken& cancel = {});

// GET /detections.
void handle_detections(const ReviewContext& state, Request& req, Responder res);

}  // namespace quillo_tauri::server::detections
