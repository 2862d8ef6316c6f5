#include "core/store/photo_source.h"

namespace quillo_core::store {

Result<std::optional<PhotoSource>> photo_source(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT COALESCE(i.catalog, ''), COALESCE(i.lr_path, ''), "
                                  "COALESCE(c.kind, 'lightroom') FROM images i LEFT JOIN catalogs c "
                                  "ON c.name = i.catalog WHERE i.lr_id = ?",
                                  db::params(lr_id)));
    if (!row) return std::optional<PhotoSource>();
    return std::optional<PhotoSource>(PhotoSource{row->str(0), row->str(1), row->str(2)});
}

}  // namespace quillo_core::store
