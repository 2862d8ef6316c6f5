// The user's decision on one box: POST /detections/{id}/validate stores the
// state and species (with its lineage) on the box, journals the photo,
// refreshes its conservation scores, carries the planned keyword change to
// the photo's source, and answers what the card needs to refresh: the
// stored lineage, the file's write state, and whether the photo's keywords
// were held back. A regional form given with it is recorded afterwards.
//
// Keywords reach the photo only for a decision the database holds. The
// photo's decision lock is held from planning to the keyword delivery, so of
// two decisions on one box the one stored last is the one in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/review/decision_delivery.h"
#include "app/review/review_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

inline constexpr const char* default_validated_state = "validated";

struct ValidateBody {
    std::optional<std::string> species;
    std::string state = default_validated_state;
    std::optional<std::string> form;  // blank counts as absent
};
quillo_core::Result<ValidateBody> decode_validate_body(const nlohmann::json& body);

// Blocking. 200 {"ok", "validatedTaxonomy", "fileSync", "keywordsHeld"};
// 400 for a state the review does not know or a form not of the species
// (the decision itself then stays stored), 404 for an unknown box, 409 for a
// form on a box left undecided, 500 when the decision was not stored.
Response handle_validate(const ReviewContext& ctx, std::int64_t detection_id, const ValidateBody& body,
                         const DecisionDelivery& deliver);

void register_validate_routes(Router& router, const ReviewContext& ctx, DecisionDelivery deliver);

}  // namespace quillo_tauri::server
