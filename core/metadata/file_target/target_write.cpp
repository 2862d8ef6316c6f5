/*
 * Routes each write to the XMP library's function for the target's kind and passes its Result back
 * unchanged. Both functions are plain switches without state of their own, so what can fail, and
 * how, is up to the function called.
 */
#include "core/metadata/file_target/target_write.h"

#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/keyword_editors.h"

namespace quillo_core::metadata_sync {

Result<> write_packet_into(const MetaTarget& target, std::string_view packet, const iptc::IimKeep& keep) {
    switch (target.kind) {
        // A sidecar has no IIM block, so `keep` plays no part here.
        case MetaTarget::Kind::Sidecar: return xmp::write_packet_sidecar(target.path, packet);
        case MetaTarget::Kind::Jpeg: return xmp::write_packet_jpeg_keeping(target.path, packet, keep);
        case MetaTarget::Kind::Psd: return xmp::write_packet_psd_keeping(target.path, packet, keep);
    }
    return ok();
}

Result<> edit_lineage_in(const MetaTarget& target, bool remove, const std::vector<std::string>& lineage,
                         std::string_view root) {
    switch (target.kind) {
        case MetaTarget::Kind::Sidecar: return xmp::edit_sidecar(target.path, remove, lineage, root);
        case MetaTarget::Kind::Jpeg: return xmp::edit_keywords_jpeg(target.path, remove, lineage, root);
        case MetaTarget::Kind::Psd: return xmp::edit_keywords_psd(target.path, remove, lineage, root);
    }
    return ok();
}

}  // namespace quillo_core::metadata_sync
