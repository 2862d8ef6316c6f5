// XMP packet text: the readers and editors of packet text, the embedded
// packet scan of photo bytes and the GPS coordinate parser. Every input is
// accepted; the checks are the promises the callers rely on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/signals.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xmp = quillo_core::xmp;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view p(reinterpret_cast<const char*>(data), size);

    (void)xmp::read_rating_label_reject_any_bytes(bytes);
    (void)xmp::find_jpeg_xmp(bytes);
    (void)xmp::parse_xmp_gps_coord(p);
    (void)xmp::color_label_of(std::string(p.substr(0, 64)));
    (void)xmp::packet_carries_no_property(p);
    (void)xmp::quillo_prefix(p);
    (void)xmp::unescape_xml(p);

    for (const char* name : {"dc:subject", "xmp:Rating", "dc:title"}) {
        if (const auto at = xmp::find_start_tag(p, name)) check(p.substr(*at).starts_with(std::string("<") + name));
        if (const auto v = xmp::parse_field_str(p, name)) check(!v->empty());
        for (const std::string& item : xmp::bag_items(p, name)) check(!item.empty());
        if (const auto span = xmp::alt_inner_span(p, name)) {
            check(span->start <= span->end && span->end <= p.size());
            for (const auto& it : xmp::alt_items(span->inner))
                check(it.content_start <= it.content_end && it.content_end <= span->inner.size());
        }
        (void)xmp::read_lang_alt_in_packet(p, name, "x-default");
        // Removing what is absent leaves the packet as it was.
        if (!xmp::find_start_tag(p, name)) check(xmp::set_tag_in_packet(p, name, "D", "") == p);
    }

    const std::string v = "va\"l'<&>";
    const std::string set = xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, v);
    (void)xmp::set_text_field_in_packet(set, "xmp:Label", xmp::kDeclXmp, std::nullopt);
    const std::string alt = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "fr", v);
    (void)xmp::set_lang_alt_in_packet(alt, "dc:title", xmp::kDeclDc, "x-default", std::nullopt);
    const std::string items[] = {"a", "b<"};
    (void)xmp::set_dc_subject_in_packet(p, items);
    (void)xmp::stamp_if_changed(std::nullopt, p);
    return 0;
}
