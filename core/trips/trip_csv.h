// Reading a list of trips kept elsewhere (a spreadsheet, a diary) as CSV:
// its separator, its date order, an optional header with a name column,
// place columns and trailing coordinates; and the tests the import makes
// against the trips already stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/trips/trips.h"

namespace quillo_core::trips {

// One data line, before its place is resolved.
struct TripInput {
    Ymd start;
    Ymd end;
    std::optional<std::string> name;
    std::string place;  // the place columns joined by ", "
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> radius_km;
};

struct CsvLine {
    std::size_t line = 0;  // counting every line of the text from 1
    std::string raw;
    std::expected<TripInput, TripError> result;
};

struct CsvRead {
    std::vector<CsvLine> rows;
    char separator = ',';
    bool month_first = false;
    bool header = false;
};

// Never fails: a line that cannot be read carries its refusal.
CsvRead read_csv(std::string_view text);

// The fields of one line, quotes removed (a doubled quote inside quotes is
// one quote) and trimmed.
std::vector<std::string> split_record(std::string_view line, char separator);

// A finite decimal number (U+2212 read as '-', a comma as the decimal point
// when asked); else none.
std::optional<double> parse_number(std::string_view field, bool decimal_comma);

// Whether one of `known` is the same trip: same dates, same name (ignoring
// case and blanks), and the same place text and point, or no place at all.
bool is_duplicate(const std::vector<Trip>& known, Ymd start, Ymd end, const std::optional<std::string>& name,
                  const std::optional<ResolvedPlace>& place);

// The photos captured in those days that a trip could place; 0 when the
// query fails.
std::int64_t eligible_in(db::Connection& conn, Ymd start, Ymd end);

}  // namespace quillo_core::trips
