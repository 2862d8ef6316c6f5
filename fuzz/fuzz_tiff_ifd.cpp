// TIFF structures: our first-IFD orientation walk, and libtiff behind the
// TIFF road (IFD chains, strips, tiles).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace is = quillo_core::image_source;
    const std::span<const std::uint8_t> b(data, size);
    (void)is::exif_orientation(b);
    (void)is::raw_container_orientation(b);
    (void)is::decode_image_bytes(b, "fuzz.tif");
    return 0;
}
