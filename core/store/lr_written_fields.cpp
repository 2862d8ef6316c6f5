/*
 * Reads and replaces per-photo rows in `lr_written_fields`. A replacement is a delete followed by
 * an insert, joined by one transaction, so an error in between returns before the commit.
 */
#include "core/store/lr_written_fields.h"

namespace quillo_core::store {

Result<std::map<std::string, std::string, std::less<>>> lr_written_fields(db::Connection& conn,
                                                                          std::string_view lr_id) {
    auto rows = TRY_CTX("read lr_written_fields",
                        TRY(conn.query("SELECT field, value FROM lr_written_fields WHERE lr_id = ?",
                                       db::params(lr_id)))
                            .rows());
    // `std::less<>` lets a caller look a field up by `string_view` without building a string.
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& r : rows) {
        auto field = r.opt_str(0);
        auto value = r.opt_str(1);
        // A row with a null field or value is left out, so it looks the same as a field with no
        // row.
        if (field && value) out[*field] = *value;
    }
    return out;
}

Result<> replace_lr_written_field(db::Connection& conn, std::string_view lr_id, std::string_view field,
                                  std::string_view value, std::string_view mode, std::int64_t written_at) {
    auto tx = TRY_CTX("replace lr_written_fields", db::Transaction::begin(conn));
    // Deleting nothing is fine: the first write of a field takes the same path.
    TRY_CTX("replace lr_written_fields",
            conn.execute("DELETE FROM lr_written_fields WHERE lr_id = ? AND field = ?", db::params(lr_id, field)));
    TRY_CTX("replace lr_written_fields",
            conn.execute("INSERT INTO lr_written_fields (lr_id, field, value, mode, written_at) VALUES (?, ?, ?, ?, ?)",
                         db::params(lr_id, field, value, mode, written_at)));
    TRY_CTX("replace lr_written_fields", tx.commit());
    return {};
}

}  // namespace quillo_core::store
