// Dates as a person types them or a file holds them, as any bytes: every
// date the reader gives is a real day of 1900..2100 whose ISO text reads
// back to it, and the numeric splitter only gives parts the text holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/trips/trips.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace qt = quillo_core::trips;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool month_first : {false, true}) {
        const auto d = qt::parse_date(text, month_first);
        if (!d) continue;
        check(qt::Ymd::make(d->year, d->month, d->day) == d);
        const std::string iso = d->iso();
        check(iso.size() == 10);
        check(qt::Ymd::parse_iso(iso) == d);
        check(qt::parse_date(iso, month_first) == d);
    }
    if (auto p = qt::numeric_parts(text)) {
        check(p->c_digits >= 1 && p->c_digits <= text.size());
    }
    if (auto d = qt::Ymd::parse_iso(text)) check(qt::Ymd::make(d->year, d->month, d->day) == d);
    return 0;
}
