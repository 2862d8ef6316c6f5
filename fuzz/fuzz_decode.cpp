// Every decoding road, chosen by the first input byte.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/image_source.h"

// Decodes the input after its first byte under a name from a fixed table, and traps if a
// successful result has the wrong buffer size or too long a side; a refused decode passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace is = quillo_core::image_source;
    if (size == 0) return 0;
    static const char* const kPaths[] = {"f.jpg", "f.png", "f.tif", "f.webp", "f.bmp",
                                         "f.psd", "f.heic", "f.cr3", "f.nef", "f.gif"};
    // With ten names, byte 13 gives index 3, f.webp; reordering the table changes what existing
    // inputs exercise.
    const char* path = kPaths[data[0] % (sizeof kPaths / sizeof *kPaths)];
    auto r = is::decode_image_bytes(std::span(data + 1, size - 1), path);
    if (r) {
        if (r->rgba.size() != std::size_t{r->width} * r->height * 4) __builtin_trap();
        if (r->width > is::kAnalysisMaxSide || r->height > is::kAnalysisMaxSide) __builtin_trap();
        (void)is::is_blank_frame(r->rgba, r->width, r->height);
    }
    return 0;
}
