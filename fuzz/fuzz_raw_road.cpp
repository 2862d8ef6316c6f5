// The RAW road: preview search and choice, orientation from the container
// (TIFF IFD or CR3 boxes), the JPEG decoder, and LibRaw when no preview
// exists. RAF files take this road too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace is = quillo_core::image_source;
    (void)is::decode_image_bytes(std::span(data, size), "fuzz.raf");
    return 0;
}
