// Relief pack files as any bytes a cut download or a damaged disk may
// leave: opening never allocates more than the file can hold, and reading
// any tile of the range gives its bytes or an error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/terrain/pack.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/quillo-fuzz-pack-" + std::to_string(getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    auto pack = quillo_core::terrain::Pack::open(path);
    if (!pack) return 0;
    const auto& p = **pack;
    check(p.min_zoom() <= p.max_zoom());
    check(p.entries().size() * 12 <= size);
    for (unsigned z = p.min_zoom(); z <= p.max_zoom() && z < 8; ++z) {
        const std::uint32_t side = 1u << z;
        for (std::uint32_t y : {0u, side - 1})
            for (std::uint32_t x : {0u, side - 1, side}) {
                auto t = p.read(static_cast<std::uint8_t>(z), x, y);
                if (t) check(t->size() <= size);
                if (x == side) check(!t);
            }
    }
    return 0;
}
