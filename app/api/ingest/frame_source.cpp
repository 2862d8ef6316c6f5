/*
 * Turns a frame's host description into a source row and then a photo id, each step giving either
 * a value or a ready error reply. The source comes first, because its kind and path choose how the
 * id is formed. Two ways lead to the source: one may declare it through the writer, the other asks
 * only whether it is already settled, and both end in the same row lookup and kind check. Folder
 * photos take the longest road, through path checks and a lookup of stored photos.
 */
#include "app/api/ingest/frame_source.h"

#include "app/api/api_error.h"
#include "app/api/declared_sources.h"
#include "core/sources/path_text.h"
#include "core/sources/source.h"
#include "core/sources/source_scan/walk.h"
#include "core/store/catalogs.h"
#include "core/store/images.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1_ingest {

namespace errors = v1::errors;
namespace vl = quillo_core::vantor_link;

namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Both ways to the source build their declaration here, so the settled check and the real
// declaration judge the same description. A missing label becomes an empty one.
v1::DeclareBody declaration_of(const FrameMeta& meta, HostKind kind) {
    v1::DeclareBody body;
    body.kind = kind;
    body.catalog_path = meta.host.catalog_path;
    body.vantor_source_uuid = meta.host.vantor_source_uuid;
    body.label = meta.host.label.value_or("");
    return body;
}

// 4. The named source's row, whose kind must be the host's.
std::expected<FrameCatalog, Response> catalog_row_of(quillo_core::db::Connection& conn, HostKind kind,
                                                     const std::string& name) {
    auto row = quillo_core::store::catalog_row(conn, name);
    // A failed read is logged, then answered like a missing row, so the host sees the same refusal
    // for both.
    if (!row) quillo_core::applog::durable(fmt::format("frame source: {}", row.error().to_string()));
    if (!row || !*row) return std::unexpected(errors::reply(errors::frame_source_not_found));
    if ((*row)->kind != v1::host_kind_name(kind))
        return std::unexpected(errors::reply(errors::host_kind_mismatch, {{"catalogKind", (*row)->kind}}));
    FrameCatalog out{name, (*row)->kind, std::nullopt};
    // An empty stored path becomes nullopt, so a path that is set is never empty.
    if (!(*row)->path.empty()) out.path = (*row)->path;
    return out;
}

}  // namespace

std::expected<FrameCatalog, Response> frame_catalog(quillo_core::db::Connection& writer,
                                                    quillo_core::sync::Signal& journal_writes, const FrameMeta& meta,
                                                    const std::function<bool(std::string_view)>& path_exists) {
    // 1. Without a kind nothing can be resolved.
    if (!meta.host.kind) return std::unexpected(errors::reply(errors::host_kind_required));
    const HostKind kind = *meta.host.kind;

    // 2-3. A named catalog, else the one the description declares.
    std::string name;
    // An empty catalog name counts as none and leads to the declaration.
    if (present(meta.host.catalog)) {
        name = *meta.host.catalog;
    } else {
        auto declared = v1::declare(writer, journal_writes, declaration_of(meta, kind), path_exists);
        if (!declared) {
            if (declared.error().links_not_stored) return std::unexpected(errors::reply(errors::links_not_stored));
            return std::unexpected(
                v1::api_error_details(400, declared.error().code, errors::kFrameHostNotDeclarable));
        }
        name = declared->name;
    }
    // A source declared just now is read back like a named one, so its kind and path come from the
    // stored row.
    return catalog_row_of(writer, kind, name);
}

std::optional<FrameCatalog> settled_frame_catalog(quillo_core::db::Connection& conn, const FrameMeta& meta,
                                                  const std::function<bool(std::string_view)>& path_exists) {
    if (!meta.host.kind) return std::nullopt;
    const HostKind kind = *meta.host.kind;
    std::string name;
    if (present(meta.host.catalog)) {
        name = *meta.host.catalog;
    } else {
        auto settled = v1::settled_declaration(conn, declaration_of(meta, kind), path_exists);
        if (!settled) return std::nullopt;
        name = std::move(*settled);
    }
    auto out = catalog_row_of(conn, kind, name);
    // The refusal's reply is dropped here; frame_catalog makes it again when the caller turns to
    // it.
    if (!out) return std::nullopt;
    return std::move(*out);
}

bool sound_master_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    if (quillo_core::path_text::control_char_refusal("master.path", path)) return false;
    std::size_t i = 0;
    // The bound includes path.size() so that the last piece is checked too. For "/a/.." the pieces
    // are "", "a" and "..", and the last one refuses the path. For "/a/" the final pass starts at
    // 3, the size, where substr still gives an empty piece; i then becomes 4 and the loop ends.
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view piece = path.substr(i, j - i);
        if (piece == "." || piece == "..") return false;
        i = j + 1;
    }
    return true;
}

std::optional<std::string> relative_folder(std::string_view master_path, std::string_view root) {
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
    auto rel = quillo_core::source_scan::rel_dir_under(root, master_path);
    if (!rel) return std::nullopt;
    std::string_view r = *rel;
    while (!r.empty() && (r.front() == '/' || r.front() == '\\')) r.remove_prefix(1);
    return std::string(r);
}

std::expected<std::string, Response> frame_photo_id(quillo_core::db::Connection& writer, const FrameMeta& meta,
                                                    std::string_view kind,
                                                    const std::optional<std::string>& catalog_path) {
    // 1. A named photo is taken as it stands.
    if (present(meta.photo_id)) return *meta.photo_id;
    // The prefix keeps these ids apart from the bare ones below: external id "X1" gives "ap:X1"
    // here but "X1" for "lightroom".
    if (kind == "apple") {
        if (!present(meta.host.external_id)) return std::unexpected(errors::reply(errors::external_id_required));
        return "ap:" + *meta.host.external_id;
    }
    if (kind == "lightroom") {
        if (!present(meta.host.external_id)) return std::unexpected(errors::reply(errors::external_id_required));
        return *meta.host.external_id;
    }
    if (kind == "vantor") {
        // A missing reference and one that yields no id both end in the same refusal.
        auto id = meta.vantor_ref ? vl::vt_lr_id(*meta.vantor_ref) : std::nullopt;
        if (!id) return std::unexpected(errors::reply(errors::vantor_ref_invalid));
        return *id;
    }
    // A folder: the photo the scan already stores under this path keeps its
    // id; a new one gets the id the scan would give the same file. A path
    // that is not a plain absolute one never reaches the photo's file path.
    const auto& path = meta.master.path;
    if (!present(path)) return std::unexpected(errors::reply(errors::master_path_required));
    // Checked before the lookup, so an unsound path is refused even if a photo is stored under it.
    if (!sound_master_path(*path)) return std::unexpected(errors::reply(errors::path_outside_source));
    auto known = quillo_core::store::lr_id_at_path(writer, *path);
    if (!known) quillo_core::applog::durable(fmt::format("frame photo id: {}", known.error().to_string()));
    if (known && *known) return **known;
    // Reached when the lookup found no photo or failed. The folder relative to the source root
    // then goes into the new id, and a path without one is refused.
    const auto rel = relative_folder(*path, catalog_path.value_or(""));
    if (!rel) return std::unexpected(errors::reply(errors::path_outside_source));
    // Missing file facts count as 0. A negative value wraps on the cast, so -1 becomes
    // 18446744073709551615.
    const auto num = [](const std::optional<std::int64_t>& v) { return static_cast<std::uint64_t>(v.value_or(0)); };
    return quillo_core::source::new_folder_lr_id(*rel, *path, num(meta.master.ino), num(meta.master.mtime),
                                                 num(meta.master.size));
}

}  // namespace quillo_tauri::server::v1_ingest
