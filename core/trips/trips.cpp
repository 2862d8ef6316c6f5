/*
 * Stores, lists and nests trips in the `trips` table, and holds the date reading and distance
 * formula that go with them. Dates leave the database as ISO text and are compared as text, which
 * works because years are limited to four digits and months and days are zero-padded. Writes check
 * that a stage stays within its parent's dates, from whichever side the change comes. Date parsing
 * moves from the strict ISO shape to numeric forms and then to month names, and the readings that
 * yield a date end in `Ymd::make`, which refuses days that do not exist. The only static data is
 * constant, so calls share nothing but the database.
 */
#include "core/trips/trips.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/places/country_names.h"
#include "core/text/text.h"

namespace quillo_core::trips {

using db::params;
using nlohmann::ordered_json;

namespace {

// The century rule matters inside the accepted range: 1900 and 2100 are not leap years, 2000 is.
bool leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table unchecked; `Ymd::make` tests it first.
std::uint32_t days_in_month(std::int32_t y, std::uint32_t m) {
    static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the whole text as a decimal number of type T; an optional leading
// '+' (and '-' when T is signed). Overflow or anything else gives none.
template <class T>
std::optional<T> read_number(std::string_view s) {
    // `from_chars` does not accept a leading '+', so one is removed here; a second one is refused
    // below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    else if constexpr (std::is_unsigned_v<T>)
        if (!s.empty() && s.front() == '-') return std::nullopt;
    if (s.empty() || s.front() == '+') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Parsing stops at the first character that does not fit, so the end pointer must be compared
    // as well: "12a" would otherwise read as 12.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty pieces are kept: "1//2" gives "1", "" and "2", and an empty text gives one empty piece.
// Callers that count pieces rely on this to refuse doubled separators. The pieces are views into
// `s`, which must outlive them.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
            out.push_back(s.substr(from, i - from));
            from = i + 1;
        }
    }
    return out;
}

std::optional<std::string> opt_text(const db::Row& r, std::size_t col) { return r.opt_str(col); }

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
template <class T>
ordered_json opt_json(const std::optional<T>& v) {
    // An absent value becomes null, and so does NaN or infinity, which JSON cannot express as a
    // number.
    if (!v) return nullptr;
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(*v)) return nullptr;
    return *v;
}

// The month-name table, folded.
struct MonthNames {
    std::uint32_t month;
    std::vector<std::string_view> names;
};
// The names are lower case without accents because they are compared with folded words. A name
// added here must be written the same way, and may make a short form ambiguous that was not
// before.
const std::vector<MonthNames>& month_table() {
    static const std::vector<MonthNames> kTable = {
        {1, {"january", "janvier", "januar", "enero", "gennaio", "janv"}},
        {2, {"february", "fevrier", "februar", "febrero", "febbraio", "fevr"}},
        {3, {"march", "mars", "marz", "maerz", "marzo"}},
        {4, {"april", "avril", "abril", "aprile"}},
        {5, {"may", "mai", "mayo", "maggio"}},
        {6, {"june", "juin", "juni", "junio", "giugno"}},
        {7, {"july", "juillet", "juli", "julio", "luglio", "juil"}},
        {8, {"august", "aout", "agosto"}},
        {9, {"september", "septembre", "septiembre", "setiembre", "settembre"}},
        {10, {"october", "octobre", "oktober", "octubre", "ottobre"}},
        {11, {"november", "novembre", "noviembre"}},
        {12, {"december", "decembre", "dezember", "diciembre", "dicembre"}},
    };
    return kTable;
}

// The month a folded word begins the name of, when it begins names of one
// month only, is at least three characters long and made of letters.
std::optional<std::uint32_t> month_of_word(std::string_view w) {
    // Counts code points, not bytes, so the minimum length also holds for letters of several
    // bytes. Malformed UTF-8 gives a negative `c`, which fails both letter tests.
    std::size_t chars = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(w.size());) {
        UChar32 c;
        U8_NEXT(w.data(), i, static_cast<std::int32_t>(w.size()), c);
        const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ascii_letter && !(c >= 0xAA && u_isalpha(c))) return std::nullopt;
        ++chars;
    }
    if (chars < 3) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (const auto& m : month_table())
        for (std::string_view name : m.names)
            if (name.starts_with(w)) {
                // "jun" begins names of June only and gives 6, but "jui" begins both "juin" and
                // "juillet" and gives none.
                if (found && *found != m.month) return std::nullopt;
                found = m.month;
            }
    return found;
}

// The turn is at 70: 69 becomes 2069 and 70 becomes 1970.
std::int32_t two_digit_year(std::uint32_t n) { return static_cast<std::int32_t>(n < 70 ? 2000 + n : 1900 + n); }

// The textual form: one month word and two numbers (day and year).
std::optional<Ymd> textual_date(std::string_view text) {
    // The pieces below are views into this string, so it has to stay alive for the whole loop.
    const std::string folded = country_names::fold(text);
    std::optional<std::uint32_t> month;
    struct Number {
        std::uint32_t value;
        std::size_t digits;
    };
    std::vector<Number> numbers;
    // Trailing dots go first, so that "janv." and "3." read like "janv" and "3".
    for (std::string_view piece : split_any(folded, " \t\n\r\f\v,-/")) {
        while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
        // Filler words are skipped; any other word must be a month, or the whole text is refused.
        if (piece.empty() || piece == "the" || piece == "of" || piece == "le" || piece == "de") continue;
        if (piece.front() >= '0' && piece.front() <= '9') {
            std::size_t n = 0;
            while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
            const auto value = read_number<std::uint32_t>(piece.substr(0, n));
            if (!value) return std::nullopt;
            // What follows the digits must be one of these endings exactly: "1er" and "3rd" pass,
            // "5pm" does not.
            static constexpr std::array<std::string_view, 10> kSuffixes = {"",   "e",  "er", "re", "st",
                                                                            "nd", "rd", "th", "\u00BA", "\u00B0"};
            if (std::find(kSuffixes.begin(), kSuffixes.end(), piece.substr(n)) == kSuffixes.end()) return std::nullopt;
            numbers.push_back({*value, n});
            continue;
        }
        auto m = month_of_word(piece);
        // A second month word refuses the text, so a range such as "May June 2024" is not read as
        // one date.
        if (!m || month) return std::nullopt;
        month = m;
    }
    if (!month || numbers.size() != 2) return std::nullopt;
    const Number first = numbers[0], second = numbers[1];
    std::int32_t year;
    std::uint32_t day;
    // The number of digits, not the value, tells year from day. "3 May 2024" and "2024 May 3" give
    // the same date; in "3 May 24" the second number is taken as the year 2024. Leading zeros
    // count, so "05" has two digits.
    if (second.digits == 4 && (first.digits == 1 || first.digits == 2)) {
        year = static_cast<std::int32_t>(second.value);
        day = first.value;
    } else if (first.digits == 4 && (second.digits == 1 || second.digits == 2)) {
        year = static_cast<std::int32_t>(first.value);
        day = second.value;
    } else if (first.digits != 4 && second.digits == 2 && (first.digits == 1 || first.digits == 2)) {
        year = two_digit_year(second.value);
        day = first.value;
    } else {
        return std::nullopt;
    }
    return Ymd::make(year, *month, day);
}

// Reads the dates of trip `id`; none when there is no such trip.
Result<std::optional<std::pair<std::string, std::string>>> trip_dates(db::Connection& conn, std::int64_t id) {
    // The outer result carries a database error, the inner optional a missing trip, so callers
    // must test both.
    auto row = TRY(conn.query_row("SELECT CAST(start_date AS VARCHAR), CAST(end_date AS VARCHAR) FROM trips WHERE id = ?",
                                  params(id)));
    if (!row) return std::optional<std::pair<std::string, std::string>>{};
    return std::optional(std::pair{row->str(0), row->str(1)});
}

Error refusal(std::string_view code_text, std::string message) {
    return Error(std::move(message)).with_code(std::string(code_text));
}

}  // namespace

std::optional<Ymd> Ymd::make(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    // The month is checked before `days_in_month` is called, which would otherwise read outside
    // its table.
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > days_in_month(year, month)) return std::nullopt;
    return Ymd{year, month, day};
}

std::optional<Ymd> Ymd::parse_iso(std::string_view text) {
    text = taxonomy::trim_unicode(text);
    // Splits at the first two hyphens. The pieces need no padding, so "2024-5-3" is accepted; a
    // missing piece is empty and is refused as a number.
    const auto d1 = text.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    const auto d2 = text.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto year = read_number<std::int32_t>(text.substr(0, d1));
    auto month = read_number<std::uint32_t>(text.substr(d1 + 1, d2 - d1 - 1));
    // The third piece is the whole rest; "05T08:00" is not a number.
    auto day = read_number<std::uint32_t>(taxonomy::trim_unicode(text.substr(d2 + 1)));
    if (!year || !month || !day) return std::nullopt;
    return make(*year, *month, *day);
}

// The zero padding is what lets `save` compare these texts as dates: without it "2024-10-01" would
// sort before "2024-9-01".
std::string Ymd::iso() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

// `save` writes some of these codes as literals of its own, so a renamed code has to change there
// too.
std::string_view code(TripError e) {
    switch (e) {
        case TripError::too_few_columns: return "too_few_columns";
        case TripError::bad_start: return "bad_start";
        case TripError::bad_end: return "bad_end";
        case TripError::end_before_start: return "end_before_start";
        case TripError::missing_place: return "missing_place";
        case TripError::bad_coordinates: return "bad_coordinates";
        case TripError::bad_radius: return "bad_radius";
        case TripError::unknown_place: return "unknown_place";
        case TripError::unknown_trip: return "unknown_trip";
        case TripError::stage_outside_trip: return "stage_outside_trip";
    }
    return "unknown_trip";
}

// `ordered_json` keeps insertion order, so the keys come out as they are assigned here.
ordered_json ResolvedPlace::to_json() const {
    ordered_json j;
    j["place"] = place;
    j["lat"] = std::isfinite(lat) ? ordered_json(lat) : ordered_json(nullptr);
    j["lon"] = std::isfinite(lon) ? ordered_json(lon) : ordered_json(nullptr);
    j["accuracyM"] = accuracy_m;
    j["country"] = opt_json(country);
    j["countryCode"] = opt_json(country_code);
    j["precision"] = photo_place::precision_name(precision);
    return j;
}

// Absent values are written as null and not left out, so each key is present for every trip.
ordered_json Trip::to_json() const {
    ordered_json j;
    j["id"] = id;
    j["start"] = start;
    j["end"] = end;
    j["name"] = opt_json(name);
    j["place"] = opt_json(place);
    j["lat"] = opt_json(lat);
    j["lon"] = opt_json(lon);
    j["accuracyM"] = opt_json(accuracy_m);
    j["country"] = opt_json(country);
    j["countryCode"] = opt_json(country_code);
    j["placed"] = placed;
    j["overlaps"] = overlaps;
    j["parentId"] = opt_json(parent_id);
    return j;
}

Result<std::vector<Trip>> list(db::Connection& conn) {
    // The photo count of a trip includes the photos assigned to its stages. The id ends the sort,
    // which fixes the order of trips with equal dates.
    auto rows = TRY(TRY(conn.query(
                            "SELECT t.id, CAST(t.start_date AS VARCHAR), CAST(t.end_date AS VARCHAR), t.name, t.place, "
                            "t.lat, t.lon, t.accuracy_m, t.country, t.country_code, "
                            "(SELECT COUNT(*) FROM images i WHERE i.trip_id = t.id OR i.trip_id IN "
                            "(SELECT s.id FROM trips s WHERE s.parent_id = t.id)), t.parent_id "
                            "FROM trips t ORDER BY t.start_date, t.end_date, t.id"))
                        .rows());
    std::vector<Trip> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        Trip t;
        t.id = r.i64(0);
        t.start = r.str(1);
        t.end = r.str(2);
        t.name = opt_text(r, 3);
        t.place = opt_text(r, 4);
        t.lat = r.opt_f64(5);
        t.lon = r.opt_f64(6);
        t.accuracy_m = r.opt_i64(7);
        t.country = opt_text(r, 8);
        t.country_code = opt_text(r, 9);
        t.placed = r.i64(10);
        t.parent_id = r.opt_i64(11);
        out.push_back(std::move(t));
    }
    // A trip never overlaps its own family: itself, its parent, its stages.
    auto family = [](const Trip& t) { return t.parent_id.value_or(t.id); };
    // Both ends count: 1 to 5 May and 5 to 9 May overlap on the 5th. Each pair is met from both
    // sides, so both trips list each other. Stages of one parent share its id as family key and
    // are passed over.
    for (auto& t : out)
        for (const auto& o : out)
            if (family(o) != family(t) && o.start <= t.end && t.start <= o.end) t.overlaps.push_back(o.id);
    return out;
}

Result<std::int64_t> save(db::Connection& conn, std::optional<std::int64_t> id, Ymd start, Ymd end,
                          std::optional<std::string> name, const std::optional<ResolvedPlace>& place) {
    // Refused before any statement runs, for new and existing trips alike.
    if (end < start) return std::unexpected(refusal("end_before_start", "end_before_start"));
    if (name) {
        std::string trimmed(taxonomy::trim_unicode(*name));
        // A name of blanks only is stored as null, not as empty text.
        name = trimmed.empty() ? std::nullopt : std::optional(std::move(trimmed));
    }
    std::optional<std::string> place_text, country, country_code;
    std::optional<float> lat, lon;
    std::optional<std::int64_t> accuracy;
    // Without a place all six values stay null, so updating a trip without one clears the place it
    // had.
    if (place) {
        place_text = place->place;
        // Coordinates are narrowed to float, so a value read back may differ from the one given
        // after about seven significant digits.
        lat = static_cast<float>(place->lat);
        lon = static_cast<float>(place->lon);
        accuracy = place->accuracy_m;
        country = place->country;
        country_code = place->country_code;
    }
    const std::string s = start.iso(), e = end.iso();
    if (!id) {
        // `parent_id` is not set here, so this insert names no parent, and the stage checks below
        // concern updates only.
        auto new_id = TRY(conn.query_i64("INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, "
                                         "country, country_code) VALUES (CAST(? AS DATE), CAST(? AS DATE), ?, ?, ?, ?, "
                                         "?, ?, ?) RETURNING id",
                                         params(s, e, name, place_text, lat, lon, accuracy, country, country_code)));
        if (!new_id) return fail("the new trip has no id");
        return *new_id;
    }
    // A stage must stay within its trip, and a trip around its stages: an
    // update that breaks either would let the stage place photos of days
    // its trip does not cover.
    auto parent = TRY(conn.query_row("SELECT p.id, CAST(p.start_date AS VARCHAR), CAST(p.end_date AS VARCHAR) "
                                     "FROM trips t JOIN trips p ON p.id = t.parent_id WHERE t.id = ?",
                                     params(*id)));
    // Equal dates are allowed. In a trip of 1 to 10 May, a stage may end on the 10th but not on
    // the 12th.
    if (parent && (s < parent->str(1) || e > parent->str(2)))
        return std::unexpected(refusal("stage_outside_trip", "stage_outside_trip"));
    // The same rule seen from the parent: a trip cannot shrink past one of its stages. A row that
    // is its own parent is left out, since its old dates would otherwise block its own update.
    auto outside = TRY(conn.query_i64("SELECT COUNT(*) FROM trips WHERE parent_id = ? AND id <> parent_id AND "
                                      "(CAST(start_date AS VARCHAR) < ? OR CAST(end_date AS VARCHAR) > ?)",
                                      params(*id, s, e)));
    if (outside.value_or(0) > 0) return std::unexpected(refusal("stage_outside_trip", "stage_outside_trip"));

    TRY(conn.execute("UPDATE trips SET start_date = CAST(? AS DATE), end_date = CAST(? AS DATE), name = ?, place = ?, "
                     "lat = ?, lon = ?, accuracy_m = ?, country = ?, country_code = ? WHERE id = ?",
                     params(s, e, name, place_text, lat, lon, accuracy, country, country_code, *id)));
    // An update that matches no row is not an error, and both checks above pass for an id without
    // a parent or stages. This query is what turns an unknown id into `not_found`.
    auto exists = TRY(conn.query_row("SELECT EXISTS (SELECT 1 FROM trips WHERE id = ?)", params(*id)));
    if (!exists || !exists->boolean(0)) return std::unexpected(refusal("not_found", "trip not found"));
    return *id;
}

Result<bool> delete_trip(db::Connection& conn, std::int64_t id) {
    // One transaction: stages left behind would go on placing photos under
    // a trip that no longer exists.
    auto tx = TRY(db::Transaction::begin(conn));
    // Only this count decides the return value; the stages removed next do not add to it. The
    // `trip_id` of photos is not touched here.
    const auto removed = TRY(conn.execute("DELETE FROM trips WHERE id = ?", params(id)));
    TRY(conn.execute("DELETE FROM trips WHERE parent_id = ?", params(id)));
    TRY(tx.commit());
    return removed > 0;
}

// Makes a trip a stage of `parent`, or detaches it when there is none. `TripError` has no value
// for a database failure, so such a failure is reported as `unknown_trip`.
std::expected<void, TripError> set_parent(db::Connection& conn, std::int64_t id, std::optional<std::int64_t> parent) {
    if (!parent) {
        if (!conn.execute("UPDATE trips SET parent_id = ? WHERE id = ?", params(std::nullopt, id)))
            return std::unexpected(TripError::unknown_trip);
        return {};
    }
    if (*parent == id) return std::unexpected(TripError::unknown_trip);
    auto p = conn.query_row("SELECT CAST(start_date AS VARCHAR), CAST(end_date AS VARCHAR), parent_id FROM trips "
                            "WHERE id = ?",
                            params(*parent));
    // The order of the tests matters: the query must have worked and found a row before column 2
    // can be read. A parent that is itself a stage is refused.
    if (!p || !*p || !(*p)->is_null(2)) return std::unexpected(TripError::unknown_trip);
    auto t = trip_dates(conn, id);
    if (!t || !*t) return std::unexpected(TripError::unknown_trip);
    // The trip must lie within the parent's dates, ends included. `save` keeps to the same rule
    // when dates change later, so the two have to stay alike.
    if ((*t)->first < (*p)->str(0) || (*t)->second > (*p)->str(1)) return std::unexpected(TripError::stage_outside_trip);
    if (!conn.execute("UPDATE trips SET parent_id = ? WHERE id = ?", params(*parent, id)))
        return std::unexpected(TripError::unknown_trip);
    return {};
}

// Great-circle distance in km from degrees. The arcsine gives half the angle, so the factor is the
// Earth's diameter, not its radius. One degree of latitude comes to about 111.2 km, and equal
// points give 0.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = 0.017453292519943295;
    const double p1 = lat1 * kRad, p2 = lat2 * kRad;
    const double dp = (lat2 - lat1) * kRad, dl = (lon2 - lon1) * kRad;
    const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 12742.0176 * std::asin(std::sqrt(h));
}

std::optional<NumericParts> numeric_parts(std::string_view text) {
    const auto parts = split_any(text, "/.-");
    if (parts.size() != 3) return std::nullopt;
    for (auto p : parts)
        if (!all_digits(p)) return std::nullopt;
    // Four digits in front mean a year-first date, which `parse_date` reads before it comes here.
    if (parts[0].size() == 4) return std::nullopt;
    auto a = read_number<std::uint32_t>(parts[0]), b = read_number<std::uint32_t>(parts[1]),
         c = read_number<std::uint32_t>(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    // The digit count goes along because the value alone cannot tell "24" from "0024".
    return NumericParts{*a, *b, *c, parts[2].size()};
}

std::optional<Ymd> parse_date(std::string_view text, bool month_first) {
    // 1.
    text = taxonomy::trim_unicode(text);
    if (text.empty()) return std::nullopt;
    // 2. ISO form (also with '/' or '.'), anything after a 'T' or a blank
    // ignored; once the head is ISO-shaped no other reading is tried.
    {
        // Without a blank or 'T', `stop` is npos and the whole text is used. "3 May 2024" is cut
        // to "3" here, a single part, so it fails the shape test; `text` itself is unchanged for
        // the later steps.
        const auto stop = text.find_first_of("T \t");
        const auto parts = split_any(text.substr(0, stop), "-/.");
        if (parts.size() == 3 && parts[0].size() == 4 && all_digits(parts[0]) && all_digits(parts[1]) &&
            all_digits(parts[2])) {
            auto y = read_number<std::int32_t>(parts[0]);
            auto m = read_number<std::uint32_t>(parts[1]), d = read_number<std::uint32_t>(parts[2]);
            if (!y || !m || !d) return std::nullopt;
            return Ymd::make(*y, *m, *d);
        }
    }
    // 3. Numeric form, in the order asked for only.
    if (auto n = numeric_parts(text)) {
        std::int32_t year;
        // The year needs two or four digits: "3/5/24" means 2024, while "3/5/024" is refused.
        if (n->c_digits == 2) year = two_digit_year(n->c);
        else if (n->c_digits == 4) year = static_cast<std::int32_t>(n->c);
        else return std::nullopt;
        // "03/04/24" is 4 March with `month_first` and 3 April without. The other order is never
        // tried as a fallback: "13/04/2024" with `month_first` has month 13 and gives none, so a
        // wrong setting does not yield silently mixed dates.
        return month_first ? Ymd::make(year, n->a, n->b) : Ymd::make(year, n->b, n->a);
    }
    // 4. With a month name.
    return textual_date(text);
}

}  // namespace quillo_core::trips
