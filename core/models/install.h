// Which revision of each model resource is installed in the models folder.
//
// The record is the file "installed.json" of the models folder: one JSON
// object mapping each resource `id` to the `version` text installed under
// it. A resource without a key has no recorded revision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/manifest.h"
#include "core/support/error.h"

namespace quillo_core::models {

inline constexpr std::string_view kInstalledJson = "installed.json";

struct InstalledState {
    // id → version, in ascending byte order of the ids.
    std::map<std::string, std::string, std::less<>> versions;

    // The recorded state; a missing, unreadable or malformed file gives an
    // empty state. For readers only: a writer that rewrites the file from
    // this would drop every revision an unreadable file still holds.
    static InstalledState load(const std::filesystem::path& models_dir);

    // Like `load`, but only a missing file gives an empty state. A file that
    // cannot be read fails with code "unreadable"; one that is not a single
    // JSON object of text values, surrounded only by whitespace, fails with
    // code "malformed".
    static Result<InstalledState> read(const std::filesystem::path& models_dir);

    std::optional<std::string> version_of(std::string_view id) const;

    // Writes the record, pretty-printed with keys in byte order, through a
    // temporary sibling, creating the models folder when needed.
    Result<> save(const std::filesystem::path& models_dir) const;

    bool operator==(const InstalledState&) const = default;
};

std::filesystem::path installed_json_path(const std::filesystem::path& models_dir);

// A new version that could not replace a file in use waits beside it under
// this suffix until the file is free.
inline constexpr std::string_view kPendingSuffix = ".pending";

// The path with ".pending" appended to its whole name.
std::filesystem::path pending_path(const std::filesystem::path& path);

// The pending files of a folder: every regular file whose name is valid
// UTF-8 and ends with ".pending", sorted by path. An unreadable folder or
// entry yields nothing for it.
std::vector<std::filesystem::path> pending_in(const std::filesystem::path& folder);

// Puts every pending file of the models folder in place of the file it
// replaces, by a rename that swaps it in whole: the installed file is never
// removed first, so a failed rename leaves it in place and the pending file
// stays for a later run. The number put in place. Never fails: what it
// cannot do goes to the durable log.
std::size_t apply_pending(const std::filesystem::path& models_dir);

// Why a resource still needs installing.
enum class NeedKind { Missing = 0, Outdated = 1 };

struct Need {
    ResourceSpec spec;
    NeedKind kind = NeedKind::Missing;

    bool operator==(const Need&) const = default;
};

// The resources of `resources` that still need installing, in their order: a
// copy in a search folder under a name that counts for its role needs
// nothing; otherwise nothing under `install_as` in the models folder is
// Missing, and something there without its own revision recorded Outdated.
std::vector<Need> needs_in(const std::vector<ResourceSpec>& resources, const std::filesystem::path& models_dir,
                           const std::vector<std::filesystem::path>& search_dirs);
std::vector<ResourceSpec> specs_of(const std::vector<Need>& needs, NeedKind kind);
std::uint64_t total_size(const std::vector<ResourceSpec>& resources);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// The same over a file's content, read in pieces.
Result<std::string> sha256_file(const std::filesystem::path& path);

// A resource's `id` and `install_as` name entries of the models folder, so
// each must be one path component of [A-Za-z0-9._-] (not "." or ".."), and
// its `file` a relative path without "..".
Result<> check_resource_names(const ResourceSpec& spec);

// Installs a downloaded resource (the file at `download`, left untouched)
// into the models folder and records its revision; returns its destination.
// The download must have the stated size and digest: without a digest the
// size alone is checked (a line gives the computed digest), and a resource
// with neither is refused. An archive is unpacked into ".staging-{id}"; a
// single top-level entry becomes the resource, several become a folder.
// Only regular files and folders inside the staging folder are unpacked,
// up to `unpack_bound` bytes. The old version stays whole until the new
// one replaces it in one step.
Result<std::filesystem::path> install_zip(const std::filesystem::path& download, const ResourceSpec& spec,
                                          const std::filesystem::path& models_dir);

// The most an archive of `archive_bytes` may unpack to: model weights hardly
// compress, so anything far beyond the archive is a bomb.
std::uint64_t unpack_bound(std::uint64_t archive_bytes);

// Moves `source` to `destination` in one step, whatever either holds (a
// file, a folder): the old version is never deleted before the new one is
// in place. True when the new version could only be left under the pending
// name, to be put in place by `apply_pending`.
Result<bool> place(const std::filesystem::path& source, const std::filesystem::path& destination);

// After the single index is installed, the shards it supersedes go; after a
// shard, the single index goes. Never fail: what they cannot remove goes to
// the durable log.
void retire_shards(const ResourceSpec& spec, const std::filesystem::path& models_dir);
void retire_legacy_index(const ResourceSpec& spec, const std::filesystem::path& models_dir);

namespace detail {
// Test seam: called with each pending file just before it is renamed into
// place; unset, nothing happens.
void set_apply_pending_probe(std::function<void(const std::filesystem::path& pending)> probe);
}  // namespace detail

}  // namespace quillo_core::models
