/*
 * Runs recap_stats on small libraries inserted row by row into a migrated database, and
 * parse_recap_year on plain texts. The fixture's helpers build candidate JSON and insert boxes,
 * and each test then compares the recap with counts that can be worked out by hand from the rows.
 * A recap has two layers: the outer result tells whether the query worked, the inner optional
 * whether there was anything to count.
 */
#include "core/share/recap.h"

#include "support/migrated_db.h"

namespace share = quillo_core::share;

namespace {

// Doubled braces are literal braces to fmt. The texts go in unescaped, and box() then puts the
// result between single quotes in SQL, so they must hold no quotes or backslashes.
std::string cand(std::string_view genus, std::string_view epithet, std::string_view cls, std::string_view common) {
    return fmt::format(R"([{{"label":"{0} {1}","commonName":"{3}","taxonomy":{{"class":"{2}","genus":"{0}","species":"{1}"}}}}])",
                       genus, epithet, cls, common);
}

class RecapTest : public ::testing::Test, public quillo_test::MigratedDb {
protected:
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    void exec(const std::string& sql) { ASSERT_TRUE(c.exec(sql)) << sql; }
    int next_box = 0;
    // state and validated are pasted as SQL, so a text brings its own single quotes and a null is
    // the bare word NULL. candidates gets its quotes here.
    void box(int image, const std::string& candidates, const char* state, const char* validated, double focus,
             double rarity) {
        exec(fmt::format("INSERT INTO detections (id, image_id, candidates, state, validated_species, focus_score, "
                         "iucn_rarity_score) VALUES ({}, {}, '{}', {}, {}, {}, {})",
                         ++next_box, image, candidates, state, validated, focus, rarity));
    }
    void library() {
        exec("INSERT INTO images (id, lr_id, captured_at, country, location) VALUES "
             "(1, 'r1', '2024-05-01 10:00:00', 'Kenya', 'Masai Mara'), (2, 'r2', '2024-06-01 10:00:00', 'kenya', 'Masai Mara'), "
             "(3, 'r3', '2023-01-01 10:00:00', 'France', 'Camargue'), (4, 'r4', NULL, 'France', NULL), "
             "(5, 'r5', '2024-07-01 10:00:00', NULL, 'Camargue')");
        const auto lion = cand("Panthera", "leo", "Mammalia", "Lion");
        // r1: the validated box wins over the sharper undecided one.
        box(1, lion, "'validated'", "'Panthera leo (Lion)'", 10, 0.5);
        box(1, cand("Haliaeetus", "leucocephalus", "Aves", "Eagle"), "NULL", "NULL", 90, 0.9);
        // r2: only a rejected box, still counted.
        box(2, cand("Equus", "quagga", "Mammalia", "Zebra"), "'rejected'", "NULL", 50, 0.2);
        box(3, cand("Phoenicopterus", "roseus", "Aves", "Flamingo"), "NULL", "NULL", 50, 0.0);
        // r4: a genus label, the rarest name yet no species.
        box(4, R"([{"label":"Corvus sp.","taxonomy":{"class":"Aves","genus":"Corvus"}}])", "'validated'", "'Corvus sp.'",
            50, 0.95);
        box(5, lion, "NULL", "NULL", 70, 0.5);
    }
};

TEST_F(RecapTest, WholeCollectionAndOneYear) {
    library();
    // One box speaks for each photo. Were the eagle taken for r1, there would be four species and
    // Aves would lead with 3 to 2.
    auto all = share::recap_stats(c, std::nullopt);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_TRUE(*all);
    const auto& a = **all;
    EXPECT_EQ(a.year, 2024);
    EXPECT_EQ(a.captures, 5);
    EXPECT_EQ(a.species, 3);    // lion, zebra, flamingo; not "Corvus sp."
    EXPECT_EQ(a.countries, 3);  // "Kenya" and "kenya" are two
    EXPECT_EQ(a.category_counts, (std::vector<share::LabelCount>{{"Mammalia", 3}, {"Aves", 2}}));
    EXPECT_EQ(a.top_category, "Mammalia");
    EXPECT_EQ(a.top_species, (share::SpeciesCount{"Panthera leo", "Lion", 2}));
    EXPECT_EQ(a.rarest_species, (share::SpeciesCount{"Corvus sp.", "Corvus sp.", 1}));
    EXPECT_EQ(a.favourite_spot, "Camargue");  // 2 each: byte order

    // The year keeps r1, r2 and r5: r3 is from 2023, and r4 has no capture time and so belongs to
    // no year. r5 has no country, which leaves "Kenya" and "kenya". With the crow gone, the lion
    // at 0.5 is rarer than the zebra at 0.2.
    auto y = share::recap_stats(c, 2024);
    ASSERT_TRUE(y && *y);
    const auto& s = **y;
    EXPECT_EQ(s.year, 2024);
    EXPECT_EQ(s.captures, 3);
    EXPECT_EQ(s.species, 2);
    EXPECT_EQ(s.countries, 2);
    EXPECT_EQ(s.favourite_spot, "Masai Mara");
    EXPECT_EQ(s.rarest_species, (share::SpeciesCount{"Panthera leo", "Lion", 2}));

    // A year without photos is a success that holds nothing, not an error.
    auto none = share::recap_stats(c, 2019);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(RecapTest, EmptyCollectionAndClassCut) {
    auto empty = share::recap_stats(c, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    // Six classes for a list that keeps five. Equal counts go by name, so of the three classes
    // with one photo Insecta comes last and is cut.
    const std::vector<std::pair<const char*, int>> classes = {{"Insecta", 1}, {"Reptilia", 3}, {"Mammalia", 2},
                                                              {"Aves", 2},    {"Amphibia", 1}, {"Actinopterygii", 1}};
    int id = 0;
    for (const auto& [cls, n] : classes)
        for (int k = 0; k < n; ++k) {
            // The running id also makes the epithet, so each of the ten photos has a species of
            // its own and all of them tie at a count of 1.
            ++id;
            exec(fmt::format("INSERT INTO images (id, lr_id) VALUES ({0}, 'c{0}')", id));
            box(id, cand("G", fmt::format("s{}", id), cls, "x"), "NULL", "NULL", 1, 0.0);
        }
    auto got = share::recap_stats(c, std::nullopt);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->category_counts, (std::vector<share::LabelCount>{
                                           {"Reptilia", 3}, {"Aves", 2}, {"Mammalia", 2}, {"Actinopterygii", 1}, {"Amphibia", 1}}));
    EXPECT_EQ((*got)->year, 0);  // no capture time anywhere
    // All rarities 0: the most photographed, the smaller name on a tie.
    EXPECT_EQ((*got)->rarest_species->count, 1);
    EXPECT_EQ((*got)->rarest_species->sci, "G s1");
    EXPECT_FALSE((*got)->favourite_spot);
}

// Only lower-case "all" means the whole collection, given as valid with no year. Otherwise the
// text must be a 32-bit integer from end to end with at most one sign: 2147483648 is one past the
// largest and is refused, while -2147483648 still fits. Spaces are not trimmed.
TEST(RecapYear, Parse) {
    struct Case {
        const char* text;
        bool valid;
        std::optional<std::int32_t> year;
    };
    const std::vector<Case> cases = {
        {"all", true, std::nullopt}, {"2024", true, 2024},     {"+2024", true, 2024},
        {"-5", true, -5},            {"-2147483648", true, INT32_MIN},
        {"ALL", false, {}},          {"All", false, {}},        {"", false, {}},
        {"+", false, {}},            {"-", false, {}},          {"2024 ", false, {}},
        {" 2024", false, {}},        {"abc", false, {}},        {"2147483648", false, {}},
        {"+-5", false, {}},          {"20x4", false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        const auto got = share::parse_recap_year(k.text);
        EXPECT_EQ(got.valid, k.valid);
        if (k.valid) {
            EXPECT_EQ(got.year, k.year);
        }
    }
}

}  // namespace
