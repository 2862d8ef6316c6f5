/*
 * Checks the points, factors and JSON form of a share card on worked examples, then compares
 * 10,000 random cards with a Python script, and last checks share_score on its own. A CardInput
 * holds optional values; card_points turns them into six factors, a rounded total, the split of
 * the earned points and the lists why and missing. The random test hands inputs and results to the
 * script through a temporary file and takes its exit status as the verdict, so it needs
 * /usr/bin/python3.
 */
#include "core/share/card_points.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

#include "support/test_support.h"

namespace share = quillo_core::share;
using share::CardInput;

namespace {

using Names = std::vector<std::string>;
using Parts = std::array<int, 6>;

// The slots of parts are iucn, library, country, quality, size and first, and missing keeps that
// order too. In why the factors that got a part come largest first, and equal parts keep the slot
// order, so country precedes size at 22 each.
struct Worked {
    const char* name;
    CardInput in;
    int points;
    Parts parts;
    Names why;
    Names missing;
};

TEST(CardPoints, WorkedCards) {
    const double inf = std::numeric_limits<double>::infinity();
    // The totals fit 30 + 220 * O rounded to tens, with O weighing the six factors 0.30, 0.25,
    // 0.10, 0.20, 0.10 and 0.05. In the remainder case O is about 0.505, so 141.2 becomes 140 and
    // 110 points are split. The whole parts 6, 48, 19, 17, 7 and 10 make 107, and the last three
    // points go to the largest fractions: first (0.88), country (0.59) and iucn (0.53).
    const std::vector<Worked> cases = {
        {"nothing known", {}, 30, {0, 0, 0, 0, 0, 0}, {}, {"iucn", "library", "country", "quality", "size", "first"}},
        {"every factor at one",
         {1, 0.0, "sharp", 1.0f, 1.0f, 0.36f, true},
         250,
         {66, 55, 22, 44, 22, 11},
         {"iucn", "library", "quality", "country", "size", "first"},
         {}},
        {"remainder by fractional part",
         {2, 0.1, "net", 0.1f, std::nullopt, 0.04f, true},
         140,
         {7, 48, 20, 17, 7, 11},
         {"library", "country", "quality", "first", "iucn", "size"},
         {}},
        // O below 1/44 earns nothing, so no factor gets a part.
        {"too little to earn", {std::nullopt, 0.9, std::nullopt, 0.01f, std::nullopt, std::nullopt, false},
         30, {0, 0, 0, 0, 0, 0}, {}, {"library", "quality", "size"}},
        {"unknown label without aesthetics", {std::nullopt, std::nullopt, "unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         30, {0, 0, 0, 0, 0, 0}, {}, {"iucn", "library", "country", "quality", "size", "first"}},
        {"count zero and area zero are missing", {0, std::nullopt, std::nullopt, std::nullopt, 0.5f, 0.0f, std::nullopt},
         40, {0, 0, 0, 10, 0, 0}, {"quality"}, {"iucn", "library", "country", "size", "first"}},
        {"negative count, negative area", {-3, std::nullopt, std::nullopt, std::nullopt, 0.5f, -0.2f, std::nullopt},
         40, {0, 0, 0, 10, 0, 0}, {"quality"}, {"iucn", "library", "country", "size", "first"}},
        {"infinite area", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.5f, static_cast<float>(inf), std::nullopt},
         40, {0, 0, 0, 10, 0, 0}, {"quality"}, {"iucn", "library", "country", "size", "first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = share::card_points(c.in);
        EXPECT_EQ(got.points, c.points);
        EXPECT_EQ(got.parts, c.parts);
        EXPECT_EQ(got.why, c.why);
        EXPECT_EQ(got.missing, c.missing);
    }
}

// Factors are reported to three decimals. 0.1f widened to double is about 0.1000000015, which
// would not pass as 0.1 without that rounding.
TEST(CardPoints, ReportedFactorsAndJsonForm) {
    const auto got = share::card_points({2, 0.1, "net", 0.1f, std::nullopt, 0.04f, true});
    EXPECT_DOUBLE_EQ(got.factors.iucn, 0.1);
    EXPECT_DOUBLE_EQ(got.factors.library, 0.888);
    EXPECT_DOUBLE_EQ(got.factors.country, 0.9);
    EXPECT_DOUBLE_EQ(got.factors.quality, 0.4);
    EXPECT_DOUBLE_EQ(got.factors.size, 0.333);
    EXPECT_DOUBLE_EQ(got.factors.first, 1.0);

    // Object keys come out sorted because nlohmann::json keeps them in a map, while the missing
    // array keeps the factor order.
    const auto empty = share::card_facts_json(share::card_points({}));
    EXPECT_EQ(empty.dump(),
              R"({"factors":{"country":0.0,"first":0.0,"iucn":0.0,"library":0.0,"quality":0.0,"size":0.0},)"
              R"("missing":["iucn","library","country","quality","size","first"],)"
              R"("parts":{"country":0,"first":0,"iucn":0,"library":0,"quality":0,"size":0},"points":30,"why":[]})");
}

// Quality fits 0.4 * label + 0.6 * aesthetics: blurry is worth 0.2, so with a score of 0.5 it
// gives 0.08 + 0.3 = 0.38. Labels match after trimming and in any letter case. An unrecognised
// label adds nothing, and makes quality missing only when there is no aesthetics score either.
TEST(CardPoints, FocusLabels) {
    struct Case {
        std::optional<std::string> label;
        std::optional<float> aesthetics;
        double quality;
        bool missing;
    };
    const std::vector<Case> cases = {
        {" Soft ", std::nullopt, 0.2, false},   {"SHARP", std::nullopt, 0.4, false},
        {"acceptable", std::nullopt, 0.2, false}, {"Flou", std::nullopt, 0.08, false},
        {"unknown", std::nullopt, 0.0, true},   {"", std::nullopt, 0.0, true},
        {std::nullopt, std::nullopt, 0.0, true}, {"blurry", 0.5f, 0.38, false},
        {"nope", 0.5f, 0.3, false},
        // A non-finite aesthetics score is present but adds nothing.
        {"net", std::numeric_limits<float>::quiet_NaN(), 0.4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.value_or("(none)"));
        CardInput in;
        in.focus_label = c.label;
        in.aesthetics = c.aesthetics;
        const auto got = share::card_points(in);
        EXPECT_DOUBLE_EQ(got.factors.quality, c.quality);
        EXPECT_EQ(std::find(got.missing.begin(), got.missing.end(), "quality") != got.missing.end(), c.missing);
    }
}

// Random cards against a Python scorer that follows the same steps in
// Python floats.
TEST(CardPoints, RandomCardsMatchPython) {
    quillo_test::TempDir tmp;
    std::mt19937_64 rng(65);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<std::string> labels = {"net", " Sharp ", "soft", "ACCEPTABLE", "flou", "blurry", "unknown", "", "x"};
    auto maybe = [&](double p) { return unit(rng) < p; };
    std::string tsv;
    // 17 significant digits carry a double through text without loss, so the script starts from
    // exactly the same value. A missing value is written as "-", which keeps it apart from an
    // empty label.
    auto num = [](const auto& o) { return o ? fmt::format("{:.17g}", static_cast<double>(*o)) : std::string("-"); };
    auto join = [](const std::vector<std::string>& v) { return v.empty() ? std::string("-") : fmt::format("{}", fmt::join(v, ",")); };
    for (int i = 0; i < 10000; ++i) {
        CardInput in;
        // Spreads the counts evenly by magnitude from 0 to 1583, so small ones and the zero that
        // counts as missing turn up often. The ranges below likewise reach past both ends, such as
        // -0.05 to 1.05 for the country share.
        if (maybe(0.8)) in.library_count = static_cast<std::int64_t>(std::pow(10.0, unit(rng) * 3.2)) - 1;
        if (maybe(0.8)) in.country_share = unit(rng) * 1.1 - 0.05;
        if (maybe(0.7)) in.focus_label = labels[rng() % labels.size()];
        if (maybe(0.8)) in.iucn = static_cast<float>(unit(rng) * 1.2 - 0.1);
        if (maybe(0.7)) in.aesthetics = static_cast<float>(unit(rng) * 1.2 - 0.1);
        if (maybe(0.8)) in.box_area = static_cast<float>(unit(rng) * 0.6 - 0.05);
        if (maybe(0.7)) in.first = maybe(0.5);
        const auto got = share::card_points(in);
        const auto& f = got.factors;
        tsv += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{:.17g},{:.17g},{:.17g},{:.17g},{:.17g},{:.17g}\n",
                           in.library_count ? std::to_string(*in.library_count) : "-", num(in.country_share),
                           in.focus_label.value_or("-"), num(in.iucn), num(in.aesthetics), num(in.box_area),
                           in.first ? (*in.first ? "1" : "0") : "-", got.points, fmt::join(got.parts, ","),
                           join(got.why), join(got.missing), f.iucn, f.library, f.country, f.quality, f.size, f.first);
    }
    const auto path = tmp / "cases.tsv";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script opens it.
    std::ofstream(path, std::ios::binary) << tsv;
    const auto cmd = fmt::format("/usr/bin/python3 {}/tools/card_points_oracle.py '{}'", QUILLO_SOURCE_DIR, path.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The wanted sums are written as focus, rarity, framing and state. Rarity is clamped like focus:
// 2.0 gives the full 0.25 and -1.0 gives 0. The framing text is not trimmed, so " full" falls to
// the 0.06 that an empty one gets.
TEST(ShareScore, Cases) {
    struct Case {
        const char* state;
        const char* shot;
        float focus, rarity, want;
    };
    const std::vector<Case> cases = {
        // The state compare is case-sensitive, the framing one is not, and
        // the focus part is clamped.
        {"Validated", "Closeup", 150.0f, 0.5f, 0.45f + 0.125f + 0.2f},
        {"validated", "full", 50.0f, 0.0f, 0.225f + 0.0f + 0.14f + 0.1f},
        {"overridden", "", 0.0f, 2.0f, 0.0f + 0.25f + 0.06f + 0.1f},
        {"pending", " full", -10.0f, -1.0f, 0.06f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.state, c.shot));
        EXPECT_FLOAT_EQ(share::share_score(c.state, c.shot, c.focus, c.rarity), c.want);
    }
}

}  // namespace
