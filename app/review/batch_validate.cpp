/*
 * Applies one review decision to many detection boxes at once, from the HTTP route down to keyword
 * delivery. The body is decoded, optionally widened through photo stacks, and turned into a
 * Selection that groups boxes by photo and species. Planning works out the keyword changes while
 * the rows still hold their old decisions, the write phase stores decisions, pending marks and
 * journal rows under the writer, and delivery follows once the writer is free. Per-photo decision
 * locks span planning to delivery and are taken before the planning connection. A dry run stops
 * after the selection.
 */
#include "app/review/batch_validate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/review/decision_locks.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/naming.h"
#include "core/keywords/plan_validate.h"
#include "core/keywords/removal_planning.h"
#include "core/review/collections/batch_target.h"
#include "core/review/collections/card_detections.h"
#include "core/review/box_state.h"
#include "core/store/file_sync_pending.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace ex = extract;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
namespace bt = quillo_core::batch_target;
namespace coll = quillo_core::collections;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// True for an absent value, an empty string and one made of white space alone, so a scope field
// holding just spaces counts as not given.
bool blank(const std::optional<std::string>& s) { return !s || quillo_core::taxonomy::trim_unicode(*s).empty(); }

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
double ms_of(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Boxes of one photo that take one decision (two "no species" are equal),
// in the order the groups were made; ids in the order they joined.
struct Group {
    // None is a decision without a species, as for reopened boxes; planning then reverts keywords
    // instead of adding them.
    std::optional<std::string> species;
    std::int64_t image_id = 0;
    std::string lr_id;
    std::vector<std::int64_t> ids;
};

// A vector keeps the order and a map leads from (photo, species) to the position in it. Adding box
// 1 as wolf, box 2 as fox and box 3 as wolf on photo 7 gives two groups: wolf with 1 and 3, then
// fox with 2.
class Groups {
public:
    void add(std::int64_t image_id, const std::string& lr_id, const std::optional<std::string>& species,
             std::int64_t id) {
        // The position offered is the list's current size, which is right because a fresh key is
        // followed at once by its push_back. For a known key try_emplace leaves the stored
        // position alone.
        auto [it, fresh] = index_.try_emplace({image_id, species}, list_.size());
        if (fresh) list_.push_back({species, image_id, lr_id, {}});
        list_[it->second].ids.push_back(id);
    }
    // Plans keep pointers into this vector, so no group may be added once planning has begun.
    const std::vector<Group>& list() const { return list_; }

private:
    std::vector<Group> list_;
    std::map<std::pair<std::int64_t, std::optional<std::string>>, std::size_t> index_;
};

// Filled by one of the three select functions and read by the dry run and the real run alike, so
// both agree on which boxes a body covers.
struct Selection {
    Groups groups;
    json reopened = json::array();
    std::uint64_t skipped_ambiguous = 0;
    std::uint64_t untouched = 0;
};

// Runs `fn` over `items` in chunks the statements take.
template <class T, class Fn>
void for_chunks(std::span<const T> items, Fn&& fn) {
    // The last chunk is cut to what is left: with a chunk of 500, 1200 items come as 500, 500 and
    // 200. Empty input makes no call.
    for (std::size_t start = 0; start < items.size(); start += store::kBatchChunk)
        fn(items.subspan(start, std::min(store::kBatchChunk, items.size() - start)));
}

// Takes the boxes named in the body as they are, applying neither the confidence bound nor the
// species card. A box whose photo cannot be read or does not exist is left out and the rest go on.
void select_by_ids(quillo_core::db::Connection& r, const BatchValidateBody& body, Selection& out) {
    for (const auto id : body.detection_ids) {
        auto photo = store::box_photo(r, id);
        if (!photo || !*photo) continue;
        out.groups.add((*photo)->image_id, (*photo)->lr_id, body.species, id);
    }
}

// Dereferences `scope_species`, so callers first check that it is not blank. The result is engaged
// on both paths, since at the callers an unset value means that no card narrows the selection.
std::optional<std::unordered_set<std::int64_t>> card_ids(quillo_core::db::Connection& r,
                                                         const BatchValidateBody& body) {
    auto got = coll::card_detection_ids(r, body.lr_ids, quillo_core::taxonomy::trim_unicode(*body.scope_species),
                                        body.scope_breed);
    if (!got) {
        // No box of the card qualifies rather than every box of its photos.
        quillo_core::applog::durable(fmt::format("batch-validate: species card boxes: {}", got.error().to_string()));
        return std::unordered_set<std::int64_t>{};
    }
    return std::move(*got);
}

// Puts the decided boxes of the listed photos into groups without a species, which sends them down
// the revert road in planning. Former species and state are noted in `reopened`, as the write
// phase replaces them.
void select_reopen(quillo_core::db::Connection& r, const BatchValidateBody& body, Selection& out) {
    std::vector<store::DecidedBox> rows;
    for_chunks<std::string>(body.lr_ids, [&](std::span<const std::string> chunk) {
        if (auto got = store::decided_boxes_of_photos(r, chunk))
            rows.insert(rows.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    });
    std::optional<std::unordered_set<std::int64_t>> card;
    if (!blank(body.scope_species)) card = card_ids(r, body);
    for (auto& row : rows) {
        // Without inversion a box outside the card gives false == false and is dropped. With
        // inversion a box on the card gives true == true and is dropped, which leaves the photo's
        // other boxes.
        if (card && card->contains(row.id) == body.scope_invert) continue;
        out.reopened.push_back({{"id", row.id},
                                {"species", row.validated_species ? json(*row.validated_species) : json(nullptr)},
                                {"state", row.state}});
        out.groups.add(row.image_id, row.lr_id, std::nullopt, row.id);
    }
}

// Works in two passes: first read the candidate boxes, batched by confidence bound, then walk the
// photos in request order to build the groups. The order of the groups therefore does not depend
// on how the reads were batched.
void select_by_scope(quillo_core::db::Connection& r, const BatchValidateBody& body, float default_floor,
                     Selection& out) {
    // Photos grouped by their confidence bound, bounds in order of first use.
    std::vector<std::pair<float, std::vector<std::string>>> by_bound;
    for (const auto& lr_id : body.lr_ids) {
        const float bound = photo_min_confidence(body, lr_id, default_floor);
        // Exact comparison is enough, as equal requested values go through the same arithmetic.
        // The default floor must be finite: a NaN does not equal itself and would open an entry
        // per photo.
        auto it = std::ranges::find_if(by_bound, [&](const auto& b) { return b.first == bound; });
        if (it == by_bound.end()) it = by_bound.insert(by_bound.end(), {bound, {}});
        it->second.push_back(lr_id);
    }
    // For top candidates, or with no species named, the read asks for undecided boxes. With a
    // named species decided ones may come back too, which is why their validated species is handed
    // to the pick below.
    const bool undecided_only = body.top_candidate || !body.species;
    std::map<std::string, std::vector<store::CandidateBox>, std::less<>> rows_of;
    for (const auto& [bound, photos] : by_bound)
        for_chunks<std::string>(photos, [&](std::span<const std::string> chunk) {
            auto got = store::candidate_boxes_of_photos(r, chunk, undecided_only, bound);
            if (!got) return;
            for (auto& row : *got) rows_of[row.lr_id].push_back(std::move(row));
        });

    std::optional<std::unordered_set<std::int64_t>> card;
    if (!blank(body.scope_species) && !body.all_boxes) card = card_ids(r, body);

    std::set<std::string, std::less<>> seen;
    for (const auto& lr_id : body.lr_ids) {
        // A photo listed twice is handled at its first mention; a second pass would append the
        // same ids again and count its skips twice.
        if (!seen.insert(lr_id).second) continue;
        // A frame reached through its stack whose animal count differs from
        // the frame it was reached from shows another scene: it keeps its own.
        if (auto f = body.follow.find(lr_id);
            f != body.follow.end() && f->second == quillo_core::stacks::StackFollow::OtherCount)
            continue;
        auto it = rows_of.find(lr_id);
        if (it == rows_of.end()) continue;
        const auto& rows = it->second;
        // With a card or top candidates the boxes are settled one by one, without the ambiguity
        // test. Other requests go to bt::boxes_to_validate, which looks at the photo's boxes
        // together.
        if (card || body.top_candidate) {
            for (const auto& row : rows) {
                if (card && !card->contains(row.id)) continue;
                if (body.top_candidate) {
                    // An empty label names no species to validate. Otherwise the label becomes the
                    // box's species, so boxes labelled wolf and fox on one photo make two groups.
                    if (row.label.empty()) continue;
                    out.groups.add(row.image_id, row.lr_id, row.label, row.id);
                } else {
                    out.groups.add(row.image_id, row.lr_id, body.species, row.id);
                }
            }
            continue;
        }
        std::vector<bt::PendingBox> boxes;
        boxes.reserve(rows.size());
        for (const auto& row : rows)
            boxes.push_back({row.label, {row.genus, row.family}, row.validated_species, row.id});
        auto picked = bt::boxes_to_validate(boxes, body.species.value_or(""), body.all_boxes);
        if (!picked) {
            ++out.skipped_ambiguous;
            continue;
        }
        out.untouched += bt::left_to_review(boxes, *picked);
        const auto image_id = rows.front().image_id;
        for (const auto id : *picked) out.groups.add(image_id, lr_id, body.species, id);
    }
}

// Answers from the selection alone. Photos go through a set because one photo can own several
// groups, while boxes are summed: wolf with two boxes and fox with one on the same photo give 3
// boxes and 1 photo.
json dry_run_reply(const BatchValidateBody& body, const Selection& sel) {
    std::map<std::optional<std::string>, std::uint64_t> counts;
    std::set<std::int64_t> photos;
    std::uint64_t boxes = 0;
    for (const auto& g : sel.groups.list()) {
        boxes += g.ids.size();
        photos.insert(g.image_id);
        if (!body.reopen) counts[g.species] += g.ids.size();
    }
    if (body.reopen)
        for (const auto& e : sel.reopened)
            ++counts[e["species"].is_null() ? std::nullopt
                                            : std::optional<std::string>(e["species"].get<std::string>())];
    // Largest first; then no species before names, names in byte order
    // (the map's own order).
    std::vector<std::pair<std::optional<std::string>, std::uint64_t>> sorted(counts.begin(), counts.end());
    // The sort has to be stable to keep the map's order among equal counts: fox 5, wolf 3 and no
    // species 3 come out as fox, no species, wolf.
    std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
    json by_species = json::array();
    for (const auto& [species, count] : sorted)
        by_species.push_back({{"species", species ? json(*species) : json(nullptr)}, {"count", count}});
    return {{"ok", true}, {"dryRun", true}, {"boxes", boxes}, {"photos", photos.size()}, {"bySpecies", by_species}};
}

// The planned keyword change of one group.
struct Plan {
    const Group* group = nullptr;
    std::optional<kw::KwAction> action;
    std::vector<bool> written;  // each box's keywords-written value, in the group's order
    bool stored = false;        // the database holds the decision of at least one of its boxes
};

// The plan of a group of boxes given one species. Each box is planned from
// its own decision as stored: a box decided before with another species
// must have that species' keywords taken off, whichever box of the group
// comes first. The boxes' changes are carried out as one action.
//
// `facts` holds the boxes' facts read for the whole batch (a box without a
// row is absent), or is none when that read failed and each box is read on
// its own.
using FactsOfBoxes = std::unordered_map<std::int64_t, store::BoxPlanFacts>;
// Expects `g.species` to be set and the taxonomy lock to be held by the caller. A box whose
// planning fails ends the whole group through TRY, so the caller gets either a plan for the group
// or an error. The flags returned run parallel to `g.ids`.
quillo_core::Result<std::pair<std::optional<kw::KwAction>, std::vector<bool>>> plan_species_group(
    quillo_core::db::Connection& r, const Group& g, bool write, quillo_core::taxonomy::TaxonomyDb* tax,
    std::string_view spec, kw::KeywordDetail detail, const std::optional<FactsOfBoxes>& facts,
    kw::ThesaurusPathMemo& memo) {
    std::optional<kw::KwAction> merged;
    std::vector<bool> written;
    std::vector<std::int64_t> replaced;  // boxes whose stored species gives way to this one
    for (const auto id : g.ids) {
        std::pair<std::optional<kw::KwAction>, bool> planned{std::nullopt, false};
        if (facts) {
            auto it = facts->find(id);
            if (it != facts->end()) {
                const auto& prior = it->second.decision;
                if (prior.validated_species && *prior.validated_species != *g.species) replaced.push_back(id);
                planned = TRY(kw::plan_validate_known(r, it->second, *g.species, write, tax, spec, detail, memo));
            }
        } else {
            if (auto prior = kw::prior_detection(r, id);
                prior && prior->validated_species && *prior->validated_species != *g.species)
                replaced.push_back(id);
            planned = TRY(kw::plan_validate_detail(r, id, g.species, write, tax, spec, detail));
        }
        auto& [action, flag] = planned;
        // Pushed before the early continue, so the flags stay aligned with `g.ids` even for boxes
        // without an action.
        written.push_back(flag);
        if (!action) continue;
        if (!merged) {
            merged = std::move(*action);
            continue;
        }
        // The boxes share one species, so the first lineage that is not empty serves them
        // together. Removals depend on what a box held before and are therefore united, without
        // repeats.
        if (merged->add_lineage.empty()) merged->add_lineage = std::move(action->add_lineage);
        for (auto& n : action->remove_names)
            if (std::ranges::find(merged->remove_names, n) == merged->remove_names.end())
                merged->remove_names.push_back(std::move(n));
        kw::append_new_paths(merged->add_paths, action->add_paths);
        kw::append_new_paths(merged->remove_paths, action->remove_paths);
        merged->marks_written = merged->marks_written || action->marks_written;
    }
    // Planned one at a time, boxes that all change species keep one
    // another's old names; taken back together, only what the photo's other
    // boxes carry stays.
    if (replaced.size() > 1) {
        // Say two wolf boxes on one photo both become fox. Planned alone, each finds the other
        // still wolf, so neither plan removes wolf; reverting the two together does, unless a
        // third box carries it. A single replaced box needs no such step, as its own plan already
        // weighed the others.
        if (auto reverted = TRY(kw::plan_revert_boxes(r, replaced, tax, spec, detail)).first) {
            if (!merged) {
                merged = std::move(*reverted);
            } else {
                for (auto& n : reverted->remove_names)
                    if (std::ranges::find(merged->remove_names, n) == merged->remove_names.end())
                        merged->remove_names.push_back(std::move(n));
                kw::append_new_paths(merged->remove_paths, reverted->remove_paths);
            }
        }
    }
    if (merged) {
        // Nothing the decision adds is taken off again.
        kw::KeepSet keep;
        // Comes after the merges so that names from the joint revert are covered too. With a
        // lineage of Canidae and Fox and removals of Canidae and Wolf, Wolf alone is still
        // removed.
        keep.insert_all(merged->add_lineage);
        merged->remove_names = kw::not_kept(merged->remove_names, keep);
        merged->remove_paths = kw::without_same_paths(merged->remove_paths, merged->add_paths);
        // The lineage written stands for every box of the group.
        if (merged->marks_written) written.assign(written.size(), true);
    }
    return std::pair{std::move(merged), std::move(written)};
}

// Clears `active` when the run leaves, however it leaves.
class ProgressGuard {
public:
    explicit ProgressGuard(std::shared_ptr<quillo_core::Guarded<ValidateProgress>> p) : p_(std::move(p)) {}
    ~ProgressGuard() {
        if (p_) p_->with([](ValidateProgress& v) { v.active = false; });
    }
    ProgressGuard(const ProgressGuard&) = delete;
    ProgressGuard& operator=(const ProgressGuard&) = delete;
    void set(std::uint64_t done, std::uint64_t total) {
        if (p_) p_->set({true, done, total});
    }

private:
    std::shared_ptr<quillo_core::Guarded<ValidateProgress>> p_;
};

}  // namespace

// Reads the body field by field, and the first field of a wrong type ends decoding with its error.
// Lists, state and flags that were not sent keep the defaults of BatchValidateBody.
quillo_core::Result<BatchValidateBody> decode_batch_validate_body(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: {}, expected a map", ex::detail::json_kind(body));
    BatchValidateBody b;
    if (auto v = TRY(ex::optional_list_field<std::string>(body, "lr_ids"))) b.lr_ids = std::move(*v);
    if (auto v = TRY(ex::optional_list_field<std::int64_t>(body, "detection_ids"))) b.detection_ids = std::move(*v);
    if (auto v = TRY(ex::optional_field<std::string>(body, "state"))) b.state = std::move(*v);
    b.species = TRY(ex::optional_field<std::string>(body, "species"));
    b.scope_species = TRY(ex::optional_field<std::string>(body, "scope_species"));
    b.scope_breed = TRY(ex::optional_field<std::string>(body, "scope_breed"));
    // An explicit null counts as no map. A value that cannot be read as a float fails the whole
    // request, not just that photo's bound.
    if (auto it = body.find("min_conf_by_photo"); it != body.end() && !it->is_null()) {
        if (!it->is_object())
            return quillo_core::fail("min_conf_by_photo: invalid type: {}, expected a map", ex::detail::json_kind(*it));
        for (const auto& [lr_id, v] : it->items())
            b.min_conf_by_photo[lr_id] = TRY(ex::detail::from_json_value<float>(v, "min_conf_by_photo"));
    }
    auto flag = [&](const char* key, bool& out) -> quillo_core::Result<> {
        if (auto v = TRY(ex::optional_field<bool>(body, key))) out = *v;
        return {};
    };
    TRY(flag("top_candidate", b.top_candidate));
    TRY(flag("all_boxes", b.all_boxes));
    TRY(flag("expand_stacks", b.expand_stacks));
    TRY(flag("reopen", b.reopen));
    TRY(flag("scope_invert", b.scope_invert));
    TRY(flag("dry_run", b.dry_run));
    return b;
}

float photo_min_confidence(const BatchValidateBody& body, std::string_view lr_id, float fallback) {
    auto it = body.min_conf_by_photo.find(lr_id);
    if (it == body.min_conf_by_photo.end() || !std::isfinite(it->second)) return fallback;
    return std::clamp(it->second - 0.0001f, 0.0f, 1.0f);
}

json batch_validate_blocking(const ReviewContext& ctx, const BatchValidateServices& services, BatchValidateBody body,
                             std::uint64_t now) {
    const auto t_start = Clock::now();
    // Reopening fixes the outcome whatever else the body says. This comes before the state check,
    // so a body with an unknown state still passes when it asks to reopen.
    if (body.reopen) {
        body.state = "to_review";
        body.species.reset();
        body.top_candidate = false;
    }
    if (!quillo_core::review::is_review_state(body.state))
        return {{"ok", false}, {"error", fmt::format("unknown state: {}", body.state)}};
    const bool auto_write = ctx.mirrors->auto_write_keywords.get();
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const auto detail = kw::keyword_detail(*ctx.naming);
    float floor = ctx.mirrors->rtdetr_min_confidence.get();
    if (!std::isfinite(floor)) floor = 0.5f;

    // Selection and planning see the boxes as they were before the run.
    Selection sel;
    std::vector<Plan> plans;
    json affected = json::array();
    std::optional<ProgressGuard> progress;
    Clock::time_point t_selected, t_planned;
    {
        // This reader is given back at the end of the block, before the photo locks are taken.
        // Keeping it could deadlock with a decision that holds a photo and waits for a connection.
        auto r = ctx.read_pool->lock();
        if (!body.detection_ids.empty()) select_by_ids(*r, body, sel);
        else if (body.reopen) select_reopen(*r, body, sel);
        else select_by_scope(*r, body, floor, sel);
    }
    t_selected = Clock::now();
    // Leaves ahead of the locks, the progress guard and the write phase, so a dry run stores
    // nothing and reports no progress.
    if (body.dry_run) return dry_run_reply(body, sel);

    // Every photo of the batch is held from its planning to its own keyword
    // delivery, so that no single decision on it plans from a row this batch
    // is about to change, nor delivers before the batch's older change (the
    // lock comes before any connection). Each photo is let go once its own
    // delivery has returned.
    std::vector<std::int64_t> photo_ids;
    for (const auto& g : sel.groups.list()) photo_ids.push_back(g.image_id);
    DecisionLocks::Guard held_photos;
    if (ctx.decision_locks) held_photos = ctx.decision_locks->photos(photo_ids);
    std::mutex held_mu;  // delivery threads let their photos go one at a time
    // Called from this thread and, through the delivery callback, from delivery threads, so the
    // guard is touched under the mutex.
    auto let_go = [&](std::int64_t image_id) {
        std::lock_guard lock(held_mu);
        held_photos.release(image_id);
    };
    {
        auto r = ctx.read_pool->lock();
        progress.emplace(services.progress);
        const auto& groups = sel.groups.list();
        const std::uint64_t n = groups.size();
        // What the plans read about the boxes and their photos, for the whole
        // batch in a few statements; box by box when that fails.
        std::vector<std::int64_t> species_boxes, species_photos;
        for (const auto& g : groups)
            if (g.species) {
                species_boxes.insert(species_boxes.end(), g.ids.begin(), g.ids.end());
                species_photos.push_back(g.image_id);
            }
        std::ranges::sort(species_photos);
        species_photos.erase(std::unique(species_photos.begin(), species_photos.end()), species_photos.end());
        std::optional<FactsOfBoxes> facts;
        if (!species_boxes.empty()) {
            facts.emplace();
            for_chunks<std::int64_t>(species_boxes, [&](std::span<const std::int64_t> chunk) {
                if (!facts) return;
                auto got = store::box_plan_facts(*r, chunk);
                if (!got) {
                    quillo_core::applog::durable(fmt::format("batch-validate: boxes read one by one: {}",
                                                             got.error().to_string()));
                    // One failed chunk discards the facts of the others as well. If they were
                    // kept, plan_species_group would take the unread boxes for boxes without a row
                    // and give them an empty plan.
                    facts.reset();
                    return;
                }
                for (auto& f : *got) facts->emplace(f.decision.id, std::move(f));
            });
        }
        std::optional<std::unordered_set<std::int64_t>> lightroom;
        if (!species_photos.empty()) {
            lightroom.emplace();
            for_chunks<std::int64_t>(species_photos, [&](std::span<const std::int64_t> chunk) {
                if (!lightroom) return;
                auto got = store::lightroom_images_of(*r, chunk);
                // A partial set would mislead in the same way, since an unread photo would look
                // like one outside it. With none, the loop below asks photo by photo.
                if (!got) return lightroom.reset();
                lightroom->insert(got->begin(), got->end());
            });
        }
        kw::ThesaurusPathMemo memo;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // Planning fills the first half of the progress: with 10 groups the last one reports 9
            // / 2 = 4 of 10. Delivery takes the second half.
            progress->set(i / 2, n);
            const Group& g = groups[i];
            quillo_core::Result<std::pair<std::optional<kw::KwAction>, std::vector<bool>>> planned =
                std::pair{std::nullopt, std::vector<bool>{}};
            if (g.species) {
                const bool write = auto_write || (lightroom ? lightroom->contains(g.image_id)
                                                            : store::image_is_lightroom(*r, g.image_id));
                std::lock_guard tax(ctx.taxonomy->mu);
                planned = plan_species_group(*r, g, write, ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr, spec,
                                             detail, facts, memo);
            } else {
                std::lock_guard tax(ctx.taxonomy->mu);
                // The group's boxes are reverted in one plan, and its single flag is repeated for
                // each box to give the same shape as plan_species_group returns.
                auto reverted = kw::plan_revert_boxes(*r, g.ids, ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr,
                                                      spec, detail);
                if (reverted)
                    planned = std::pair{std::move(reverted->first), std::vector<bool>(g.ids.size(), reverted->second)};
                else
                    planned = std::unexpected(std::move(reverted.error()));
            }
            if (!planned) {
                // Deciding without a plan could leave the photo's keywords
                // saying something else than its boxes: the group waits.
                quillo_core::applog::durable(fmt::format("batch-validate: boxes of photo {} left undecided: {}",
                                                         g.lr_id, planned.error().to_string()));
                // Without a Plan the group is missing from `affected`, the updates and the
                // delivery. Its photo is let go before delivery, unless another group of the same
                // photo has something to deliver.
                continue;
            }
            plans.push_back({&g, std::move(planned->first), std::move(planned->second), false});
            for (const auto id : g.ids) affected.push_back(id);
        }
        progress->set(n / 2, n);
        t_planned = Clock::now();
    }
    const std::uint64_t n = sel.groups.list().size();

    // One lineage per species.
    std::map<std::string, std::optional<std::string>, std::less<>> lineage;
    {
        // Looked up before the writer is locked, so the lookups do not lengthen the wait of other
        // writers and the two locks are not nested here.
        std::lock_guard tax(ctx.taxonomy->mu);
        for (const auto& p : plans)
            if (p.group->species && !lineage.contains(*p.group->species))
                lineage[*p.group->species] =
                    ctx.taxonomy->db ? ctx.taxonomy->db->validated_taxonomy_json(*p.group->species) : std::nullopt;
    }
    auto decision_of = [&](const Plan& p, bool written) {
        // The grouped updates and the box-by-box fallback both build their decisions here, so a
        // box is given the same values on either road.
        store::BoxDecision d{body.state, p.group->species, written, std::nullopt};
        if (p.group->species) d.taxonomy_json = lineage[*p.group->species];
        return d;
    };

    // Write phase: one UPDATE per (species, flag) set and chunk, in one
    // transaction; box by box when any of it fails.
    std::vector<std::int64_t> touched;
    double update_ms = 0, iucn_ms = 0, journal_ms = 0;
    std::vector<store::NewPendingMark> premarked;  // listed as owing a file write with the decisions
    const auto t_write = Clock::now();
    {
        auto w = ctx.writer->lock();
        struct UpdateSet {
            store::BoxDecision decision;
            std::vector<std::int64_t> ids;
        };
        std::vector<UpdateSet> sets;
        std::map<std::pair<std::optional<std::string>, bool>, std::size_t> set_of;
        for (const auto& p : plans)
            for (std::size_t k = 0; k < p.group->ids.size(); ++k) {
                const bool written = p.written[k];
                // Boxes of different photos share a set when species and flag agree. Boxes 1 and 2
                // as wolf with keywords written, box 3 as wolf without and box 4 as fox with them
                // make three sets.
                auto [it, fresh] = set_of.try_emplace({p.group->species, written}, sets.size());
                if (fresh) sets.push_back({decision_of(p, written), {}});
                sets[it->second].ids.push_back(p.group->ids[k]);
            }
        // The photos whose files will take keywords are listed as owing a
        // write with the decisions, so a crash before their delivery leaves
        // them for the replay instead of with stale keywords.
        std::vector<std::string> to_write;
        for (const auto& p : plans)
            if (p.action && std::ranges::find(to_write, p.action->lr_id) == to_write.end())
                to_write.push_back(p.action->lr_id);
        bool all_stored = false;
        if (!plans.empty()) {
            std::optional<quillo_core::Error> failure;
            // The transaction's scope ends with this if/else. Leaving it without a successful
            // commit undoes its work, so the fallback below starts from the rows as they were.
            if (auto tx = quillo_core::db::Transaction::begin(*w); !tx) {
                failure = tx.error();
            } else {
                for (const auto& set : sets) {
                    for_chunks<std::int64_t>(set.ids, [&](std::span<const std::int64_t> chunk) {
                        // for_chunks has no way to stop early, so after a failure the remaining
                        // chunks are passed over here.
                        if (failure) return;
                        if (auto done = services.decide_boxes(*w, set.decision, chunk); !done) failure = done.error();
                    });
                    if (failure) break;
                }
                if (!failure && !to_write.empty()) {
                    if (auto m = store::mark_file_sync_pending_new(*w, to_write, store::file_road_kinds()); !m)
                        failure = m.error();
                    else
                        premarked = std::move(*m);
                }
                // The journal rows commit with the decisions: a crash between
                // the two would leave decisions the change feed never tells.
                if (!failure) {
                    std::vector<std::int64_t> photos;
                    for (const auto& p : plans) photos.push_back(p.group->image_id);
                    std::ranges::sort(photos);
                    photos.erase(std::unique(photos.begin(), photos.end()), photos.end());
                    const auto t_journal = Clock::now();
                    journal::record_changes_for_images(*w, *ctx.journal_writes, photos,
                                                       journal::ChangeKind::detections_changed);
                    journal_ms = ms_between(t_journal, Clock::now());
                }
                if (!failure)
                    if (auto c = tx->commit(); !c) failure = c.error();
            }
            // Covers the commit as well: when that fails, the batch goes down the box-by-box road
            // too.
            all_stored = !failure;
            // Waiters woken while the rows were uncommitted read again now.
            if (all_stored) ctx.journal_writes->notify_all();
            if (failure) {
                quillo_core::applog::durable(
                    fmt::format("batch-validate: one transaction failed ({}); deciding box by box",
                                failure->to_string()));
                premarked.clear();  // rolled back with the rest
                if (!to_write.empty()) {
                    // Set again ahead of the single decisions, because the first marks went with
                    // the transaction. A failure here is logged and the decisions go on.
                    if (auto m = store::mark_file_sync_pending_new(*w, to_write, store::file_road_kinds()))
                        premarked = std::move(*m);
                    else
                        quillo_core::applog::durable(fmt::format(
                            "batch-validate: cannot list the photos as owing file writes: {}", m.error().to_string()));
                }
                for (auto& p : plans)
                    for (std::size_t k = 0; k < p.group->ids.size(); ++k)
                        if (auto done = services.decide_box(*w, p.group->ids[k], decision_of(p, p.written[k]));
                            done && *done > 0)
                            p.stored = true;
                // A photo none of whose decisions was stored owes nothing new.
                std::erase_if(premarked, [&](const store::NewPendingMark& n) {
                    // Looks through the plans because a photo can have several groups: its mark
                    // stays if one of them was stored and has an action.
                    const bool owed = std::ranges::any_of(
                        plans, [&](const Plan& p) { return p.stored && p.action && p.action->lr_id == n.lr_id; });
                    if (!owed) (void)store::clear_file_sync_pending_if(*w, n.lr_id, n.seen());
                    return !owed;
                });
            }
        }
        for (auto& p : plans) {
            if (all_stored) p.stored = true;
            if (p.stored) touched.push_back(p.group->image_id);
        }
        std::ranges::sort(touched);
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        const auto t_updated = Clock::now();
        // On the transaction road the journal was written inside the measured span, so its time is
        // taken out: 12 ms with 3 ms of journal gives 9. In the fallback the journal comes later,
        // so nothing is subtracted.
        update_ms = ms_between(t_write, t_updated) - (all_stored ? journal_ms : 0);
        if (!touched.empty() && services.deliver.conservation) services.deliver.conservation(*w, touched);
        const auto t_iucn = Clock::now();
        iucn_ms = ms_between(t_updated, t_iucn);
        // The box-by-box fallback has no transaction to share: its photos are
        // journalled once their boxes are stored.
        if (!all_stored && !touched.empty()) {
            journal::record_changes_for_images(*w, *ctx.journal_writes, touched,
                                               journal::ChangeKind::detections_changed);
            journal_ms = ms_between(t_iucn, Clock::now());
        }
    }
    const auto t_written = Clock::now();

    // Held photos: decided with a species, nothing added to their keywords.
    std::uint64_t held = 0;
    // With auto-write off, a stored plan with a species counts here if it has no action or one
    // that adds no lineage, such as a pure removal.
    if (!auto_write && services.deliver.keywords_held) {
        std::vector<std::int64_t> quiet;
        for (const auto& p : plans)
            if (p.stored && p.group->species && (!p.action || p.action->add_lineage.empty()))
                quiet.push_back(p.group->image_id);
        held = services.deliver.keywords_held(quiet, auto_write, true);
    }

    // Keyword delivery of the decisions the database holds.
    std::vector<kw::KwAction> actions;
    std::vector<std::string> delivered_photos;
    for (const auto& p : plans) {
        // Delivering a plan that was not stored would put a species into the keywords that the
        // database does not hold.
        if (!p.stored || !p.action) continue;
        if (std::ranges::find(delivered_photos, p.action->lr_id) == delivered_photos.end())
            delivered_photos.push_back(p.action->lr_id);
        // Copied, not moved, because `image_of` below still reads the actions of the plans.
        actions.push_back(*p.action);
    }
    const std::uint64_t queued = actions.size();
    // Groups with nothing to deliver count as finished at once: with 10 groups and 4 actions this
    // reports (10 + 6) / 2 = 8 of 10.
    progress->set((n + (n - std::min<std::uint64_t>(n, queued))) / 2, n);
    // Photos with nothing to deliver are let go now, the others as their
    // own delivery returns.
    std::map<std::string, std::int64_t, std::less<>> image_of;
    for (const auto& p : plans)
        if (p.stored && p.action) image_of.emplace(p.action->lr_id, p.group->image_id);
    // Walks the selected groups, not the plans, so photos whose planning failed or whose decisions
    // were not stored are let go as well.
    for (const auto& g : sel.groups.list())
        if (!image_of.contains(g.lr_id)) let_go(g.image_id);
    BatchKeywordsReport delivered;
    // The callback captures locals by reference, so it must not be called after this function has
    // returned. It gets an lr_id and finds the photo to let go through `image_of`. With no actions
    // or no such service the report keeps its initial values.
    if (!actions.empty() && services.deliver.keywords_batch)
        delivered = services.deliver.keywords_batch(
            BatchKeywords{std::move(actions), n, now, std::move(premarked), [&](const std::string& lr_id) {
                              if (auto it = image_of.find(lr_id); it != image_of.end()) let_go(it->second);
                          }});
    {
        std::lock_guard lock(held_mu);
        held_photos.release();
    }
    const auto t_delivered = Clock::now();

    // Where the keywords went.
    std::set<std::string> targets;
    std::uint64_t done_files = 0, pending_files = 0;
    std::vector<nlohmann::ordered_json> outcomes;
    if (services.deliver.file_syncs) {
        outcomes = services.deliver.file_syncs(delivered_photos);
    } else if (services.deliver.file_sync) {
        for (const auto& lr_id : delivered_photos) outcomes.push_back(services.deliver.file_sync(lr_id));
    }
    for (const auto& outcome : outcomes) {
        // An outcome that names no target is treated like one that says none and enters neither
        // count. Among the others, a status other than pending counts as done.
        const std::string target = outcome.value("target", "none");
        if (target == "none") continue;
        targets.insert(target);
        if (outcome.value("status", "") == "pending") ++pending_files;
        else ++done_files;
    }
    const auto t_end = Clock::now();

    // Filled when the request names a species that was planned and the taxonomy gave a lineage for
    // it. It stays null for a reopening, which has no species.
    json validated_taxonomy = nullptr;
    if (body.species)
        if (auto it = lineage.find(*body.species); it != lineage.end() && it->second) validated_taxonomy = *it->second;
    const std::string target = targets.empty() ? "none" : targets.size() == 1 ? *targets.begin() : "mixed";

    quillo_core::applog::write_stderr(fmt::format(
        "[quillo] batch-validate: {} photos, {} boxes in {:.1f} ms — resolve {:.1f} (boxes {:.1f}, plans {:.1f}) · "
        "write {:.1f} (updates {:.1f}, iucn {:.1f}, journal {:.1f}) · keywords {:.1f} · metadata {:.1f} · file_sync "
        "{:.1f} ms\n",
        touched.size(), affected.size(), ms_between(t_start, t_end), ms_between(t_start, t_planned),
        ms_between(t_start, t_selected), ms_between(t_selected, t_planned), ms_between(t_write, t_written), update_ms,
        iucn_ms, journal_ms, ms_of(delivered.routing_ns), ms_of(delivered.file_ns),
        ms_between(t_delivered, t_end)));

    // `validated` counts photos while `affected` lists box ids. `keywordsQueued` counts group
    // actions, so one photo with a wolf and a fox group can add 2 to it.
    return {{"ok", true},
            {"validated", touched.size()},
            {"keywordsQueued", queued},
            {"affected", std::move(affected)},
            {"fileSync", {{"target", target}, {"done", done_files}, {"pending", pending_files}}},
            {"skippedAmbiguous", sel.skipped_ambiguous},
            {"untouched", sel.untouched},
            {"reopened", std::move(sel.reopened)},
            {"keywordsHeld", held},
            {"validatedTaxonomy", validated_taxonomy}};
}

json batch_validate_core(const ReviewContext& ctx, const BatchValidateServices& services, BatchValidateBody body) {
    if (body.lr_ids.empty() && body.detection_ids.empty())
        return {{"ok", true}, {"validated", 0}, {"keywordsQueued", 0}, {"affected", json::array()}};
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count; without the floor of 0 the cast to unsigned
    // would turn it into a huge number.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
    try {
        return batch_validate_blocking(ctx, services, std::move(body), now);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", fmt::format("batch validation failed: {}", e.what())}};
    } catch (...) {
        return {{"ok", false}, {"error", "batch validation failed: unknown failure"}};
    }
}

Response handle_batch_validate(const ReviewContext& ctx, const BatchValidateServices& services,
                               BatchValidateBody body) {
    // Checked here as well so that an unknown state is answered with status 400 before stacks are
    // expanded. Reopening is exempt, since batch_validate_blocking replaces the state in that
    // case.
    if (!body.reopen && !quillo_core::review::is_review_state(body.state))
        return Response::json({{"ok", false}, {"error", fmt::format("unknown state: {}", body.state)}}, 400);
    if (body.detection_ids.empty() && body.expand_stacks && !body.lr_ids.empty() && services.expand_stacks)
        body.follow = services.expand_stacks(body.lr_ids);
    const std::size_t stack_expanded = body.follow.size();
    json reply = batch_validate_core(ctx, services, std::move(body));
    reply["stackExpanded"] = stack_expanded;
    return Response::json(reply);
}

// The handler owns its context and services, and a request passes copies on to the pool job, which
// then does not depend on this function's arguments. The job's lambda is mutable because it moves
// the body out.
void register_batch_validate_routes(Router& router, const ReviewContext& ctx, BatchValidateServices services) {
    router.post("/detections/batch-validate",
                ex::with_json<BatchValidateBody>(
                    decode_batch_validate_body,
                    [ctx, services = std::move(services)](Request&, BatchValidateBody body, Responder res) {
                        ctx.blocking->spawn(res, [ctx, services, body = std::move(body), res]() mutable {
                            res.send(handle_batch_validate(ctx, services, std::move(body)));
                        });
                    }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
