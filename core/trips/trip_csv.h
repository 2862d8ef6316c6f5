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
#include <unordered_map>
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

// The fields of one record, quotes removed (a doubled quote inside quotes
// is one quote; a quote opens a quoted field only at the field's start, as
// RFC 4180 has it) and trimmed. A quoted field may hold line breaks.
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

// The known trips indexed by what is_duplicate compares, so that a text of
// many lines is checked in time linear in its lines: the same answers as
// is_duplicate over the same trips.
class KnownTrips {
public:
    explicit KnownTrips(const std::vector<Trip>& known);
    bool contains(Ymd start, Ymd end, const std::optional<std::string>& name,
                  const std::optional<ResolvedPlace>& place) const;
    void add(const Trip& t);

private:
    // Dates, folded name and, for a placed trip, its folded place text and
    // a cell of the point: a point within the tolerance lies in the same
    // cell or a neighbouring one.
    std::unordered_map<std::string, std::vector<std::pair<double, double>>> placed_;
    std::unordered_map<std::string, bool> unplaced_;
};

// The stored trips with only what the duplicate test reads (dates, name,
// place and point): the whole listing's counts are not needed for it.
Result<std::vector<Trip>> trips_to_compare(db::Connection& conn);

// A text that changes whenever a stored trip is added, removed or changed,
// so a check made on a reader can be confirmed on the writer cheaply.
Result<std::string> trips_fingerprint(db::Connection& conn);

// The photos a trip could place, counted per capture day in one query, for
// a preview of many lines: in() answers what eligible_in would.
class EligibleDays {
public:
    static Result<EligibleDays> read(db::Connection& conn);
    std::int64_t in(Ymd start, Ymd end) const;

private:
    std::vector<std::string> days_;         // ISO days, ascending
    std::vector<std::int64_t> cumulative_;  // photos up to and including days_[k]
};

}  // namespace quillo_core::trips
