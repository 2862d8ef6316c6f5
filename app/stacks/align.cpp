/*
 * Runs one alignment pass in three stages: `align_stacks` takes a snapshot of ids and the stack
 * index, `plan_stack_species` computes proposals without writing, and `write_plan` applies them
 * under the writer. No reader is held while thumbnails are encoded and tracks ranked, so boxes may
 * change in between; the plan therefore keeps the text it read, and the updates compare against
 * it. Failed reads are carried along as flags: proposals that could be computed are still written,
 * but nothing is cleared or pruned on the strength of missing rows.
 */
#include "app/stacks/align.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/images/thumb_cache.h"
#include "app/models/species_slot.h"
#include "app/runtime/periodic.h"
#include "app/runtime/settings_mirrors.h"
#include "app/stacks/stack_index.h"
#include "app/stacks/stacks_state.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/migrations/settings.h"
#include "core/places/geo_prior.h"
#include "core/recognition/bioclip/result_json.h"
#include "core/stacks/proposals.h"
#include "core/stacks/stack_species/embeddings.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::stacks {

namespace db = quillo_core::db;
namespace ss = quillo_core::stack_species;
namespace qs = quillo_core::stacks;
using nlohmann::json;

namespace {

// This serves as two limits: the ids per facts query, and the frames whose boxes are read
// together.
constexpr std::size_t kFactsSlice = 500;
constexpr std::size_t kThumbCacheSize = 32;

struct MemberFacts {
    std::string lr_id;
    std::int64_t image_id = 0;
    std::optional<quillo_core::geo_prior::Place> place;
    std::optional<std::string> thumbnail_path;
};

// What a box that passes the confidence and state filter held when it was read. `geo` later guards
// the write, and `reviewed` keeps a decided box from getting a proposal.
struct Counted {
    bool reviewed = false;
    std::optional<std::string> geo;
};

}  // namespace

// Decodes a photo at most once while it stays cached. A file that cannot be opened or decoded is
// cached too, as an empty entry, so the other boxes of that photo return at once without another
// attempt.
std::optional<std::vector<float>> ThumbEncoder::encode(const std::string& lr_id,
                                                       const std::optional<std::string>& stored_path,
                                                       const ss::Corners& box) {
    // The whole cache is dropped when a 33rd photo arrives; a photo already held does not trigger
    // this. Clearing must come before the lookup, since it would invalidate the iterator.
    if (cache_.size() >= kThumbCacheSize && !cache_.contains(lr_id)) cache_.clear();
    auto it = cache_.find(lr_id);
    if (it == cache_.end()) {
        std::optional<quillo_core::inference::RgbaImage> decoded;
        const auto path = images::thumb_read_path(
            dir_, lr_id, stored_path ? std::optional<std::string_view>(*stored_path) : std::nullopt);
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (auto img = quillo_core::inference::decode_jpeg_bytes(bytes)) decoded = std::move(*img);
        }
        it = cache_.emplace(lr_id, std::move(decoded)).first;
    }
    if (!it->second) return std::nullopt;
    // The box is already known, so a detection is filled in by hand around its corners instead of
    // running the detector. Of the engine's answer only the embedding is kept.
    quillo_core::inference::Detection d;
    d.className = "bird";
    d.classIndex = 1;
    d.confidence = 1.0f;
    d.x1 = box[0];
    d.y1 = box[1];
    d.x2 = box[2];
    d.y2 = box[3];
    auto got = engine_->identify_sync_profiled(it->second->rgba, it->second->width, it->second->height, d, 1);
    if (!got || got->embedding.empty()) return std::nullopt;
    return std::move(got->embedding);
}

namespace {

// The proposals of one stack, from the boxes of its frames (`dets_of_image`,
// by photo id, each photo's boxes by id; the stack's are moved out).
void plan_one_stack(Plan& plan, const std::vector<std::int64_t>& frames,
                    const std::unordered_map<std::int64_t, const MemberFacts*>& by_image,
                    const std::unordered_map<std::int64_t, Counted>& counted,
                    std::unordered_map<std::int64_t, std::vector<ss::MemberDet>>& dets_of_image,
                    const quillo_core::bioclip::BioclipEngine& engine, ThumbEncoder& encoder, bool geo_on,
                    const StacksContext& ctx) {
    // The boxes by photo id, then by id, as one read of these frames gives them.
    std::vector<std::int64_t> images = frames;
    // Only this copy is sorted. `frames` keeps the order of the stack, which `plan_tracks` needs
    // to follow boxes from frame to frame.
    std::ranges::sort(images);
    std::vector<ss::MemberDet> dets;
    for (const auto image : images)
        if (auto it = dets_of_image.find(image); it != dets_of_image.end())
            for (auto& d : it->second) dets.push_back(std::move(d));
    std::vector<ss::MemberDet> kept;
    // `seen` takes the id before the filter, so a box dropped here still counts as examined and
    // keeps its stored embedding. Only boxes found in `counted` go on, which makes the later
    // `counted.at` valid.
    for (auto& d : dets) {
        plan.seen.insert(d.id);
        if (counted.contains(d.id)) kept.push_back(std::move(d));
    }

    // 4. Embeddings the store lacks, from the thumbnails.
    for (auto& d : kept) {
        // Encoding is the costly step, so it is kept for boxes that lack an embedding, were not
        // drawn by hand and have a top label.
        if (d.embedding || d.manual || !ss::top_label(d.candidates)) continue;
        const auto it = by_image.find(d.image_id);
        if (it == by_image.end()) continue;
        if (auto e = encoder.encode(it->second->lr_id, it->second->thumbnail_path, d.bbox)) {
            // The embedding is needed twice: a copy goes to the plan to be stored, and the
            // original stays on the box for the averaging below.
            plan.recomputed.emplace_back(d.id, *e);
            d.embedding = std::move(*e);
        }
    }

    // 5, 6. One ranking per track of frames that agree on what they show.
    const auto tracks = ss::plan_tracks(frames, kept);
    // Without tracks there is nothing to propose, yet the embeddings recomputed above stay in the
    // plan and are still stored.
    if (!tracks) return;
    for (const auto& track : *tracks) {
        if (track.kind != ss::TrackPlan::Kind::Mean) continue;
        std::vector<std::vector<float>> vectors;
        std::vector<std::string> views;
        // Members are indexes into `kept`, not box ids, so `kept` must not be reordered or
        // shortened after `plan_tracks`. The embedding is dereferenced directly, which relies on a
        // `Mean` track listing only boxes that have one.
        for (const auto i : track.members) {
            vectors.push_back(*kept[i].embedding);
            views.push_back(kept[i].candidates);
        }
        const auto mean = ss::mean_embedding(vectors);
        if (!mean) continue;
        auto ranked = engine.rank_embedding(*mean, 5);
        if (!ranked || ranked->empty()) continue;
        // The ranking comes from the averaged embedding, but its confidences are then set from the
        // candidates stored for each single view.
        ss::confidence_from_views(*ranked, views);
        const std::string ranked_text = quillo_core::bioclip::candidates_to_store(*ranked);
        for (const auto i : track.members) {
            const auto& d = kept[i];
            const auto& c = counted.at(d.id);
            // A reviewed box has already added its embedding to the mean, so it helps its
            // neighbours but receives no proposal itself.
            if (c.reviewed) continue;
            std::string base = ranked_text;
            const auto* f = by_image.at(d.image_id);
            // The place belongs to the photo, so frames of one track can end up with different
            // texts. Without a place, a taxonomy database or a usable answer, `base` remains the
            // plain ranking.
            if (geo_on && f->place) {
                std::lock_guard lock(ctx.taxonomy->mu);
                if (ctx.taxonomy->db)
                    if (auto g = ctx.taxonomy->db->geo_ranked_candidates_json(ranked_text, f->place, std::nullopt);
                        g && *g)
                        base = std::move(**g);
            }
            auto text = qs::mark_proposal(base, static_cast<std::int64_t>(track.members.size()),
                                          ss::top_label(d.candidates).value_or(""));
            // With no text the box gets no entry in `updates`. If it carries a mark from an
            // earlier pass, `write_proposals` then clears that mark.
            if (!text) continue;
            plan.read_geo[d.id] = c.geo;
            // An empty entry means the same text is stored already. It causes no write, but its
            // presence in `updates` protects the existing mark from being cleared.
            if (c.geo && *c.geo == *text) plan.updates[d.id] = std::nullopt;
            else plan.updates[d.id] = std::move(*text);
        }
    }
}

}  // namespace

// Works in two rounds: the facts of all members first, then the boxes in chunks of whole stacks. A
// failed read lowers `plan.complete` and skips what depended on it, and the remaining stacks are
// still planned.
Plan plan_stack_species(const StacksContext& ctx, std::span<const quillo_core::bursts::Stack> stacks,
                        const quillo_core::bioclip::BioclipEngine& engine, ThumbEncoder& encoder, float threshold) {
    Plan plan;
    // 1. The facts of every member, 500 at a time.
    std::vector<std::string> lr_ids;
    for (const auto& s : stacks) lr_ids.insert(lr_ids.end(), s.members.begin(), s.members.end());
    std::unordered_map<std::string, MemberFacts> facts;
    bool geo_on = false;
    {
        auto reader = ctx.read_pool->lock();
        // With 1200 ids the slices are 0 to 500, 500 to 1000 and 1000 to 1200; with none, the loop
        // does not run.
        for (std::size_t from = 0; from < lr_ids.size(); from += kFactsSlice) {
            const auto to = std::min(lr_ids.size(), from + kFactsSlice);
            db::TextList slice{{lr_ids.begin() + static_cast<std::ptrdiff_t>(from),
                                lr_ids.begin() + static_cast<std::ptrdiff_t>(to)}};
            auto rows = reader->query(
                "SELECT lr_id, id, lat, lon, location_accuracy_m, thumbnail_path FROM images "
                "WHERE lr_id IN (SELECT unnest(?))",
                db::params(std::move(slice)));
            auto all = rows ? rows->rows() : quillo_core::Result<std::vector<db::Row>>(std::unexpected(rows.error()));
            if (!all) {
                plan.complete = false;
                continue;
            }
            for (const auto& r : *all) {
                auto lr = r.opt_str(0);
                const auto id = r.opt_i64(1);
                // A row without both ids cannot be tied to a stack member or to its boxes, so it
                // is passed over.
                if (!lr || !id) continue;
                MemberFacts f{*lr, *id,
                              quillo_core::geo_prior::Place::make(r.opt_f64(2), r.opt_f64(3), r.opt_i64(4)),
                              r.opt_str(5)};
                facts.emplace(std::move(*lr), std::move(f));
            }
        }
        // 2. The geographic re-ranking.
        geo_on = quillo_core::database_migrations::get_setting(reader.conn(), "geo_prior_enabled", "1") == "1";
    }

    // 3. Stack by stack, the boxes of about 500 frames read at a time.
    struct StackFrames {
        // The frames in stack order, with members that have no facts left out.
        std::vector<std::int64_t> frames;
        std::unordered_map<std::int64_t, const MemberFacts*> by_image;
    };
    std::vector<StackFrames> chunk;
    std::size_t chunk_frames = 0;
    std::unordered_map<std::int64_t, Counted> counted;
    std::unordered_map<std::int64_t, std::vector<ss::MemberDet>> dets_of_image;
    bool chunk_dets_ok = true;
    auto read_chunk = [&] {
        // Both maps are emptied first, so boxes of the previous chunk cannot leak into this one,
        // even when a read below fails.
        counted.clear();
        dets_of_image.clear();
        std::vector<std::int64_t> frames;
        for (const auto& c : chunk) frames.insert(frames.end(), c.frames.begin(), c.frames.end());
        auto reader = ctx.read_pool->lock();
        // A box without a detector confidence passes the threshold, and a missing state counts as
        // not rejected; without the COALESCE, the comparison with NULL would drop such rows.
        auto rows = reader->query(
            "SELECT d.id, d.state IN ('validated','overridden'), d.candidates_geo FROM detections d "
            "WHERE d.image_id IN (SELECT unnest(?)) AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) "
            "AND COALESCE(d.state, '') <> 'rejected'",
            db::params(db::IntList{frames}, static_cast<double>(threshold)));
        auto all = rows ? rows->rows() : quillo_core::Result<std::vector<db::Row>>(std::unexpected(rows.error()));
        if (all) {
            for (const auto& r : *all)
                if (auto id = r.opt_i64(0)) counted[*id] = {r.boolean(1), r.opt_str(2)};
        } else {
            // `counted` stays empty, so this chunk yields no proposals. The boxes are still read
            // below and recorded as seen.
            plan.complete = false;
        }
        auto dets = ss::member_dets(reader.conn(), frames);
        chunk_dets_ok = dets.has_value();
        if (!dets) {
            plan.complete = false;
            return;
        }
        for (auto& d : *dets) dets_of_image[d.image_id].push_back(std::move(d));
    };
    std::vector<StackFrames> pending;
    for (const auto& stack : stacks) {
        StackFrames sf;
        for (const auto& m : stack.members)
            if (auto it = facts.find(m); it != facts.end()) {
                sf.frames.push_back(it->second.image_id);
                // The pointer goes into `facts`, which is complete by now and outlives the chunks.
                // Elements of an unordered_map keep their address, so moving `sf` does not disturb
                // it.
                sf.by_image[it->second.image_id] = &it->second;
            }
        // A single known frame has no neighbour to agree with. The count is of members with facts,
        // so a stack of three with two unknown members is skipped too.
        if (sf.frames.size() < 2) continue;
        pending.push_back(std::move(sf));
    }
    for (std::size_t next = 0; next < pending.size();) {
        chunk.clear();
        chunk_frames = 0;
        // Stacks are never split across chunks. With 200, 250 and 100 frames, the first two make
        // 450 and the third, which would reach 550, opens the next chunk. The `chunk.empty()` test
        // lets a stack of 700 frames through alone; without it the outer loop would never advance.
        while (next < pending.size() && (chunk.empty() || chunk_frames + pending[next].frames.size() <= kFactsSlice)) {
            chunk_frames += pending[next].frames.size();
            chunk.push_back(std::move(pending[next++]));
        }
        read_chunk();
        // `next` has already moved past these stacks, so the loop goes on with the following
        // chunk.
        if (!chunk_dets_ok) continue;
        for (auto& sf : chunk)
            plan_one_stack(plan, sf.frames, sf.by_image, counted, dets_of_image, engine, encoder, geo_on, ctx);
    }
    return plan;
}

namespace {

// The proposals and the cleared marks, in one transaction: each proposal
// lands only where the box still holds the text the pass read and is not
// decided, each mark is cleared only where the box still carries one. The
// rows changed; nothing is kept when a statement fails.
quillo_core::Result<std::uint64_t> write_proposals(db::Connection& conn, const std::optional<Plan>& plan,
                                                   const PassSnapshot& snapshot, bool whole) {
    // Boxes that held nothing, and boxes that held a text, apart: the
    // guard compares with NULL in the first and with the text in the second.
    db::IntList over_null_ids, over_text_ids, cleared;
    db::TextList over_null_texts, over_text_texts, over_text_was;
    if (plan)
        for (const auto& [id, text] : plan->updates) {
            // An empty entry stands for a text that is already stored, so there is nothing to
            // write.
            if (!text) continue;
            const auto it = plan->read_geo.find(id);
            const std::optional<std::string> was = it == plan->read_geo.end() ? std::nullopt : it->second;
            if (was) {
                over_text_ids.items.push_back(id);
                over_text_texts.items.push_back(*text);
                over_text_was.items.push_back(*was);
            } else {
                over_null_ids.items.push_back(id);
                over_null_texts.items.push_back(*text);
            }
        }
    // Absence from `updates` proves something only when every read succeeded. Without a plan, as
    // when stacks are off, all marks of the snapshot are cleared.
    if (whole)
        for (const auto id : snapshot.marked)
            if (!plan || !plan->updates.contains(id)) cleared.items.push_back(id);
    if (over_null_ids.items.empty() && over_text_ids.items.empty() && cleared.items.empty()) return 0;

    // The state is tested inside the UPDATE, so a decision made while the pass was computing wins
    // over the proposal. COALESCE is needed because `NULL NOT IN (...)` is not true and would shut
    // out boxes without a state.
    constexpr std::string_view kUndecided = "COALESCE(detections.state, '') NOT IN ('validated', 'overridden')";
    auto tx = TRY(db::Transaction::begin(conn));
    std::uint64_t changed = 0;
    if (!over_null_ids.items.empty())
        changed += static_cast<std::uint64_t>(TRY(conn.execute(
            fmt::format("UPDATE detections SET candidates_geo = p.text FROM (SELECT unnest(?) AS id, unnest(?) AS "
                        "text) p WHERE detections.id = p.id AND detections.candidates_geo IS NULL AND {}",
                        kUndecided),
            db::params(std::move(over_null_ids), std::move(over_null_texts)))));
    // The three lists are unnested side by side, so they must have equal lengths and matching
    // order. A box whose text changed since it was read no longer equals `was` and is left alone.
    if (!over_text_ids.items.empty())
        changed += static_cast<std::uint64_t>(TRY(conn.execute(
            fmt::format("UPDATE detections SET candidates_geo = p.text FROM (SELECT unnest(?) AS id, unnest(?) AS "
                        "text, unnest(?) AS was) p WHERE detections.id = p.id AND detections.candidates_geo = p.was "
                        "AND {}",
                        kUndecided),
            db::params(std::move(over_text_ids), std::move(over_text_texts), std::move(over_text_was)))));
    // The mark is tested again because the text may have been replaced since the snapshot. If
    // another text without the mark is there now, it stays.
    if (!cleared.items.empty())
        changed += static_cast<std::uint64_t>(
            TRY(conn.execute("UPDATE detections SET candidates_geo = NULL WHERE id IN (SELECT unnest(?)) AND "
                             "candidates_geo LIKE ?",
                             db::params(std::move(cleared), std::string(qs::kStackMarkLike)))));
    TRY(tx.commit());
    return changed;
}

}  // namespace

std::uint64_t write_plan(const StacksContext& ctx, const std::optional<Plan>& plan, const PassSnapshot& snapshot) {
    // A missing plan counts as whole, since it means stacks are off, not that a read failed.
    const bool whole = snapshot.ok && (!plan || plan->complete);
    std::uint64_t changed = 0;
    // One hold of the writer covers the proposals, the embeddings and the prune. A failure in one
    // is logged and does not stop the others.
    auto w = ctx.writer->lock();
    if (auto r = write_proposals(w.conn(), plan, snapshot, whole)) changed = *r;
    else
        quillo_core::applog::durable(
            fmt::format("[stacks] stack species proposals not written: {}", r.error().to_string()));
    if (plan) {
        if (auto r = ss::store_embeddings(w.conn(), ss::kEmbeddingModel, plan->recomputed); !r)
            quillo_core::applog::durable(
                fmt::format("[piles] empreintes recalculées non gardées : {}", r.error().to_string()));
        if (whole) {
            std::vector<std::int64_t> gone;
            // Takes the difference of snapshot and examined boxes: with 4, 7 and 9 stored and 4, 9
            // and 12 seen, only the embedding of 7 is deleted.
            for (const auto id : snapshot.stored)
                if (!plan->seen.contains(id)) gone.push_back(id);
            if (!gone.empty())
                quillo_core::best_effort(w->execute("DELETE FROM detection_embeddings WHERE detection_id IN "
                                                    "(SELECT unnest(?))",
                                                    db::params(db::IntList{std::move(gone)})),
                                         "stack alignment: embeddings not pruned");
        }
    }
    // Counts rows of `detections` only; stored or pruned embeddings are not included.
    return changed;
}

std::uint64_t align_stacks(const StacksContext& ctx) {
    std::shared_ptr<const quillo_core::bioclip::BioclipEngine> engine;
    {
        std::lock_guard lock(ctx.species->mu);
        // Copying the shared pointer under the mutex keeps the engine alive for the whole pass,
        // even if the slot is given another one, without holding the lock meanwhile.
        engine = ctx.species->engine;
    }
    // Without an engine no ranking is possible, and earlier marks are left as they are.
    if (!engine) return 0;
    const float threshold = ctx.mirrors->rtdetr_min_confidence.get();

    // What the pass starts from: the marked boxes, the stored embeddings
    // (rows stored meanwhile are never pruned) and the stacks.
    PassSnapshot snapshot;
    std::shared_ptr<const qs::StackIndex> index;
    const bool enabled = ctx.stacks->settings.enabled.load();
    {
        auto reader = ctx.read_pool->lock();
        auto read_ids = [&](std::string_view sql, const db::Params& p, std::vector<std::int64_t>& out) {
            auto q = reader->query(sql, p);
            auto rows = q ? q->rows() : quillo_core::Result<std::vector<db::Row>>(std::unexpected(q.error()));
            if (!rows) {
                // A failed read does not end the pass. It only turns off clearing and pruning in
                // `write_plan`.
                snapshot.ok = false;
                return;
            }
            for (const auto& r : *rows)
                if (auto id = r.opt_i64(0)) out.push_back(*id);
        };
        read_ids("SELECT id FROM detections WHERE candidates_geo LIKE ?", db::params(std::string(qs::kStackMarkLike)),
                 snapshot.marked);
        read_ids("SELECT detection_id FROM detection_embeddings", {}, snapshot.stored);
        if (enabled) {
            index = current_for_gap(ctx, reader.conn(), ctx.stacks->settings.gap_ms.load());
            // Stacks that cannot be computed say nothing about any box.
            if (!index) return 0;
        }
    }

    // Stays empty when stacks are off. `write_plan` still runs then, and removes the marks left by
    // earlier passes.
    std::optional<Plan> plan;
    if (index) {
        ThumbEncoder encoder(ctx.thumbnails_dir, engine);
        plan = plan_stack_species(ctx, index->stacks, *engine, encoder, threshold);
    }
    return write_plan(ctx, plan, snapshot);
}

void spawn_align(const StacksContext& ctx) {
    // The thread is detached and may outlive the caller, hence the copy of the context.
    std::thread([ctx] {
        set_thread_name("stack-align");
        try {
            const auto n = align_stacks(ctx);
            if (n != 0) fmt::print(stderr, "[stacks] stack species: {} detection(s) re-proposed or restored\n", n);
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so all are
            // caught here.
            quillo_core::log_caught("stack alignment pass");
        }
        // The release order makes the work of this pass visible to a thread that reads the cleared
        // flag with acquire.
        ctx.stacks->cache.align_running.store(false, std::memory_order_release);
    }).detach();
}

}  // namespace quillo_tauri::server::stacks
