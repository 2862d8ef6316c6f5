// Adding or removing one keyword lineage in a photo's own files: the
// sidecar, the JPEG's XMP segment or the Photoshop file's XMP resource.
// A file without a packet gets a fresh one when a lineage is added; a
// removal never creates one. Removal is confined by the root (see
// edit_lineage_in_packet); additions pass no root. An addition whose path
// the edited packet would not hold fails and leaves the file as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::xmp {

// The three workers, over the container writers of file_write.h.
Result<> edit_sidecar(const std::filesystem::path& sidecar, bool remove, const std::vector<std::string>& lineage,
                      std::string_view root);
Result<> edit_keywords_jpeg(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                            std::string_view root);
Result<> edit_keywords_psd(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                           std::string_view root);

inline Result<> add_keywords(const std::filesystem::path& sidecar, const std::vector<std::string>& lineage) {
    return edit_sidecar(sidecar, false, lineage, "");
}
inline Result<> remove_keywords(const std::filesystem::path& sidecar, const std::vector<std::string>& lineage,
                                std::string_view root) {
    return edit_sidecar(sidecar, true, lineage, root);
}
inline Result<> add_keywords_jpeg(const std::filesystem::path& path, const std::vector<std::string>& lineage) {
    return edit_keywords_jpeg(path, false, lineage, "");
}
inline Result<> remove_keywords_jpeg(const std::filesystem::path& path, const std::vector<std::string>& lineage,
                                     std::string_view root) {
    return edit_keywords_jpeg(path, true, lineage, root);
}
inline Result<> add_keywords_psd(const std::filesystem::path& path, const std::vector<std::string>& lineage) {
    return edit_keywords_psd(path, false, lineage, "");
}
inline Result<> remove_keywords_psd(const std::filesystem::path& path, const std::vector<std::string>& lineage,
                                    std::string_view root) {
    return edit_keywords_psd(path, true, lineage, root);
}

}  // namespace quillo_core::xmp
