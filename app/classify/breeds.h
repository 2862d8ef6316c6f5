// Dog breeds: what the breed classifier's guesses become on a box, the
// writer of the breed columns, the naming of one photo's dogs from its
// thumbnail and the background pass that names the dogs analysed before the
// breed module was installed.
//
// The automatic writers never touch a breed the user chose (`breed_manual`),
// only its list of guesses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/recognition/bioclip/engine.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/inference/detector.h"
#include "app/classify/classify_context.h"

namespace quillo_tauri::server {

// The best guess of the classifier with all its guesses as breed_alts text.
struct BreedPick {
    std::string label;
    float probability = 0;
    std::string alts;  // breed_alts JSON text
};

// What the automatic writers store for one box.
struct BreedWrite {
    std::int64_t detection_id = 0;
    BreedPick pick;
};

// The guesses offered for one box.
inline constexpr std::size_t kBreedGuesses = 3;

// [{"label":…,"p":…},…] in guess order; p is the probability widened to a double.
std::string breed_alts_json(std::span<const quillo_core::breed::BreedGuess> guesses);

// The breed of a freshly classified box: (label, probability, alternatives)
// of the classifier's guesses for its top candidate; none without
// candidates, for a label that is not a dog, or without a breed classifier.
std::optional<BreedPick> breed_writeback(const quillo_core::bioclip::BioclipEngine& engine,
                                          std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, const quillo_core::inference::Detection& box,
                                          std::span<const quillo_core::bioclip::SpeciesResult> candidates);

// Writes the breeds on the caller's writer connection, inside the caller's
// transaction, in list order. The first failed statement ends the writes
// with its error: it has aborted the caller's transaction.
quillo_core::Result<> store_breeds(quillo_core::db::Connection& conn, std::span<const BreedWrite> writes);

// Names the unnamed dog boxes of one photo from its cached thumbnail and
// stores them in one transaction; the number of boxes named (0 when the
// thumbnail is unreadable, nothing was named, or the write was rolled back).
std::size_t name_breeds_for_image(const ClassifyContext& state, const quillo_core::bioclip::BioclipEngine& engine,
                                  std::string_view lr_id, std::optional<std::string_view> thumbnail_path);

// Starts the breed backfill thread unless one runs; true when it started.
bool spawn_breed_backfill(const ClassifyContext& state);

// A species engine is loaded and has a breed classifier.
bool breed_module_loaded(const ClassifyContext& state);

// What the keyword and file-metadata subsystems do around a manual breed
// edit. Unset members do nothing.
struct BreedEditHooks {
    // Plans the keyword change of the box before anything is written (so
    // the planner still sees the previous breed), given the new label (none
    // when cleared) and probability; none without a plan, else whether the
    // plan writes keywords. An error (the plan could not be made) refuses
    // the edit: nothing is stored.
    std::function<quillo_core::Result<std::optional<bool>>(std::int64_t detection_id,
                                                           const std::optional<std::string>& label,
                                                           std::optional<float> probability)>
        plan;
    // Carry the planned change to the photo's source, then rewrite the
    // photo's text metadata; run after the commit, outside the writer lock,
    // only with a plan. Each answers whether every write it made succeeded.
    // `owed_write_listed`: the edit holds the photo's owed-write mark, so the
    // delivery neither marks it again nor takes it off.
    std::function<bool(bool owed_write_listed)> deliver;
    std::function<bool()> rewrite_metadata;
    // The photo's file write summary ("fileSync" of the reply).
    std::function<nlohmann::json(std::string_view lr_id)> file_sync;
};

struct BreedEditError {
    int status = 500;
    std::string message;
};

// Sets (a breed given and not blank) or clears the user's breed of one dog
// box. Clearing restores the classifier's best guess from breed_alts (or
// nothing). Replies {"ok","breed","breedProb","breedManual","fileSync"}; errors:
// 404 "no such detection", 409 "not a dog", 400 "{} is not a known breed",
// 500 with the planner's error when the keyword change cannot be planned,
// 500 "internal error" when the write fails (its cause goes to the log),
// 500 "the change journal could not be written".
//
// Holds the photo's decision lock (when the context has the locks) from
// before the plan until the delivery has returned. The breed, its journal
// row and, with a plan, the owed-write mark of a photo whose file takes the
// keywords commit in one transaction; a failed statement rolls it all back.
// The mark made here comes off once the keywords and metadata are written
// whole; a failed write, or a marking by another writer since, keeps it.
std::expected<nlohmann::json, BreedEditError> apply_detection_breed(const ClassifyContext& state,
                                                                    std::int64_t detection_id,
                                                                    const std::optional<std::string>& breed,
                                                                    const BreedEditHooks& hooks = {});

}  // namespace quillo_tauri::server
