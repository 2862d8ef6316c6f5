// Confirming, changing or clearing the regional form of a confirmed
// detection: the form is checked against the taxonomy, stored, journalled,
// and the keyword change it plans is delivered to the photo's source once
// the change is committed. The review routes of one box and of a batch of
// boxes are its callers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/keywords/keywords_context.h"

namespace quillo_tauri::server::keywords {

// What the file write-back does around a form change. Unset members do
// nothing (and the file summary is null).
struct FormWriteBack {
    // Rewrites the photo's templated text fields; runs after the keywords
    // were delivered, only when a keyword change was planned. False when
    // the photo was left owing the write.
    std::function<bool(std::string_view lr_id)> rewrite_metadata;
    // The photo's file write summary, the success value.
    std::function<nlohmann::ordered_json(std::string_view lr_id)> file_sync;
};

struct FormEditError {
    unsigned status = 500;
    std::string message;
};

// Whether a form change takes its photo's decision lock (review/
// decision_locks.h) or runs inside a decision whose caller holds it.
enum class PhotoLock { take, held_by_caller };

// Sets `form` (a trinomial; absent or blank clears) on box `detection_id`,
// holding the photo's decision lock from the plan to the delivery.
// Refusals: 404 "no such detection"; 409 "confirm the species first" for a
// box not validated or overridden; 400 "<form> is not a form of <species>"
// (also while no taxonomy is loaded); 409 when the box changed between the
// check and the write (nothing is stored or delivered); 500 when the keyword
// change cannot be planned or the write fails (nothing is stored). The
// success value is the photo's file write summary, or null.
std::expected<nlohmann::ordered_json, FormEditError> apply_detection_form(const KeywordsContext& ctx,
                                                                  std::int64_t detection_id,
                                                                  const std::optional<std::string>& form,
                                                                  const FormWriteBack& write_back = {},
                                                                  PhotoLock photo_lock = PhotoLock::take);

}  // namespace quillo_tauri::server::keywords
