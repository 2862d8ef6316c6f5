#include "app/metadata/file_sync.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "app/metadata/file_target.h"
#include "app/metadata/file_writes.h"
#include "app/metadata/route_metadata.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/periodic.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/lineage.h"
#include "core/keywords/written_lineages.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/sources/path_text.h"
#include "core/store/file_sync_pending.h"
#include "core/store/images.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace ms = quillo_core::metadata_sync;
namespace kw = quillo_core::keywords;
namespace xmp = quillo_core::xmp;
namespace store = quillo_core::store;
using quillo_core::Result;

namespace {

void resync_failed(std::string_view what, std::string_view error) {
    quillo_core::applog::write_stderr(fmt::format("[quillo] resync lineages {}: {}\n", what, error));
}

// Every lineage the program wrote for the photo: the thesaurus paths as
// they are, then the built-in lineages under the root. A failed read is an
// error, never an empty list, which would strip the program's paths.
Result<std::vector<kw::Lineage>> lineages_to_hold(const MetadataContext& ctx, std::string_view lr_id,
                                                  const std::string& root) {
    const std::string spec = kw::keyword_lang(*ctx.naming);
    const kw::KeywordDetail detail = kw::keyword_detail(*ctx.naming);
    auto w = ctx.writer->lock();
    std::lock_guard taxonomy(ctx.taxonomy->mu);
    auto* db = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
    const auto id = TRY_CTX("read the photo's id", store::find_image_id(*w, lr_id));
    if (!id) return std::vector<kw::Lineage>{};
    auto [written, thesaurus] = TRY(kw::written_keywords_with_thesaurus(*w, *id, db, spec, detail, false));
    std::vector<kw::Lineage> out(thesaurus.begin(), thesaurus.end());
    for (const kw::Lineage& l : written) out.push_back(kw::with_root(l, root));
    return out;
}

// The file destination set to exactly the photo's lineages; true when it
// holds them (written now or already). The lineages are read with the
// file's lock held: a decision stores its change before it edits the file,
// so one stored before the read is in the list, and one stored after it
// edits the file only once this write is done. Read before the lock, a
// lineage a deletion took out of the file in between would be put back.
bool rewrite_lineages(const MetadataContext& ctx, std::string_view lr_id, const std::string& path,
                      const MetaTarget& target) {
    xmp::FileEditLock lock(target.path);
    const std::string root = ctx.naming->keyword_root_node.get();
    auto lineages = lineages_to_hold(ctx, lr_id, root);
    if (!lineages) {
        resync_failed(path, lineages.error().to_string());
        return false;
    }
    const xmp::PacketRead current = ms::read_target_packet(target);
    if (current.state == xmp::PacketRead::State::unreadable) {
        log_unwritable(ctx, lr_id,
                       fmt::format("the XMP of {} cannot be read and is left as it is: {}",
                                   quillo_core::path_text::path_text(target.path.native()), current.reason));
        return false;
    }
    const std::string packet = current.state == xmp::PacketRead::State::present ? current.packet : xmp::empty_packet();
    const std::string next = xmp::set_lineages_in_packet(packet, *lineages, root);
    for (const kw::Lineage& l : *lineages)
        if (!xmp::packet_holds_lineage(next, l)) {
            log_unwritable(ctx, lr_id,
                           fmt::format("the keyword paths cannot be added to the XMP of {}, which is left as it is",
                                       quillo_core::path_text::path_text(target.path.native())));
            return false;
        }
    if (next == packet) return true;
    const auto written = target.kind == MetaTarget::Kind::Sidecar
                             ? restamp_sidecar_after_own_write(ctx, lr_id, target.path, target, next)
                             // Only lineages change here: the IIM block's texts stay as they are.
                             : restamp_after_own_write(ctx, lr_id, target.path, target, next,
                                                       quillo_core::iptc::IimKeep::texts());
    if (!written) {
        log_unwritable(ctx, lr_id, fmt::format("resync lineages {}: {}", path, written.error().to_string()));
        return false;
    }
    return true;
}

}  // namespace

namespace {

enum class Resynced {
    Owed,     // not written: the photo stays (or is again) pending
    Written,  // written; its mark comes off with `group`'s commit (or came off)
    Settled,  // written, and no mark of it could be read to take off
    Kept,     // written, and a mark made meanwhile stays
};

// resync_photo_files, inside `group` when there is one: the mark seen now
// is then handed to the group, to come off with its commit, once the
// writes it commits are in.
Resynced resync_in_group(const MetadataContext& ctx, std::string_view lr_id, OwnWriteGroup* group) {
    // Only the mark found now is this replay's to take off: a writer that
    // fails while the replay runs marks the photo again, and that mark
    // must outlive it.
    const auto seen = file_sync_pending_mark(ctx, lr_id);
    std::optional<store::PhotoSource> src;
    if (auto ahead = read_ahead_source(lr_id)) {
        src = *ahead;
    } else {
        auto w = ctx.writer->lock();
        auto r = store::photo_source(*w, lr_id);
        if (!r) {
            quillo_core::applog::durable(fmt::format("[file-sync] cannot read the source of {}: {}", lr_id,
                                                     r.error().to_string()));
            return Resynced::Owed;
        }
        if (*r) src = **r;
    }
    const std::string path = src ? src->path : std::string();
    const std::string kind = src ? src->kind : std::string("lightroom");

    bool ok = true;
    if (ctx.mirrors->auto_write_hierarchical.get()) {
        if (auto target = meta_target(ctx, path, kind))
            ok = rewrite_lineages(ctx, lr_id, path, *target);
        else if (meta_file_missing(ctx, path, kind))
            ok = false;
    }
    // The text fields only once the lineages are in place: a photo whose
    // lineages could not be written keeps its file as it was.
    if (ok) ok = route_metadata_with(ctx, lr_id, false, nullptr);
    if (!ok) {
        mark_file_sync_pending(ctx, lr_id);
        return Resynced::Owed;
    }
    // A mark that could not be read stays for the next replay.
    if (!seen) return Resynced::Settled;
    if (!group) return clear_file_sync_pending_if(ctx, lr_id, *seen) ? Resynced::Written : Resynced::Kept;
    group->clear_mark_on_commit(lr_id, *seen);
    return Resynced::Written;
}

// A replay reads the facts of this many photos ahead at a time.
constexpr std::size_t kReplayReadAhead = 16;

}  // namespace

bool resync_photo_files(const MetadataContext& ctx, std::string_view lr_id) {
    switch (resync_in_group(ctx, lr_id, nullptr)) {
        case Resynced::Written: return true;
        case Resynced::Settled: return !file_sync_is_pending(ctx, lr_id);
        case Resynced::Owed:
        case Resynced::Kept: break;
    }
    return false;
}

std::size_t run_file_sync_backlog(const MetadataContext& ctx) {
    std::vector<std::string> photos;
    {
        auto w = ctx.writer->lock();
        auto ids = store::file_sync_pending_ids(*w);
        if (!ids) {
            quillo_core::applog::durable("[file-sync] cannot read the backlog: " + ids.error().to_string());
            return 0;
        }
        photos = std::move(*ids);
    }
    std::vector<std::string> owed;
    for (const std::string& lr_id : photos) {
        const FileTarget t = file_target(ctx, lr_id);
        switch (t.kind) {
            case FileTarget::Kind::None:
            case FileTarget::Kind::Lightroom: clear_file_sync_pending(ctx, lr_id); break;
            case FileTarget::Kind::Sidecar:
            case FileTarget::Kind::Image:
                if (t.available) owed.push_back(lr_id);
                break;
        }
    }
    // The photos' facts are read ahead a group at a time; each photo's
    // re-stamps, journal rows and the taking off of its mark commit in one
    // transaction, once its files are renamed, so a photo whose work cannot
    // commit stays owed and is not counted, and a crash leaves at most the
    // photo being replayed written and still listed.
    auto replay_one = [&](const std::string& lr_id) -> std::size_t {
        OwnWriteGroup group(ctx);
        const Resynced r = resync_in_group(ctx, lr_id, &group);
        if (r == Resynced::Owed || !group.commit()) return 0;
        if (r == Resynced::Settled) return file_sync_is_pending(ctx, lr_id) ? 0 : 1;
        return group.cleared_by_last_commit();
    };
    std::size_t done = 0;
    for (std::size_t at = 0; at < owed.size(); at += kReplayReadAhead) {
        const std::span<const std::string> ids(owed.data() + at, std::min(kReplayReadAhead, owed.size() - at));
        std::vector<std::string> busy;
        {
            const RouteReadAhead ahead(ctx, ids, nullptr);
            for (const std::string& lr_id : ids)
                if (ahead.busy(lr_id)) busy.push_back(lr_id);
                else done += replay_one(lr_id);
        }
        // A photo whose file another thread holds is waited for only once
        // none of this group's files are held.
        for (const std::string& lr_id : busy) done += replay_one(lr_id);
    }
    return done;
}

std::chrono::steady_clock::duration file_sync_catchup_period() {
    if (const char* env = std::getenv("QUILLO_FILE_SYNC_PERIOD_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(env, &end, 10);
        if (end != env && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return kFileSyncCatchUpPeriod;
}

void spawn_file_sync_catchup(PeriodicRunner& runner, const MetadataContext& ctx,
                             std::chrono::steady_clock::duration period) {
    runner.every({"file-sync", period, period}, [ctx](std::stop_token) {
        const std::size_t n = run_file_sync_backlog(ctx);
        if (n > 0) quillo_core::applog::durable(fmt::format("[file-sync] {} photo(s) brought up to date", n));
    });
}

namespace {

// The summary of a photo of target `t`; `is_pending` says whether the photo
// is listed as owing a write, asked only for a file target.
template <class IsPending>
nlohmann::ordered_json outcome_of(const MetadataContext& ctx, std::string_view lr_id, const FileTarget& t,
                                  IsPending&& is_pending) {
    std::string_view status = "none";
    switch (t.kind) {
        case FileTarget::Kind::None: break;
        case FileTarget::Kind::Lightroom: status = t.available ? "sent" : "pending"; break;
        case FileTarget::Kind::Sidecar:
        case FileTarget::Kind::Image: {
            const bool pending = is_pending();
            if (t.available && pending)
                status = resync_photo_files(ctx, lr_id) ? "written" : "pending";
            else
                status = pending ? "pending" : "written";
            break;
        }
    }
    nlohmann::ordered_json out;
    out["status"] = status;
    out["target"] = file_target_kind_text(t.kind);
    return out;
}

}  // namespace

namespace {

// file_sync_outcome from reads of its own: the photo's source (on the
// writer) and its listing (on a reader).
nlohmann::ordered_json file_sync_outcome_apart(const MetadataContext& ctx, std::string_view lr_id) {
    return outcome_of(ctx, lr_id, file_target(ctx, lr_id), [&] { return file_sync_is_pending(ctx, lr_id); });
}

}  // namespace

nlohmann::ordered_json file_sync_outcome(const MetadataContext& ctx, std::string_view lr_id) {
    const std::string id(lr_id);
    return file_sync_outcomes(ctx, std::span(&id, 1)).front();
}

std::vector<nlohmann::ordered_json> file_sync_outcomes(const MetadataContext& ctx,
                                                       std::span<const std::string> lr_ids) {
    std::vector<nlohmann::ordered_json> out;
    out.reserve(lr_ids.size());
    quillo_core::Result<std::map<std::string, store::PhotoWriteState, std::less<>>> states =
        std::map<std::string, store::PhotoWriteState, std::less<>>{};
    if (!lr_ids.empty()) {
        auto r = ctx.read_pool->lock();
        states = store::photo_write_states_of(*r, lr_ids);
    }
    if (!states) {
        // Unread, each photo is asked on its own.
        quillo_core::applog::durable("[file-sync] cannot read the photos' write states together: " +
                                     states.error().to_string());
        for (const auto& lr_id : lr_ids) out.push_back(file_sync_outcome_apart(ctx, lr_id));
        return out;
    }
    for (const auto& lr_id : lr_ids) {
        const auto st = states->find(lr_id);
        const bool known = st != states->end();
        const FileTarget t =
            file_target_from(ctx, known ? std::optional<store::PhotoSource>(st->second.source) : std::nullopt);
        out.push_back(outcome_of(ctx, lr_id, t, [&] { return known && st->second.pending; }));
    }
    return out;
}

void route_metadata_later(const MetadataContext& ctx, std::string_view lr_id) {
    ctx.blocking->spawn([ctx, id = std::string(lr_id)] {
        try {
            route_metadata_with(ctx, id, false, nullptr);
        } catch (...) {
            quillo_core::log_caught("route metadata " + id);
        }
    });
}

}  // namespace quillo_tauri::server
