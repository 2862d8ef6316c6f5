// The `detections` rows: the boxes of the analysis road and the
// classification's writes on them. Every function runs on the connection the
// caller holds (the writer), inside the caller's transaction when it opened
// one; none opens a transaction of its own. A failed statement is returned,
// and inside a transaction the caller must roll back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The boxes a re-analysis may replace: undecided, not drawn by hand, with no
// validated species text and no breed chosen by hand. Every other box is
// preserved.
inline constexpr std::string_view kReplaceableBox =
    "state = 'to_review' AND COALESCE(manual, FALSE) = FALSE AND "
    "NULLIF(TRIM(COALESCE(validated_species, '')), '') IS NULL AND COALESCE(breed_manual, FALSE) = FALSE";

// A box that has no species candidates yet. The classification's writes are
// guarded by it, so a box another writer named meanwhile keeps its names.
inline constexpr std::string_view kUnclassified = "(candidates IS NULL OR candidates IN ('', '[]'))";

// What species identification made of a box before it was stored, written
// by the box's own INSERT: the same values its later writes would leave (a
// value not given stays NULL, as in a box those writes never touched).
struct BoxNaming {
    std::string candidates = "[]";
    std::optional<bool> insect_gated{};
    std::optional<bool> low_quality_gated{};
    std::optional<bool> low_quality{};
    std::optional<std::int64_t> crop_long_px{};
    std::optional<double> crop_sharpness{};
    std::optional<std::int64_t> bioclip_attempts{};
    std::optional<std::string> breed{};
    std::optional<double> breed_prob{};
    std::optional<std::string> breed_alts{};
    std::optional<double> iucn_rarity_score{};
};

// A fresh detector box of the analysis road, stored undecided ('to_review')
// with no candidates, or with `naming` when it was identified beforehand.
struct NewDetection {
    double bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;
    std::string animal_class{};
    std::string focus_label{};
    double rtdetr_confidence = 0;
    std::optional<double> aesthetics_score{};
    std::optional<double> focus_score{};
    std::optional<BoxNaming> naming{};
};

// Inserts `boxes` for photo `image_id` of session `session_id`, in their
// order, through one appender, each with its naming when it has one;
// nothing when there is none. With `ids` (one per box, from
// `next_detection_ids`) the boxes take those ids. A failure part way may
// leave the earlier boxes written: run it inside a transaction, which the
// failure aborts.
Result<> insert_detections(db::Connection& conn, std::int64_t image_id, std::int64_t session_id,
                           std::span<const NewDetection> boxes, std::span<const std::int64_t> ids = {});

// The boxes of one photo for `insert_photos_detections`.
struct PhotoBoxes {
    std::int64_t image_id = 0;
    std::int64_t session_id = 0;
    std::span<const NewDetection> boxes;
    std::span<const std::int64_t> ids;  // empty, or one per box
};
// The boxes of several photos, each photo's as `insert_detections` writes
// them, through one appender per kind of photo (those with a named box and
// those without, whose rows keep the columns' defaults).
Result<> insert_photos_detections(db::Connection& conn, std::span<const PhotoBoxes> photos);

// `n` fresh box ids, drawn from the ids' sequence in one statement, so that
// what refers to the boxes can be written with them.
Result<std::vector<std::int64_t>> next_detection_ids(db::Connection& conn, std::size_t n);

// The ids of every box of photo `image_id`, in id order.
Result<std::vector<std::int64_t>> detection_ids_of_image(db::Connection& conn, std::int64_t image_id);

// Forgets every box of photo `image_id` and every zone refused on `lr_id`.
Result<> forget_photo_boxes(db::Connection& conn, std::int64_t image_id, std::string_view lr_id);

// Gives up species identification on every box still waiting for it: not
// manual, at or above the detector floor `floor` (or without a stored
// confidence), without candidates, held back by no gate and tried fewer
// than 3 times. Those boxes get 3 attempts; the number changed.
Result<std::int64_t> give_up_pending_identification(db::Connection& conn, float floor);

// The ids of the photos that hold at least one box, ascending.
Result<std::vector<std::int64_t>> images_with_detections(db::Connection& conn);

// Records that photo `image_id` was analysed now.
Result<> stamp_analysed_now(db::Connection& conn, std::int64_t image_id);

// Whether photo `image_id` has any box.
Result<bool> has_detections(db::Connection& conn, std::int64_t image_id);

// Removes the replaceable boxes (`kReplaceableBox`) of photo `image_id`.
Result<> delete_replaceable_detections(db::Connection& conn, std::int64_t image_id);

// Forgets the geographic verdicts (`candidates_geo`) of every box of photo
// `image_id`.
Result<> clear_geo_verdicts(db::Connection& conn, std::int64_t image_id);

// A stored box: its id and its rectangle (a NULL coordinate reads as 0).
struct StoredBox {
    std::int64_t id = 0;
    double x = 0, y = 0, w = 0, h = 0;
};

// The boxes of photo `lr_id` a person settled (validated, overridden or
// rejected) or drew by hand: those that follow the photo when its frame
// changes.
Result<std::vector<StoredBox>> decided_boxes(db::Connection& conn, std::string_view lr_id);

// ------------------------------------------------------------ geographic verdicts
// `candidates_geo` holds a box's candidates as weighed by where the photo was
// taken (a JSON text). Each write returns the number of rows changed.

// Stores the verdict of box `id`, whatever it held.
Result<std::int64_t> set_geo_verdict(db::Connection& conn, std::int64_t id, std::string_view verdict);
// Stores the verdict of box `id` only where it has none, so a verdict
// written since the box was read is never overwritten.
Result<std::int64_t> set_geo_verdict_if_unset(db::Connection& conn, std::int64_t id, std::string_view verdict);
// Stores the verdict of box `id` only while its candidates are still
// `candidates`, the text the verdict was computed from.
Result<std::int64_t> set_geo_verdict_for_candidates(db::Connection& conn, std::int64_t id, std::string_view verdict,
                                                    std::string_view candidates);
// One verdict for `set_geo_verdicts_for_candidates`.
struct GeoVerdictWrite {
    std::int64_t id = 0;
    std::string_view verdict;
    std::string_view candidates;
};
// `set_geo_verdict_for_candidates` for many boxes in one statement (a
// statement each would scan the table for each box). Returns the ids of the
// boxes whose verdict was stored. Boxes are told apart by id: the same id
// twice is refused.
Result<std::vector<std::int64_t>> set_geo_verdicts_for_candidates(db::Connection& conn,
                                                                  std::span<const GeoVerdictWrite> rows);
// Forgets every verdict whose text matches the LIKE pattern `pattern` (the
// mark one kind of verdict carries).
Result<std::int64_t> clear_geo_verdicts_like(db::Connection& conn, std::string_view pattern);
// Forgets the verdicts of every box of photo `lr_id`.
Result<std::int64_t> clear_geo_verdicts_of_photo(db::Connection& conn, std::string_view lr_id);

// ------------------------------------------------------------ keyword naming reads
// What the keywords of one box are named from. Each answers none when the
// box does not exist; a failed read is an error.

// The confirmed regional form of box `id`, as stored; none when NULL.
Result<std::optional<std::string>> detection_validated_form(db::Connection& conn, std::int64_t id);

// The breed the classifier (or the user) gave box `id`, with its probability.
struct StoredBreed {
    std::optional<std::string> breed;
    std::optional<float> breed_prob;
};
Result<std::optional<StoredBreed>> detection_breed(db::Connection& conn, std::int64_t id);

// The candidates box `id` is named from: the geographically re-ranked ones
// when there are any, else the classifier's, else "[]".
Result<std::optional<std::string>> detection_naming_candidates(db::Connection& conn, std::int64_t id);

// Moves box `id` to (x, y, w, h) and records whether it left the frame.
Result<> move_detection_box(db::Connection& conn, std::int64_t id, float x, float y, float w, float h,
                            bool out_of_frame);

// ------------------------------------------------------------ classification

// Species candidates (a JSON array text) for one box.
struct CandidateWrite {
    std::int64_t detection_id = 0;
    std::string candidates{};  // the stored JSON text
};

// Stores each box's candidates (clearing its geographic verdicts and its
// insect parking) while the box is still unclassified; the positions in
// `writes` of the boxes really written, in order.
Result<std::vector<std::size_t>> store_candidates_if_unclassified(db::Connection& conn,
                                                                  std::span<const CandidateWrite> writes);

// Stores each box's candidates and forgets its geographic verdicts, whatever
// it held.
Result<> replace_candidates(db::Connection& conn, std::span<const CandidateWrite> writes);

// Removes the boxes `ids` that are still unclassified and replaceable (see
// kReplaceableBox: a box with a typed species or a hand-chosen breed is
// kept though undecided); the ids removed, in order.
Result<std::vector<std::int64_t>> delete_rejected_boxes(db::Connection& conn, std::span<const std::int64_t> ids);

// The gates that hold an unclassified box back with empty candidates.
enum class BoxGate { insect, blur, low_quality };
// Marks the still unclassified boxes `ids` as held back by `gate`; the
// insect gate leaves preserved boxes (not kReplaceableBox) alone.
Result<> hold_back_boxes(db::Connection& conn, BoxGate gate, std::span<const std::int64_t> ids);

// The measured quality of one box's crop.
struct CropQualityWrite {
    std::int64_t detection_id = 0;
    std::int64_t crop_long_px = 0;
    double crop_sharpness = 0;
    bool low_quality = false;
};
Result<> store_crop_quality(db::Connection& conn, std::span<const CropQualityWrite> writes);

// The classifier's breed guess for one box.
struct BreedGuessWrite {
    std::int64_t detection_id = 0;
    std::string breed{};
    float breed_prob = 0;
    std::string breed_alts{};  // JSON array text of the alternatives
};
// Stores each guess; a breed chosen by hand keeps its breed and probability
// (only the alternatives are refreshed).
Result<> store_breed_guesses(db::Connection& conn, std::span<const BreedGuessWrite> writes);

// Sets the confirmed regional form of box `id` (none clears it), raising
// `keywords_written` when `mark_keywords_written`, only while the box is
// still confirmed (validated or overridden) with `species` and the form
// `planned_from` that the caller decided on: a box reopened, rejected,
// renamed or given another form meanwhile is left alone. The number of rows
// changed (0 or 1).
Result<std::int64_t> set_detection_form_if(db::Connection& conn, std::int64_t id,
                                           const std::optional<std::string>& form, bool mark_keywords_written,
                                           std::string_view species, const std::optional<std::string>& planned_from);

// Sets the breed of box `id` (by hand or back to the classifier's guess);
// `keywords_written` is raised when `mark_keywords_written`, never lowered.
// The number of rows changed.
Result<std::int64_t> set_detection_breed(db::Connection& conn, std::int64_t id,
                                         const std::optional<std::string>& breed, std::optional<float> breed_prob,
                                         bool breed_manual, bool mark_keywords_written);

// Records that box `id`'s keywords were written on request.
Result<> mark_keywords_written(db::Connection& conn, std::int64_t id);

// ------------------------------------------------------------ keyword decisions
// What a box's keywords are planned from: the decision on it and whether
// its keywords were written. The keyword planners read these before the
// decision changes.

struct KeywordDecision {
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    std::string candidates = "[]";  // the stored JSON text, "[]" when NULL
    std::optional<std::string> validated_species{};
    std::string state{};  // "" when NULL
    bool keywords_written = false;  // NULL reads as false
};

// The decision on box `id`; none when it has no row.
Result<std::optional<KeywordDecision>> keyword_decision(db::Connection& conn, std::int64_t id);

// What planning the keywords of a decision on a box reads about the box:
// its decision, its photo's identifier (none when NULL or without a photo
// row), its confirmed form text and its stored breed, as they are now.
struct BoxPlanFacts {
    KeywordDecision decision;
    std::optional<std::string> lr_id{};
    std::optional<std::string> validated_form{};
    StoredBreed breed{};
};

// The facts of every box of `ids` that has a row, by ascending id, in one
// statement. A failed read is an error, never "no boxes".
Result<std::vector<BoxPlanFacts>> box_plan_facts(db::Connection& conn, std::span<const std::int64_t> ids);

// Which boxes of a photo `keyword_decisions_of_image` lists.
enum class KeywordBoxes {
    all,                   // every box
    written,               // boxes whose keywords were written
    written_or_validated,  // those and the validated or overridden ones
};

// The decisions on the boxes of photo `image_id` that `which` selects,
// except those in `leave_out`, by ascending id. A failed read is an error:
// callers protect the keywords of these boxes and must never take a failure
// for "no boxes".
Result<std::vector<KeywordDecision>> keyword_decisions_of_image(db::Connection& conn, std::int64_t image_id,
                                                                KeywordBoxes which,
                                                                std::span<const std::int64_t> leave_out = {});

// ------------------------------------------------------------ keyword shapes

// A box whose keywords a photo may carry, with everything its keywords
// were named from.
struct CountedBox {
    std::int64_t id = 0;
    std::string candidates = "[]";  // stored JSON text, "[]" when NULL
    std::string candidates_geo{};   // "" when NULL
    std::optional<std::string> validated_species{};
    std::string state{};  // "" when NULL
    std::optional<std::string> validated_form{};
    std::optional<std::string> breed{};
};

// The boxes of photo `image_id` that are validated or overridden or whose
// keywords were written, by ascending id.
Result<std::vector<CountedBox>> counted_boxes_of_image(db::Connection& conn, std::int64_t image_id);

// Releases every box the insect gate holds back (once the insect index is
// in); the number released.
Result<std::int64_t> release_insect_gated(db::Connection& conn);

// Boxes named a dog (by a candidate or by the user) that have no breed yet.
Result<std::int64_t> count_dogs_without_breed(db::Connection& conn);

// Boxes at or above the detector threshold (or of unknown confidence) that
// the advanced focus module has not scored yet.
Result<std::int64_t> count_focus_advanced_unscored(db::Connection& conn, float min_confidence);

}  // namespace quillo_core::store
