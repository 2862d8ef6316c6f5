/*
 * Checks the conversion of Unix seconds to ISO text without a zone, first on fixed edge values and
 * then against the system's date command. Instants that count as absent give nullopt, so the
 * expected values in the tables are optional. The random generator has a fixed seed, which keeps a
 * failure repeatable on the same standard library.
 */
#include "core/photos/iso_time.h"

#include <cmath>
#include <limits>
#include <random>

#include "support/test_support.h"

namespace {

using quillo_core::apple_photos::unix_to_iso;
using quillo_core::apple_photos::unix_to_iso_frac;

TEST(PhotosIsoTime, WholeSeconds) {
    struct Case {
        std::int64_t secs;
        std::optional<std::string> want;
    };
    for (const Case& c : {
             // Zero means "no time", not 1970-01-01, so the first printable instant is 1. Years
             // past 9999 simply grow a fifth digit.
             Case{0, std::nullopt},
             Case{-1, std::nullopt},
             Case{std::numeric_limits<std::int64_t>::min(), std::nullopt},
             Case{1, "1970-01-01T00:00:01"},
             Case{86400, "1970-01-02T00:00:00"},
             Case{951782400, "2000-02-29T00:00:00"},
             Case{951868799, "2000-02-29T23:59:59"},
             Case{4102444800, "2100-01-01T00:00:00"},
             Case{253402300799, "9999-12-31T23:59:59"},
             Case{253402300800, "10000-01-01T00:00:00"},
         })
        EXPECT_EQ(unix_to_iso(c.secs), c.want) << c.secs;
}

TEST(PhotosIsoTime, WithFraction) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double t;
        std::optional<std::string> want;
    };
    for (const Case& c : {
             // The value is rounded to milliseconds before the absent test: 0.9996 becomes 1.000
             // and is printed, while 0.5 keeps a whole part of 0 and gives nothing. A fraction
             // that rounds to zero is left out.
             Case{1.5, "1970-01-01T00:00:01.500"},
             Case{1.0004, "1970-01-01T00:00:01"},
             Case{1.9996, "1970-01-01T00:00:02"},
             Case{1.25, "1970-01-01T00:00:01.250"},
             Case{0.5, std::nullopt},
             Case{0.9996, "1970-01-01T00:00:01"},
             Case{std::nan(""), std::nullopt},
             Case{inf, std::nullopt},
             Case{-inf, std::nullopt},
             Case{-3.5, std::nullopt},
         })
        EXPECT_EQ(unix_to_iso_frac(c.t), c.want) << c.t;
    // Far past 64-bit seconds the whole part saturates instead of wrapping
    // into a negative (absent) instant.
    EXPECT_EQ(unix_to_iso_frac(1e300), unix_to_iso(std::numeric_limits<std::int64_t>::max()));
}

// The system's own calendar is the oracle: `date -u` reads every instant of
// one file in one run.
TEST(PhotosIsoTime, AgreesWithDateOnRandomSeconds) {
    quillo_test::TempDir dir;
    std::mt19937_64 rng(55);
    // The range starts at 1 because 0 would give nullopt, where date prints the epoch.
    std::uniform_int_distribution<std::int64_t> pick(1, 32503680000);  // up to 3000-01-01
    std::vector<std::int64_t> secs;
    std::string lines;
    for (int i = 0; i < 10000; ++i) {
        secs.push_back(pick(rng));
        // The @ tells date that the number is seconds since the epoch.
        lines += fmt::format("@{}\n", secs.back());
    }
    const auto file = dir / "instants";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fwrite(lines.data(), 1, lines.size(), f);
        std::fclose(f);
    }
    // date answers one line per input line, in order, so output line i belongs to secs[i].
    auto out = quillo_test::command_output({"date", "-u", "-f", file.string(), "+%Y-%m-%dT%H:%M:%S"});
    QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("date -u -f did not run"));
    std::size_t at = 0;
    for (std::size_t i = 0; i < secs.size(); ++i) {
        const auto end = out->find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string want = out->substr(at, end - at);
        at = end + 1;
        ASSERT_EQ(unix_to_iso(secs[i]), want) << secs[i];
        // A quarter is exact in a double at this magnitude, so .250 is expected without rounding
        // noise.
        ASSERT_EQ(unix_to_iso_frac(static_cast<double>(secs[i]) + 0.25), want + ".250") << secs[i];
    }
}

}  // namespace
