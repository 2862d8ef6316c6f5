/*
 * Replaces the keyword paths of already decided photos with the ones current settings give, in a
 * background job that one start request launches. run_job takes the photos in batches;
 * rewrite_photo asks delivery_of where a photo's keywords live, has plan_photo build the new
 * paths, then edits the file, changes the Apple albums, parks a row or queues a plug-in action.
 * Queued actions finish later: the photo sits in RewriteState's waiting set until the hooks from
 * register_hooks, or the job itself after plug-in silence, take it out and count it. RewriteState
 * is shared by the job, the hooks and the routes, so counters go through with_status and the
 * waiting set has its own mutex. Where the writer and the taxonomy are both needed, the writer is
 * locked first.
 */
#include "app/keywords/keyword_rewrite.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "app/keywords/delivery.h"
#include "app/keywords/delivery_state.h"
#include "app/http/extract.h"
#include "app/keywords/park_unconfirmed.h"
#include "app/metadata/file_target.h"
#include "app/metadata/file_writes.h"
#include "app/metadata/route_metadata.h"
#include "app/photos/apple_photos.h"
#include "app/runtime/periodic.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/sources/source.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/keywords/root_history.h"
#include "core/keywords/written_lineages.h"
#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/sources/path_text.h"
#include "core/store/catalogs.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::keyword_rewrite {

namespace kw = quillo_core::keywords;
namespace kr = quillo_core::keyword_rewrite;
namespace store = quillo_core::store;
namespace xmp = quillo_core::xmp;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How long the job polls for the plug-in's answers, and how long a silent
// plug-in is waited for before its rewrites are parked.
constexpr auto kPollEvery = std::chrono::milliseconds(150);
// Measured from the first poll that finds the plug-in disconnected, not from the moment an action
// was queued. A connected plug-in that is merely slow is never parked by this rule.
constexpr auto kSilenceBeforeParking = std::chrono::seconds(2);
// The plug-in counts as connected this long after its last heartbeat.
constexpr std::uint64_t kPluginLiveSecs = 30;

// How one photo ended for the counters. A photo whose action sits with the plug-in has no Outcome
// yet; it gets one when its answer, its parking or its loss is settled.
enum class Outcome { Written, Pending, Skipped, Failed };

// Adds one photo to its counter and recomputes done from the four sums instead of incrementing it,
// so the two cannot drift apart: 5 written, 2 pending, 1 skipped and 0 failed give done 8.
void count(RewriteState& state, Outcome o) {
    state.with_status([o](RewriteStatus& s) {
        switch (o) {
            case Outcome::Written: ++s.written; break;
            case Outcome::Pending: ++s.pending; break;
            case Outcome::Skipped: ++s.skipped; break;
            case Outcome::Failed: ++s.failed; break;
        }
        s.done = s.written + s.pending + s.skipped + s.failed;
    });
}

// The plug-in queue carries other kinds of action too. The is_object test has to come first,
// because value() throws on JSON that is not an object.
bool is_rewrite(const json& action) { return action.is_object() && action.value("type", "") == kRewriteAction; }

// Counts every rewrite of a waiting photo once, as `o`; a late answer for a
// photo no longer waiting counts nothing.
void settle(RewriteState& state, std::span<const json> actions, Outcome o) {
    // take_if_waiting both tests and removes, so an action reported twice, or first parked and
    // then confirmed, adds to one counter once.
    for (const json& a : actions)
        if (is_rewrite(a) && state.take_if_waiting(a.value("lr_id", ""))) count(state, o);
}

// Used by delivery_of to choose file writing and by plan_photo to include thesaurus paths, so a
// kind added here changes both.
bool is_file_kind(std::string_view kind) { return kind == "folder" || kind == "vantor" || kind == "independent"; }

// `path` is the stored text form; the disk is asked with the name's bytes.
bool can_stat(const std::string& path) {
    // The word struct is required: stat names both a function and a type, and the function hides
    // the type.
    struct ::stat st {};
    return ::stat(quillo_core::path_text::path_bytes(path).c_str(), &st) == 0;
}

// Null when no taxonomy is loaded. The pointer aims into the slot, so callers take slot.mu first
// and keep it for as long as they use the pointer.
quillo_core::taxonomy::TaxonomyDb* taxonomy_of(TaxonomySlot& slot) { return slot.db ? &*slot.db : nullptr; }

// The packet the target holds now, as the container writers will find it.
xmp::PacketRead load_packet(const MetaTarget& target) {
    // A container that cannot be read comes back as state unreadable with its reason, not as an
    // absent packet. rewrite_file depends on the difference: absent starts from an empty packet,
    // unreadable stops the write.
    if (target.kind == MetaTarget::Kind::Sidecar) return xmp::load_sidecar_packet(target.path);
    auto bytes = xmp::read_container_file(target.path, xmp::kMaxPhotoBytes);
    if (!bytes) return {xmp::PacketRead::State::unreadable, {}, bytes.error().to_string()};
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    return target.kind == MetaTarget::Kind::Jpeg ? xmp::load_jpeg_packet(view) : xmp::load_psd_packet(view);
}

// The write re-stamps the recorded file stat or sidecar signature, so the
// next scan does not take the program's own write for an outside edit.
quillo_core::Result<> write_packet(const KeywordsContext& ctx, const Photo& photo, const MetaTarget& target,
                                   std::string_view packet) {
    if (target.kind == MetaTarget::Kind::Sidecar)
        return restamp_sidecar_after_own_write(ctx, photo.lr_id, target.path, target, packet);
    // Only lineages change here: the IIM block's texts stay as they are.
    return restamp_after_own_write(ctx, photo.lr_id, target.path, target, packet,
                                   quillo_core::iptc::IimKeep::texts());
}

// A file the rewrite could not write is owed a later write.
Outcome file_failed(const KeywordsContext& ctx, const Photo& photo, std::string_view why) {
    quillo_core::applog::write_stderr(fmt::format("[quillo] keyword rewrite {}: {}\n", photo.lr_path, why));
    mark_file_sync_pending(ctx, photo.lr_id);
    return Outcome::Failed;
}

// The photo's own XMP: the system's old paths replaced, the photographer's
// kept. A packet that is there but cannot be read is never replaced.
Outcome rewrite_file(const KeywordsContext& ctx, const Photo& photo, const RewritePlan& plan) {
    const auto target = meta_target(ctx, photo.lr_path, photo.kind);
    if (!target) return Outcome::Skipped;
    {
        // From the read to the write, so no other edit of the file slips in between.
        xmp::FileEditLock lock(target->path);
        // The packet is read again under the lock rather than taken from any earlier look, since
        // the rewrite is computed from these exact bytes and then replaces them.
        const xmp::PacketRead before = load_packet(*target);
        if (before.state == xmp::PacketRead::State::unreadable) return file_failed(ctx, photo, before.reason);
        const std::string old =
            before.state == xmp::PacketRead::State::present ? before.packet : xmp::empty_packet();
        // Rewriting from the existing packet keeps what the plan does not name. If the result
        // equals the old text the file is not touched at all, yet the photo still counts as
        // written and its boxes are marked, because the file already holds the wanted state.
        const std::string fresh = xmp::rewrite_lineages_in_packet(old, plan.keywords, plan.roots, plan.shapes);
        if (fresh != old)
            if (auto w = write_packet(ctx, photo, *target, fresh); !w)
                return file_failed(ctx, photo, w.error().to_string());
    }
    // Reached only when the write succeeded or was not needed; a failed write has returned above,
    // so its boxes stay unsent and a later rewrite can pick them up. The edit lock is already
    // released here, and route_metadata_with runs without it.
    mark_written(ctx, plan.unsent_ids);
    // The photo's other templated fields follow, as if automatic writing were on.
    route_metadata_with(ctx, photo.lr_id, true, nullptr);
    return Outcome::Written;
}

// Both the live plug-in action and the parked row are built from this wire, so a rewrite carries
// the same content either way. The mark list travels along so that the boxes can be marked when
// the confirmation arrives, long after the plan is gone.
kr::RewriteWire wire_of(const RewritePlan& plan) {
    kr::RewriteWire wire = kr::RewriteWire::make(plan.keywords, plan.roots, plan.shapes);
    wire.mark = plan.unsent_ids;
    return wire;
}

// A row the table refuses is never counted as waiting there.
Outcome park_rewrite(const KeywordsContext& ctx, const Photo& photo, const RewritePlan& plan) {
    // The text is made before the writer is locked, which keeps the lock to the insert alone.
    const std::string text = wire_of(plan).to_json();
    auto w = ctx.writer->lock();
    auto inserted = store::insert_pending_keyword(*w, photo.lr_id, photo.catalog, "rewrite", text);
    if (inserted) return Outcome::Pending;
    // The log line includes the whole payload because a refused row is stored nowhere else by this
    // path.
    quillo_core::applog::durable(fmt::format("[keywords] keyword rewrite for {} not parked ({}): {}", photo.lr_id,
                                             inserted.error().to_string(), text));
    return Outcome::Failed;
}

// The photo moves from the species albums of its old leaves into those of
// its current ones. Leaving the old albums may fail without harm: the
// photo is then in both, and the next rewrite tries again.
Outcome rewrite_albums(const KeywordsContext& ctx, const Photo& photo, const RewritePlan& plan) {
    // Albums are named by leaf only. Paths ending in "Robin" twice and "Wren" once give fresh =
    // {Robin, Wren}; old leaves {Robin, Rotkehlchen} then give old = {Rotkehlchen}. Robin is left
    // out of old, so the photo is not taken out of an album it belongs in.
    const std::string asset = apple_photos::asset_id(photo.lr_id);
    Names fresh;
    for (const auto& k : plan.keywords)
        if (!k.empty() && std::find(fresh.begin(), fresh.end(), k.back()) == fresh.end()) fresh.push_back(k.back());
    Names old;
    for (const auto& leaf : plan.shapes.leaves)
        if (std::find(fresh.begin(), fresh.end(), leaf) == fresh.end()) old.push_back(leaf);
    if (!old.empty())
        if (auto r = apple_photos::remove_from_species_albums(ctx, asset, old); !r)
            quillo_core::applog::write_stderr(
                fmt::format("[quillo] keyword rewrite apple {}: {}\n", asset, r.error().to_string()));
    if (auto r = apple_photos::add_to_species_albums(ctx, asset, fresh); !r) {
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] keyword rewrite apple {}: {}\n", asset, r.error().to_string()));
        return Outcome::Failed;
    }
    // Boxes are marked only after the add succeeded. A failed removal above is logged and does not
    // prevent this.
    mark_written(ctx, plan.unsent_ids);
    return Outcome::Written;
}

// One photo; none while its rewrite waits for the plug-in.
std::optional<Outcome> rewrite_photo(const KeywordsContext& ctx, const Photo& photo, const CommonNames& common,
                                     bool include_unsent) {
    // Decided again for each photo, not once per job, because the user may open another catalog or
    // close Lightroom while the job runs.
    const Delivery k = delivery_of(ctx, photo.catalog, photo.kind);
    if (k == Delivery::Files) {
        if (photo.lr_path.empty()) return Outcome::Skipped;
        // A file on a disk that is not there now is written when it comes back.
        if (!can_stat(photo.lr_path)) return Outcome::Pending;
        // These file checks come before plan_photo so that a photo that cannot be written costs no
        // database reads and no locks.
        if (!meta_target(ctx, photo.lr_path, photo.kind)) return Outcome::Skipped;
    }
    const auto plan = plan_photo(ctx, photo, common, include_unsent);
    if (!plan) return Outcome::Skipped;
    switch (k) {
        case Delivery::LightroomOpen:
            store::mark_live_keyword_op(*ctx.writer, photo.lr_id, photo.catalog, "rewrite", {});
            // The photo must be in the waiting set before its action is pushed. The plug-in
            // answers on another thread; an answer arriving before add_waiting would find nobody
            // waiting and count nothing, and wait_for_plugin would then wait for an answer that
            // had already come.
            ctx.keyword_rewrite->add_waiting(photo.lr_id);
            keywords::push_plugin_action(ctx, rewrite_action(photo.lr_id, *plan));
            // No outcome means not counted yet: run_job skips the count, and the hooks or
            // park_silent supply it later.
            return std::nullopt;
        case Delivery::LightroomClosed: return park_rewrite(ctx, photo, *plan);
        case Delivery::Files: return rewrite_file(ctx, photo, *plan);
        case Delivery::AppleAlbums: return rewrite_albums(ctx, photo, *plan);
        case Delivery::None: break;
    }
    return Outcome::Skipped;
}

bool plugin_connected(const KeywordsContext& ctx) {
    return bridge::lr_is_connected(*ctx.plugin, bridge::unix_now());
}

// The photos leave the waiting set before their actions are parked, so the
// parked listener counts none of them: those the table took count pending,
// those it refused (back on the plug-in queue) count failed.
void park_silent(const KeywordsContext& ctx) {
    // take_waiting removes these actions from the plug-in's lists, so from here this function owns
    // them and has to hand every one to the parking call, or the rewrites would be lost.
    auto [queued, delivered] = take_waiting(ctx);
    std::vector<bridge::UnconfirmedAction> actions;
    std::vector<std::string> ours;
    for (auto* list : {&queued, &delivered})
        for (auto& a : *list) {
            const std::string lr_id = a.value("lr_id", "");
            // The id is read before the action is moved away. Only ids this call itself removed
            // from the waiting set go into ours; if a confirmation got there first, the photo is
            // already counted and is parked without a second count.
            if (ctx.keyword_rewrite->take_if_waiting(lr_id)) ours.push_back(lr_id);
            actions.push_back({std::move(a), 0});
        }
    if (actions.empty()) return;
    std::set<std::string, std::less<>> refused;
    // Returns the actions the table did not take. With three photos of ours and one of them
    // returned, two count pending and one failed.
    for (const json& a : keywords::park_unconfirmed_keywords_ordered(ctx, std::move(actions), {}))
        refused.insert(a.value("lr_id", ""));
    for (const auto& lr_id : ours) count(*ctx.keyword_rewrite, refused.contains(lr_id) ? Outcome::Failed : Outcome::Pending);
}

// Cancelling withdraws the rewrites the plug-in has not fetched yet. Those
// it was handed stay in its list of unconfirmed writes: a confirmation
// still marks their boxes written, and one never confirmed is parked like
// any other, so no photo handed out is silently forgotten.
void withdraw_queued(const KeywordsContext& ctx) {
    // A snapshot, taken before queue_mu, so the two mutexes are not held together. The waiting set
    // itself is left as it is; run_job clears it once wait_for_plugin returns.
    const auto waiting = ctx.keyword_rewrite->waiting();
    std::size_t withdrawn = 0;
    {
        std::lock_guard lock(ctx.plugin->queue_mu);
        auto& q = ctx.plugin->pending_actions;
        const auto before = q.size();
        // Other actions in the queue, and rewrites for photos this job is not waiting for, stay.
        std::erase_if(q, [&](const json& a) { return is_rewrite(a) && waiting.contains(a.value("lr_id", "")); });
        withdrawn = before - q.size();
    }
    // What was waiting but not found in the queue had already been fetched: 10 waiting and 7
    // withdrawn leave 3 handed out. The comparison keeps the unsigned subtraction from wrapping.
    const std::size_t handed = waiting.size() > withdrawn ? waiting.size() - withdrawn : 0;
    if (withdrawn || handed)
        quillo_core::applog::durable(fmt::format(
            "[keywords] keyword rewrite cancelled: {} rewrite(s) withdrawn from the plug-in queue, {} already handed "
            "to Lightroom left to confirm or park",
            withdrawn, handed));
}

// Blocks the job thread until each queued rewrite of the batch is settled or the job is cancelled.
// It returns at once for a batch that queued nothing, such as one made up of files. Nothing here
// counts confirmations; the hooks empty the waiting set from their own threads.
void wait_for_plugin(const KeywordsContext& ctx) {
    auto& state = *ctx.keyword_rewrite;
    bool silent = false;
    auto silent_since = std::chrono::steady_clock::now();
    while (!state.nothing_waiting()) {
        if (state.cancel.load()) {
            withdraw_queued(ctx);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Any sign of life restarts the silence clock, so two short gaps are not added together. A
        // photo filed under no catalog is queued even with Lightroom closed, and this branch's
        // counterpart below is what gets it parked.
        if (plugin_connected(ctx)) {
            silent = false;
        } else if (!silent) {
            silent = true;
            silent_since = now;
        } else if (now - silent_since >= kSilenceBeforeParking) {
            park_silent(ctx);
            // Gives a photo that is still waiting, because its action was in neither list at that
            // moment, a new full silence period before the next attempt.
            silent = false;
        }
        std::this_thread::sleep_for(kPollEvery);
    }
}

// Reads back the box ids that wire_of put into the action. A missing or non-array mark gives an
// empty list and non-integer entries are skipped, so an odd action marks less but does not throw.
std::vector<std::int64_t> marks_of(const json& action) {
    std::vector<std::int64_t> out;
    auto it = action.find("mark");
    if (it == action.end() || !it->is_array()) return out;
    for (const auto& m : *it)
        if (m.is_number_integer()) out.push_back(m.get<std::int64_t>());
    return out;
}

// Rebuilt by every taker: an action a poll moved between the queue and the
// delivered list is found on the next round.
bool waiting_rewrite(const json& a, const std::set<std::string, std::less<>>& waiting) {
    return is_rewrite(a) && waiting.contains(a.value("lr_id", ""));
}

// The default json type sorts its keys, so the response is built around an empty object and its
// body is then replaced with the ordered text. The replace handler substitutes invalid UTF-8, for
// instance in a catalog name, where a plain dump would throw.
Response ordered_reply(const ordered_json& body, unsigned status) {
    Response r = Response::json(json::object(), status);
    r.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return r;
}

}  // namespace

// The keys leave in the order they are assigned here. A null catalog means the run covers all
// catalogs.
ordered_json RewriteStatus::to_json() const {
    ordered_json j;
    j["running"] = running;
    j["catalog"] = catalog ? ordered_json(*catalog) : ordered_json(nullptr);
    j["includeUnsent"] = include_unsent;
    j["total"] = total;
    j["done"] = done;
    j["written"] = written;
    j["pending"] = pending;
    j["skipped"] = skipped;
    j["failed"] = failed;
    j["cancelled"] = cancelled;
    j["finished"] = finished;
    return j;
}

// Returns a copy made under the lock, so a reader sees counters that belong together while the job
// goes on counting.
RewriteStatus RewriteState::status() const {
    std::lock_guard lock(status_mu_);
    return status_;
}

void RewriteState::add_waiting(std::string lr_id) {
    std::lock_guard lock(waiting_mu_);
    waiting_.insert(std::move(lr_id));
}

// Lookup and erase share one lock, so when a confirmation and park_silent race for the same photo
// exactly one gets true, and that one does the counting.
bool RewriteState::take_if_waiting(std::string_view lr_id) {
    std::lock_guard lock(waiting_mu_);
    auto it = waiting_.find(lr_id);
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
}

// A copy that may be out of date as soon as it is returned. Whoever acts on a photo from it and
// wants to count it still has to go through take_if_waiting.
std::set<std::string, std::less<>> RewriteState::waiting() const {
    std::lock_guard lock(waiting_mu_);
    return waiting_;
}

bool RewriteState::nothing_waiting() const {
    std::lock_guard lock(waiting_mu_);
    return waiting_.empty();
}

void RewriteState::clear_waiting() {
    std::lock_guard lock(waiting_mu_);
    waiting_.clear();
}

std::string_view delivery_name(Delivery d) {
    switch (d) {
        case Delivery::LightroomOpen: return "lightroom_open";
        case Delivery::LightroomClosed: return "lightroom_closed";
        case Delivery::Files: return "files";
        case Delivery::AppleAlbums: return "apple_albums";
        case Delivery::None: break;
    }
    return "none";
}

// Chooses by kind first, then by the state of Lightroom. Apple photos depend on the album setting,
// and None means the program has no place to write that photo's keywords, which also keeps it out
// of the job.
Delivery delivery_of(const KeywordsContext& ctx, std::string_view catalog, std::string_view kind) {
    if (kind == "apple") return ctx.mirrors->apple_write_albums.get() ? Delivery::AppleAlbums : Delivery::None;
    if (kind == "google" || kind == "lrcloud") return Delivery::None;
    if (is_file_kind(kind)) return Delivery::Files;
    // A photo filed under no catalog goes to whichever catalog is open.
    if (catalog.empty()) return Delivery::LightroomOpen;
    std::optional<std::uint64_t> heard;
    std::optional<std::string> open;
    {
        // Heartbeat and catalog are copied under one lock so that they describe the same moment.
        std::lock_guard lock(ctx.plugin->heartbeat_mu);
        heard = ctx.plugin->lr_heartbeat_at;
        open = ctx.plugin->lr_catalog;
    }
    const std::uint64_t now = bridge::unix_now();
    // A heartbeat stamped later than now, after a clock change, counts as age 0 instead of
    // wrapping to a huge unsigned number. With now at 1000, a heartbeat at 971 is 29 seconds old
    // and live; one at 970 is 30 seconds old and no longer live.
    const bool connected = heard && (now > *heard ? now - *heard : 0) < kPluginLiveSecs;
    // If no open catalog is known, the empty optional equals no name and the photo is treated as
    // closed. A live plug-in with a different catalog open gives the same result, so the rewrite
    // is parked instead of sent to the wrong catalog.
    return connected && open == catalog ? Delivery::LightroomOpen : Delivery::LightroomClosed;
}

// Photos with nowhere to deliver to are dropped here and not counted as skipped, so total covers
// only photos the job will try. If the query fails the list is empty, and the job runs and
// finishes with a total of 0.
std::vector<Photo> photos_to_rewrite(const KeywordsContext& ctx, const std::optional<std::string>& catalog,
                                     bool include_unsent) {
    quillo_core::Result<std::vector<Photo>> rows;
    {
        auto w = ctx.writer->lock();
        rows = store::photos_with_decided_boxes(*w, include_unsent);
    }
    if (!rows) {
        quillo_core::applog::durable("[keywords] keyword rewrite: cannot list the photos: " + rows.error().to_string());
        return {};
    }
    std::vector<Photo> out;
    for (auto& p : *rows) {
        if (catalog && p.catalog != *catalog) continue;
        if (delivery_of(ctx, p.catalog, p.kind) == Delivery::None) continue;
        out.push_back(std::move(p));
    }
    return out;
}

// Looks up the names for a whole batch in one go, so plan_photo does not repeat the lookup per
// photo. It takes the writer and the taxonomy itself; callers must not be holding either.
CommonNames common_names_of(const KeywordsContext& ctx, std::span<const std::int64_t> image_ids) {
    auto w = ctx.writer->lock();
    std::lock_guard tax_lock(ctx.taxonomy->mu);
    const Names binomials = kr::binomials_of(*w, image_ids);
    return kr::common_names_all_langs(taxonomy_of(*ctx.taxonomy), binomials);
}

// Gathers two things under one pair of locks: the shapes and roots that tell which old paths are
// the system's own, and the new paths to put in their place. No plan comes back if the read fails
// or the photo has no path left to write, and rewrite_photo counts both as skipped.
std::optional<RewritePlan> plan_photo(const KeywordsContext& ctx, const Photo& photo, const CommonNames& common,
                                      bool include_unsent) {
    // The whole spec, leaf-format suffix included: a photo may carry leaves
    // written in the scientific-name format it once had.
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const kw::KeywordDetail detail = kw::keyword_detail(*ctx.naming);
    const std::string root = ctx.naming->keyword_root_node.get();

    RewritePlan plan;
    std::vector<kw::Lineage> lineages;
    std::vector<kw::ThesaurusPath> paths;
    {
        auto w = ctx.writer->lock();
        std::lock_guard tax_lock(ctx.taxonomy->mu);
        auto* tax = taxonomy_of(*ctx.taxonomy);
        plan.shapes = kr::shapes_for_photo(*w, photo.image_id, tax, spec, common);
        quillo_core::Result<> read = quillo_core::ok();
        // Lightroom and file photos also get thesaurus paths. The other branch, which Apple photos
        // reach, reads lineages alone.
        if (quillo_core::source::is_lightroom_kind(photo.kind) || is_file_kind(photo.kind)) {
            auto r = kw::written_keywords_with_thesaurus(*w, photo.image_id, tax, spec, detail, include_unsent);
            if (r) {
                lineages = std::move(r->first);
                paths = std::move(r->second);
            } else {
                read = std::unexpected(std::move(r).error());
            }
        } else {
            auto r = include_unsent ? kw::written_and_validated_lineages(*w, photo.image_id, tax, spec, detail)
                                    : kw::written_lineages(*w, photo.image_id, tax, spec, detail);
            if (r)
                lineages = std::move(*r);
            else
                read = std::unexpected(std::move(r).error());
        }
        if (!read) {
            quillo_core::applog::write_stderr(
                fmt::format("[quillo] keyword rewrite {}: {}\n", photo.lr_id, read.error().to_string()));
            return std::nullopt;
        }
        // The ids are collected under the same writer lock as the lineages, so the boxes marked
        // later are those that were unsent when the paths were read. Without include_unsent the
        // list stays empty and nothing is marked.
        if (include_unsent)
            if (auto ids = store::unsent_decided_boxes(*w, photo.image_id)) plan.unsent_ids = std::move(*ids);
        plan.roots = kr::roots_to_sweep(root, kr::root_history(*w));
    }
    // The configured root is applied to lineages only; thesaurus paths go in as they were read.
    for (const auto& l : lineages) plan.keywords.push_back(kw::with_root(l, root));
    for (auto& p : paths) plan.keywords.push_back(std::move(p));
    if (plan.keywords.empty()) return std::nullopt;
    return plan;
}

json rewrite_action(std::string_view lr_id, const RewritePlan& plan) {
    const kr::RewriteWire wire = wire_of(plan);
    return {{"chains", wire.chains}, {"groups", wire.groups}, {"keywords", wire.keywords},
            {"leaves", wire.leaves}, {"lr_id", lr_id},        {"mark", wire.mark},
            {"roots", wire.roots},   {"type", kRewriteAction}};
}

// Builds a fresh action from the photo's present decisions and settings. There is none when the
// photo cannot be read, is not found, or has nothing to write.
std::optional<json> replan_for_flush(const KeywordsContext& ctx, std::string_view lr_id, std::string_view catalog,
                                     bool include_unsent) {
    std::optional<Photo> photo;
    {
        // The writer is released at the end of this block because common_names_of and plan_photo
        // each lock it again.
        auto w = ctx.writer->lock();
        auto r = store::rewrite_photo(*w, lr_id, catalog);
        if (!r) {
            quillo_core::applog::write_stderr(
                fmt::format("[quillo] keyword rewrite {}: {}\n", lr_id, r.error().to_string()));
            return std::nullopt;
        }
        photo = std::move(*r);
    }
    if (!photo) return std::nullopt;
    const std::int64_t id = photo->image_id;
    const auto plan = plan_photo(ctx, *photo, common_names_of(ctx, std::span(&id, 1)), include_unsent);
    if (!plan) return std::nullopt;
    return rewrite_action(photo->lr_id, *plan);
}

// An empty list returns before touching the lock. A failed update does not reach the caller: the
// keywords are already written, so the outcome stands.
void mark_written(const KeywordsContext& ctx, std::span<const std::int64_t> ids) {
    if (ids.empty()) return;
    auto w = ctx.writer->lock();
    quillo_core::best_effort(store::mark_decided_keywords_written(*w, ids), "keyword rewrite: mark boxes written");
}

// Returns the queued actions first and the already handed out ones second, both removed from the
// plug-in's state. The two mutexes are taken one after the other, never nested, and the kept
// entries stay in their order.
std::pair<std::vector<json>, std::vector<json>> take_waiting(const KeywordsContext& ctx) {
    const auto waiting = ctx.keyword_rewrite->waiting();
    std::vector<json> queued, delivered;
    {
        std::lock_guard lock(ctx.plugin->queue_mu);
        std::deque<json> keep;
        for (auto& a : ctx.plugin->pending_actions)
            (waiting_rewrite(a, waiting) ? queued.emplace_back(std::move(a)) : keep.emplace_back(std::move(a)));
        ctx.plugin->pending_actions.swap(keep);
    }
    {
        std::lock_guard lock(ctx.plugin->deliveries_mu);
        auto& d = ctx.plugin->deliveries;
        std::vector<bridge::Delivery> keep;
        for (auto& del : d.in_flight)
            if (waiting_rewrite(del.action, waiting))
                delivered.push_back(std::move(del.action));
            else
                keep.push_back(std::move(del));
        d.in_flight = std::move(keep);
        d.prune_confirmed_after_older();
    }
    return {std::move(queued), std::move(delivered)};
}

// Marks are applied for each confirmed rewrite, even if its photo is no longer waiting, as after a
// cancel; only the count depends on the waiting set. Marking comes first, so a photo counted as
// written has had its boxes dealt with.
void on_confirmed(const KeywordsContext& ctx, std::span<const json> actions) {
    std::vector<std::int64_t> marks;
    for (const json& a : actions)
        if (is_rewrite(a))
            for (auto id : marks_of(a)) marks.push_back(id);
    mark_written(ctx, marks);
    settle(*ctx.keyword_rewrite, actions, Outcome::Written);
}

void on_dropped(RewriteState& state, std::span<const json> actions) { settle(state, actions, Outcome::Failed); }

void on_parked(RewriteState& state, std::span<const json> actions) { settle(state, actions, Outcome::Pending); }

void register_hooks(const KeywordsContext& ctx) {
    // The hooks hold what they touch, never the slices that hold them.
    KeywordsContext hooks = ctx;
    // The listeners are stored inside these objects, so a context copy that still pointed at them
    // would keep them alive through themselves. Code reached from the hooks may therefore use only
    // what remains, such as the writer and keyword_rewrite.
    hooks.plugin.reset();
    hooks.keyword_delivery.reset();
    hooks.batches.reset();
    ctx.plugin->set_ack_listener([hooks](std::span<const json> confirmed, std::span<const json> dropped) {
        on_confirmed(hooks, confirmed);
        on_dropped(*hooks.keyword_rewrite, dropped);
    });
    ctx.keyword_delivery->set_parked_listener(
        [state = ctx.keyword_rewrite](std::span<const json> actions) { on_parked(*state, actions); });
}

// Works through the photos a batch at a time and waits for the plug-in after each, so no more than
// kBatchSize rewrites are outstanding with it. If kBatchSize were 50, 120 photos would run as 50,
// 50 and 20. A cancel is noticed between photos, between batches and while waiting.
void run_job(const KeywordsContext& ctx, std::vector<Photo> photos, bool include_unsent) {
    auto& state = *ctx.keyword_rewrite;
    for (std::size_t start = 0; start < photos.size() && !state.cancel.load(); start += kBatchSize) {
        const std::span<const Photo> batch(photos.data() + start, std::min(kBatchSize, photos.size() - start));
        std::vector<std::int64_t> ids;
        for (const auto& p : batch) ids.push_back(p.image_id);
        const CommonNames common = common_names_of(ctx, ids);
        for (const Photo& p : batch) {
            if (state.cancel.load()) break;
            if (auto o = rewrite_photo(ctx, p, common, include_unsent)) count(state, *o);
        }
        wait_for_plugin(ctx);
    }
    // After a cancel some photos may still be waiting. Clearing them before the status is closed
    // means a late confirmation marks boxes but no longer changes the counters of a finished run.
    state.clear_waiting();
    // The final copy is taken in the same step that closes the run, so the log line cannot show
    // the numbers of a run started right after.
    const RewriteStatus s = state.with_status([&](RewriteStatus& st) {
        st.running = false;
        st.finished = true;
        st.cancelled = state.cancel.load();
        return st;
    });
    quillo_core::applog::write_stderr(fmt::format("[quillo] keyword rewrite: {} written, {} pending, {} skipped, {} "
                                                  "failed / {}{}\n",
                                                  s.written, s.pending, s.skipped, s.failed, s.total,
                                                  s.cancelled ? " (cancelled)" : ""));
}

// Shows what a run would cover, per catalog. Rows that cannot be delivered are listed but left out
// of the totals: 100 sent photos in a folder and 40 in a Google library give two rows and a total
// of 100. A failed query gives an empty list and zeros.
json rewrite_preview(const KeywordsContext& ctx) {
    quillo_core::Result<std::vector<store::DecidedByCatalog>> rows;
    {
        auto w = ctx.writer->lock();
        rows = store::decided_photos_by_catalog(*w);
    }
    if (!rows) quillo_core::applog::durable("[keywords] keyword rewrite preview: " + rows.error().to_string());
    json catalogs = json::array();
    std::uint64_t total = 0, unsent = 0;
    for (const auto& r : rows ? *rows : std::vector<store::DecidedByCatalog>{}) {
        const Delivery d = delivery_of(ctx, r.catalog, r.kind);
        catalogs.push_back({{"delivery", delivery_name(d)},
                            {"kind", r.kind},
                            {"name", r.catalog},
                            {"photos", r.sent},
                            {"unsent", r.unsent}});
        if (d == Delivery::None) continue;
        total += r.sent;
        unsent += r.unsent;
    }
    return {{"catalogs", std::move(catalogs)},
            {"hierarchical", ctx.mirrors->auto_write_hierarchical.get()},
            {"total", total},
            {"totalUnsent", unsent}};
}

// Answers 409 when hierarchical writing is off or a run is active, 500 when no thread can be
// started, and otherwise 200 with the total, while the job goes on in the background.
std::pair<unsigned, ordered_json> start_rewrite(const KeywordsContext& ctx, const StartBody& body) {
    if (!ctx.mirrors->auto_write_hierarchical.get()) return {409, ordered_json{{"error", "hierarchical_off"}}};
    auto& state = *ctx.keyword_rewrite;
    std::optional<std::string> catalog = body.catalog;
    if (catalog && catalog->empty()) catalog.reset();
    // Testing running and setting it happen in one step, so of two simultaneous starts only one
    // gets through. The status is also reset here, which wipes the previous run's numbers.
    const auto refused = state.with_status([&](RewriteStatus& s) -> std::optional<ordered_json> {
        if (s.running) return ordered_json{{"error", "already_running"}, {"status", s.to_json()}};
        s = RewriteStatus{};
        s.running = true;
        s.catalog = catalog;
        s.include_unsent = body.include_unsent;
        return std::nullopt;
    });
    if (refused) return {409, *refused};
    // Done only after the run is claimed. Clearing the flag earlier would let a refused start undo
    // the cancel of the run in progress.
    state.cancel.store(false);
    state.clear_waiting();

    // Listed before the thread starts so the reply can carry the total. The status already says
    // running during this query, with total still 0.
    std::vector<Photo> photos = photos_to_rewrite(ctx, catalog, body.include_unsent);
    const std::uint64_t total = photos.size();
    state.with_status([&](RewriteStatus& s) { s.total = total; });
    try {
        // The thread is detached and outlives this call, so it holds its own copy of ctx and takes
        // the photo list over by move.
        std::thread([ctx, photos = std::move(photos), unsent = body.include_unsent]() mutable {
            set_thread_name("kw-rewrite");
            try {
                run_job(ctx, std::move(photos), unsent);
            } catch (...) {
                // An exception leaving a thread function would end the whole process. Clearing
                // running here also matters: left true, it would make each later start answer
                // already_running.
                quillo_core::log_caught("[keywords] keyword rewrite job");
                ctx.keyword_rewrite->clear_waiting();
                ctx.keyword_rewrite->with_status([](RewriteStatus& s) {
                    s.running = false;
                    s.finished = true;
                });
            }
        }).detach();
    } catch (const std::system_error& e) {
        quillo_core::applog::durable(fmt::format("[keywords] keyword rewrite: cannot start its thread: {}", e.what()));
        // No job exists to close the run, so it is closed here; otherwise it would stay claimed.
        state.with_status([](RewriteStatus& s) {
            s.running = false;
            s.finished = true;
        });
        return {500, ordered_json{{"error", "internal error"}}};
    }
    return {200, ordered_json{{"ok", true}, {"total", total}}};
}

namespace {

// An absent catalog selects all catalogs, and include_unsent defaults to false, so an empty object
// starts the narrower rewrite of already sent keywords everywhere.
quillo_core::Result<StartBody> decode_start(const json& body) {
    StartBody b;
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    b.include_unsent = TRY(extract::optional_field<bool>(body, "include_unsent")).value_or(false);
    return b;
}

}  // namespace

void register_routes(Router& router, const KeywordsContext& ctx) {
    router.get("/keywords/rewrite/preview",
               [ctx](Request&, Responder res) { res.send(Response::json(rewrite_preview(ctx))); });
    router.post("/keywords/rewrite/start",
                extract::with_json<StartBody>(decode_start,
                                              [ctx](Request&, StartBody body, Responder res) {
                                                  auto [status, reply] = start_rewrite(ctx, body);
                                                  res.send(ordered_reply(reply, status));
                                              }),
                RouteOptions().json());
    // Status and cancel touch only in-memory state, so they can run on the I/O thread and answer
    // while the job holds the database. Preview and start query the database and are registered
    // without that option.
    router.get(
        "/keywords/rewrite/status",
        [ctx](Request&, Responder res) { res.send(ordered_reply(ctx.keyword_rewrite->status().to_json(), 200)); },
        RouteOptions().on_io_thread());
    router.post(
        "/keywords/rewrite/cancel",
        [ctx](Request&, Responder res) {
            // Only raises the flag and answers at once, also when nothing is running. The job ends
            // at its next check, and the status then reports cancelled.
            ctx.keyword_rewrite->cancel.store(true);
            res.send(Response::json({{"ok", true}}));
        },
        RouteOptions().on_io_thread());
}

}  // namespace quillo_tauri::server::keyword_rewrite
