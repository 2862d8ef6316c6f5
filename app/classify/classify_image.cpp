#include "app/classify/classify_image.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "app/classify/bounded.h"
#include "app/classify/breeds.h"
#include "app/classify/classify_hooks.h"
#include "core/db/gate.h"
#include "app/runtime/journal.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/runtime/perf.h"
#include "app/review/photo_vote.h"
#include "app/quality/aesthetics_pass.h"
#include "app/quality/focus_pass.h"
#include "app/classify/rarity.h"
#include "app/places/geo_prior_pass.h"
#include "app/classify/classify_context.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/support/applog.h"
#include "core/recognition/bioclip/result_json.h"
#include "core/quality/crop_quality.h"
#include "core/migrations/settings.h"
#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/support/guarded.h"
#include "core/stacks/stack_species/embeddings.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace bioclip = quillo_core::bioclip;
namespace store = quillo_core::store;
using quillo_core::Result;
using quillo_core::applog::durable;
using quillo_core::database_migrations::get_setting_flag;
using quillo_core::inference::Detection;

namespace detail {

namespace {
quillo_core::Guarded<std::function<void(std::string_view)>>& write_probe() {
    static quillo_core::Guarded<std::function<void(std::string_view)>> probe;
    return probe;
}
}  // namespace

void set_classify_write_probe(std::function<void(std::string_view step)> probe) {
    write_probe().set(std::move(probe));
}

void classify_write_step(std::string_view step) {
    auto probe = write_probe().get();
    if (probe) probe(step);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The catalog of photos added one by one, outside any source.
constexpr std::string_view kIndependentFiles = "__independent_files__";

// The pause asked of a running batch when identification is switched off:
// going on would replace species already found with unnamed boxes.
constexpr std::string_view kSpeciesIdOffReason = "species_id_off";
constexpr std::string_view kSpeciesIdOffMessage =
    "L'analyse s'arrête au lieu de continuer sans identification : elle remplacerait des espèces déjà trouvées "
    "par des zones sans nom.";

// A box that no identification gate holds back, in SQL.
constexpr std::string_view kNotGated =
    "COALESCE(insect_gated, FALSE) = FALSE AND COALESCE(blur_gated, FALSE) = FALSE "
    "AND COALESCE(low_quality_gated, FALSE) = FALSE";

// The one statement that counts a failed attempt, on the boxes `where` selects.
Result<std::int64_t> bump_attempts_where(db::Connection& conn, std::string_view where, const db::Params& params) {
    return conn.execute(
        fmt::format("UPDATE detections SET bioclip_attempts = COALESCE(bioclip_attempts, 0) + 1 WHERE {}", where),
        params);
}

struct BoxRow {
    std::int64_t id = 0;
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::string animal_class;
    std::optional<std::string> focus_label_advanced;
};

struct CropRecord {
    std::int64_t id = 0;
    quillo_core::crop_quality::CropQuality quality;
};

// Everything one photo gains, gathered while its boxes are processed and
// written in one transaction afterwards.
struct PhotoWrites {
    std::vector<CandidateWrite> candidates;
    std::vector<std::int64_t> no_candidates;
    std::vector<std::int64_t> parked;
    std::vector<std::int64_t> blurry;
    std::vector<CropRecord> crops;
    std::vector<std::int64_t> low_quality;
    std::vector<BreedWrite> breeds;
    std::vector<VoteEntry> votes;
    std::vector<CropEmbedding> embeddings;
    // The engine failed on these: one more failed attempt each.
    std::vector<std::int64_t> failed;
};

Detection detection_from_row(const BoxRow& row) {
    return quillo_core::inference::detection_from_row(row.animal_class, row.x1, row.y1, row.x2, row.y2);
}

float as_f32(const db::Row& r, std::size_t col) { return static_cast<float>(r.f64(col)); }

// The photo's row id and its boxes that still wait for candidates.
struct Selection {
    std::int64_t image_id = 0;
    std::vector<BoxRow> boxes;
    bool low_quality_gate = false;
    bool blur_gate = false;
    bool stacks = true;  // the crop embeddings are kept
};

Result<std::optional<Selection>> select_boxes(const ClassifyContext& state, std::string_view lr_id,
                                              float min_confidence) {
    auto r = state.read_pool->lock();
    auto id = TRY_CTX("find the photo", quillo_core::store::find_image_id(*r, lr_id));
    if (!id) return std::optional<Selection>{};
    Selection sel;
    sel.image_id = *id;
    auto q = TRY_CTX("select the boxes",
                     r->query("SELECT id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, focus_label_advanced "
                              "FROM detections WHERE image_id = ? AND COALESCE(manual, FALSE) = FALSE "
                              "AND (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?) "
                              "AND (candidates IS NULL OR candidates IN ('', '[]')) "
                              "AND COALESCE(insect_gated, FALSE) = FALSE AND COALESCE(blur_gated, FALSE) = FALSE "
                              "AND COALESCE(low_quality_gated, FALSE) = FALSE",
                              db::params(*id, min_confidence)));
    auto rows = TRY_CTX("select the boxes", q.rows());
    for (const auto& row : rows) {
        BoxRow b;
        b.id = row.i64(0);
        b.x1 = as_f32(row, 1);
        b.y1 = as_f32(row, 2);
        b.x2 = b.x1 + as_f32(row, 3);
        b.y2 = b.y1 + as_f32(row, 4);
        b.animal_class = row.str(5);
        b.focus_label_advanced = row.opt_str(6);
        sel.boxes.push_back(std::move(b));
    }
    // The gate switches are read once for the whole photo.
    sel.low_quality_gate = get_setting_flag(*r, "low_quality_gate_enabled", false);
    sel.blur_gate = get_setting_flag(*r, "focus_advanced_gate_enabled", false);
    // Read here rather than in the photo's write, which holds the writer.
    sel.stacks = get_setting_flag(*r, "stacks_enabled", true);
    return std::optional<Selection>{std::move(sel)};
}

// Names the selected boxes from the photo's pixels: crop quality and its
// gate for each, then the engine on each box no gate holds back. Nothing is
// written; a failed attempt is counted by the caller's writes.
PhotoWrites identify_boxes(const ClassifyContext& state, const std::shared_ptr<bioclip::BioclipEngine>& engine,
                           std::string_view lr_id, std::span<const std::uint8_t> pixels, std::uint32_t width,
                           std::uint32_t height, const Selection& sel, double decode_ms,
                           std::optional<std::string_view> prep_label) {
    PhotoWrites w;
    std::unordered_set<std::int64_t> low_quality_ids;
    for (const auto& row : sel.boxes) {
        const auto q = quillo_core::crop_quality::assess(pixels, width, height, detection_from_row(row));
        w.crops.push_back({row.id, q});
        if (sel.low_quality_gate && q.low_quality) {
            w.low_quality.push_back(row.id);
            low_quality_ids.insert(row.id);
        }
    }

    const auto started = Clock::now();
    // One copy of the pixels, shared with every box worker: a worker left
    // behind after a time-out can still read it.
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(pixels.begin(), pixels.end());
    double preprocess_ms = 0, encode_ms = 0, search_ms = 0;

    for (const auto& row : sel.boxes) {
        if (sel.blur_gate && row.focus_label_advanced == "blurry") {
            w.blurry.push_back(row.id);
            continue;
        }
        if (low_quality_ids.contains(row.id)) continue;

        const Detection box = detection_from_row(row);
        auto r = classify_bounded(state, engine, frame, width, height, box, kCandidatesPerBox);
        if (!r) {
            fmt::print(stderr, "[quillo] bioclip resume classify {}: {}\n", lr_id, r.error().message);
            if (r.error().kind == ClassifyFail::kFailed) {
                w.failed.push_back(row.id);
                continue;
            }
            if (r.error().kind == ClassifyFail::kSpeciesIdOff) {
                classify_halt_batch(state, kSpeciesIdOffReason, kSpeciesIdOffMessage);
                break;
            }
            continue;
        }
        preprocess_ms += r->timings.preprocess_ms;
        encode_ms += r->timings.encode_ms;
        search_ms += r->timings.rank_ms;
        if (r->identified.insect_parked) {
            w.parked.push_back(row.id);
            continue;
        }
        auto& list = r->identified.candidates;
        if (list.empty()) {
            w.no_candidates.push_back(row.id);
            continue;
        }
        std::string text = bioclip::candidates_to_store(list);
        if (auto pick = breed_writeback(*engine, pixels, width, height, box, list))
            w.breeds.push_back({row.id, std::move(*pick)});
        w.candidates.push_back({row.id, std::move(text)});
        w.votes.push_back({row.id, row.animal_class, std::move(list)});
        if (sel.stacks) w.embeddings.emplace_back(row.id, std::move(r->embedding));
    }

    const double classify_ms = ms_since(started);
    const auto dets = sel.boxes.size();
    perf_log(*state.perf,
             fmt::format("stage=bioclip lr_id={} dets={} decode_ms={:.1f} classify_ms={:.1f} preprocess_ms={:.1f} "
                         "encode_ms={:.1f} search_ms={:.1f} per_det_ms={:.1f}",
                         lr_id, dets, decode_ms, classify_ms, preprocess_ms, encode_ms, search_ms,
                         dets ? classify_ms / static_cast<double>(dets) : 0.0));
    if (prep_label)
        perf_log(*state.perf, fmt::format("stage=bioclip_prep_{} ms={:.1f} lr_id={}", *prep_label,
                                          preprocess_ms + decode_ms, lr_id));
    return w;
}

// The embeddings of the boxes that received candidates (stacks on: the
// caller checked). A failure is written to the durable log and returned.
// `fresh`: the boxes were inserted in this transaction, so they have no old
// rows to replace.
Result<> store_named_embeddings(db::Connection& conn, std::span<const CandidateWrite> writes,
                                std::span<const CropEmbedding> embeddings, bool fresh = false) {
    if (embeddings.empty()) return {};
    std::unordered_set<std::int64_t> named;
    for (const auto& w : writes) named.insert(w.detection_id);
    std::vector<CropEmbedding> kept;
    for (const auto& e : embeddings)
        if (named.contains(e.first)) kept.push_back(e);
    if (kept.empty()) return {};
    namespace ss = quillo_core::stack_species;
    auto stored = fresh ? ss::insert_new_embeddings(conn, ss::kEmbeddingModel, kept)
                        : ss::store_embeddings(conn, ss::kEmbeddingModel, kept);
    if (!stored) {
        durable(fmt::format("[piles] empreintes non gardées : {}", stored.error().to_string()));
        return std::unexpected(std::move(stored.error()).context("keep crop embeddings"));
    }
    return {};
}

// The photo's writes, inside the transaction of its commit group on the
// writer: candidates, votes, embeddings, gates, crop measures, breeds, then
// the rarity scores and the change journal, so a reader never sees the
// candidates without the journal entry that announces them. Any failed
// statement has aborted the transaction, and the group rolls the photo back
// whole. May run twice (alone the second time), so `w` is only read.
struct WrittenPhoto {
    bool emptied_independent = false;
};

Result<WrittenPhoto> write_photo(const ClassifyContext& state, db::Connection& conn, std::string_view lr_id,
                                 std::int64_t image_id, const PhotoWrites& w) {
    detail::classify_write_step("begin");

    // The update is guarded: a box another writer named since the selection
    // keeps its candidates. Only the boxes really written here take part in
    // the vote and get this pass's embedding and breed.
    std::vector<CandidateWrite> stored;
    const auto written = TRY(store::store_candidates_if_unclassified(conn, w.candidates));
    for (std::size_t i : written) stored.push_back(w.candidates[i]);
    detail::classify_write_step("candidates");

    std::unordered_set<std::int64_t> stored_set;
    std::vector<std::int64_t> stored_ids;
    stored_ids.reserve(stored.size());
    for (const auto& c : stored) {
        stored_ids.push_back(c.detection_id);
        stored_set.insert(c.detection_id);
    }
    std::vector<BreedWrite> breeds;
    for (const auto& b : w.breeds)
        if (stored_set.contains(b.detection_id)) breeds.push_back(b);
    TRY_CTX("photo vote", photo_vote_apply(conn, lr_id, w.votes, stored_ids));
    TRY(store_named_embeddings(conn, stored, w.embeddings));

    const auto removed_ids = TRY(store::delete_rejected_boxes(conn, w.no_candidates));
    const std::unordered_set<std::int64_t> removed(removed_ids.begin(), removed_ids.end());
    TRY(store::hold_back_boxes(conn, store::BoxGate::insect, w.parked));
    TRY(store::hold_back_boxes(conn, store::BoxGate::blur, w.blurry));
    std::vector<store::CropQualityWrite> crops;
    crops.reserve(w.crops.size());
    for (const auto& c : w.crops) {
        if (removed.contains(c.id)) continue;  // a box just removed has no row left to measure
        crops.push_back({.detection_id = c.id,
                         .crop_long_px = static_cast<std::int64_t>(c.quality.crop_long_px),
                         .crop_sharpness = static_cast<double>(c.quality.crop_sharpness),
                         .low_quality = c.quality.low_quality});
    }
    TRY(store::store_crop_quality(conn, crops));
    // Guarded like the other gate writes: candidates written meanwhile by
    // someone else are kept.
    TRY(store::hold_back_boxes(conn, store::BoxGate::low_quality, w.low_quality));
    TRY_CTX("store breeds", store_breeds(conn, breeds));

    WrittenPhoto out;
    // The row the boxes were selected from; it is announced by its id.
    store_iucn_for_images(conn, *state.taxonomy, std::vector<std::int64_t>{image_id});
    if (!w.no_candidates.empty()) {
        auto row = TRY_CTX("count the photo's boxes",
                           conn.query_row("SELECT i.catalog, (SELECT COUNT(*) FROM detections d WHERE d.image_id = "
                                          "i.id) FROM images i WHERE i.lr_id = ?",
                                          db::params(lr_id)));
        if (row) out.emptied_independent = row->opt_str(0) == kIndependentFiles && row->i64(1) == 0;
    }
    if (journal::record_changes_for_images(conn, *state.journal_writes, {image_id},
                                           journal::ChangeKind::analysis_done) != 1 &&
        // The row went since the selection (removed, or stored again under
        // a new id): the photo is announced by its identifier, if it has one.
        !journal::record_change(conn, *state.journal_writes, lr_id, journal::ChangeKind::analysis_done))
        return quillo_core::fail("journal: analysis of {} not recorded", lr_id);
    detail::classify_write_step("before_commit");
    return out;
}

}  // namespace

bool detector_available(const ClassifyContext& state) {
    if (!state.detector_slot) return false;
    std::lock_guard lock(state.detector_slot->mu);
    return state.detector_slot->session != nullptr;
}

bool species_id_available(const ClassifyContext& state) {
    if (!state.mirrors->bioclip_enabled.get()) return false;
    auto& breaker = *state.classify_breaker;
    if (breaker.open.load() && !breaker.recovering.load()) return false;
    return state.species && current_engine(*state.species) != nullptr;
}

Result<> keep_embeddings(const ClassifyContext& state, db::Connection& conn, std::span<const CandidateWrite> writes,
                         std::span<const CropEmbedding> embeddings) {
    (void)state;
    if (embeddings.empty()) return {};
    if (!get_setting_flag(conn, "stacks_enabled", true)) return {};
    return store_named_embeddings(conn, writes, embeddings);
}

ClassifyOutcome classify_image_rgba_outcome(const ClassifyContext& state, std::string_view lr_id,
                                            std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height, std::optional<float> min_confidence,
                                            double decode_ms, std::optional<std::string_view> prep_label) {
    // Source scans and refreshes of known photos wait while a photo is classified.
    auto analysis = state.gates->analysis_gate.read();
    const float min_conf = min_confidence.value_or(state.mirrors->rtdetr_min_confidence.get());

    // Aesthetics and simple focus of the boxes that have none yet.
    store_aesthetics_while_classifying(state, lr_id, pixels, width, height);
    // Advanced focus (silent when the module is off).
    compute_advanced_focus_for_image(state, lr_id, pixels, width, height);

    auto selected = select_boxes(state, lr_id, min_conf);
    if (!selected) {
        fmt::print(stderr, "[quillo] classify {}: {}\n", lr_id, selected.error().to_string());
        return ClassifyOutcome::not_run;
    }
    if (!*selected || (*selected)->boxes.empty()) return ClassifyOutcome::not_run;
    Selection& sel = **selected;

    auto engine = state.species ? current_engine(*state.species) : nullptr;
    if (!engine) return ClassifyOutcome::not_run;
    PhotoWrites w = identify_boxes(state, engine, lr_id, pixels, width, height, sel, decode_ms, prep_label);
    if (!w.failed.empty()) {
        auto wg = state.writer->lock();
        quillo_core::best_effort(bump_bioclip_attempts(*wg, w.failed, false),
                                 fmt::format("classify {}: failed attempt not counted", lr_id));
    }

    detail::classify_write_step("before_write");
    // Committed with the photos other workers store meanwhile.
    WrittenPhoto written;
    auto outcome = state.writer->commit_grouped(
        {.write =
             [&](db::Connection& conn) -> Result<> {
                 written = TRY(write_photo(state, conn, lr_id, sel.image_id, w));
                 return {};
             },
         .committed = [] { detail::classify_write_step("committed"); }});
    if (!outcome.result) {
        // Nothing of the photo stands. Its boxes count one more failed
        // attempt, so a photo that can never be written leaves the backlog.
        durable(fmt::format("classify {}: writes rolled back, left for a later attempt: {}", lr_id,
                            outcome.result.error().to_string()));
        std::vector<std::int64_t> ids;
        for (const auto& b : sel.boxes) ids.push_back(b.id);
        auto wg = state.writer->lock();
        quillo_core::best_effort(bump_bioclip_attempts(*wg, ids, true),
                                 fmt::format("classify {}: failed attempt not counted", lr_id));
        return ClassifyOutcome::rolled_back;
    }
    const bool emptied_independent = written.emptied_independent;
    if (emptied_independent)
        classify_record_skip(state, kIndependentFiles, lr_id, "no_detection", "independent", lr_id);
    return ClassifyOutcome::written;
}

bool classify_image_rgba(const ClassifyContext& state, std::string_view lr_id, std::span<const std::uint8_t> pixels,
                         std::uint32_t width, std::uint32_t height, std::optional<float> min_confidence,
                         double decode_ms, std::optional<std::string_view> prep_label) {
    return classify_image_rgba_outcome(state, lr_id, pixels, width, height, min_confidence, decode_ms, prep_label) ==
           ClassifyOutcome::written;
}

std::optional<FreshNames> identify_fresh_boxes(const ClassifyContext& state, std::string_view lr_id,
                                               std::span<const std::uint8_t> pixels, std::uint32_t width,
                                               std::uint32_t height, const std::vector<Detection>& boxes) {
    // Source scans and refreshes of known photos wait while a photo is classified.
    auto analysis = state.gates->analysis_gate.read();
    auto engine = state.species ? current_engine(*state.species) : nullptr;
    if (!engine) return std::nullopt;
    if (state.focus_advanced && state.focus_advanced->enabled.get() && state.focus_advanced->engine())
        return std::nullopt;
    const float min_conf = state.mirrors->rtdetr_min_confidence.get();

    // The boxes as the stored-box pass would select them, keyed by position;
    // the corners as they read back from the stored x, y, width and height.
    Selection sel;
    bool photo_vote = false;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Detection& d = boxes[i];
        if (d.confidence < min_conf) continue;
        const float w = d.x2 - d.x1, h = d.y2 - d.y1;
        sel.boxes.push_back({.id = static_cast<std::int64_t>(i),
                             .x1 = d.x1,
                             .y1 = d.y1,
                             .x2 = d.x1 + w,
                             .y2 = d.y1 + h,
                             .animal_class = d.className,
                             .focus_label_advanced = std::nullopt});
    }
    {
        auto r = state.read_pool->lock();
        sel.low_quality_gate = get_setting_flag(*r, "low_quality_gate_enabled", false);
        sel.blur_gate = get_setting_flag(*r, "focus_advanced_gate_enabled", false);
        sel.stacks = get_setting_flag(*r, "stacks_enabled", true);
        // Read here so the photo's transaction reads no setting.
        photo_vote = quillo_core::database_migrations::get_setting(*r, kPhotoVoteSetting, "0") == "1";
    }

    FreshNames names;
    names.photo_vote = photo_vote;
    names.namings.assign(boxes.size(), store::BoxNaming{});
    if (sel.boxes.empty()) return names;
    PhotoWrites w = identify_boxes(state, engine, lr_id, pixels, width, height, sel, 0.0, std::nullopt);

    // What each of the stored-box pass's writes leaves in a fresh box.
    auto at = [&](std::int64_t position) -> store::BoxNaming& {
        return *names.namings[static_cast<std::size_t>(position)];
    };
    for (const auto& c : w.crops) {
        auto& n = at(c.id);
        n.crop_long_px = static_cast<std::int64_t>(c.quality.crop_long_px);
        n.crop_sharpness = static_cast<double>(c.quality.crop_sharpness);
        n.low_quality = c.quality.low_quality;
    }
    for (const auto& c : w.candidates) {
        at(c.detection_id).candidates = c.candidates;
        at(c.detection_id).insect_gated = false;
    }
    for (auto id : w.parked) at(id).insect_gated = true;
    for (auto id : w.low_quality) at(id).low_quality_gated = true;
    for (auto id : w.failed) at(id).bioclip_attempts = 1;
    for (const auto& b : w.breeds) {
        auto& n = at(b.detection_id);
        n.breed = b.pick.label;
        n.breed_prob = static_cast<double>(b.pick.probability);
        n.breed_alts = b.pick.alts;
    }
    // The rarity every stored box gets, from its candidates and breed.
    std::vector<FreshRarityBox> rarity;
    rarity.reserve(boxes.size());
    for (const auto& n : names.namings) rarity.push_back({n->candidates, n->breed});
    if (auto scores = iucn_scores_for_fresh_boxes(*state.taxonomy, rarity))
        for (std::size_t i = 0; i < scores->size(); ++i) names.namings[i]->iucn_rarity_score = (*scores)[i];
    // A box the engine rejected is not stored at all.
    for (auto id : w.no_candidates) names.namings[static_cast<std::size_t>(id)].reset();
    names.votes = std::move(w.votes);
    names.embeddings = std::move(w.embeddings);
    return names;
}

Result<std::vector<bool>> write_fresh_names_of(db::Connection& conn, std::span<const FreshNamesWrite> photos) {
    std::vector<bool> emptied;
    std::vector<CandidateWrite> stored;
    std::vector<CropEmbedding> embeddings;
    for (const auto& photo : photos) {
        const FreshNames& names = *photo.names;
        auto id_of = [&](std::int64_t position) -> std::optional<std::int64_t> {
            const auto i = static_cast<std::size_t>(position);
            return i < photo.ids.size() ? photo.ids[i] : std::nullopt;
        };
        std::vector<std::int64_t> stored_ids;
        std::vector<VoteEntry> votes;
        for (const auto& v : names.votes) {
            const auto id = id_of(v.detection_id);
            if (!id) continue;  // over a refused zone: not stored
            stored.push_back({*id, {}});
            stored_ids.push_back(*id);
            votes.push_back({*id, v.animal_class, v.candidates});
        }
        for (const auto& e : names.embeddings)
            if (const auto id = id_of(e.first)) embeddings.emplace_back(*id, e.second);
        if (names.photo_vote) TRY_CTX("photo vote", photo_vote_apply(conn, photo.lr_id, votes, stored_ids));

        bool rejected = false, kept = false;
        for (std::size_t i = 0; i < names.namings.size(); ++i) {
            rejected = rejected || !names.namings[i];
            kept = kept || (i < photo.ids.size() && photo.ids[i]);
        }
        emptied.push_back(photo.catalog == kIndependentFiles && rejected && !kept);
    }
    // The photos' embeddings in one insert.
    TRY(store_named_embeddings(conn, stored, embeddings, true));
    return emptied;
}

Result<bool> write_fresh_names(db::Connection& conn, std::string_view catalog, std::string_view lr_id,
                               const FreshNames& names, std::span<const std::optional<std::int64_t>> ids) {
    const FreshNamesWrite photo{catalog, lr_id, &names, ids};
    const auto emptied = TRY(write_fresh_names_of(conn, std::span(&photo, 1)));
    return emptied.front();
}

void fresh_names_committed(const ClassifyContext& state, std::string_view lr_id, bool emptied_independent) {
    if (emptied_independent)
        classify_record_skip(state, kIndependentFiles, lr_id, "no_detection", "independent", lr_id);
    refresh_geo_verdicts_for_photo(state, lr_id);
}

Result<std::int64_t> bump_bioclip_attempts(db::Connection& conn, std::span<const std::int64_t> ids,
                                           bool only_unclassified) {
    std::string where = "id IN (SELECT unnest(?))";
    if (only_unclassified) where += fmt::format(" AND {}", store::kUnclassified);
    return bump_attempts_where(conn, where, db::params(db::IntList{{ids.begin(), ids.end()}}));
}

Result<std::int64_t> bump_bioclip_attempts_for_image(db::Connection& conn, std::string_view lr_id) {
    return bump_attempts_where(conn,
                               fmt::format("image_id = (SELECT id FROM images WHERE lr_id = ?) "
                                           "AND COALESCE(manual, FALSE) = FALSE AND {} AND {}",
                                           store::kUnclassified, kNotGated),
                               db::params(lr_id));
}

}  // namespace quillo_tauri::server
