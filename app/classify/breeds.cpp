/*
 * Turns the breed classifier's guesses into stored breeds, and lets the user set or clear the
 * breed of one box. Naming a photo reads its unnamed boxes, gives the reader back, runs the
 * classifier with no connection held, and takes the writer only for one short transaction; the
 * backfill thread repeats that photo by photo. A user's edit runs in a fixed order under the
 * photo's decision lock: read, check, plan, commit, deliver, take the mark off. The guesses are
 * kept as JSON beside the breed, so clearing an edit can bring back the first guess without
 * running the model again.
 */
#include "app/classify/breeds.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/images/thumb_cache.h"
#include "app/runtime/journal.h"
#include "app/models/species_slot.h"
#include "app/classify/classify_context.h"
#include "app/review/decision_locks.h"
#include "core/support/applog.h"
#include "core/store/box_edits.h"
#include "core/store/detections.h"
#include "core/store/file_sync_pending.h"
#include "core/store/photo_source.h"
#include "core/support/atomic_file.h"
#include "core/recognition/breed/labels.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace bioclip = quillo_core::bioclip;
namespace db = quillo_core::db;
using quillo_core::applog::durable;
using quillo_core::inference::Detection;
using quillo_core::taxonomy::trim_ascii;

namespace {

// Takes the first guess as the pick, so the list must come best first. An empty list gives no
// pick, and the box is then left out of the writes.
std::optional<BreedPick> pick_of(std::span<const quillo_core::breed::BreedGuess> guesses) {
    if (guesses.empty()) return std::nullopt;
    return BreedPick{guesses.front().label, guesses.front().probability, breed_alts_json(guesses)};
}

// The detector box of a stored row, as the breed classifier takes it.
Detection stored_box(double x, double y, double w, double h) {
    // The row keeps a corner and a size, the classifier takes two corners: x 10, y 20, w 30, h 40
    // becomes (10, 20) to (40, 60). Class and confidence are fixed values, not read from the row.
    Detection d;
    d.classIndex = 0;
    d.confidence = 1.0f;
    d.x1 = static_cast<float>(x);
    d.y1 = static_cast<float>(y);
    d.x2 = static_cast<float>(x + w);
    d.y2 = static_cast<float>(y + h);
    return d;
}

// The label offered for a row: the validated species when it has text,
// else the top candidate's label.
std::optional<std::string> offered_label(const std::optional<std::string>& validated,
                                         const std::optional<std::string>& candidates) {
    if (validated) {
        // A species of blanks only falls through to the candidates. The text is returned as
        // stored, not trimmed.
        if (!trim_ascii(*validated).empty()) return *validated;
    }
    if (!candidates) return std::nullopt;
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // array, so broken JSON means no label instead of a throw.
    auto doc = nlohmann::json::parse(*candidates, nullptr, false);
    if (!doc.is_array() || doc.empty() || !doc[0].is_object()) return std::nullopt;
    auto it = doc[0].find("label");
    if (it == doc[0].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string breed_alts_json(std::span<const quillo_core::breed::BreedGuess> guesses) {
    // The ordered kind keeps "label" ahead of "p"; plain json would sort keys by name, which only
    // happens to give the same order here.
    auto arr = nlohmann::ordered_json::array();
    for (const auto& g : guesses) {
        nlohmann::ordered_json o;
        o["label"] = g.label;
        // Widening adds no precision: 0.9f is written as 0.8999999761581421, while 0.5f stays 0.5.
        // Cast back to float on a clear, it gives the same float again.
        o["p"] = static_cast<double>(g.probability);
        arr.push_back(std::move(o));
    }
    // Compact, with non-ASCII letters kept as UTF-8. The replace handler swaps invalid bytes for a
    // replacement character, where the default handler would throw.
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<BreedPick> breed_writeback(const bioclip::BioclipEngine& engine, std::span<const std::uint8_t> rgba,
                                         std::uint32_t width, std::uint32_t height, const Detection& box,
                                         std::span<const bioclip::SpeciesResult> candidates) {
    // Needed before front() below, which is undefined on an empty span.
    if (candidates.empty()) return std::nullopt;
    // Only the top candidate's label is offered: a dog in second place gets no breed here. No
    // result and an empty list both end as no pick.
    auto guesses = engine.breed_for(rgba, width, height, box, candidates.front().label, kBreedGuesses);
    if (!guesses) return std::nullopt;
    return pick_of(*guesses);
}

// Opens no transaction itself. name_breeds_for_image wraps the call in one, so the boxes of a
// photo are stored together or not at all.
quillo_core::Result<> store_breeds(db::Connection& conn, std::span<const BreedWrite> writes) {
    std::vector<quillo_core::store::BreedGuessWrite> rows;
    rows.reserve(writes.size());
    for (const auto& w : writes)
        rows.push_back({.detection_id = w.detection_id,
                        .breed = w.pick.label,
                        .breed_prob = w.pick.probability,
                        .breed_alts = w.pick.alts});
    return quillo_core::store::store_breed_guesses(conn, rows);
}

std::size_t name_breeds_for_image(const ClassifyContext& state, const bioclip::BioclipEngine& engine,
                                  std::string_view lr_id, std::optional<std::string_view> thumbnail_path) {
    // The picture comes before the query, so a photo whose thumbnail cannot be read or decoded
    // costs no database work.
    const auto path = images::thumb_read_path(state.thumbnails_dir, lr_id, thumbnail_path);
    auto bytes = quillo_core::read_file(path);
    if (!bytes) return 0;
    auto frame = quillo_core::inference::decode_jpeg_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!frame) return 0;

    struct Row {
        std::int64_t id;
        Detection box;
        std::optional<std::string> validated;
        std::optional<std::string> candidates;
    };
    std::vector<Row> rows;
    {
        auto r = state.read_pool->lock();
        // "breed IS NULL" leaves out boxes already named, so running this again takes up only what
        // remains. A candidates_geo of '[]' counts as absent and the plain candidates are used.
        // The LIKE tests are a coarse filter: "Canis lupus" in third place selects the row, yet
        // the classifier is then asked about the label offered_label picks.
        auto q = r->query(
            "SELECT d.id, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, d.validated_species, "
            "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates) FROM detections d JOIN images i ON i.id = "
            "d.image_id WHERE i.lr_id = ? AND d.breed IS NULL AND (d.candidates LIKE '%Canis lupus%' OR "
            "d.validated_species LIKE 'Canis lupus%')",
            db::params(lr_id));
        if (q) {
            quillo_core::best_effort(q->for_each([&](const db::Row& row) {
                auto id = row.opt_i64(0);
                auto x = row.opt_f64(1), y = row.opt_f64(2), w = row.opt_f64(3), h = row.opt_f64(4);
                // A row with a null id or coordinate is passed over; returning true goes on to the
                // next one. Rows gathered before a read error are still named.
                if (id && x && y && w && h) rows.push_back({*id, stored_box(*x, *y, *w, *h), row.opt_str(5), row.opt_str(6)});
                return true;
            }), fmt::format("breeds {}: boxes cut short", lr_id));
        }
    }  // the reader goes back before any classifier work

    std::vector<BreedWrite> writes;
    for (const auto& row : rows) {
        auto label = offered_label(row.validated, row.candidates);
        if (!label) continue;
        // The one decoded frame serves all boxes of the photo. A box without a label or guesses is
        // skipped and does not stop the others.
        auto guesses = engine.breed_for(frame->rgba, frame->width, frame->height, row.box, *label, kBreedGuesses);
        if (!guesses) continue;
        if (auto pick = pick_of(*guesses)) writes.push_back({row.id, std::move(*pick)});
    }
    if (writes.empty()) return 0;

    auto w = state.writer->lock();
    // The lambda gives TRY a function to return from. Any return before the commit destroys tx and
    // so rolls back, and the error reaches the single check below.
    auto stored = [&]() -> quillo_core::Result<> {
        auto tx = TRY(db::Transaction::begin(*w));
        TRY(store_breeds(*w, writes));
        return tx.commit();
    }();
    if (!stored) {
        // Rolled back: the boxes stay unnamed and the next pass offers them again.
        durable(fmt::format("[race] photo {}: races non enregistrees: {}", lr_id, stored.error().to_string()));
        return 0;
    }
    return writes.size();
}

bool spawn_breed_backfill(const ClassifyContext& state) {
    auto& flag = state.species->breed_backfill;
    // exchange sets the flag and reads its old value in one atomic step: of two callers arriving
    // together, one sees false and starts the thread, the other sees true and leaves.
    if (flag.exchange(true)) return false;
    try {
        // slot is a separate copy of the species pointer, so the flag can still be reached after
        // held is emptied. held is an optional so that it can be emptied before the thread's
        // captures are destroyed; changing it is why the lambda is mutable.
        std::thread([slot = state.species, held = std::optional<ClassifyContext>(state)]() mutable {
            // The flag goes down however the pass ends, and only once the
            // pass has let go of the state.
            struct ClearFlag {
                std::atomic<bool>& f;
                ~ClearFlag() { f.store(false); }
            } clear{slot->breed_backfill};
            // Declared after ClearFlag on purpose: locals are destroyed in reverse order, so the
            // state is let go first and the flag falls second. Swapped, a reader of the flag could
            // see false while the pass still holds the state.
            struct Release {
                std::optional<ClassifyContext>& s;
                ~Release() { s.reset(); }
            } release{held};
            // Names the thread's own copy. The parameter of the same name is a reference that may
            // be gone once the detached thread runs.
            const ClassifyContext& state = *held;
            try {
                auto engine = current_engine(*state.species);
                // Without an engine the pass ends quietly and the guards lower the flag, though
                // the caller was already told true: that means started, not that anything was
                // named.
                if (!engine) return;
                std::vector<std::pair<std::string, std::optional<std::string>>> photos;
                {
                    auto r = state.read_pool->lock();
                    // DISTINCT lists a photo with three unnamed dogs once, since
                    // name_breeds_for_image takes all its boxes together. The list is read whole
                    // first, so no reader is held during the slow part; each photo's boxes are
                    // queried again when its turn comes.
                    auto q = r->query(
                        "SELECT DISTINCT i.lr_id, i.thumbnail_path FROM images i JOIN detections d ON d.image_id = "
                        "i.id WHERE (d.candidates LIKE '%Canis lupus%' OR d.validated_species LIKE 'Canis lupus%') "
                        "AND d.breed IS NULL AND i.thumbnail_path IS NOT NULL");
                    if (q) {
                        quillo_core::best_effort(q->for_each([&](const db::Row& row) {
                            if (auto id = row.opt_str(0)) photos.emplace_back(*id, row.opt_str(1));
                            return true;
                        }), "[race] reprise: photo list cut short");
                    }
                }
                durable(fmt::format("[race] reprise: {} photo(s) a nommer", photos.size()));
                std::size_t named = 0;
                // Each photo commits on its own, so an interrupted pass keeps what it has stored,
                // and the next one selects only boxes still without a breed.
                for (const auto& [lr_id, thumb] : photos)
                    named += name_breeds_for_image(state, *engine, lr_id,
                                                   thumb ? std::optional<std::string_view>(*thumb) : std::nullopt);
                durable(fmt::format("[race] reprise terminee: {} zone(s) nommee(s)", named));
            } catch (...) {
                // An exception leaving a thread's function would end the process through
                // std::terminate, so it stops here.
                quillo_core::log_caught("[race] reprise interrompue");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The thread never started, so no ClearFlag exists to do this. Left up, the flag would
        // make every later call return false.
        flag.store(false);
        durable(fmt::format("[race] reprise impossible: {}", e.what()));
        return false;
    }
    return true;
}

bool breed_module_loaded(const ClassifyContext& state) {
    auto engine = current_engine(*state.species);
    return engine && engine->breed_loaded();
}

namespace {

// The species a box stands for: the user's decision, else its top candidate.
std::optional<std::string> effective_species(const std::optional<std::string>& validated, const std::string& state,
                                             const std::string& candidates) {
    // Unlike in offered_label, the validated text counts only once the box is decided. In any
    // other state the top candidate rules, and a decided box without a species gives none, which
    // the caller refuses as not a dog.
    if (state == "validated" || state == "overridden") return validated;
    return offered_label(std::nullopt, candidates);
}

}  // namespace

std::expected<nlohmann::json, BreedEditError> apply_detection_breed(const ClassifyContext& state,
                                                                    std::int64_t detection_id,
                                                                    const std::optional<std::string>& breed,
                                                                    const BreedEditHooks& hooks) {
    namespace store = quillo_core::store;
    // This first read only finds out which photo's lock to take. The row itself is read after the
    // lock is held, because it may change during the wait.
    std::int64_t image_id = 0;
    {
        auto r = state.read_pool->lock();
        auto owner = store::box_owner(*r, detection_id);
        if (!owner) {
            durable(fmt::format("breed of detection {}: {}", detection_id, owner.error().to_string()));
            return std::unexpected(BreedEditError{500, "internal error"});
        }
        if (!*owner) return std::unexpected(BreedEditError{404, "no such detection"});
        image_id = (*owner)->image_id;
    }
    // A breed edit is a decision on the photo like a validation: planned
    // from the stored row, stored, then delivered, all under the photo's
    // decision lock, or a validation delivering meanwhile could leave its
    // older lineage in the file after this one.
    DecisionLocks::Guard held;
    // The guard lives at function scope, so the lock lasts through the delivery until the reply is
    // built. The reader above has gone back before this wait. Without locks in the context the
    // edit goes on unguarded.
    if (state.decision_locks) held = state.decision_locks->photo(image_id);

    std::optional<db::Row> row;
    std::optional<std::string> lr_id;
    {
        auto r = state.read_pool->lock();
        // The column order is relied on below: 0 validated species, 1 state, 2 candidates, 3
        // guesses.
        auto q = r->query_row(
            "SELECT validated_species, state, COALESCE(NULLIF(candidates_geo, '[]'), candidates, '[]'), breed_alts "
            "FROM detections WHERE id = ?",
            db::params(detection_id));
        if (!q) {
            durable(fmt::format("breed of detection {}: {}", detection_id, q.error().to_string()));
            return std::unexpected(BreedEditError{500, "internal error"});
        }
        row = std::move(*q);
        // A row may still come with no lr_id. The breed is then stored, but no mark is made and
        // "fileSync" is null.
        if (row) {
            auto id = store::detection_lr_id(*r, detection_id);
            if (!id) {
                durable(fmt::format("breed of detection {}: {}", detection_id, id.error().to_string()));
                return std::unexpected(BreedEditError{500, "internal error"});
            }
            lr_id = std::move(*id);
        }
    }
    if (!row) return std::unexpected(BreedEditError{404, "no such detection"});
    const auto species = effective_species(row->opt_str(0), row->str(1), row->str(2, "[]"));
    // Checked for a clear as well as for a set, so a box whose species is no longer a dog refuses
    // both.
    if (!species || !quillo_core::breed::is_dog(*species)) return std::unexpected(BreedEditError{409, "not a dog"});

    std::optional<std::string> label;
    std::optional<float> probability;
    bool manual = false;
    // No value, "" and "   " all become empty here, and empty means clear.
    const auto wanted = breed ? std::string(trim_ascii(*breed)) : std::string();
    if (!wanted.empty()) {
        // The stored text is the label returned here, not the user's spelling. A breed set by hand
        // gets probability 1.
        auto known = quillo_core::breed::canonical_label(wanted);
        if (!known) return std::unexpected(BreedEditError{400, fmt::format("{} is not a known breed", wanted)});
        label = std::move(*known);
        probability = 1.0f;
        manual = true;
    } else if (auto alts = row->opt_str(3)) {
        // Back to the classifier's best guess.
        auto doc = nlohmann::json::parse(*alts, nullptr, false);
        if (doc.is_array() && !doc.empty() && doc[0].is_object()) {
            auto l = doc[0].find("label");
            auto p = doc[0].find("p");
            if (l != doc[0].end() && l->is_string() && p != doc[0].end() && p->is_number()) {
                label = l->get<std::string>();
                probability = static_cast<float>(p->get<double>());
            }
        }
    }

    // Three states: none means no plan was made, false a plan that writes no keywords, true one
    // that does. Only none skips the mark and the delivery; the stored row gets false for the
    // first two alike.
    std::optional<bool> plan;
    if (hooks.plan) {
        // Stored without its keyword change, the breed would be in the
        // database while the photo keeps the old lineage, and nothing would
        // tell: the edit is refused whole.
        auto planned = hooks.plan(detection_id, label, probability);
        if (!planned) {
            durable(fmt::format("breed of detection {}: no keyword plan: {}", detection_id, planned.error().to_string()));
            return std::unexpected(BreedEditError{500, planned.error().to_string()});
        }
        plan = *planned;
    }

    std::optional<store::PendingMark> premarked;
    {
        // The writer is held for this block only, so the delivery below does not keep other
        // writers waiting. It is locked before tx begins, so on an early return the rollback runs
        // while the writer is still held.
        auto w = state.writer->lock();
        // The cause goes to the log; the reply says only "internal error".
        auto failed = [&](const quillo_core::Error& e) {
            durable(fmt::format("breed of detection {}: {}", detection_id, e.to_string()));
            return std::unexpected(BreedEditError{500, "internal error"});
        };
        // The breed, its journal row and the owed-write mark commit together:
        // the change feed tells every stored edit, and a crash before the
        // delivery leaves the photo for the replay instead of with a stale
        // lineage. The transaction rolls back when it goes out of scope
        // uncommitted.
        auto tx = db::Transaction::begin(*w);
        if (!tx) return failed(tx.error());
        auto u = store::set_detection_breed(*w, detection_id, label, probability, manual, plan.value_or(false));
        if (!u) return failed(u.error());
        if (*u == 0) return std::unexpected(BreedEditError{404, "no such detection"});  // deleted meanwhile
        // A photo listed already owes older writes too: its row is left alone.
        if (plan && lr_id) {
            const std::string photos[] = {*lr_id};
            auto marked = store::mark_file_sync_pending_new(*w, photos, store::file_road_kinds());
            if (!marked) return failed(marked.error());
            // An empty list means the photo was listed before this edit. premarked then stays
            // unset, deliver is told false, and the older mark is not taken off below. Otherwise
            // seen() is kept to recognise this very mark later.
            if (!marked->empty()) premarked = marked->front().seen();
        }
        // Written before the commit, so a failure here also undoes the breed and the mark.
        if (!journal::record_change_for_detection(*w, *state.journal_writes, detection_id,
                                                  journal::ChangeKind::detections_changed))
            return std::unexpected(BreedEditError{500, "the change journal could not be written"});
        if (auto c = tx->commit(); !c) return failed(c.error());
        state.journal_writes->notify_all();  // waiters woken before the commit read again
    }

    if (plan) {
        // A missing deliver hook counts as written, so an edit with only a plan still takes its
        // mark off.
        bool written = !hooks.deliver || hooks.deliver(premarked.has_value());
        // The call stands left of && so that the metadata is rewritten even after a failed
        // delivery; with the operands swapped it would be skipped.
        if (hooks.rewrite_metadata) written = hooks.rewrite_metadata() && written;
        // Written whole: the mark this edit made comes off. A failed write
        // keeps it for the replay, and so does a marking another writer made
        // since (a failed replay or metadata write).
        if (written && premarked) {
            auto w = state.writer->lock();
            // A failure here is only logged: the breed is already committed and the mark merely
            // stays.
            if (auto cleared = store::clear_file_sync_pending_if(*w, *lr_id, *premarked); !cleared)
                durable(fmt::format("breed of detection {}: cannot clear the owed write of {}: {}", detection_id,
                                    *lr_id, cleared.error().to_string()));
        }
    }

    nlohmann::json out;
    // True once the breed is committed, even if the delivery failed.
    out["ok"] = true;
    // Absent values are sent as null, so the keys are present in each reply. A clear with no
    // usable guesses gives breed null, breedProb null and breedManual false.
    out["breed"] = label ? nlohmann::json(*label) : nlohmann::json(nullptr);
    out["breedProb"] = probability ? nlohmann::json(static_cast<double>(*probability)) : nlohmann::json(nullptr);
    out["breedManual"] = manual;
    // Asked last, after the delivery and the clearing of the mark, so the summary is taken once
    // both are over.
    out["fileSync"] = lr_id && hooks.file_sync ? hooks.file_sync(*lr_id) : nlohmann::json(nullptr);
    return out;
}

}  // namespace quillo_tauri::server
