// The grid's parameters read into a browse filter: strict numbers, the
// words each parameter knows, the lists, and the card scope built beside.
#include "core/browse/browse_filter.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core/taxonomy/species_current.h"
#include "support/migrated_db.h"

namespace br = quillo_core::browse;
namespace sc = quillo_core::species_current;
using quillo_tauri::server::CardScope;
using quillo_tauri::server::ScopeBinds;

namespace {

// Takes the map by value, so a test can write its parameters as a braced list in the call. The
// threshold stands for the server's own setting; tests that compare thresholds or binds pass a
// value other than 0.4.
br::BrowseFilter build(br::Params p, float threshold = 0.4f) { return br::build_browse_filter(p, threshold); }

TEST(BrowseFilter, AnEmptyMapGivesTheDefaults) {
    // 0.35 differs from the helper's 0.4, so the next check shows that the argument itself reaches
    // the filter.
    const auto f = build({}, 0.35f);
    EXPECT_EQ(f.threshold, 0.35f);
    EXPECT_TRUE(f.identified);
    EXPECT_EQ(f.animals, br::AnimalsFilter::With);
    EXPECT_EQ(f.order, 0);
    // An optional in a condition tests presence, not value: a limit of 0 that was set by mistake
    // would still fail here.
    EXPECT_FALSE(f.limit || f.session || f.since_days || f.min_rating || f.iucn_min || f.iucn_max);
    EXPECT_FALSE(f.species || f.breed || f.focus || f.color || f.country || f.country_code || f.place || f.from ||
                 f.to || f.catalog || f.dir || f.lens || f.camera);
    EXPECT_FALSE(f.keep_threshold);
    EXPECT_TRUE(f.classes.empty() && f.ids.empty() && f.families.empty());
    EXPECT_FALSE(f.section_map);
    EXPECT_FALSE(f.groups.other);
    EXPECT_TRUE(f.groups.cls.empty() && f.groups.fam.empty() && f.groups.raw.empty());
    // The reference is a default CardScope rather than a literal text, so the test holds whatever
    // clause an unrestricted scope writes.
    const CardScope empty;
    EXPECT_EQ(f.scope_clause, empty.clause());
    EXPECT_TRUE(f.scope_binds.empty());
    EXPECT_EQ(f.det_clause, empty.det_clause("d"));
    EXPECT_TRUE(f.det_binds.empty());
}

TEST(BrowseFilter, IntegersAreStrict) {
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    // One text is read at three widths. A value that does not fit its field leaves the field empty
    // and is never clamped: 2147483648 is one past the 32-bit maximum, so min_rating is empty
    // while session, since_days and limit hold it. The limit column expects a 64-bit size_t, whose
    // maximum is 18446744073709551615.
    struct Case {
        const char* value;
        std::optional<std::int64_t> i64;  // session, since_days
        std::optional<std::int32_t> i32;  // min_rating
        std::optional<std::size_t> size;  // limit
    };
    const Case cases[] = {
        {"20", 20, 20, 20},
        {"+20", 20, 20, 20},
        {"-3", -3, -3, std::nullopt},
        {"0", 0, 0, 0},
        {"007", 7, 7, 7},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt, std::nullopt},
        {"2.0", std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt, std::nullopt},  // an Arabic-Indic three
        {"2147483647", 2147483647, 2147483647, 2147483647},
        {"2147483648", 2147483648LL, std::nullopt, 2147483648ULL},
        {"-2147483648", -2147483648LL, std::numeric_limits<std::int32_t>::min(), std::nullopt},
        {"-2147483649", -2147483649LL, std::nullopt, std::nullopt},
        {"9223372036854775807", i64max, std::nullopt, 9223372036854775807ULL},
        {"-9223372036854775808", i64min, std::nullopt, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808ULL},
        {"18446744073709551615", std::nullopt, std::nullopt, std::numeric_limits<std::size_t>::max()},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // All four keys travel in one map, so the rows also show that a refused value does not
        // disturb its neighbours: with "-3" the limit is empty and the other three are still -3.
        const auto f = build({{"session", c.value}, {"since_days", c.value}, {"min_rating", c.value},
                              {"limit", c.value}});
        EXPECT_EQ(f.session, c.i64);
        EXPECT_EQ(f.since_days, c.i64);
        EXPECT_EQ(f.min_rating, c.i32);
        EXPECT_EQ(f.limit, c.size);
    }
}

TEST(BrowseFilter, WordsOfOrderAnimalsIdentifiedAndIucn) {
    // The words match exactly, without trimming or case folding; an unknown one falls back to mode
    // 0 and is no error. "best" and "aesthetic" are two words for mode 4.
    const std::pair<const char*, int> orders[] = {{"oldest", 1}, {"rating", 2},  {"rarity", 3}, {"best", 4},
                                                  {"aesthetic", 4}, {"Oldest", 0}, {"newest", 0}, {" best", 0}};
    for (const auto& [w, mode] : orders) EXPECT_EQ(build({{"order", w}}).order, mode) << w;

    using A = br::AnimalsFilter;
    // Unlike the order words, these are trimmed and compared without regard to case. An unknown
    // word means With, so "none" does not hide the animals.
    const std::pair<std::optional<std::string_view>, A> animals[] = {
        {std::nullopt, A::With}, {"", A::With},          {"  ", A::With},     {"with", A::With},
        {"ALL", A::All},         {" WITHOUT ", A::Without}, {"Without", A::Without}, {"none", A::With},
        {"all\xc2\xa0", A::All},  // a no-break space is trimmed too
    };
    for (const auto& [v, want] : animals) EXPECT_EQ(A::parse(v), want) << (v ? *v : "(absent)");
    // The table above calls the parser directly; this goes through the filter, to show that the
    // "animals" key is handed to it untrimmed.
    EXPECT_EQ(build({{"animals", " WITHOUT "}}).animals, A::Without);

    // Only "", "0" and "false", spelled exactly so, switch the condition off; "no", "FALSE" and "
    // 0" leave it on. A key present with an empty value is false, whereas a missing key is true,
    // as the defaults test shows.
    const std::pair<const char*, bool> identified[] = {{"", false},    {"0", false},  {"false", false},
                                                       {"1", true},    {"no", true},  {"FALSE", true},
                                                       {"true", true}, {" 0", true}};
    for (const auto& [v, want] : identified) EXPECT_EQ(build({{"identified", v}}).identified, want) << v;

    struct Iucn {
        br::Params p;
        std::optional<float> min, max;
    };
    // A known word wins over iucn_min: "vu" with 0.2 gives 0.5. "CR" in capitals is not a known
    // word, so there the 0.2 holds. The numbers may carry a plus sign or an exponent, unlike the
    // integers, where "1e3" is refused, but trailing text, nan and inf leave the bound empty.
    const Iucn iucn[] = {
        {{{"iucn", "threatened"}}, 0.5f, std::nullopt},
        {{{"iucn", "cr"}}, 0.9f, std::nullopt},
        {{{"iucn", "en"}}, 0.7f, std::nullopt},
        {{{"iucn", "vu"}, {"iucn_min", "0.2"}}, 0.5f, std::nullopt},
        {{{"iucn", "CR"}, {"iucn_min", "0.2"}}, 0.2f, std::nullopt},
        {{{"iucn", "lc"}}, std::nullopt, std::nullopt},
        {{{"iucn_min", "+0.25"}, {"iucn_max", "8e-1"}}, 0.25f, 0.8f},
        {{{"iucn_min", "half"}, {"iucn_max", "0.5x"}}, std::nullopt, std::nullopt},
        {{{"iucn_min", "nan"}, {"iucn_max", "inf"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : iucn) {
        const auto f = build(c.p);
        EXPECT_EQ(f.iucn_min, c.min) << testing::PrintToString(c.p);
        EXPECT_EQ(f.iucn_max, c.max) << testing::PrintToString(c.p);
    }
}

TEST(BrowseFilter, ListsAndTexts) {
    // The list is split at commas, each piece is trimmed and blank pieces are dropped, so "a, ,b,"
    // yields two ids and not four.
    EXPECT_EQ(build({{"ids", "a, ,b,"}}).ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(build({{"ids", ",,,"}}).ids.empty());
    EXPECT_EQ(build({{"classes", " bird ,mammal,,"}}).classes, (std::vector<std::string>{"bird", "mammal"}));
    // Breed is the one text trimmed here, and a value of blanks alone counts as absent.
    EXPECT_EQ(build({{"breed", "  Labrador "}}).breed, "Labrador");
    EXPECT_FALSE(build({{"breed", "   "}}).breed);

    // The other texts are kept exactly as received, never trimmed; an empty
    // value is none.
    using Field = std::optional<std::string> br::BrowseFilter::*;
    // Each key is paired with a pointer to the member it must fill, so a further untrimmed text
    // needs only one more row.
    const std::pair<const char*, Field> texts[] = {
        {"focus", &br::BrowseFilter::focus},     {"color", &br::BrowseFilter::color},
        {"country", &br::BrowseFilter::country}, {"country_code", &br::BrowseFilter::country_code},
        {"lens", &br::BrowseFilter::lens},       {"camera", &br::BrowseFilter::camera},
        {"place", &br::BrowseFilter::place},     {"from", &br::BrowseFilter::from},
        {"to", &br::BrowseFilter::to},           {"catalog", &br::BrowseFilter::catalog},
        {"dir", &br::BrowseFilter::dir},
    };
    for (const auto& [key, field] : texts) {
        // The value is no date, yet "from" and "to" must keep it too: reading the parameters does
        // not check them.
        const auto f = build({{key, " Value| x "}});
        EXPECT_EQ(f.*field, " Value| x ") << key;
        // With a single key set, the other ten fields must stay empty; this catches a key wired to
        // a second field as well as its own.
        for (const auto& [other, other_field] : texts)
            if (other_field != field) {
                EXPECT_FALSE(f.*other_field) << key << " set " << other;
            }
        EXPECT_FALSE(build({{key, ""}}).*field) << key;
    }
}

// The species parameter with one rename known to the process.
class BrowseFilterSpecies : public testing::Test {
protected:
    // The second row's old name differs from the first only by a leading blank. A lookup that
    // trimmed its name would find the first row and give 'Cyanistes caeruleus' instead of 'Blank
    // kept'.
    void SetUp() override {
        ASSERT_TRUE(db_.c.exec("INSERT INTO species_current (old_name, current_name, kingdom, phylum, class, "
                               "order_name, family, genus) VALUES ('Parus caeruleus', 'Cyanistes caeruleus', "
                               "'Animalia', 'Chordata', 'Aves', 'Passeriformes', 'Paridae', 'Cyanistes'), "
                               "(' Parus caeruleus', 'Blank kept', '', '', '', '', '', '')"));
        // The map is loaded from the table, so the rows must be inserted before this. It is
        // installed for the whole process, not for this fixture alone.
        sc::install(sc::CurrentMap::load(db_.c));
    }
    // Takes the renames away again, so that later tests in the same process read names unchanged.
    // GoogleTest runs this even when an assertion in SetUp failed.
    void TearDown() override { sc::install(std::nullopt); }
    quillo_test::MigratedDb db_;
};

TEST_F(BrowseFilterSpecies, TakenOnlyAsOneNameWithoutBreedsOrTextPlaces) {
    struct Case {
        br::Params p;
        std::optional<std::string> species;
    };
    // The single species is set only when the text holds one name and neither breeds nor
    // text_places has an entry. The name is then replaced by its current one, if the map knows it.
    // " | " splits into blanks only, so it does not count as a breed list.
    const Case cases[] = {
        {{{"species", "Parus caeruleus"}}, "Cyanistes caeruleus"},
        {{{"species", "Pica pica"}}, "Pica pica"},
        {{{"species", " Parus caeruleus"}}, "Blank kept"},  // the blank is part of the name looked up
        {{{"species", ""}}, std::nullopt},
        {{{"species", "Pica pica|Parus caeruleus"}}, std::nullopt},
        {{{"species", "Pica pica"}, {"breeds", "labrador"}}, std::nullopt},
        {{{"species", "Pica pica"}, {"text_places", "Paris"}}, std::nullopt},
        {{{"species", "Pica pica"}, {"breeds", " | "}}, "Pica pica"},  // an empty breed list
    };
    for (const auto& c : cases) {
        const auto f = build(c.p);
        EXPECT_EQ(f.species, c.species) << testing::PrintToString(c.p);
        // The card scope reads the parameter whatever the filter made of it.
        EXPECT_EQ(f.det_clause, CardScope::from_params(c.p).det_clause("d")) << testing::PrintToString(c.p);
    }
    // Two names leave the filter's species empty, but neither is lost: both are bound for the card
    // scope's box clause, in the order given and the second under its current name.
    const auto two = build({{"species", "Pica pica|Parus caeruleus"}});
    EXPECT_EQ(two.det_binds, (ScopeBinds{std::string("Pica pica"), std::string("Cyanistes caeruleus")}));
}

TEST_F(BrowseFilterSpecies, KeepThreshold) {
    // Two ways lead to true: the exact word "keep", or ids and species both present with more than
    // blanks. One of the pair alone, or a blank partner, is not enough.
    const std::pair<br::Params, bool> cases[] = {
        {{{"threshold", "keep"}}, true},
        {{{"threshold", "0.9"}}, false},
        {{{"threshold", "Keep"}}, false},
        {{{"ids", "a,b"}, {"species", "Pica pica"}}, true},
        {{{"ids", " "}, {"species", "Pica pica"}}, false},
        {{{"ids", "a"}, {"species", "  "}}, false},
        {{{"ids", "a"}}, false},
        // Two names are no single species, but both texts are present.
        {{{"ids", "a"}, {"species", "Pica pica|Corvus corax"}}, true},
    };
    for (const auto& [p, want] : cases) EXPECT_EQ(build(p).keep_threshold, want) << testing::PrintToString(p);
    // A numeric threshold changes nothing at all: the server's threshold holds.
    const auto f = build({{"threshold", "0.9"}}, 0.25f);
    EXPECT_EQ(f.threshold, 0.25f);
    // The clause equals that of a scope without parameters, so the number has not slipped in as a
    // condition either.
    EXPECT_EQ(f.scope_clause, CardScope{}.clause());
}

TEST(BrowseFilter, CarriesTheCardScopeWithoutItsFloor) {
    const br::Params p{{"catalog", "Main"},   {"from", "2024-05"},        {"rating", ">=:3"},
                       {"fams", "birds|mammals"}, {"individuals", ">:1"}, {"iucn", "cr|vu"},
                       {"focus", "sharp"},    {"groups", R"({"cls":{"aves":"birds"}})"}};
    const auto f = build(p, 0.6f);
    const auto scope = CardScope::from_params(p);
    EXPECT_EQ(f.scope_clause, scope.clause());
    // The scope's own list starts with the confidence floor, here 0.6. The filter carries its
    // threshold in a separate field, so its list must equal this one without that first value.
    ScopeBinds want = scope.binds(0.6f);
    // Fatal on purpose: front() and erase(begin()) below are undefined on an empty list.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want.front(), ScopeBinds::value_type(0.6f));
    want.erase(want.begin());
    EXPECT_EQ(f.scope_binds, want);
    EXPECT_EQ(f.det_clause, scope.det_clause("d"));
    EXPECT_EQ(f.det_binds, scope.det_binds());
    // Families are separated by "|", whereas ids and classes are separated by commas.
    EXPECT_EQ(f.families, (std::vector<std::string>{"birds", "mammals"}));
    EXPECT_EQ(f.groups.cls, (std::map<std::string, std::string, std::less<>>{{"aves", "birds"}}));
    // "iucn" words of the card scope are not the browse words.
    EXPECT_FALSE(f.iucn_min);
    // Each part of the groups object may stand alone: here "other" is given without "cls" or
    // "fam".
    EXPECT_EQ(build({{"groups", R"({"other":"misc"})"}}).groups.other, "misc");
    EXPECT_FALSE(build({{"groups", R"({"other":"misc")"}}).groups.other);  // cut short: not JSON
}

}  // namespace
