#include "core/trips/trip_csv.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/places/country_names.h"
#include "core/store/trip_placement.h"
#include "core/text/text.h"

namespace quillo_core::trips {

namespace {

bool has_letter(std::string_view s) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size());) {
        UChar32 c;
        U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xAA && u_isalpha(c))) return true;
    }
    return false;
}

bool is_name_header(std::string_view field) {
    static const std::set<std::string, std::less<>> kWords = {
        "nom",    "name",   "trip",    "nome",     "titre",    "title",   "event",  "reise",
        "viaje",  "voyage", "nombre",  "mission",  "viaggio",  "missione", "evenement",
        "\xE5\x90\x8D\xE5\x89\x8D",  // 名前
        "\xE6\x97\x85\xE8\xA1\x8C",  // 旅行
    };
    return kWords.contains(country_names::fold(field));
}

std::string lower_trimmed(std::string_view s) { return taxonomy::unicode_lower(taxonomy::trim_unicode(s)); }

std::expected<TripInput, TripError> read_record(std::vector<std::string> f, std::optional<std::size_t> name_column,
                                                bool month_first, char separator) {
    TripInput t;
    // 1. The name column is taken out first.
    if (name_column && *name_column < f.size()) {
        std::string name(taxonomy::trim_unicode(f[*name_column]));
        if (!name.empty()) t.name = std::move(name);
        f.erase(f.begin() + static_cast<std::ptrdiff_t>(*name_column));
    }
    // 2. Trailing empty columns, down to three.
    while (f.size() > 3 && f.back().empty()) f.pop_back();
    // 3.–6. The dates.
    if (f.size() < 2) return std::unexpected(TripError::too_few_columns);
    auto start = parse_date(f[0], month_first);
    if (!start) return std::unexpected(TripError::bad_start);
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
    for (std::size_t k = f.size(); k-- > 2 && numbers.size() < 3;) {
        auto n = parse_number(f[k], separator != ',');
        if (!n) break;
        numbers.insert(numbers.begin(), *n);
        first_number = k;
    }
    std::size_t place_end = f.size();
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

}  // namespace

std::vector<std::string> split_record(std::string_view line, char separator) {
    std::vector<std::string> out;
    std::string field;
    bool quoting = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (quoting && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoting = !quoting;
            }
        } else if (c == separator && !quoting) {
            out.emplace_back(taxonomy::trim_unicode(field));
            field.clear();
        } else {
            field += c;
        }
    }
    out.emplace_back(taxonomy::trim_unicode(field));
    return out;
}

std::optional<double> parse_number(std::string_view field, bool decimal_comma) {
    // The minus sign U+2212 reads as '-'.
    const std::string_view t = taxonomy::trim_unicode(field);
    std::string s;
    s.reserve(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t.substr(k, 3) == "\xE2\x88\x92") {
            s += '-';
            k += 2;
        } else {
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
    const double v = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

CsvRead read_csv(std::string_view text) {
    CsvRead out;
    // 1. Byte-order marks.
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // 2. Records: lines that are neither blank nor comments, with their numbers.
    struct Record {
        std::size_t line;
        std::string_view raw;
    };
    std::vector<Record> records;
    std::size_t number = 0;
    for (std::size_t from = 0; from <= text.size();) {
        const auto nl = text.find('\n', from);
        std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        ++number;
        while (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view content = taxonomy::trim_unicode(line);
        if (!content.empty() && content.front() != '#') records.push_back({number, line});
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    if (records.empty()) return out;
    // 3. The separator, from the first record.
    const auto first = records.front().raw;
    out.separator = first.find(';') != std::string_view::npos ? ';' : first.find('\t') != std::string_view::npos ? '\t' : ',';
    // 4.
    std::vector<std::vector<std::string>> fields;
    fields.reserve(records.size());
    for (const auto& r : records) fields.push_back(split_record(r.raw, out.separator));
    // 5. The day/month vote over every field.
    bool day_first_seen = false, month_first_seen = false;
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

std::int64_t eligible_in(db::Connection& conn, Ymd start, Ymd end) {
    auto n = conn.query_i64(fmt::format("SELECT COUNT(*) FROM images i WHERE {} AND CAST(i.captured_at AS DATE) "
                                        "BETWEEN CAST(? AS DATE) AND CAST(? AS DATE)",
                                        store::trip_placement::kEligible),
                            db::params(start.iso(), end.iso()));
    return n && *n ? **n : 0;
}

}  // namespace quillo_core::trips
