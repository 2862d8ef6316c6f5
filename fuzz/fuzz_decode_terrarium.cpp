// Terrarium tiles as any bytes a pack entry may hold: the decoder gives
// exactly 65,536 elevations within the encoding's range, or an error.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/terrain/terrarium.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto e = quillo_core::terrain::decode_terrarium(std::span<const std::uint8_t>(data, size));
    if (!e) return 0;
    check(e->size() == 65536);
    for (float v : *e) check(v >= -32768.0f && v < 32768.0f);
    return 0;
}
