#include "core/store/lr_written_fields.h"

namespace quillo_core::store {

Result<std::map<std::string, std::string, std::less<>>> lr_written_fields(db::Connection& conn,
                                                                          std::string_view lr_id) {
    auto rows = TRY_CTX("read lr_written_fields",
                        TRY(conn.query("SELECT field, value FROM lr_written_fields WHERE lr_id = ?",
                                       db::params(lr_id)))
                            .rows());
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& r : rows) {
        auto field = r.opt_str(0);
        auto value = r.opt_str(1);
        if (field && value) out[*field] = *value;
    }
    return out;
}

}  // namespace quillo_core::store
