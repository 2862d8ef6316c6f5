// Photoshop documents: the composite decoder, the resource lookups and the
// two rewriters.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/psd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace psd = quillo_core::psd;
    const std::span<const std::uint8_t> b(data, size);
    if (auto img = psd::decode_psd(b)) {
        if (img->rgba.size() != std::size_t{img->width} * img->height * 4) __builtin_trap();
    }
    (void)psd::exif_bytes(b);
    (void)psd::image_resources(b);
    if (auto x = psd::xmp_packet(b)) (void)psd::replace_xmp(b, *x);
    static const std::uint8_t packet[] = {'<', 'x', '/', '>', '!'};
    if (auto out = psd::replace_xmp(b, packet)) {
        const auto back = psd::xmp_packet(*out);
        // A rewritten document whose layer section was whole reads back.
        if (psd::image_resources(b) && (!back || back->size() != sizeof packet)) __builtin_trap();
    }
    (void)psd::replace_image_resources(b, std::span(packet));
    return 0;
}
