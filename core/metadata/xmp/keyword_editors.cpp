#include "core/metadata/xmp/keyword_editors.h"

#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/own_records.h"

namespace quillo_core::xmp {

namespace {

PacketEdit lineage_edit(bool remove, const std::vector<std::string>& lineage, std::string_view root) {
    return [remove, &lineage, root](const std::optional<std::string>& packet) -> std::optional<std::string> {
        if (!packet) {
            if (remove || lineage.empty()) return std::nullopt;
            return fresh_lineage_packet(lineage);
        }
        return edit_lineage_in_packet(*packet, remove, lineage, root);
    };
}

}  // namespace

Result<> edit_sidecar(const std::filesystem::path& sidecar, bool remove, const std::vector<std::string>& lineage,
                      std::string_view root) {
    return edit_sidecar_packet(sidecar, lineage_edit(remove, lineage, root));
}

Result<> edit_keywords_jpeg(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                            std::string_view root) {
    return edit_jpeg_packet(path, lineage_edit(remove, lineage, root));
}

Result<> edit_keywords_psd(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                           std::string_view root) {
    return edit_psd_packet(path, lineage_edit(remove, lineage, root));
}

}  // namespace quillo_core::xmp
