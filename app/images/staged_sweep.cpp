/*
 * Recognises staged cache files by name and, at launch, clears away those another process left
 * behind. The sweep walks the cache folders, passes over names carrying its own process id, and
 * either gives a staged thumbnail its final name, when the database still expects it, or deletes
 * it. The database question comes in as a callback, so the walk itself knows nothing of
 * connections. Two startup steps put this sweep and the version backfill on the blocking pool,
 * where exceptions are caught and logged.
 */
#include "app/images/staged_sweep.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "app/images/thumb_cache.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/startup_hooks.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/db/data_gen.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::images {
namespace fs = std::filesystem;

namespace {

// Cache files lie at <b1>/<b2>/<file> or <kind>/<b1>/<b2>/<file> below the
// root: folders deeper than that are never entered.
constexpr int kMaxDepth = 3;

// Consumes a run of characters `ok` accepts at the front of `s`; false
// when there is none.
template <class Pred>
bool eat_run(std::string_view& s, Pred ok) {
    std::size_t n = 0;
    while (n < s.size() && ok(s[n])) ++n;
    // On failure `s` is left untouched; on success it begins at the first character refused, so
    // "12-3" with is_digit becomes "-3".
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The process id of a staged name, which is_staged_cache_name accepted.
long staged_pid(std::string_view name) {
    for (std::string_view mark : {".jpg.next-", ".jpg.tmp-"}) {
        // The last mark counts, as in is_staged_cache_name, so a key that happens to contain the
        // same text does not shift where the id is read.
        const std::size_t at = name.rfind(mark);
        if (at == std::string_view::npos) continue;
        std::string_view rest = name.substr(at + mark.size());
        long pid = 0;
        // Reading stops at the '-' after the digits. A number too large for long leaves pid at 0,
        // which is not this process's id, so such a file is treated as another's.
        std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        return pid;
    }
    return 0;
}

}  // namespace

// Checks the whole name, not just the mark. In ".ab.jpg.tmp-12-3-0f" the mark is at 3, then "12",
// "3" and the hex run "0f" are consumed and nothing is left, so it matches; ".ab.jpg.next-12-3"
// ends one run earlier.
bool is_staged_cache_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    for (std::string_view mark : {".jpg.next-", ".jpg.tmp-"}) {
        const std::size_t at = name.rfind(mark);
        if (at == std::string_view::npos || at < 2) continue;  // "." + a non-empty key
        std::string_view rest = name.substr(at + mark.size());
        const bool tmp = mark == ".jpg.tmp-";
        if (!eat_run(rest, is_digit) || rest.empty() || rest.front() != '-') return false;
        rest.remove_prefix(1);
        if (!eat_run(rest, is_digit)) return false;
        if (tmp) {
            if (rest.empty() || rest.front() != '-') return false;
            rest.remove_prefix(1);
            if (!eat_run(rest, is_hex)) return false;
        }
        // Text after the last run means some other file, which the sweep must not delete.
        return rest.empty();
    }
    return false;
}

std::size_t sweep_staged_cache_files(const fs::path& thumbnails_dir, const StoredThumbnail& stored,
                                     std::size_t* published) {
    std::size_t removed = 0;
    if (published) *published = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(thumbnails_dir, fs::directory_options::skip_permission_denied, ec);
    // A missing or unreadable root is no failure for the caller, there is just nothing to sweep.
    if (ec) return 0;
    const long own_pid = static_cast<long>(::getpid());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Entries directly in the root have depth 0, so in display/ab/cd/x.jpg the file has depth
        // 3. A folder found at that depth is not entered.
        if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
        const fs::directory_entry& e = *it;
        const std::string name = e.path().filename().string();
        // A file with this process's id may be in the middle of being written or published, so it
        // is left alone. This lets the sweep run while thumbnails are being made.
        if (!is_staged_cache_name(name) || staged_pid(name) == own_pid) continue;
        std::error_code fec;
        // is_regular_file follows links, so the second test is needed to leave a link to a regular
        // file alone.
        if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
        if (stored) {
            const std::size_t at = name.rfind(".jpg.next-");
            if (at != std::string::npos) {
                // Drops the leading dot and all after ".jpg": for ".ab.jpg.next-7-0" the mark is
                // at 3, and six characters from index 1 give "ab.jpg".
                const fs::path target = e.path().parent_path() / name.substr(1, at + 3);
                std::error_code tec;
                // A rename would replace an existing file, so the target must be absent.
                // symlink_status looks at the name itself, so even a dangling link counts as
                // present.
                if (!fs::exists(fs::symlink_status(target, tec)) && stored(target)) {
                    fs::rename(e.path(), target, tec);
                    // When the rename fails, control falls through and the staged file is removed
                    // like the others.
                    if (!tec) {
                        if (published) ++*published;
                        continue;
                    }
                }
            }
        }
        if (fs::remove(e.path(), fec)) ++removed;
    }
    return removed;
}

StoredThumbnail stored_thumbnail_in(std::shared_ptr<quillo_core::db::ReadPool> read_pool) {
    // The pool is shared into the callback, so it lives as long as the question can be asked. A
    // connection is taken for each question, not for the whole walk; a null pool or a failed query
    // answers false.
    return [pool = std::move(read_pool)](const fs::path& target) {
        if (!pool) return false;
        auto r = pool->lock();
        auto held = quillo_core::store::thumbnail_path_is_stored(*r, target.string());
        return held && *held;
    };
}

void register_images_startup_steps(StartupSteps& steps, const ImagesContext& state) {
    // The one-shot version backfill measures every photo's cache files: on a
    // large library that is a while, so it runs once the server is bound.
    // It holds the writer throughout, so a version stamped by a rebuild
    // meanwhile is written after it, never overwritten by an older measure.
    add_startup_step(steps, HookPoint::after_server_bound, "thumbnail versions backfill", [state] {
        state.blocking->spawn([state] {
            try {
                OneShotHold hold("thumbnail versions");
                quillo_core::db::BackgroundWritesScope background;
                auto w = state.writer->lock();
                backfill_thumb_versions(*w, state.thumbnails_dir);
            } catch (...) {
                quillo_core::log_caught("thumbnail versions backfill");
            }
        });
    });
    add_startup_step(steps, HookPoint::after_state, "staged cache sweep", [state] {
        // Only the folder and the read pool are captured, as the sweep writes nothing to the
        // database.
        state.blocking->spawn([dir = state.thumbnails_dir, pool = state.read_pool] {
            try {
                std::size_t published = 0;
                const std::size_t n = sweep_staged_cache_files(dir, stored_thumbnail_in(pool), &published);
                if (n) quillo_core::applog::durable(fmt::format("removed {} staged cache file(s) left by an earlier run", n));
                if (published)
                    quillo_core::applog::durable(
                        fmt::format("gave {} stored photo(s) the thumbnail an earlier run had staged", published));
            } catch (...) {
                quillo_core::log_caught("staged cache sweep");
            }
        });
    });
}

}  // namespace quillo_tauri::server::images
