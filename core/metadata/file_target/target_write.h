// Writing into a photo's file destination, whichever container it is: the
// dispatch from a MetaTarget to the sidecar, JPEG or Photoshop writers of
// the XMP library. Each write holds the file's FileEditLock itself and
// replaces the file atomically; see file_write.h and keyword_editors.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/file_target/meta_target.h"
#include "core/support/error.h"

namespace quillo_core::metadata_sync {

// The whole packet into the destination (stamped, IIM kept in step but
// for the text values `keep` leaves as the block holds them).
Result<> write_packet_into(const MetaTarget& target, std::string_view packet, const iptc::IimKeep& keep = {});

// One keyword lineage added to, or removed from (confined by `root`), the
// destination's packet. An addition creates a packet where there is none;
// a sidecar left holding no property is deleted.
Result<> edit_lineage_in(const MetaTarget& target, bool remove, const std::vector<std::string>& lineage,
                         std::string_view root);

}  // namespace quillo_core::metadata_sync
