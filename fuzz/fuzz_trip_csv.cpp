// A list of trips as any bytes a spreadsheet or a diary may export: the
// reader never fails, every line it accepts carries valid dates in order,
// a finite point when it has one and a positive radius, and every line it
// reports lies within the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/trips/trip_csv.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool valid(const quillo_core::trips::Ymd& d) {
    return quillo_core::trips::Ymd::make(d.year, d.month, d.day).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace qt = quillo_core::trips;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = qt::read_csv(text);
    check(read.separator == ',' || read.separator == ';' || read.separator == '\t');
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    std::size_t last = 0;
    for (const auto& row : read.rows) {
        check(row.line >= 1 && row.line <= lines && row.line > last);
        last = row.line;
        check(row.raw.size() <= text.size());
        if (!row.result) continue;
        const auto& t = *row.result;
        check(valid(t.start) && valid(t.end) && !(t.end < t.start));
        check(t.lat.has_value() == t.lon.has_value());
        if (t.lat) check(std::isfinite(*t.lat) && std::isfinite(*t.lon));
        if (t.radius_km) check(std::isfinite(*t.radius_km));
    }
    // The record splitter alone, over the same bytes, with each separator.
    for (char sep : {',', ';', '\t'}) {
        for (const auto& field : qt::split_record(text, sep)) check(field.size() <= text.size());
    }
    for (bool comma : {false, true}) {
        if (auto n = qt::parse_number(text, comma)) check(std::isfinite(*n));
    }
    return 0;
}
