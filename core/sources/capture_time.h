// A photo's capture time as its sources write it, turned into the one text
// the database always reads as a TIMESTAMP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::sources {

// The capture time in `text`, as "YYYY-MM-DDTHH:MM:SS", with the fraction
// (at most six digits) and the zone ("+HH:MM", "Z" as "+00:00") when the
// text has them. Read, after trimming white space:
//   a date "YYYY-MM-DD" or, as cameras write it, "YYYY:MM:DD";
//   then, after "T" or a space, "HH:MM" or "HH:MM:SS", a fraction after "."
//   or ",", and a zone "Z", "+HH:MM", "+HHMM" or "+HH" (or "-");
//   a date alone is its midnight.
// None for an empty text, a text of another form, a partial date, or a
// value no calendar has (month 0, 31 April, 25:00, a year 0000 as cameras
// write when they know no time).
std::optional<std::string> parse_capture_time(std::string_view text);

}  // namespace quillo_core::sources
