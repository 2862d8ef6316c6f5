/*
 * Finds a preview digest in two lookups across two databases: the catalog turns the photo's global
 * id into its local one, and previews.db is keyed by that local id.
 */
#include "app/lightroom/catalog_file.h"

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/sqlite_rows.h"

namespace quillo_tauri::lrcat {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;

std::optional<std::string> resolve_lr_preview_digest(const fs::path& catalog, std::string_view id_global) {
    auto dir = lr::lrdata_dir(catalog);
    if (!dir) return std::nullopt;
    const fs::path previews = *dir / "previews.db";
    std::error_code ec;
    // Checked first, so a catalog without previews costs no database open. An error of the check
    // itself also ends here.
    if (!fs::exists(previews, ec)) return std::nullopt;
    std::int64_t local = 0;
    {
        auto cat = lr::open_sqlite_immutable(catalog);
        if (!cat) return std::nullopt;
        auto q = lr::prepare(cat->get(), "SELECT id_local FROM Adobe_images WHERE id_global = ?1");
        if (!q || !lr::bind_text(q->get(), 1, id_global) || sqlite3_step(q->get()) != SQLITE_ROW) return std::nullopt;
        lr::Row r(q->get());
        local = r.integer(0);
        if (!r.ok()) return std::nullopt;
    }
    auto pdb = lr::open_sqlite_immutable(previews);
    if (!pdb) return std::nullopt;
    auto q = lr::prepare(pdb->get(), "SELECT digest FROM ImageCacheEntry WHERE imageId = ?1");
    if (!q || !lr::bind_int(q->get(), 1, local) || sqlite3_step(q->get()) != SQLITE_ROW) return std::nullopt;
    lr::Row r(q->get());
    auto digest = r.text(0);
    // A column that could not be read as asked gives none, not an empty digest.
    if (!r.ok()) return std::nullopt;
    return digest;
}

}  // namespace quillo_tauri::lrcat
