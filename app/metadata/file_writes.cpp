#include "app/metadata/file_writes.h"

#include <sys/stat.h>

#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/metadata/file_target.h"
#include "app/runtime/events.h"
#include "app/runtime/journal.h"
#include "app/metadata/unwritable_files.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/file_target/target_write.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/file_sync_pending.h"
#include "core/store/own_write_stamps.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace ms = quillo_core::metadata_sync;
namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;
namespace db = quillo_core::db;
using quillo_core::Result;

namespace {

// The file's stat without following a final link, as the folder scan
// records it; none when it cannot be read.
std::optional<struct ::stat> lstat_of(const fs::path& p) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::optional<scan::FileStat> stat_of_path(const fs::path& p) {
    const auto st = lstat_of(p);
    if (!st) return std::nullopt;
    return scan::stat_of(*st);
}

store::FileStamp stamp_of(const scan::FileStat& s) {
    return {static_cast<std::int64_t>(s.mtime), static_cast<std::int64_t>(s.size), static_cast<std::int64_t>(s.ino)};
}

std::string sidecar_sig(const fs::path& sidecar) { return scan::sidecar_sig_of(stat_of_path(sidecar)); }

// One write's database work, as recorded under the file's lock.
struct OwnWrite {
    std::string lr_id;
    bool sidecar = false;
    store::FileStamp before, after;  // the photo file
    std::int64_t new_ino = 0;
    std::string sig_before, sig_after;          // the sidecar
    std::optional<nlohmann::json> announced;  // the journal's "files" entry; none when not stat-able
};

// The journal's "files" entry of `file`, as stat(2) sees it now; `seen`
// is its lstat just taken, which is that stat unless the file is a link.
std::optional<nlohmann::json> files_entry(const fs::path& file, std::string_view role,
                                          const std::optional<struct ::stat>& seen) {
    struct ::stat st {};
    if (seen && !S_ISLNK(seen->st_mode)) st = *seen;
    else if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    nlohmann::json entry{{"path", quillo_core::path_text::path_text(file.native())},
                         {"role", std::string(role)},
                         {"size", static_cast<std::int64_t>(st.st_size)}};
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    entry["mtimeMs"] = ms;
    entry["mtime"] = ms / 1000;
    return entry;
}

Result<> restamp(db::Connection& conn, const OwnWrite& w) {
    if (w.sidecar) TRY(store::restamp_sidecar_sig(conn, w.lr_id, w.sig_before, w.sig_after));
    else TRY(store::restamp_file_stat(conn, w.lr_id, w.before, w.after, w.new_ino));
    return quillo_core::ok();
}

void log_restamp_failure(const OwnWrite& w, const quillo_core::Error& e) {
    quillo_core::applog::durable(w.sidecar ? fmt::format("[file-sync] cannot re-stamp the sidecar of {}: {}", w.lr_id,
                                                         e.to_string())
                                           : fmt::format("[file-sync] cannot re-stamp {}: {}", w.lr_id, e.to_string()));
}

}  // namespace

struct OwnWriteGroup::State {
    MetadataContext ctx;
    std::vector<OwnWrite> writes;
    std::vector<std::pair<std::string, store::PendingMark>> clears;
    std::vector<std::unique_ptr<quillo_core::xmp::FileEditLock>> locks;
    std::vector<std::string> cleared;  // by the commit being made
    std::size_t last_cleared = 0;      // by the last commit
    // The folders of the group's renames, flushed once each before the
    // commit records the writes: a recorded write is a durable one.
    quillo_core::PendingFolderFlushes folders;

    // The file's edit lock for a write of the group. Taking it while the
    // group keeps other files' locks could wait on a thread that waits for
    // one of those: when it is not free at once, the group commits first.
    std::unique_ptr<quillo_core::xmp::FileEditLock> lock(OwnWriteGroup& group, const fs::path& file) {
        if (!locks.empty()) {
            auto l = std::make_unique<quillo_core::xmp::FileEditLock>(file, std::try_to_lock);
            if (l->owns_lock()) return l;
            group.commit();
        }
        return std::make_unique<quillo_core::xmp::FileEditLock>(file);
    }

    // The group's database work, in the transaction it opens: each photo's
    // re-stamps folded into one (its writes follow one another under the
    // file's lock, each starting from the stat the one before left) and all
    // photos updated in one statement, then the journal rows in one, then
    // the marks. A write that does not follow on from the one before (the
    // file changed in between) is run on its own after them.
    Result<> apply(db::Connection& conn) {
        auto tx = TRY(db::Transaction::begin(conn));
        std::vector<store::PhotoRestamp> photos;
        std::map<std::string, std::size_t, std::less<>> index;
        std::vector<bool> folded(writes.size(), false);
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const OwnWrite& w = writes[i];
            auto [it, fresh] = index.try_emplace(w.lr_id, photos.size());
            if (fresh) {
                photos.emplace_back();
                photos.back().lr_id = w.lr_id;
            }
            store::PhotoRestamp& p = photos[it->second];
            if (w.sidecar) {
                if (!p.sidecar) {
                    p.sidecar = true;
                    p.sig_before = w.sig_before;
                } else if (p.sig_after != w.sig_before) {
                    continue;
                }
                p.sig_after = w.sig_after;
            } else {
                if (!p.file) {
                    p.file = true;
                    p.before = w.before;
                } else if (p.after.mtime != w.before.mtime || p.after.size != w.before.size ||
                           p.after.ino != w.before.ino) {
                    continue;
                }
                p.after = w.after;
                p.new_ino = w.new_ino;
            }
            if (w.announced) ++p.raise;
            folded[i] = true;
        }
        const auto raised = TRY(store::restamp_photos(conn, photos));
        // Each photo's revision before the raise, moving on row by row.
        std::map<std::string, std::pair<std::int64_t, std::optional<std::string>>, std::less<>> rev_of;
        for (const auto& r : raised) {
            const auto& p = photos[index.at(r.lr_id)];
            rev_of.emplace(r.lr_id, std::pair{r.rev - p.raise, r.catalog});
        }
        std::vector<journal::ChangeRow> rows;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const OwnWrite& w = writes[i];
            if (!folded[i] || !w.announced) continue;
            auto r = rev_of.find(w.lr_id);
            if (r == rev_of.end()) continue;  // nothing is journaled for an unknown photo
            rows.push_back({w.lr_id, r->second.second, journal::ChangeKind::metadata_written, ++r->second.first,
                            nlohmann::json{{"files", nlohmann::json::array({*w.announced})}}});
        }
        TRY(journal::insert_changes(conn, *ctx.journal_writes, rows));
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (folded[i]) continue;
            TRY(restamp(conn, writes[i]));
            if (writes[i].announced)
                journal::record_change(conn, *ctx.journal_writes, writes[i].lr_id,
                                       journal::ChangeKind::metadata_written,
                                       nlohmann::json{{"files", nlohmann::json::array({*writes[i].announced})}});
        }
        cleared = TRY(store::clear_file_sync_pending_marks(conn, clears));
        return tx.commit();
    }

    // After a failed transaction: each re-stamp and journal row on its own.
    void apply_one_by_one(db::Connection& conn) {
        for (const OwnWrite& w : writes) {
            if (auto r = restamp(conn, w); !r) log_restamp_failure(w, r.error());
            if (w.announced)
                journal::record_change(conn, *ctx.journal_writes, w.lr_id, journal::ChangeKind::metadata_written,
                                       nlohmann::json{{"files", nlohmann::json::array({*w.announced})}});
        }
    }
};

namespace {

thread_local OwnWriteGroup* tl_group = nullptr;

std::unique_ptr<quillo_core::xmp::FileEditLock> group_lock(OwnWriteGroup& group, const fs::path& file) {
    return group.state().lock(group, file);
}

void group_record(OwnWriteGroup& group, OwnWrite w, std::unique_ptr<quillo_core::xmp::FileEditLock> lock) {
    auto& s = group.state();
    s.writes.push_back(std::move(w));
    s.locks.push_back(std::move(lock));
}

// The photo file's write wrapped in its re-stamp: stat, write, stat, and,
// when the file changed, the guarded update with its journal entry,
// recorded in the thread's group (or a group of its own). The file's edit
// lock is kept to the group's commit: released before it, a second
// writer's update could land first, find the row not yet moved, and leave
// it behind the file.
Result<> with_photo_restamp(const MetadataContext& ctx, std::string_view lr_id, const fs::path& photo,
                            const std::function<Result<>()>& write) {
    std::optional<OwnWriteGroup> own;
    if (!tl_group) own.emplace(ctx);
    OwnWriteGroup& group = *tl_group;
    auto lock = group_lock(group, photo);
    const auto before = stat_of_path(photo);
    {
        quillo_core::DeferFolderFlushes deferred(group.state().folders);
        TRY(write());
    }
    const auto after_st = lstat_of(photo);
    const auto after = after_st ? std::optional(scan::stat_of(*after_st)) : std::nullopt;
    if (!before || !after || *before == *after) return quillo_core::ok();
    OwnWrite w;
    w.lr_id = std::string(lr_id);
    w.before = stamp_of(*before);
    w.after = stamp_of(*after);
    w.new_ino = static_cast<std::int64_t>(after->ino);
    w.announced = files_entry(photo, "master", after_st);
    group_record(group, std::move(w), std::move(lock));
    return quillo_core::ok();
}

// The sidecar's write wrapped in its re-stamp: signature before and after,
// the guarded update and the journal entry under the sidecar's edit lock,
// and with the commit the window event.
Result<> with_sidecar_restamp(const MetadataContext& ctx, std::string_view lr_id, const fs::path& sidecar,
                              const std::function<Result<>()>& write) {
    std::optional<OwnWriteGroup> own;
    if (!tl_group) own.emplace(ctx);
    OwnWriteGroup& group = *tl_group;
    auto lock = group_lock(group, sidecar);
    const std::string before = sidecar_sig(sidecar);
    {
        quillo_core::DeferFolderFlushes deferred(group.state().folders);
        TRY(write());
    }
    const auto after_st = lstat_of(sidecar);
    const std::string after =
        scan::sidecar_sig_of(after_st ? std::optional(scan::stat_of(*after_st)) : std::nullopt);
    if (after == before) return quillo_core::ok();
    OwnWrite w;
    w.lr_id = std::string(lr_id);
    w.sidecar = true;
    w.sig_before = before;
    w.sig_after = after;
    w.announced = files_entry(sidecar, "sidecar", after_st);
    group_record(group, std::move(w), std::move(lock));
    return quillo_core::ok();
}

Result<> write_with_restamp(const MetadataContext& ctx, std::string_view lr_id, const fs::path& photo,
                            const MetaTarget& target, const std::function<Result<>()>& write) {
    if (target.kind == MetaTarget::Kind::Sidecar) return with_sidecar_restamp(ctx, lr_id, target.path, write);
    return with_photo_restamp(ctx, lr_id, photo, write);
}

void log_failed_write(const fs::path& path, const quillo_core::Error& e) {
    quillo_core::applog::durable(fmt::format("folder keyword write {}: {}", path.string(), e.to_string()));
}

}  // namespace

KeywordWrite write_keywords_into_file(const MetadataContext& ctx, std::string_view lr_id, std::string_view kind,
                                      std::string_view photo_path, bool remove,
                                      const std::vector<std::string>& keywords, std::string_view root,
                                      bool explicit_write) {
    if (!explicit_write && !ctx.mirrors->auto_write_keywords.get()) return KeywordWrite::Skipped;
    if (photo_path.empty()) return KeywordWrite::Skipped;
    const bool lightroom = quillo_core::source::is_lightroom_kind(kind);
    const fs::path photo{quillo_core::path_text::path_bytes(photo_path)};
    if (!stat_of_path(photo)) {
        if (lightroom) return KeywordWrite::Skipped;
        mark_file_sync_pending(ctx, lr_id);
        return KeywordWrite::Pending;
    }
    // Whether a Lightroom Classic photo is written at all is the caller's
    // decision; here it is treated like any other file.
    ms::DestinationSwitches sw;
    sw.jpeg_consent = ctx.mirrors->auto_write_keywords_jpeg.get();
    sw.psd_consent = ctx.mirrors->auto_write_keywords_psd.get();
    sw.lightroom_sidecar = true;
    const auto target = ms::meta_destination(photo.native(), kind, sw);
    if (!target) return KeywordWrite::Skipped;

    const std::string root_s(root);
    if (target->kind == MetaTarget::Kind::Jpeg && ms::defer_lineage(target->path, keywords, !remove, root_s))
        return KeywordWrite::Deferred;
    auto r = write_with_restamp(ctx, lr_id, photo, *target,
                                [&] { return ms::edit_lineage_in(*target, remove, keywords, root_s); });
    if (r) return KeywordWrite::Written;
    log_failed_write(photo, r.error());
    if (lightroom) return KeywordWrite::Failed;
    mark_file_sync_pending(ctx, lr_id);
    return KeywordWrite::Pending;
}

bool write_lineage_now(const MetadataContext& ctx, std::string_view lr_id,
                       const std::vector<DeferredLineage>& entries) {
    bool all = true;
    for (const DeferredLineage& d : entries) {
        const MetaTarget target{MetaTarget::Kind::Jpeg, d.path};
        auto r = with_photo_restamp(ctx, lr_id, d.path,
                                    [&] { return ms::edit_lineage_in(target, !d.add, d.lineage, d.root); });
        if (r) continue;
        all = false;
        log_failed_write(d.path, r.error());
        mark_file_sync_pending(ctx, lr_id);
    }
    return all;
}

Result<> restamp_after_own_write(const MetadataContext& ctx, std::string_view lr_id, const fs::path& photo_path,
                                 const MetaTarget& target, std::string_view packet,
                                 const quillo_core::iptc::IimKeep& keep) {
    return with_photo_restamp(ctx, lr_id, photo_path, [&] { return ms::write_packet_into(target, packet, keep); });
}

Result<> restamp_sidecar_after_own_write(const MetadataContext& ctx, std::string_view lr_id,
                                         const fs::path& sidecar, const MetaTarget& target,
                                         std::string_view packet) {
    return with_sidecar_restamp(ctx, lr_id, sidecar, [&] { return ms::write_packet_into(target, packet); });
}

void announce_file_written(quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                           std::string_view lr_id, const fs::path& file, std::string_view role) {
    auto entry = files_entry(file, role, std::nullopt);
    if (!entry) return;
    journal::record_change(conn, journal_writes, lr_id, journal::ChangeKind::metadata_written,
                           nlohmann::json{{"files", nlohmann::json::array({std::move(*entry)})}});
}

OwnWriteGroup::OwnWriteGroup(const MetadataContext& ctx) {
    if (tl_group) {
        state_ = nullptr;
        return;
    }
    state_ = std::make_unique<State>();
    state_->ctx = ctx;
    outer_ = true;
    tl_group = this;
}

OwnWriteGroup::~OwnWriteGroup() {
    if (!outer_) return;
    commit();
    tl_group = nullptr;
}

void OwnWriteGroup::clear_mark_on_commit(std::string_view lr_id, const store::PendingMark& seen) {
    state().clears.emplace_back(std::string(lr_id), seen);
}

std::size_t OwnWriteGroup::cleared_by_last_commit() const {
    return const_cast<OwnWriteGroup*>(this)->state().last_cleared;
}

std::size_t OwnWriteGroup::pending() const { return const_cast<OwnWriteGroup*>(this)->state().writes.size(); }

bool OwnWriteGroup::commit() {
    if (!outer_) return true;
    State& s = *state_;
    // Before anything is recorded, and outside the writer lock: the renames
    // the commit records must survive a power loss.
    auto flushed = s.folders.flush();
    if (s.writes.empty() && s.clears.empty()) {
        s.locks.clear();
        s.last_cleared = 0;
        return true;
    }
    bool ok = true;
    {
        auto w = s.ctx.writer->lock();
        if (!flushed) {
            // The files are in place but not known to last: record what they
            // are now and leave the photos owed, so the replay looks again.
            ok = false;
            quillo_core::applog::durable(fmt::format(
                "[file-sync] the folders of {} file writes could not be flushed ({}); the photos stay owed",
                s.writes.size(), flushed.error().to_string()));
            s.apply_one_by_one(*w);
        } else if (auto r = s.apply(*w); !r) {
            ok = false;
            quillo_core::applog::durable(fmt::format(
                "[file-sync] the database work of {} file writes could not be committed ({}); the photos stay owed",
                s.writes.size(), r.error().to_string()));
            s.apply_one_by_one(*w);
        }
    }
    // Waiters woken while the rows were uncommitted read again now.
    journal::notify_written(*s.ctx.journal_writes);
    s.locks.clear();
    // Off the backlog: a later failure of these photos is news again.
    if (ok && s.ctx.unwritable_files)
        for (const auto& lr_id : s.cleared) s.ctx.unwritable_files->forget(lr_id);
    s.last_cleared = ok ? s.cleared.size() : 0;
    s.cleared.clear();
    std::vector<std::string> sidecars;
    for (const OwnWrite& w : s.writes)
        if (w.sidecar) sidecars.push_back(w.lr_id);
    s.writes.clear();
    s.clears.clear();
    for (auto& lr_id : sidecars) s.ctx.events->send(UIEvent::FilesWritten{std::move(lr_id)});
    return ok;
}

OwnWriteGroup::State& OwnWriteGroup::state() { return outer_ ? *state_ : tl_group->state(); }


}  // namespace quillo_tauri::server
