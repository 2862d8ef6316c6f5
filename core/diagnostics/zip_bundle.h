// The diagnostics bundle: named entries written into one ZIP archive in
// memory (Deflate, fixed dates and permissions, no ZIP64), so the same
// entries always give an archive with the same entries, names and dates.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::diagnostics {

struct ZipEntry {
    std::string name;
    std::string data;
};

// The archive of `entries`, in order. Each name goes through
// sanitize_attachment_name; two entries whose names are then equal fail
// the whole call ("Duplicate filename"), and so does an entry of 4 GiB or
// more. Every entry is dated 1980-01-01 00:00:00 and recorded as a regular
// Unix file with mode 0644.
Result<std::string> zip_diagnostics(std::span<const ZipEntry> entries);

// `text` with every mention of the home folder `home` written as "~": the
// folder names the user, and a report leaves the machine. A mention is the
// folder itself, not a longer name that starts like it ("/home/ann" is
// left in "/home/anna"). Nothing changes for an empty or root `home`.
std::string with_home_as_tilde(std::string_view text, std::string_view home);

// with_home_as_tilde on the data of every entry.
void home_as_tilde(std::vector<ZipEntry>& entries, std::string_view home);

}  // namespace quillo_core::diagnostics
