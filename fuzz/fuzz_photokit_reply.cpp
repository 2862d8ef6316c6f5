// The parent reading the helper child's output: any byte stream, handed
// out in pieces of every size, gives replies or an error, never a read past
// what came or an allocation the announced frame size does not bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/photos/apple_helper_wire.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace helper = quillo_tauri::server::apple_helper;
    if (size == 0) return 0;
    // The first byte sets the largest piece the stream hands out at once.
    const std::size_t piece = 1 + data[0] % 64;
    std::size_t at = 1;
    std::size_t stray = 0;
    helper::ReplyReader reader(
        [&](std::uint8_t* buf, std::size_t len) -> long {
            const std::size_t n = std::min({len, size - at, piece});
            std::memcpy(buf, data + at, n);
            at += n;
            return static_cast<long>(n);
        },
        [&](std::string_view line) {
            check(!line.empty());
            ++stray;
        });
    for (int replies = 0; replies < 64; ++replies) {
        auto r = reader.next();
        if (!r) {
            check(!r.error().to_string().empty());
            break;
        }
        if (const auto* f = r->frame()) {
            check(f->width >= 1 && f->height >= 1);
            check(f->width <= helper::kMaxFrameSide && f->height <= helper::kMaxFrameSide);
            check(f->rgba.size() == std::size_t{4} * f->width * f->height);
        }
    }
    check(at <= size);
    return 0;
}
