#include "core/metadata/xmp/keyword_editors.h"

#include <fmt/format.h>

#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/own_records.h"

namespace quillo_core::xmp {

namespace {

// The lineage edit of one file. An addition whose path the edited packet
// does not hold is not written at all, and `missed` says so: the file is
// left as it was rather than reported as holding a keyword it lacks.
PacketEdit lineage_edit(bool remove, const std::vector<std::string>& lineage, std::string_view root, bool& missed) {
    return [remove, &lineage, root, &missed](const std::optional<std::string>& packet) -> std::optional<std::string> {
        if (!packet && (remove || lineage.empty())) return std::nullopt;
        std::string edited = packet ? edit_lineage_in_packet(*packet, remove, lineage, root) : fresh_lineage_packet(lineage);
        if (!remove && !packet_holds_lineage(edited, lineage)) {
            missed = true;
            return std::nullopt;
        }
        return edited;
    };
}

template <class Edit>
Result<> edit_checked(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                      std::string_view root, Edit container_edit) {
    bool missed = false;
    TRY(container_edit(path, lineage_edit(remove, lineage, root, missed)));
    if (missed)
        return fail("the keyword path cannot be added to the XMP of {}, which is left as it is", path.string());
    return ok();
}

}  // namespace

Result<> edit_sidecar(const std::filesystem::path& sidecar, bool remove, const std::vector<std::string>& lineage,
                      std::string_view root) {
    return edit_checked(sidecar, remove, lineage, root, edit_sidecar_packet);
}

Result<> edit_keywords_jpeg(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                            std::string_view root) {
    return edit_checked(path, remove, lineage, root, edit_jpeg_packet);
}

Result<> edit_keywords_psd(const std::filesystem::path& path, bool remove, const std::vector<std::string>& lineage,
                           std::string_view root) {
    return edit_checked(path, remove, lineage, root, edit_psd_packet);
}

}  // namespace quillo_core::xmp
