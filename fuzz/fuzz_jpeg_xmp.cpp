// The JPEG side of the XMP writers: the segment walk, the new file built
// around a replaced, inserted or cut packet segment, and the IIM update of
// the APP13 segment. Whatever they build must walk again and read back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/decode/image_source/jpeg_segments.h"
#include "core/metadata/iptc/iim.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/jpeg_walk.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool reaches_scan(std::span<const std::uint8_t> bytes) {
    namespace is = quillo_core::image_source;
    is::JpegSegments walk(bytes);
    while (walk.next()) {
    }
    return walk.end_reason() == is::JpegWalkEnd::start_of_scan || walk.end_reason() == is::JpegWalkEnd::end_of_image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xmp = quillo_core::xmp;
    namespace iptc = quillo_core::iptc;
    const std::span<const std::uint8_t> bytes(data, size);

    const auto layout = xmp::jpeg_walk(bytes);
    if (layout) {
        check(layout->insert_at >= 2 && layout->insert_at <= size);
        if (layout->xmp_segment) check(layout->xmp_segment->first < layout->xmp_segment->second);
        const std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + std::to_string(size) + "</x:xmpmeta>";
        const auto out = xmp::jpeg_assemble(bytes, layout->xmp_segment, layout->insert_at, packet);
        check(out.has_value());
        const auto again = xmp::jpeg_walk(*out);
        check(again.has_value() && again->packet == packet);
        check(xmp::jpeg_packet_of(*out) == packet);
        const auto cut = xmp::jpeg_assemble(bytes, layout->xmp_segment, layout->insert_at, std::nullopt);
        check(cut.has_value());
        // A file that stops short of its scan may end in a few stray bytes
        // the walk never reads as a segment; once the packet is cut they
        // can join the fill bytes before it and read as a broken one. Only a
        // file whose walk reaches its scan must walk again after the cut.
        if (reaches_scan(bytes)) check(xmp::jpeg_walk(*cut).has_value());
        if (!layout->xmp_segment) check(*cut == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    iptc::IimFields fields;
    fields.title = "T\xC3\xADtulo";
    fields.keywords = {"Heron", "Gr\xC3\xBCnfink"};
    fields.description = std::string(70, 'd');
    const auto updated = iptc::update_jpeg(bytes, fields);
    check(updated.has_value() == iptc::app13_segments(bytes).has_value());
    if (updated && updated->digest) {
        check(iptc::read_jpeg(updated->bytes) == fields);
        check(xmp::jpeg_walk(updated->bytes).has_value() == layout.has_value());
    } else if (updated) {
        check(updated->bytes == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    return 0;
}
