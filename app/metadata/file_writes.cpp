#include "app/metadata/file_writes.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/metadata/file_target.h"
#include "app/runtime/events.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/file_target/target_write.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/sources/source_scan/plan.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/own_write_stamps.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace ms = quillo_core::metadata_sync;
namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;
using quillo_core::Result;

namespace {

// The file's stat without following a final link, as the folder scan
// records it; none when it cannot be read.
std::optional<scan::FileStat> stat_of_path(const fs::path& p) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return scan::stat_of(st);
}

store::FileStamp stamp_of(const scan::FileStat& s) {
    return {static_cast<std::int64_t>(s.mtime), static_cast<std::int64_t>(s.size), static_cast<std::int64_t>(s.ino)};
}

std::string sidecar_sig(const fs::path& sidecar) { return scan::sidecar_sig_of(stat_of_path(sidecar)); }

// The photo file's write wrapped in its re-stamp: stat, write, stat, and
// the guarded update with its journal entry when the file changed. The
// file's edit lock spans all of it (the writer takes it again, re-entrant):
// released before the update, a second writer's update could land first,
// find the row not yet moved, and leave it behind the file.
Result<> with_photo_restamp(const MetadataContext& ctx, std::string_view lr_id, const fs::path& photo,
                            const std::function<Result<>()>& write) {
    quillo_core::xmp::FileEditLock lock(photo);
    const auto before = stat_of_path(photo);
    TRY(write());
    const auto after = stat_of_path(photo);
    if (!before || !after || *before == *after) return quillo_core::ok();
    // The inode is read once more: the stat the scan itself would record.
    const auto fresh = stat_of_path(photo);
    const std::int64_t new_ino = static_cast<std::int64_t>(fresh ? fresh->ino : after->ino);
    auto w = ctx.writer->lock();
    if (auto r = store::restamp_file_stat(*w, lr_id, stamp_of(*before), stamp_of(*after), new_ino); !r)
        quillo_core::applog::durable(
            fmt::format("[file-sync] cannot re-stamp {}: {}", std::string(lr_id), r.error().to_string()));
    announce_file_written(*w, *ctx.journal_writes, lr_id, photo, "master");
    return quillo_core::ok();
}

// The sidecar's write wrapped in its re-stamp: signature before and after,
// the guarded update and the journal entry under the sidecar's edit lock,
// then the window event.
Result<> with_sidecar_restamp(const MetadataContext& ctx, std::string_view lr_id, const fs::path& sidecar,
                              const std::function<Result<>()>& write) {
    {
        quillo_core::xmp::FileEditLock lock(sidecar);
        const std::string before = sidecar_sig(sidecar);
        TRY(write());
        const std::string after = sidecar_sig(sidecar);
        if (after == before) return quillo_core::ok();
        auto w = ctx.writer->lock();
        if (auto r = store::restamp_sidecar_sig(*w, lr_id, before, after); !r)
            quillo_core::applog::durable(fmt::format("[file-sync] cannot re-stamp the sidecar of {}: {}",
                                                     std::string(lr_id), r.error().to_string()));
        announce_file_written(*w, *ctx.journal_writes, lr_id, sidecar, "sidecar");
    }
    ctx.events->send(UIEvent::FilesWritten{std::string(lr_id)});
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
    struct ::stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    nlohmann::json entry{{"path", quillo_core::path_text::path_text(file.native())},
                         {"role", std::string(role)},
                         {"size", static_cast<std::int64_t>(st.st_size)}};
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    entry["mtimeMs"] = ms;
    entry["mtime"] = ms / 1000;
    journal::record_change(conn, journal_writes, lr_id, journal::ChangeKind::metadata_written,
                           nlohmann::json{{"files", nlohmann::json::array({entry})}});
}

}  // namespace quillo_tauri::server
