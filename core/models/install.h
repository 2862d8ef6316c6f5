// Which revision of each model resource is installed in the models folder.
//
// The record is the file "installed.json" of the models folder: one JSON
// object mapping each resource `id` to the `version` text installed under
// it. A resource without a key has no recorded revision.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace detail {
// Test seam: called with each pending file just before it is renamed into
// place; unset, nothing happens.
void set_apply_pending_probe(std::function<void(const std::filesystem::path& pending)> probe);
}  // namespace detail

}  // namespace quillo_core::models
