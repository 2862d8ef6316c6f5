// The recorded file facts of a photo moved on after the program's own write
// into its files, so that the next folder scan does not take that write for
// an edit made in another program. Each update is guarded: it changes the
// row only while the row still describes the file as it was just before the
// write, so an outside edit that the record had not caught up with yet is
// never hidden. Runs on the writer connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// A photo file's stat as `images` records it (0 for an unknown inode).
struct FileStamp {
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    std::int64_t ino = 0;
};

// Sets `file_mtime`, `file_size` to `after`'s and `file_ino` to `new_ino`
// where the row still holds `before`'s time and size (NULL read as 0) and,
// when both inodes are known, `before`'s inode. The number of rows changed.
Result<std::int64_t> restamp_file_stat(db::Connection& conn, std::string_view lr_id, const FileStamp& before,
                                       const FileStamp& after, std::int64_t new_ino);

// Sets `sidecar_sig` to `after` where it still holds `before`; a NULL
// signature (never read) is left NULL. The number of rows changed.
Result<std::int64_t> restamp_sidecar_sig(db::Connection& conn, std::string_view lr_id, std::string_view before,
                                         std::string_view after);

// The program's writes of one photo within one commit: the photo file's
// stat before the first and after the last (when `file`), the sidecar's
// signature likewise (when `sidecar`), and how many journal rows the writes
// make (`raise`: the photo's revision moves on by that much).
struct PhotoRestamp {
    std::string lr_id;
    bool file = false;
    FileStamp before, after;
    std::int64_t new_ino = 0;
    bool sidecar = false;
    std::string sig_before, sig_after;
    std::int64_t raise = 0;
};
// The revision a photo ended with and its catalog.
struct RaisedRev {
    std::string lr_id;
    std::int64_t rev = 0;
    std::optional<std::string> catalog;
};
// The guarded updates of restamp_file_stat and restamp_sidecar_sig and the
// revision raises of many photos (each listed once), in one statement per
// chunk of 500 photos, for the caller's transaction. The photos found, with
// their revision after the raise.
Result<std::vector<RaisedRev>> restamp_photos(db::Connection& conn, std::span<const PhotoRestamp> photos);

}  // namespace quillo_core::store
