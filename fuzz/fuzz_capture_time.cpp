// Capture-time texts as any bytes a catalog or a file's metadata may hold:
// the reader never fails, a text it accepts keeps its value when anything
// follows the seconds, and the sub-second test agrees with the fraction it
// reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/stacks/bursts.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace b = quillo_core::bursts;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto ms = b::parse_capture_ms(text);
    const bool subsec = b::has_subsec(text);
    if (!ms) return 0;
    // Years 0000..9999, day up to 31 and second up to 60 keep the value in range.
    check(*ms >= -62'167'219'200'000 && *ms < 253'402'300'800'000 + 32LL * 86'400'000);
    // The whole second without its fraction reads to a value at most 999 ms lower.
    const auto* first = text.data();
    const auto* last = first + text.size();
    while (first < last && static_cast<unsigned char>(*first) <= ' ') ++first;
    if (last - first >= 19) {
        const auto whole = b::parse_capture_ms(std::string(first, 19));
        if (whole) {
            check(*ms >= *whole && *ms - *whole <= 999);
            if (!subsec) check(*ms == *whole);
        }
    }
    return 0;
}
