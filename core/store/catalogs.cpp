#include "core/store/catalogs.h"

#include <array>

namespace quillo_core::store {

Result<std::optional<CatalogRow>> catalog_row(db::Connection& conn, std::string_view name) {
    auto row = TRY(conn.query_row("SELECT COALESCE(path, ''), COALESCE(kind, 'lightroom') FROM catalogs WHERE name = ?",
                                  db::params(name)));
    if (!row) return std::optional<CatalogRow>();
    return std::optional<CatalogRow>(CatalogRow{row->str(0), row->str(1)});
}

bool is_lightroom_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 6> kOthers = {"apple",  "folder",      "google",
                                                                "lrcloud", "independent", "vantor"};
    for (auto k : kOthers)
        if (kind == k) return false;
    return true;
}

}  // namespace quillo_core::store
