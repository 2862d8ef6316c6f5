// The program's own writes into photo files: keyword lineages added to or
// removed from a photo's file destination, whole packets written by the
// metadata routing and the keyword rewrite, and what follows every write
// that changed a file:
//
// - re-stamping: the photo's recorded file stat (or its sidecar's
//   signature) moves on to the file as written, so the next folder scan
//   does not take the program's own write for an outside edit. The update
//   is guarded: it applies only while the row still describes the file as
//   it was just before the write, so an outside edit the record had not
//   caught up with stays visible to the scan;
// - announcing: a "metadata_written" entry in the change journal and, for a
//   sidecar, the "quillo://files-written" window event.
//
// Every write holds the file's xmp::FileEditLock from the stat taken before
// it, through the packet's read and the rename and the stat taken after, to
// the commit of its re-stamp, so the re-stamp pair describes exactly this
// write and lands before the next writer's, even while a replay or a batch
// worker writes the same file. The lock is re-entrant: a caller doing its
// own read–edit–write (the routing) takes it around its read and calls the
// restamp functions inside it. The writer lock is never held during file
// input or output; it is taken (after the files' locks, never before) once
// per commit, which runs the re-stamps and journal entries of its writes in
// one transaction.
//
// A write outside any group commits on its own. While an OwnWriteGroup is
// open on the thread, the writes made on it keep their files' locks and
// their database work until the group commits, once its files are renamed:
// a crash in between leaves the files written and their rows as they were
// before, which the next folder scan reads as a change of the file and
// re-reads, and the owed-write marks the group was to take off in place,
// so the replay goes over the photos again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/metadata/metadata_context.h"
#include "core/metadata/file_target/meta_target.h"
#include "core/metadata/metadata_sync/deferred_lineages.h"
#include "core/store/file_sync_pending.h"
#include "core/support/error.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server {

using quillo_core::metadata_sync::DeferredLineage;
using quillo_core::metadata_sync::MetaTarget;

// The database work of the program's own writes into files made on this
// thread while the group is open (write_keywords_into_file,
// write_lineage_now, restamp_after_own_write,
// restamp_sidecar_after_own_write), committed in one transaction: the
// guarded re-stamps, the "metadata_written" journal rows and the owed-write
// marks handed to clear_mark_on_commit. The files' edit locks are kept
// until the commit. Opening a group inside an open one on the same thread
// adds to the outer group (its commit does nothing). A group must not be
// opened while the writer lock is held.
class OwnWriteGroup {
public:
    explicit OwnWriteGroup(const MetadataContext& ctx);
    // Commits what is left.
    ~OwnWriteGroup();
    OwnWriteGroup(const OwnWriteGroup&) = delete;
    OwnWriteGroup& operator=(const OwnWriteGroup&) = delete;

    // With the next commit, takes photo `lr_id` off the owed-write list
    // while its marking is still `seen` (see clear_file_sync_pending_if):
    // a marking made meanwhile stays.
    void clear_mark_on_commit(std::string_view lr_id, const quillo_core::store::PendingMark& seen);

    // Commits the writes and marks recorded so far in one transaction and
    // releases their files' locks; posts "quillo://files-written" for the
    // sidecars written. The folders the writes renamed files in are flushed
    // first, each once (the writes leave that flush to their group), so a
    // write is durable before it is recorded. When a folder cannot be
    // flushed, or the transaction fails (it is rolled back and reported),
    // the re-stamps and journal rows are tried one statement at a time and
    // the marks stay (the photos stay owed): false.
    bool commit();

    // Writes recorded and not committed yet.
    std::size_t pending() const;

    // How many photos the last commit took off the owed-write list (none
    // when it failed).
    std::size_t cleared_by_last_commit() const;

    // What the writes record into; the thread's open group when this one
    // is nested.
    struct State;
    State& state();

private:
    std::unique_ptr<State> state_;
    bool outer_ = false;  // this object opened the thread's group
};

// What write_keywords_into_file did. Callers may ignore it: every failure
// is already logged and, where the write is owed, the photo is listed in
// `file_sync_pending`.
enum class KeywordWrite {
    Skipped,   // nothing to do: automatic writing off, no path, no destination
    Written,   // the destination holds the edit (or already held it)
    Deferred,  // a JPEG edit recorded on this thread's deferral list
    Pending,   // not written; the photo is listed for the replay
    Failed,    // not written, not listed: a Lightroom Classic photo, whose replay is the plug-in's
};

// Adds (`remove` false: `keywords` is the lineage, root first) or removes
// (`remove` true: `keywords` are the leaf names, confined to `root` when
// not empty) one keyword lineage in the file destination of photo `lr_id`
// of source `kind` at `photo_path`:
//
// 1. Without `explicit_write`, nothing happens while automatic writing
//    (auto_write_keywords) is off. An empty path does nothing.
// 2. A photo file that cannot be stat-ed is listed pending (except for a
//    Lightroom Classic photo) and nothing is written.
// 3. The destination follows the photo's extension and the consent
//    switches; the caller decides whether a Lightroom Classic photo is
//    written at all (its sidecar only when lr_write_xmp_sidecar is on). A
//    JPEG or PSD without consent goes to the sidecar for the companion
//    application's photos and is otherwise dropped: nothing written,
//    nothing pending.
// 4. A JPEG edit on a thread that is deferring (start_deferring) is only
//    recorded, for the routing to fold into the photo's one rewrite.
// 5. Otherwise the edit is written and re-stamped. A failure (an unreadable
//    packet included: it is never replaced) is logged as "folder keyword
//    write {path}: {error}" and the photo listed pending, except for a
//    Lightroom Classic photo.
KeywordWrite write_keywords_into_file(const MetadataContext& ctx, std::string_view lr_id, std::string_view kind,
                                      std::string_view photo_path, bool remove,
                                      const std::vector<std::string>& keywords, std::string_view root,
                                      bool explicit_write);

// Writes deferred JPEG edits now, in order, each its own re-stamped
// rewrite. A failing entry is logged and lists the photo pending; the next
// entry is still tried. True when every entry was written.
bool write_lineage_now(const MetadataContext& ctx, std::string_view lr_id, const std::vector<DeferredLineage>& entries);

// Writes a whole packet into a JPEG or PSD `target` (the photo file at
// `photo_path`) and re-stamps the photo file's recorded stat. A failed
// write is returned and nothing is re-stamped; the caller lists the photo
// pending. A write that leaves the file as it was re-stamps nothing and
// announces nothing. The file's IIM block follows the packet except for
// the text values `keep` names (see iptc::IimKeep): a caller that does not
// set a text field itself keeps the block's value of it.
quillo_core::Result<> restamp_after_own_write(const MetadataContext& ctx, std::string_view lr_id,
                                              const std::filesystem::path& photo_path, const MetaTarget& target,
                                              std::string_view packet, const quillo_core::iptc::IimKeep& keep = {});

// Writes a whole packet into a sidecar `target` (at `sidecar`) and
// re-stamps the photo's `sidecar_sig`; posts "quillo://files-written" when
// the sidecar changed. Failures as restamp_after_own_write.
quillo_core::Result<> restamp_sidecar_after_own_write(const MetadataContext& ctx, std::string_view lr_id,
                                                      const std::filesystem::path& sidecar,
                                                      const MetaTarget& target, std::string_view packet);

// The journal entry "metadata_written" of photo `lr_id` for `file`, role
// "master" (the photo file) or "sidecar": {"files": [{"path", "role",
// "size", "mtime", "mtimeMs"}]}. Nothing when the file cannot be stat-ed
// or the photo is unknown. Runs on the writer connection the caller holds.
void announce_file_written(quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                           std::string_view lr_id, const std::filesystem::path& file, std::string_view role);

}  // namespace quillo_tauri::server
