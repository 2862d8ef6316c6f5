// ISO boxes: the CR3 uuid/CMT1 walk and the HEIF Exif item (iinf/iloc).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace is = quillo_core::image_source;
    const std::span<const std::uint8_t> b(data, size);
    is::Boxes boxes(b);
    std::size_t total = 0;
    while (auto box = boxes.next()) {
        total += box->payload.size();
        if (total > size) __builtin_trap();  // payloads never overlap
    }
    (void)is::raw_container_orientation(b);
    (void)is::read_exif(b);
    return 0;
}
