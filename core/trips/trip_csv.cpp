/*
 * Reads trips from delimited text and tells whether a trip is already known. read_csv guesses the
 * separator, cuts the text into records, splits them into fields, settles the day and month order
 * over the whole text, looks for a header and then reads each row into a trip or an error. Each
 * guess feeds the next step, so the order matters. For duplicates, is_duplicate scans a list while
 * KnownTrips answers the same question from hashed keys. EligibleDays does likewise for photo
 * counts, with running sums in place of the one query per range that eligible_in makes.
 */
#include "core/trips/trip_csv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/places/country_names.h"
#include "core/store/trip_placement.h"
#include "core/text/text.h"

namespace quillo_core::trips {

namespace {

// U8_NEXT moves i past each character and gives a negative value for ill-formed bytes, which fails
// every test here. U+00AA is the first letter beyond ASCII, so u_isalpha is not asked below it.
bool has_letter(std::string_view s) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size());) {
        UChar32 c;
        U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xAA && u_isalpha(c))) return true;
    }
    return false;
}

// The field is folded before the lookup, so a word added to the set must be written in its folded
// form, as "evenement" is.
bool is_name_header(std::string_view field) {
    static const std::set<std::string, std::less<>> kWords = {
        "nom",    "name",   "trip",    "nome",     "titre",    "title",   "event",  "reise",
        "viaje",  "voyage", "nombre",  "mission",  "viaggio",  "missione", "evenement",
        "\xE5\x90\x8D\xE5\x89\x8D",  // 名前
        "\xE6\x97\x85\xE8\xA1\x8C",  // 旅行
    };
    return kWords.contains(country_names::fold(field));
}

// The form in which names and places are compared. is_duplicate and the keys of KnownTrips both
// use it and must keep doing so to agree.
std::string lower_trimmed(std::string_view s) { return taxonomy::unicode_lower(taxonomy::trim_unicode(s)); }

// Reads the fields by position: start, end, then the place columns and the numbers. The first
// problem met decides the error. A column that is neither a date nor a number is no error but part
// of the place.
std::expected<TripInput, TripError> read_record(std::vector<std::string> f, std::optional<std::size_t> name_column,
                                                bool month_first, char separator) {
    TripInput t;
    // 1. The name column is taken out first.
    if (name_column && *name_column < f.size()) {
        std::string name(taxonomy::trim_unicode(f[*name_column]));
        if (!name.empty()) t.name = std::move(name);
        // Removing the column shifts the rest, so the start and end are at 0 and 1 wherever the
        // name stood. A record too short to have the column is read without a name.
        f.erase(f.begin() + static_cast<std::ptrdiff_t>(*name_column));
    }
    // 2. Trailing empty columns, down to three.
    while (f.size() > 3 && f.back().empty()) f.pop_back();
    // 3.–6. The dates.
    if (f.size() < 2) return std::unexpected(TripError::too_few_columns);
    auto start = parse_date(f[0], month_first);
    if (!start) return std::unexpected(TripError::bad_start);
    // A blank end makes a trip of one day; an end that is filled but unreadable is an error, not a
    // one-day trip.
    std::optional<Ymd> end = start;
    if (!taxonomy::trim_unicode(f[1]).empty()) {
        end = parse_date(f[1], month_first);
        if (!end) return std::unexpected(TripError::bad_end);
    }
    if (*end < *start) return std::unexpected(TripError::end_before_start);
    t.start = *start;
    t.end = *end;
    // 7. Up to three trailing numbers, with a place column before them.
    std::vector<double> numbers;
    std::size_t first_number = f.size();
    // Walks back from the last column and stops at the first one that is no number, an empty one
    // included; this is why trailing empty columns were dropped before. Columns 0 and 1 hold the
    // dates and are never reached. A comma can be a decimal sign only where it does not separate
    // the fields.
    for (std::size_t k = f.size(); k-- > 2 && numbers.size() < 3;) {
        auto n = parse_number(f[k], separator != ',');
        if (!n) break;
        numbers.insert(numbers.begin(), *n);
        first_number = k;
    }
    std::size_t place_end = f.size();
    // Paris;48.85;2.35;10 after the dates gives a latitude, a longitude and a radius of 10. A
    // single number, or numbers with no column before them, stay part of the place: 48.85;2.35
    // alone reads as the place "48.85, 2.35".
    if ((numbers.size() == 2 || numbers.size() == 3) && first_number > 2) {
        t.lat = numbers[0];
        t.lon = numbers[1];
        if (numbers.size() == 3) t.radius_km = numbers[2];
        place_end = first_number;
    }
    // 8. The place columns.
    for (std::size_t k = 2; k < place_end; ++k) {
        std::string_view p = taxonomy::trim_unicode(f[k]);
        if (p.empty()) continue;
        if (!t.place.empty()) t.place += ", ";
        t.place += p;
    }
    return t;
}

// One record of the text: the number of its first line and the record as
// written, without its final line break.
struct Record {
    std::size_t line;
    std::string_view raw;
};

// The records of the text: a line that is blank or a comment is skipped
// (but counted); any other line starts a record, which ends at the first
// line feed outside a quoted field (the quotes of split_record).
std::vector<Record> cut_records(std::string_view text, char separator,
                                std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
    std::vector<Record> out;
    std::size_t number = 0;
    for (std::size_t from = 0; from <= text.size() && out.size() < at_most;) {
        // Counts physical lines, including the blank and comment lines skipped below, so that a
        // row's number matches what an editor shows.
        ++number;
        const auto nl = text.find('\n', from);
        std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        while (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view content = taxonomy::trim_unicode(line);
        if (content.empty() || content.front() == '#') {
            if (nl == std::string_view::npos) break;
            from = nl + 1;
            continue;
        }
        // Kept apart because number moves on with each line break inside a quoted field, while the
        // record is reported at the line where it starts.
        const std::size_t first_line = number;
        // The same quote rules as in split_record. If the two differed, a record could be cut in
        // the middle of a field that split_record takes as quoted.
        bool quoting = false, field_start = true;
        std::size_t i = from;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quoting) {
                if (c == '"') {
                    // A doubled quote is text and both halves are passed over; a single one closes
                    // the field. A quote that is never closed carries the record to the end of the
                    // text.
                    if (i + 1 < text.size() && text[i + 1] == '"') ++i;
                    else quoting = false;
                } else if (c == '\n') {
                    ++number;
                }
            } else if (c == '\n') {
                break;
            } else if (c == separator) {
                field_start = true;
            } else if (c == '"' && field_start) {
                quoting = true;
                // Stays false after the closing quote too, so a further quote before the next
                // separator is an ordinary character.
                field_start = false;
            } else if (c != ' ' && c != '\t') {
                field_start = false;
            }
        }
        std::string_view raw = text.substr(from, i - from);
        while (raw.ends_with('\r')) raw.remove_suffix(1);
        out.push_back({first_line, raw});
        if (i >= text.size()) break;
        from = i + 1;
    }
    return out;
}

}  // namespace

// With n separators outside quotes the result has n + 1 fields, so an empty record still has one.
// Fields are trimmed after unquoting, which also takes blanks from inside the quotes. With ';' the
// record a; "b;c" ;d gives a, b;c and d.
std::vector<std::string> split_record(std::string_view line, char separator) {
    // RFC 4180: a quote opens a quoted field only at the field's start (after
    // blanks); inside it a doubled quote is one quote, and the separator and
    // line breaks are ordinary characters. A quote inside an unquoted field
    // is an ordinary character too.
    std::vector<std::string> out;
    std::string field;
    bool quoting = false, field_start = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoting) {
            // Text after the closing quote is added to the same field: "ab"cd reads as abcd.
            if (c != '"') field += c;
            else if (i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoting = false;
            }
        } else if (c == separator) {
            out.emplace_back(taxonomy::trim_unicode(field));
            field.clear();
            field_start = true;
        } else if (c == '"' && field_start) {
            quoting = true;
            field_start = false;
        } else {
            field += c;
            // Blanks do not end the start of a field, so a quote after them still opens it.
            if (c != ' ' && c != '\t') field_start = false;
        }
    }
    out.emplace_back(taxonomy::trim_unicode(field));
    return out;
}

// Accepts a plain decimal number that fills the whole field, and returns nothing for all else, so
// a caller can tell text from a zero. "5.", ".5" and "+5" pass; "1e5", "12 km" and an empty field
// do not.
std::optional<double> parse_number(std::string_view field, bool decimal_comma) {
    // The minus sign U+2212 reads as '-'.
    const std::string_view t = taxonomy::trim_unicode(field);
    std::string s;
    s.reserve(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t.substr(k, 3) == "\xE2\x88\x92") {
            s += '-';
            // The sign takes three bytes; the loop's own step skips the third.
            k += 2;
        } else {
            // With a decimal comma "48,85" becomes 48.85, while "1.234,5" ends up with two points
            // and is refused below. Without it the comma stays and the character test refuses the
            // field.
            s += (decimal_comma && t[k] == ',') ? '.' : t[k];
        }
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
    // A decimal number as a whole: one sign at the front, one point, digits.
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    std::size_t digits = 0, points = 0;
    for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] == '.') ++points;
        else if (s[k] >= '0' && s[k] <= '9') ++digits;
        else return std::nullopt;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    // The checks above leave strtod nothing but digits, a sign and a point, so it never sees an
    // exponent, hexadecimal digits or a word such as "inf". A very long run of digits can still
    // overflow to infinity, hence the next test.
    const double v = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// A text with no record gives an empty result with no rows. A row that cannot be read is kept,
// with its line number, its raw text and its error.
CsvRead read_csv(std::string_view text) {
    CsvRead out;
    // 1. Byte-order marks.
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // 2.–3. The separator, from the first line that starts a record; then the
    // records, which may run over several lines where a quoted field holds
    // line breaks (a spreadsheet's multi-line note).
    const std::vector<Record> first = cut_records(text, ',', 1);
    if (first.empty()) return out;
    {
        const std::string_view line = first.front().raw.substr(0, first.front().raw.find('\n'));
        // A semicolon outranks a TAB and a TAB outranks a comma, since commas also turn up inside
        // places and numbers. A line such as 1;2;Paris, France is therefore split at the
        // semicolons.
        out.separator = line.find(';') != std::string_view::npos    ? ';'
                        : line.find('\t') != std::string_view::npos ? '\t'
                                                                    : ',';
    }
    const std::vector<Record> records = cut_records(text, out.separator);
    // 4.
    std::vector<std::vector<std::string>> fields;
    // The fields share their index with the records. There is at least one, because the first cut
    // found a record, so fields.front() below is valid.
    fields.reserve(records.size());
    for (const auto& r : records) fields.push_back(split_record(r.raw, out.separator));
    // 5. The day/month vote over every field.
    bool day_first_seen = false, month_first_seen = false;
    // A field with the parts 25 and 12 votes for the day first, one with 12 and 25 for the month
    // first, and 5 and 6 say nothing. If both votes occur, or neither, the day comes first. The
    // order found then holds for each date in the text.
    for (const auto& rec : fields)
        for (const auto& f : rec)
            if (auto n = numeric_parts(f)) {
                if (n->a > 12 && n->b <= 12) day_first_seen = true;
                if (n->a <= 12 && n->b > 12) month_first_seen = true;
            }
    out.month_first = month_first_seen && !day_first_seen;
    // 6. A header: no date, some letters.
    std::optional<std::size_t> name_column;
    {
        const auto& h = fields.front();
        const bool any_date = std::any_of(h.begin(), h.end(), [&](const std::string& f) {
            return parse_date(f, out.month_first).has_value();
        });
        const bool any_letter = std::any_of(h.begin(), h.end(), [](const std::string& f) { return has_letter(f); });
        // A first row with a readable date is data even if it has letters, and a row without
        // letters is never a header. The test needs month_first, so it comes after the vote. A
        // header without a known name word is still skipped as a row.
        out.header = !any_date && any_letter;
        if (out.header)
            for (std::size_t k = 0; k < h.size(); ++k)
                if (is_name_header(h[k])) {
                    name_column = k;
                    break;
                }
    }
    // 7.
    for (std::size_t k = out.header ? 1 : 0; k < records.size(); ++k)
        out.rows.push_back({records[k].line, std::string(records[k].raw),
                            read_record(std::move(fields[k]), name_column, out.month_first, out.separator)});
    return out;
}

// Dates must match exactly, names and places regardless of case and outer blanks, and a missing
// name equals an empty one. A trip without a place matches only known trips without one. Points
// may differ by 1e-4 degrees on each axis, about 11 m of latitude; a known place that lacks a
// point does not match.
bool is_duplicate(const std::vector<Trip>& known, Ymd start, Ymd end, const std::optional<std::string>& name,
                  const std::optional<ResolvedPlace>& place) {
    const std::string s = start.iso(), e = end.iso();
    const std::string want_name = name ? lower_trimmed(*name) : std::string();
    for (const auto& t : known) {
        if (t.start != s || t.end != e) continue;
        if ((t.name ? lower_trimmed(*t.name) : std::string()) != want_name) continue;
        if (!place) {
            if (!t.place) return true;
            continue;
        }
        if (!t.place || lower_trimmed(*t.place) != lower_trimmed(place->place)) continue;
        if (t.lat && t.lon && std::abs(*t.lat - place->lat) <= 1e-4 && std::abs(*t.lon - place->lon) <= 1e-4)
            return true;
    }
    return false;
}

// Both days are included. A failed query counts as 0 photos, so the result does not tell an error
// from an empty range.
std::int64_t eligible_in(db::Connection& conn, Ymd start, Ymd end) {
    auto n = conn.query_i64(fmt::format("SELECT COUNT(*) FROM images i WHERE {} AND CAST(i.captured_at AS DATE) "
                                        "BETWEEN CAST(? AS DATE) AND CAST(? AS DATE)",
                                        store::trip_placement::kEligible),
                            db::params(start.iso(), end.iso()));
    return n && *n ? **n : 0;
}

namespace {

// The \x1f between the parts keeps neighbouring texts from running together. A missing name and an
// empty one give the same key, as in is_duplicate.
std::string dates_and_name(std::string_view start, std::string_view end, const std::optional<std::string>& name) {
    std::string key;
    key.reserve(start.size() + end.size() + 16);
    key += start;
    key += '\x1f';
    key += end;
    key += '\x1f';
    if (name) key += lower_trimmed(*name);
    return key;
}

// Cells twice the tolerance wide: two points within the tolerance are in
// the same or adjacent cells, whatever the rounding of the division.
constexpr double kCell = 2e-4;

// floor keeps the cells equally wide on both sides of zero: -0.00005 falls into cell -1, not 0.
// The value must be finite, since NaN or infinity has no integer form; both callers check that
// first.
std::int64_t cell_of(double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); }

std::string placed_key(std::string base, std::string_view place, std::int64_t clat, std::int64_t clon) {
    base += '\x1f';
    base += lower_trimmed(place);
    base += fmt::format("\x1f{}:{}", clat, clon);
    return base;
}

}  // namespace

KnownTrips::KnownTrips(const std::vector<Trip>& known) {
    for (const auto& t : known) add(t);
}

// Trips without a place go into a set of plain keys, the others into lists of points under a key
// that also holds the place and the cell.
void KnownTrips::add(const Trip& t) {
    std::string base = dates_and_name(t.start, t.end, t.name);
    if (!t.place) {
        unplaced_.emplace(std::move(base), true);
        return;
    }
    // A placed trip without a point is the same trip as no line.
    if (!t.lat || !t.lon || !std::isfinite(*t.lat) || !std::isfinite(*t.lon)) return;
    placed_[placed_key(std::move(base), *t.place, cell_of(*t.lat), cell_of(*t.lon))].emplace_back(*t.lat, *t.lon);
}

// Gives the answer of is_duplicate without going through the whole list. Trips passed to add in
// the meantime are found as well.
bool KnownTrips::contains(Ymd start, Ymd end, const std::optional<std::string>& name,
                          const std::optional<ResolvedPlace>& place) const {
    std::string base = dates_and_name(start.iso(), end.iso(), name);
    if (!place) return unplaced_.contains(base);
    if (!std::isfinite(place->lat) || !std::isfinite(place->lon)) return false;
    const std::int64_t clat = cell_of(place->lat), clon = cell_of(place->lon);
    // Neighbouring cells are needed because close points can fall on two sides of an edge:
    // 10.00015 is in cell 50000 and 10.00023 in cell 50001, yet they are 0.00008 apart. The
    // distance is still tested, since points of one cell can be up to 2e-4 apart.
    for (std::int64_t dlat = -1; dlat <= 1; ++dlat)
        for (std::int64_t dlon = -1; dlon <= 1; ++dlon) {
            auto it = placed_.find(placed_key(base, place->place, clat + dlat, clon + dlon));
            if (it == placed_.end()) continue;
            for (const auto& [lat, lon] : it->second)
                if (std::abs(lat - place->lat) <= 1e-4 && std::abs(lon - place->lon) <= 1e-4) return true;
        }
    return false;
}

// Fills just the fields that the duplicate test reads; the rest of each Trip keeps its defaults.
// The dates are cast to text because they are compared with Ymd::iso() as strings.
Result<std::vector<Trip>> trips_to_compare(db::Connection& conn) {
    auto rows = TRY(conn.query("SELECT CAST(start_date AS VARCHAR), CAST(end_date AS VARCHAR), name, place, lat, lon "
                               "FROM trips"));
    std::vector<Trip> out;
    TRY(rows.for_each([&](const db::Row& r) {
        Trip t;
        t.start = r.str(0);
        t.end = r.str(1);
        t.name = r.opt_str(2);
        t.place = r.opt_str(3);
        t.lat = r.opt_f64(4);
        t.lon = r.opt_f64(5);
        out.push_back(std::move(t));
        return true;
    }));
    return out;
}

// A short text to compare with an earlier one, to see whether the trips changed. The row hashes
// are joined by XOR, so the order in which rows are read does not matter, and the id in each hash
// keeps two otherwise equal trips from cancelling out. An empty table gives 0:0:0. A change to a
// column outside the hash goes unnoticed.
Result<std::string> trips_fingerprint(db::Connection& conn) {
    auto row = TRY(conn.query_row(
        "SELECT CAST(COUNT(*) AS VARCHAR) || ':' || CAST(COALESCE(MAX(id), 0) AS VARCHAR) || ':' || "
        "CAST(COALESCE(bit_xor(hash(id, start_date, end_date, name, place, lat, lon, parent_id)), 0) AS VARCHAR) "
        "FROM trips"));
    if (!row) return fail("the trips fingerprint has no row");
    return row->str(0);
}

// Loads one entry per day that has photos, with the sum of photos up to and including it. The
// ORDER BY is needed by the binary searches of in().
Result<EligibleDays> EligibleDays::read(db::Connection& conn) {
    auto rows = TRY(conn.query(fmt::format("SELECT CAST(CAST(i.captured_at AS DATE) AS VARCHAR) AS d, COUNT(*) "
                                           "FROM images i WHERE {} GROUP BY d ORDER BY d",
                                           store::trip_placement::kEligible)));
    EligibleDays out;
    std::int64_t sum = 0;
    TRY(rows.for_each([&](const db::Row& r) {
        auto day = r.opt_str(0);
        // Photos without a capture date form a group with no day; it is left out of the sums too.
        if (!day) return true;
        sum += r.i64(1);
        out.days_.push_back(std::move(*day));
        out.cumulative_.push_back(sum);
        return true;
    }));
    return out;
}

// Both ends count. With 3, 2 and 4 photos on the 1st, 3rd and 7th the sums are 3, 5 and 9; from
// the 2nd to the 7th lo is 1 and hi is 3, so the result is 9 - 3 = 6. ISO dates sort as text in
// calendar order, so comparing strings is enough.
std::int64_t EligibleDays::in(Ymd start, Ymd end) const {
    const std::string s = start.iso(), e = end.iso();
    const auto lo = std::lower_bound(days_.begin(), days_.end(), s) - days_.begin();
    const auto hi = std::upper_bound(days_.begin(), days_.end(), e) - days_.begin();
    // No day with photos lies in the range, or the end is before the start; this also keeps hi - 1
    // from going below zero.
    if (hi <= lo) return 0;
    return cumulative_[static_cast<std::size_t>(hi - 1)] - (lo > 0 ? cumulative_[static_cast<std::size_t>(lo - 1)] : 0);
}

}  // namespace quillo_core::trips
