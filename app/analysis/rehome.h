// Moving photos filed under the placeholder catalog to the real one.
//
// The plug-in may send photos before the application knows which catalog is
// open; those are filed under "Non classé". Once the real catalog name comes
// with a photo, the photo and what hangs off it (live keyword marks, skip
// records, parked keyword operations, its session) move to that catalog.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

// Identifiers handled per statement.
inline constexpr std::size_t kRehomeChunk = 500;

// Moves the listed photos from the placeholder catalog to `target` on the
// writer connection (held by the caller) and returns how many photo rows
// moved. Does nothing when the list is empty, the target is the placeholder
// or no photo may be under the placeholder. A session moves only when none
// of its photos stays behind. Every identifier is a bound parameter.
std::uint64_t rehome_unclassified(quillo_core::db::Connection& conn, std::span<const std::string> lr_ids,
                                  std::string_view target);

}  // namespace quillo_tauri::server
