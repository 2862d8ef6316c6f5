// The interface's group map, section overrides, the section vote and the
// recent-analysis item.
#include "core/review/collections/sections.h"

#include <gtest/gtest.h>

namespace coll = quillo_core::collections;
using nlohmann::json;

namespace {

// The lookup runs in a fixed order: a blank class returns the fallback, then the family entry, the
// class entry and "other" are tried, and last the lower-cased class itself. The blank class paired
// with Laridae shows the first step: it gives "Bird", although the family is mapped to "seabirds".
TEST(GearGroupMap, GroupOfAClassAndFamily) {
    const auto map = coll::GearGroupMap::from_json(
        R"({"fam":{"laridae":"seabirds"},"cls":{"aves":"birds","äves":"umlaut"},"other":"others",)"
        R"("raw":{"Manual":"hand-drawn"}})");
    // Without "other", an unmapped class gets past that step, so "Mammalia" comes back as
    // "mammalia".
    const auto no_other = coll::GearGroupMap::from_json(R"({"fam":{"laridae":"seabirds"},"cls":{"aves":"birds"}})");
    // Only the class passed in is lower-cased, not the map's keys: "Aves" is looked up as "aves",
    // misses the key "Aves" and returns as its own lower-cased text.
    const auto capitals = coll::GearGroupMap::from_json(R"({"cls":{"Aves":"birds"}})");
    struct Case {
        const char* name;
        const coll::GearGroupMap* map;
        const char* cls;
        const char* family;
        const char* want;
    };
    for (const auto& c : std::vector<Case>{
             {"family wins over class", &map, "Aves", "Laridae", "seabirds"},
             {"class entry", &map, " AVES ", "Paridae", "birds"},
             {"full Unicode lower-casing", &map, "ÄVES", "", "umlaut"},
             {"unmapped class takes other", &map, "Mammalia", "Canidae", "others"},
             {"without other the lower-cased class", &no_other, "Mammalia", "Canidae", "mammalia"},
             {"blank class gives the fallback as given", &no_other, "  ", "Laridae", "Bird"},
             {"the fallback is renamed through raw", &map, "", "", "hand-drawn"},
             {"keys in capitals never match", &capitals, "Aves", "", "aves"},
         }) {
        // An empty class passes "Manual", which the raw table renames; a class of two spaces still
        // has a first character, so it passes "Bird", which comes back unchanged.
        EXPECT_EQ(c.map->group_of(c.cls, c.family, c.cls[0] ? "Bird" : "Manual"), c.want) << c.name;
    }
}

// Parsing is all or nothing: a member of the wrong type empties the whole map, so "other":5 also
// drops the valid aves entry. A null "other" counts as absent, and unknown members are ignored.
TEST(GearGroupMap, FromJson) {
    struct Case {
        const char* text;
        std::size_t cls;
        bool other;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"cls":{"aves":"birds"},"other":"x","extra":[1]})", 1, true},
             {R"({"cls":{"aves":"birds"},"other":null})", 1, false},
             {"{}", 0, false},
             {"not json", 0, false},
             {"[1,2]", 0, false},
             {R"({"cls":{"aves":3}})", 0, false},
             {R"({"cls":["aves"]})", 0, false},
             {R"({"cls":{"aves":"birds"},"other":5})", 0, false},
         }) {
        const auto m = coll::GearGroupMap::from_json(c.text);
        EXPECT_EQ(m.cls.size(), c.cls) << c.text;
        EXPECT_EQ(m.other.has_value(), c.other) << c.text;
    }
}

TEST(SectionOf, OverrideFirstFallbackOnlyOnAMiss) {
    const coll::SectionMap overrides = {{"Parus major", "aquatic"}};
    int calls = 0;
    // Counts its calls, so the test can tell a fallback that was never run from one whose result
    // was discarded.
    auto fallback = [&] {
        ++calls;
        return std::string("bird");
    };
    EXPECT_EQ(coll::section_of(overrides, std::string("Parus major"), fallback), "aquatic");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(coll::section_of(overrides, std::string("Sitta europaea"), fallback), "bird");
    // A missing key is a miss like an unlisted species, even though the overrides are not empty.
    EXPECT_EQ(coll::section_of(overrides, std::nullopt, fallback), "bird");
    EXPECT_EQ(calls, 2);
}

// Votes are summed per key and section before they are compared: mammal 2 against bird 1 + 2 = 3
// gives bird. Equal sums go to the section that sorts first as text, whatever the order of the
// calls.
TEST(SectionVote, MajorityWithTiesToTheFirstText) {
    struct Vote {
        const char* key;
        const char* section;
        std::uint64_t n;
    };
    struct Case {
        const char* name;
        std::vector<Vote> votes;
        coll::SectionMap want;
    };
    for (const auto& c : std::vector<Case>{
             {"tie goes to the first text", {{"k", "bird", 3}, {"k", "aquatic", 3}}, {{"k", "aquatic"}}},
             {"most votes win", {{"k", "mammal", 2}, {"k", "bird", 5}}, {{"k", "bird"}}},
             {"added up over calls", {{"k", "mammal", 2}, {"k", "bird", 1}, {"k", "bird", 2}}, {{"k", "bird"}}},
             {"amphibian beats reptiles on a tie", {{"k", "reptiles", 1}, {"k", "amphibian", 1}},
              {{"k", "amphibian"}}},
             {"a prefix sorts first", {{"k", "birds", 1}, {"k", "bird", 1}}, {{"k", "bird"}}},
             {"zero votes still place the key", {{"k", "insect", 0}}, {{"k", "insect"}}},
             {"the empty key is ignored", {{"", "bird", 4}}, {}},
             {"keys are decided apart", {{"a", "bird", 1}, {"b", "mammal", 1}}, {{"a", "bird"}, {"b", "mammal"}}},
         }) {
        // A fresh tally for each case, since most of them reuse the key "k" and would otherwise
        // add to each other's sums.
        coll::SectionVote vote;
        for (const auto& v : c.votes) vote.add_n(v.key, v.section, v.n);
        // finish() is called on an rvalue, so the tally is given up here and must not be used
        // afterwards.
        EXPECT_EQ(std::move(vote).finish(), c.want) << c.name;
    }
}

TEST(RecentItem, GroupAndSpeciesOfTheTopCandidate) {
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"birds"}})");
    // The second candidate has a name but no taxonomy; its "x" must never show up in an item,
    // because only the first candidate is read.
    const std::string tit =
        R"([{"commonName":"Great Tit","taxonomy":{"class":"Aves","family":"Paridae"}},{"commonName":"x"}])";
    struct Case {
        const char* name;
        // Filled by position: id, latitude, longitude, time, detector label, validated text,
        // candidates JSON. An empty validated text counts as no decision, just as a missing one
        // does.
        coll::RecentRow row;
        json want;
    };
    for (const auto& c : std::vector<Case>{
             {"validated species first",
              {"p1", 1.5, -2.25, "2024-05-01 10:00:00", "bird", "Parus major (Great Tit)", tit},
              {{"lrId", "p1"}, {"lat", 1.5}, {"lon", -2.25}, {"group", "birds"}, {"species", "Parus major (Great Tit)"},
               {"at", "2024-05-01 10:00:00"}}},
             {"the top common name without a decision",
              {"p2", std::nullopt, std::nullopt, "t", "bird", "", tit},
              {{"lrId", "p2"}, {"lat", nullptr}, {"lon", nullptr}, {"group", "birds"}, {"species", "Great Tit"},
               {"at", "t"}}},
             {"unreadable candidates: the detector label",
              {"p3", std::nullopt, 4.0, "t", "Mammal", std::nullopt, "{"},
              {{"lrId", "p3"}, {"lat", nullptr}, {"lon", 4.0}, {"group", "Mammal"}, {"species", ""}, {"at", "t"}}},
         }) {
        // Missing coordinates must appear as JSON null and an unknown species as an empty string;
        // leaving the member out would fail the comparison.
        EXPECT_EQ(coll::recent_item(c.row, groups), c.want) << c.name;
    }
}

}  // namespace
