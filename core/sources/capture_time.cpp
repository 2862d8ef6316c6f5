/*
 * Turns a date text into one ISO form by reading it from the front. The helpers digits and take
 * cut what they matched off the view and leave it alone on failure, so the parser can try one form
 * after another. Ranges are checked before text is written, and zone must use up whatever is left,
 * so trailing text makes the parse fail.
 */
#include "core/sources/capture_time.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::sources {

namespace {

// Reads exactly `n` ASCII digits at the front of `t`.
std::optional<int> digits(std::string_view& t, std::size_t n) {
    if (t.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = t[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    t.remove_prefix(n);
    return v;
}

bool take(std::string_view& t, char c) {
    if (t.empty() || t.front() != c) return false;
    t.remove_prefix(1);
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12, as it indexes the table; the caller tests the month first in the same
    // condition. By the leap rule 2000 has 29 February and 1900 does not.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The zone at the end of `t` (the whole rest), as "+HH:MM"; "" when there
// is none; none when the rest is not a zone.
std::optional<std::string> zone(std::string_view t) {
    if (t.empty()) return std::string();
    if (t == "Z" || t == "z") return std::string("+00:00");
    const char sign = t.front();
    if (sign != '+' && sign != '-') return std::nullopt;
    t.remove_prefix(1);
    const auto hh = digits(t, 2);
    if (!hh) return std::nullopt;
    int mm = 0;
    if (!t.empty()) {
        // The colon is optional: "+0530" and "+05:30" both give "+05:30", and "-08" gives
        // "-08:00".
        take(t, ':');
        const auto m = digits(t, 2);
        if (!m || !t.empty()) return std::nullopt;
        mm = *m;
    }
    if (*hh > 23 || mm > 59) return std::nullopt;
    return fmt::format("{}{:02}:{:02}", sign, *hh, mm);
}

}  // namespace

std::optional<std::string> parse_capture_time(std::string_view text) {
    std::string_view t = quillo_core::taxonomy::trim_unicode(text);
    const auto year = digits(t, 4);
    if (!year || t.empty()) return std::nullopt;
    const char sep = t.front();
    if (sep != '-' && sep != ':') return std::nullopt;
    t.remove_prefix(1);
    const auto month = digits(t, 2);
    // The second separator must repeat the first, so "2024-05:01" is refused.
    if (!month || !take(t, sep)) return std::nullopt;
    const auto day = digits(t, 2);
    if (!day) return std::nullopt;
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in(*year, *month)) return std::nullopt;
    const std::string date = fmt::format("{:04}-{:02}-{:02}", *year, *month, *day);
    if (t.empty()) return date + "T00:00:00";
    if (!take(t, 'T') && !take(t, 't') && !take(t, ' ')) return std::nullopt;

    const auto hour = digits(t, 2);
    if (!hour || !take(t, ':')) return std::nullopt;
    const auto minute = digits(t, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (take(t, ':')) {
        const auto s = digits(t, 2);
        if (!s) return std::nullopt;
        second = *s;
    }
    // A leap second written as 60 is refused, not rounded.
    if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
    std::string out = fmt::format("{}T{:02}:{:02}:{:02}", date, *hour, *minute, second);

    if (!t.empty() && (t.front() == '.' || t.front() == ',')) {
        t.remove_prefix(1);
        std::size_t n = 0;
        while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
        if (n == 0) return std::nullopt;
        // The database keeps microseconds: finer digits are dropped.
        out += '.';
        out += t.substr(0, std::min<std::size_t>(n, 6));
        // Removes all the digits, not just the six kept, so that the zone is next.
        t.remove_prefix(n);
    }
    const auto z = zone(t);
    if (!z) return std::nullopt;
    return out + *z;
}

}  // namespace quillo_core::sources
