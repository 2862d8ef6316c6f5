// Carrying a photo's template-driven metadata to wherever the photo lives,
// after every change that can alter what its text fields should say (a box
// validated, corrected or deleted, a form or breed confirmed, keywords
// written, a rerun, a naming change, a new place, a batch validation):
//
// - a Lightroom Classic photo gets its location and fields as plug-in
//   writes (and, when the user asked for it, its sidecar as below);
// - a Photos-library photo goes to the Photos keyword queue;
// - any other photo has its file destination rewritten in one pass: the
//   title, description, headline and keywords from the templates, the
//   place, the analysis block and the program's own write records, written
//   at most once and not at all when nothing changed.
//
// A photo whose file cannot be written (missing, unreadable packet, failed
// write) is left in the file-sync backlog for the replay.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/metadata/metadata_context.h"
#include "core/metadata/metadata_sync/meta_settings.h"
#include "core/store/photo_source.h"

namespace quillo_tauri::server {

// Runs on the caller's thread and handles every failure itself. Without
// `explicit_write` the text fields follow the automatic-writing switch;
// `settings` is the batch's one copy, loaded here when null. A JPEG's
// keyword edits that the calling thread deferred are folded into the
// photo's one rewrite. False when it left the photo in the backlog (its
// file missing, its packet unreadable, the write failed).
bool route_metadata_with(const MetadataContext& ctx, std::string_view lr_id, bool explicit_write,
                         const quillo_core::metadata_sync::MetaSettings* settings);

// The facts of a group of photos read ahead for the routing calls this
// thread makes while it lives (a batch caller routing many photos): the
// photos' sources in one statement, then, in one snapshot, the rows of
// every photo whose file destination could be locked at once, the chosen
// names and the installation id. Each such file stays locked from that
// read to the end of the read-ahead, so a change stored after the read
// reaches the file only after this thread's write, exactly as with the
// photo's own read under its lock; a photo routed with its rows taken
// here reads them no more. A photo whose file was busy, or that the
// read-ahead could not read, is read on its own as before. A read-ahead
// opened inside another on the same thread adds nothing. Must not be
// opened while the writer lock is held.
class RouteReadAhead {
public:
    RouteReadAhead(const MetadataContext& ctx, std::span<const std::string> lr_ids,
                   const quillo_core::metadata_sync::MetaSettings* settings);
    ~RouteReadAhead();
    RouteReadAhead(const RouteReadAhead&) = delete;
    RouteReadAhead& operator=(const RouteReadAhead&) = delete;

    // How many photos' rows were read ahead (and their files locked).
    std::size_t rows_read() const;
    // Whether photo `lr_id`'s file destination was held by another thread,
    // so that nothing of it was read ahead: a caller may route it after
    // the others, once it holds none of their files.
    bool busy(std::string_view lr_id) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The source this thread's read-ahead holds for `lr_id`: none when it read
// nothing for it (no read-ahead, another photo, a failed read), an empty
// optional when it found the photo has no row.
std::optional<std::optional<quillo_core::store::PhotoSource>> read_ahead_source(std::string_view lr_id);

// The installation id this thread's read-ahead read; none when it read none.
std::optional<std::string> read_ahead_install_id();

}  // namespace quillo_tauri::server
