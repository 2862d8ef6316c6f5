// The folder walk: one pass over a folder source's tree that lists every
// photo with its file stat, notes the XMP and DxO PhotoLab sidecars beside it
// as small stats, skips excluded sub-folders and records every path it could
// not read instead of failing. It reads directory listings and file
// metadata only; it opens no file.
//
// Also the helpers other code uses on single files: the stat of a path
// without following a final link, the relative folder of a file, and the
// excluded-folder test and normal form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/sources/source_health.h"

namespace quillo_core::source_scan {

// What the walk and the stat helpers record of a file. Times are whole
// seconds since 1970-01-01 UTC; 0 means unknown (or before 1970).
struct FileStat {
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileStat&) const = default;
};

// The stat of a sidecar (no inode).
struct SidecarStat {
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    bool operator==(const SidecarStat&) const = default;
};

// One photo found by the walk.
struct ScannedFile {
    std::optional<SidecarStat> sidecar;  // its XMP sidecar
    std::optional<SidecarStat> dop;      // its DxO PhotoLab .dop sidecar
    std::string path;                    // root as given + components, as path text (path_text.h)
    std::string rel_dir;                 // folder relative to the root, "/"-joined
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    bool operator==(const ScannedFile&) const = default;
};

// One path the walk could not read.
struct UnreadablePath {
    std::string path;     // the path the failure concerns (the root when none)
    std::string message;  // display text of the failure
    bool at_root = false;  // the failure is on the root itself (depth 0)
    std::optional<source_health::IoClass> kind;  // "not found", "permission denied" or other
};

// One entry the walk met and left out on purpose: a symbolic link it does
// not follow, or a FIFO, device or socket, which it never opens (a FIFO
// opened for reading blocks until a writer comes).
struct SkippedPath {
    std::string path;    // the entry itself, as text
    std::string reason;  // reason code ("symlink_outside_source", "fifo", ...)
    bool operator==(const SkippedPath&) const = default;
};

struct WalkOutcome {
    std::vector<ScannedFile> files;
    std::vector<UnreadablePath> unreadable;
    std::vector<SkippedPath> skipped;

    // The first unreadable entry that concerns the root, if any: the scan
    // refuses to go on when there is one (a missing or unlistable root must
    // never look like an empty folder).
    const UnreadablePath* root_error() const;
};

// Where the walk reports progress: called after every 500th entry with the
// label ("N files scanned · M photos found") and the current time in whole
// seconds since 1970, from whichever thread of the walk met that entry, one
// call at a time. The folder scan passes a function that locks its
// progress record and writes both fields; an empty function means none.
using WalkProgress = std::function<void(const std::string& label, std::uint64_t updated_at)>;

// The file-system calls the walk makes, replaceable in tests (the default
// layer is the real one). Each returns 0 or an errno value. The walk lists
// several folders at once: a layer's calls may run on several threads at
// the same time.
struct WalkFs {
    virtual ~WalkFs() = default;
    // lstat of a path (a final symbolic link not followed).
    virtual int lstat(const std::string& path, struct ::stat& out);
    // stat of a path (links followed); used on the root and on links.
    virtual int stat(const std::string& path, struct ::stat& out);
    // The path with every link and "." or ".." resolved (realpath).
    virtual int real_path(const std::string& path, std::string& out);

    struct Entry {
        std::string name;
        unsigned char type = 0;  // d_type of the listing; DT_UNKNOWN when the file system gives none
        int stat_err = -1;       // -1: not read; 0: `st` holds the entry's lstat; else its errno
        struct ::stat st {};
    };
    // Which entries want their lstat read with the listing.
    using WantStat = std::function<bool(std::string_view name, unsigned char type)>;
    // The entries of a directory in listing order ("." and ".." left out).
    // Entries that `want_stat` accepts also get their lstat, read relative
    // to the open directory (no path lookup per file). On a listing error
    // the entries read so far are kept and the error is returned.
    virtual int list_dir(const std::string& path, std::vector<Entry>& out, const WantStat& want_stat);
};

// Walks `root` (its text form, see path_text.h) depth first (each directory
// in its listing order, nothing sorted), skipping the sub-folders that
// `excluded` names. Folders are listed on a few threads at once; the lists
// come out in the order of a single depth-first walk all the same. A root given as a
// symbolic link is followed. Below it, a link to a photo inside the source is
// followed once: the photo is listed a single time, under its real path in
// the root's spelling. Every other link (to a folder, outside the source,
// dangling, looping, to a file that is not a photo) and every FIFO, device
// or socket becomes a SkippedPath with its reason; none of them is opened.
// Never fails: every unreadable directory, entry or photo becomes an
// UnreadablePath and the walk goes on. `fs` null means the real file system.
WalkOutcome walk_source_checked(std::string_view root, const std::vector<std::string>& excluded,
                                const WalkProgress& progress = {}, WalkFs* fs = nullptr);

// The file's folder relative to `root`, components joined by "/": empty
// for a file directly in the root, without parent, or outside the root.
std::string rel_dir_of(std::string_view root, std::string_view file_path);
// The same, none when the file has no parent or its folder is not under
// `root` (compared component by component, so "trips" is not under "trip").
std::optional<std::string> rel_dir_under(std::string_view root, std::string_view file_path);

// The FileStat of file metadata (mtime whole seconds, 0 before 1970).
FileStat stat_of(const struct ::stat& st);

// The metadata of the path itself (a final symbolic link not followed);
// none when it cannot be read. The path is the text form (path_text.h); raw
// bytes read the same. The two behave identically.
std::optional<FileStat> file_stat(const std::string& path);
std::optional<FileStat> file_stat_quick(const std::string& path);

// Whether the relative folder is excluded by the list: equal to an entry or
// below it, "/" trimmed at both ends of both, letter case significant.
bool is_excluded_dir(std::string_view rel_dir, const std::vector<std::string>& excluded);

// The normal form of an excluded folder ("a\\b/./c/" gives "a/b/c"); none
// when the text names no folder below the root (empty, "/", or any "..").
std::optional<std::string> normalize_excluded_dir(std::string_view text);

}  // namespace quillo_core::source_scan
