// The parallel JPEG decoder on arbitrary bytes: the coefficient decode and
// the scaled decode at every scale, with many small chunks on several threads
// so that the speculative decodes and their synchronisation see the input.
// Whatever it gives must be whole: every block, every pixel, opaque.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decode/decode_caps.h"
#include "core/decode/jpeg_parallel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace jp = quillo_core::jpeg_parallel;
    const std::span<const std::uint8_t> b(data, size);
    const jp::Options options{4, 29};
    if (const auto co = jp::decode_coefficients(b, options)) {
        for (const auto& c : co->components) {
            if (c.coef.size() != std::size_t{c.blocks_w} * c.blocks_h * 64) __builtin_trap();
            if (c.width_in_blocks > c.blocks_w || c.height_in_blocks > c.blocks_h) __builtin_trap();
        }
    }
    for (const unsigned eighths : {1u, 2u, 4u}) {
        const auto p = jp::decode_scaled(b, eighths, 64u << 20, options);
        if (!p) continue;
        if (!quillo_core::decode_caps::within_caps(p->width, p->height)) __builtin_trap();
        if (p->rgba.size() != std::size_t{p->width} * p->height * 4) __builtin_trap();
        for (std::size_t i = 3; i < p->rgba.size(); i += 4)
            if (p->rgba[i] != 255) __builtin_trap();
    }
    return 0;
}
