#include "app/metadata/file_target.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/runtime/plugin_state.h"
#include "app/metadata/unwritable_files.h"
#include "app/runtime/settings_mirrors.h"
#include "core/decode/image_source.h"
#include "core/metadata/xmp/container.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/store/file_sync_pending.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace ms = quillo_core::metadata_sync;
namespace store = quillo_core::store;

namespace {

// The plug-in counts as serving its catalog this long after its last contact.
constexpr std::uint64_t kPluginLiveSecs = 30;

// Stored paths are the text form of the file's name (path_text.h): every
// look at the disk goes through the name's own bytes, or a photo whose name
// is not UTF-8 would never be found.
bool can_stat(std::string_view path) {
    struct ::stat st {};
    return ::stat(quillo_core::path_text::path_bytes(path).c_str(), &st) == 0;
}

std::uint64_t unix_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The photo's source row; none for an unknown photo or a failed read.
std::optional<store::PhotoSource> source_of(const MetadataContext& ctx, std::string_view lr_id) {
    auto w = ctx.writer->lock();
    auto row = store::photo_source(*w, lr_id);
    if (!row) {
        quillo_core::applog::durable("[file-sync] cannot read the source of " + std::string(lr_id) + ": " +
                                     row.error().to_string());
        return std::nullopt;
    }
    return *row;
}

}  // namespace

std::string_view file_target_kind_text(FileTarget::Kind kind) {
    switch (kind) {
        case FileTarget::Kind::Sidecar: return "sidecar";
        case FileTarget::Kind::Image: return "image";
        case FileTarget::Kind::Lightroom: return "lightroom";
        case FileTarget::Kind::None: break;
    }
    return "none";
}

std::optional<MetaTarget> meta_destination(const MetadataContext& ctx, std::string_view photo_path,
                                           std::string_view kind) {
    ms::DestinationSwitches sw;
    sw.jpeg_consent = ctx.mirrors->auto_write_keywords_jpeg.get();
    sw.psd_consent = ctx.mirrors->auto_write_keywords_psd.get();
    sw.lightroom_sidecar = ctx.mirrors->lr_write_xmp_sidecar.get();
    // The destination names the file by its bytes, so that every write
    // made through it reaches the photo whatever its name.
    return ms::meta_destination(quillo_core::path_text::path_bytes(photo_path), kind, sw);
}

std::optional<MetaTarget> meta_target(const MetadataContext& ctx, std::string_view photo_path,
                                      std::string_view kind) {
    auto t = meta_destination(ctx, photo_path, kind);
    if (!t || !can_stat(photo_path)) return std::nullopt;
    return t;
}

bool meta_file_missing(const MetadataContext& ctx, std::string_view photo_path, std::string_view kind) {
    return !photo_path.empty() && !can_stat(photo_path) && meta_destination(ctx, photo_path, kind).has_value();
}

namespace {

FileTarget file_target_of_source(const MetadataContext& ctx, const std::optional<store::PhotoSource>& src,
                                 std::uint64_t now) {
    // An unknown photo is not taken for a Lightroom Classic one: claiming the
    // plug-in will write it would report a write that never happens.
    if (!src) return {};
    if (src->kind == "apple" || src->kind == "lrcloud" || src->kind == "google") return {};
    if (quillo_core::source::is_lightroom_kind(src->kind)) {
        const auto fresh = [&](std::optional<std::uint64_t> heard, const std::optional<std::string>& catalog) {
            if (!heard || !catalog || *catalog != src->catalog) return false;
            std::uint64_t age = now > *heard ? now - *heard : 0;
            return age < kPluginLiveSecs;
        };
        // Only the heartbeat says the plug-in is alive, and it names the open
        // catalog keyword delivery goes live on, so the destination agrees.
        bool available = src->catalog.empty();
        if (!available && ctx.plugin) {
            std::lock_guard lock(ctx.plugin->heartbeat_mu);
            available = fresh(ctx.plugin->lr_heartbeat_at, ctx.plugin->lr_catalog);
        }
        return {FileTarget::Kind::Lightroom, available};
    }
    auto t = meta_destination(ctx, src->path, src->kind);
    if (!t) return {};
    auto kind = t->kind == MetaTarget::Kind::Sidecar ? FileTarget::Kind::Sidecar : FileTarget::Kind::Image;
    return {kind, can_stat(src->path)};
}

// A file destination counts only while automatic writing is on.
FileTarget unless_writing_off(const MetadataContext& ctx, FileTarget t) {
    if ((t.kind == FileTarget::Kind::Sidecar || t.kind == FileTarget::Kind::Image) &&
        !ctx.mirrors->auto_write_keywords.get())
        return {};
    return t;
}

}  // namespace

FileTarget file_target_any_at(const MetadataContext& ctx, std::string_view lr_id, std::uint64_t now) {
    return file_target_of_source(ctx, source_of(ctx, lr_id), now);
}

FileTarget file_target_any(const MetadataContext& ctx, std::string_view lr_id) {
    return file_target_any_at(ctx, lr_id, unix_now());
}

FileTarget file_target(const MetadataContext& ctx, std::string_view lr_id) {
    return unless_writing_off(ctx, file_target_any(ctx, lr_id));
}

FileTarget file_target_from(const MetadataContext& ctx, const std::optional<store::PhotoSource>& src) {
    return unless_writing_off(ctx, file_target_of_source(ctx, src, unix_now()));
}

std::optional<std::string> file_consent_needed(const MetadataContext& ctx, std::string_view lr_id) {
    auto src = source_of(ctx, lr_id);
    if (!src || src->path.empty() || (src->kind != "folder" && src->kind != "independent")) return std::nullopt;
    const std::string ext = quillo_core::image_source::ext_of(src->path);
    if (quillo_core::xmp::is_jpeg_ext(ext) && !ctx.mirrors->auto_write_keywords_jpeg.get()) return "jpeg";
    if (quillo_core::image_source::is_psd_ext(ext) && !ctx.mirrors->auto_write_keywords_psd.get()) return "psd";
    return std::nullopt;
}

bool mark_file_sync_pending(const MetadataContext& ctx, std::string_view lr_id) {
    auto w = ctx.writer->lock();
    if (auto r = store::mark_file_sync_pending(*w, lr_id); !r) {
        quillo_core::applog::durable("[file-sync] cannot mark " + std::string(lr_id) +
                                     " pending: " + r.error().to_string());
        return false;
    }
    return true;
}

void clear_file_sync_pending(const MetadataContext& ctx, std::string_view lr_id) {
    {
        auto w = ctx.writer->lock();
        if (auto r = store::clear_file_sync_pending(*w, lr_id); !r) {
            quillo_core::applog::durable("[file-sync] cannot clear " + std::string(lr_id) + ": " + r.error().to_string());
            return;
        }
    }
    if (ctx.unwritable_files) ctx.unwritable_files->forget(lr_id);
}

void log_unwritable(const MetadataContext& ctx, std::string_view lr_id, std::string_view what) {
    if (ctx.unwritable_files && !ctx.unwritable_files->first_report(lr_id, what)) return;
    quillo_core::applog::durable(fmt::format("[file-sync] {}: {}", lr_id, what));
}

// The marks are read on a pooled reader: it sees every committed mark, and
// the write road's workers then queue on the writer only for their writes.
bool file_sync_is_pending(const MetadataContext& ctx, std::string_view lr_id) {
    auto r = ctx.read_pool->lock();
    auto pending = store::file_sync_is_pending(*r, lr_id);
    return pending && *pending;
}

std::optional<store::PendingMark> file_sync_pending_mark(const MetadataContext& ctx, std::string_view lr_id) {
    auto conn = ctx.read_pool->lock();
    auto r = store::file_sync_pending_mark(*conn, lr_id);
    if (!r) {
        quillo_core::applog::durable("[file-sync] cannot read the mark of " + std::string(lr_id) + ": " +
                                     r.error().to_string());
        return std::nullopt;
    }
    return *r;
}

bool clear_file_sync_pending_if(const MetadataContext& ctx, std::string_view lr_id, const store::PendingMark& seen) {
    auto r = [&] {
        auto w = ctx.writer->lock();
        return store::clear_file_sync_pending_if(*w, lr_id, seen);
    }();
    if (!r) {
        quillo_core::applog::durable("[file-sync] cannot clear " + std::string(lr_id) + ": " + r.error().to_string());
        return false;
    }
    // Off the backlog: a later failure of this photo is news again.
    if (*r && ctx.unwritable_files) ctx.unwritable_files->forget(lr_id);
    return *r;
}

}  // namespace quillo_tauri::server
