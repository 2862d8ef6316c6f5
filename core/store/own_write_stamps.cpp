#include "core/store/own_write_stamps.h"

namespace quillo_core::store {

using db::params;

Result<std::int64_t> restamp_file_stat(db::Connection& conn, std::string_view lr_id, const FileStamp& before,
                                       const FileStamp& after, std::int64_t new_ino) {
    return conn.execute(
        "UPDATE images SET file_mtime = ?, file_size = ?, file_ino = ? WHERE lr_id = ? "
        "AND COALESCE(file_mtime, 0) = ? AND COALESCE(file_size, 0) = ? "
        "AND (? = 0 OR COALESCE(file_ino, 0) = 0 OR file_ino = ?)",
        params(after.mtime, after.size, new_ino, lr_id, before.mtime, before.size, before.ino, before.ino));
}

Result<std::int64_t> restamp_sidecar_sig(db::Connection& conn, std::string_view lr_id, std::string_view before,
                                         std::string_view after) {
    return conn.execute("UPDATE images SET sidecar_sig = ? WHERE lr_id = ? AND sidecar_sig = ?",
                        params(after, lr_id, before));
}

}  // namespace quillo_core::store
