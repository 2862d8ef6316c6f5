/*
 * Exercises the species-list code from pure rules up to stored rows. The first tests need no
 * database: they check areas, their grid cells and JSON forms, then item cleaning, name folding
 * and list membership. The store tests each open a fresh migrated database through ListsDb, write
 * through the list functions, and read back both through those functions and with plain SQL, so a
 * fault in the reading code cannot hide one in the writing code. Later tests force a write to fail
 * halfway and check that nothing changed, then check how the settings row that marks the active
 * list is read, set and cleared.
 */
#include "core/species_lists/species_lists.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/migrations/settings.h"
#include "core/species_lists/species_lists_fixture.h"

namespace {

namespace sl = quillo_core::species_lists;
using quillo_core::db::params;
using sl::Area;
using sl::ListItem;
using quillo_test::ItemRow;
using quillo_test::item_rows;
using quillo_test::query_text;

// NaN compares false with every number, so it slips past a check that only looks for values below
// a minimum or above a maximum.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- areas

TEST(SpeciesListArea, ValidatedRefusesWhatNoMapRectangleIs) {
    struct Case {
        const char* name;
        Area area;
        const char* error;  // nullptr: accepted
    };
    // An area is given as south, west, north, east. Equal edges count as empty, so "flat" (south
    // and north both 10) fails like an inverted one. A rectangle over the 180th meridian, 170 to
    // -170, has west greater than east and is refused too, although such a place exists on the
    // globe. The poles and both 180 degree edges are themselves in range.
    const Case cases[] = {
        {"ordinary", {48.2, -2.5, 49.0, -1.0}, nullptr},
        {"whole globe", {-90, -180, 90, 180}, nullptr},
        {"flat", {10, 0, 10, 5}, "empty or inverted area"},
        {"across 180 degrees", {0, 170, 5, -170}, "empty or inverted area"},
        {"upside down", {20, 0, 10, 5}, "empty or inverted area"},
        {"north 91", {0, 0, 91, 5}, "area out of range"},
        {"west -181", {0, -181, 5, 5}, "area out of range"},
        {"NaN", {kNaN, 0, 5, 5}, "area out of range"},
        {"infinite east", {0, 0, 5, std::numeric_limits<double>::infinity()}, "area out of range"},
    };
    // The accepted area must come back unchanged, not rounded or clamped. Refusals are compared by
    // their full text, so the wording is part of what is fixed here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = Area::validated(c.area);
        if (!c.error) {
            ASSERT_TRUE(v) << v.error().to_string();
            EXPECT_EQ(*v, c.area);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message(), c.error);
        }
    }
}

TEST(SpeciesListArea, CellsAreTheOneDegreeCellsTouched) {
    struct Case {
        const char* name;
        Area area;
        std::vector<std::int32_t> keys;
    };
    // A key is (floor(lat) + 90) * 361 + (floor(lon) + 180). For 48.2 N, 2.5 W that is 138 * 361 +
    // 177 = 49995. North and east edges that fall on a whole degree do not open the next cell, so
    // an east edge of -1.0 stops at the cell of 2 W. Unlike validated, cells takes areas that are
    // no proper rectangle and answers with clamped cells, one cell or none.
    const Case cases[] = {
        // 48° N, 3° W and 2° W; the north edge on 49° stops there.
        {"Baie de Seine", {48.2, -2.5, 49.0, -1.0}, {49995, 49996}},
        {"smaller than a cell at 0/0", {0, 0, 0.5, 0.5}, {32670}},
        {"two rows, west to east", {-1, 178, 1, 180}, {(89 * 361) + 358, (89 * 361) + 359, (90 * 361) + 358, (90 * 361) + 359}},
        {"edges past the poles are clamped", {89.5, 0, 95, 1}, {179 * 361 + 180}},
        {"inverted", {10, 0, 5, 1}, {100 * 361 + 180}},  // the south-west cell, like a point
        {"wholly north of the grid", {200, 0, 300, 1}, {}},
        {"not finite", {kNaN, 0, 1, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Area::cells(c.area), c.keys);
    }
    // The whole globe: 180 rows of 360 cells, keys 0 .. 64978 with the 361st
    // column of every row left out.
    const auto globe = Area::cells({-90, -180, 90, 180});
    // 180 rows of 360 cells. The highest key is that of 89 N, 179 E: 179 * 361 + 359 = 64978.
    ASSERT_EQ(globe.size(), 64'800u);
    EXPECT_EQ(globe.front(), 0);
    EXPECT_EQ(globe.back(), 64978);
    EXPECT_TRUE(std::is_sorted(globe.begin(), globe.end()));
    // Column 360 would be longitude 180 itself, which only an edge can reach, so no cell there may
    // be listed.
    EXPECT_EQ(std::count_if(globe.begin(), globe.end(), [](std::int32_t k) { return k % 361 == 360; }), 0);
}

TEST(SpeciesListArea, JsonFormsReadAndWrite) {
    // Replies list the keys alphabetically; the stored text keeps south, west, north, east.
    const Area a{48.2, -2.5, 49.0, -1.0};
    // The two writers differ in key order only. The stored text is compared byte for byte, so a
    // change of order shows even though both read back to the same area.
    EXPECT_EQ(sl::to_json(a).dump(), R"({"east":-1.0,"north":49.0,"south":48.2,"west":-2.5})");
    EXPECT_EQ(sl::area_text(a), R"({"south":48.2,"west":-2.5,"north":49.0,"east":-1.0})");
    // Writing and reading must round-trip exactly, fractions such as 48.2 included, because areas
    // are compared with plain equality.
    auto back = sl::area_from_text(sl::area_text(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);

    struct Case {
        const char* text;
        const char* error_part;  // nullptr: reads as `a`
    };
    // Whole numbers pass as coordinates, unknown keys such as zoom are ignored, and an array is
    // read by position as south, west, north, east. A number in quotes is refused. The duplicate
    // south has to be caught while reading, since a JSON object built first would hold just one of
    // the two values.
    const Case cases[] = {
        {R"({"east":-1,"north":49,"south":48.2,"west":-2.5,"zoom":3})", nullptr},
        {"[48.2, -2.5, 49, -1]", nullptr},
        {R"({"south":48.2,"west":-2.5,"north":49})", "missing field `east`"},
        {R"({"south":48.2,"south":1,"west":-2.5,"north":49,"east":-1})", "duplicate field `south`"},
        {R"({"south":"48.2","west":-2.5,"north":49,"east":-1})", "expected f64"},
        {"[48.2, -2.5, 49]", "expected struct Area"},
        {"\"here\"", "expected struct Area"},
        {"{", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = sl::area_from_text(c.text);
        if (!c.error_part) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, a);
        } else {
            ASSERT_FALSE(r);
            // Only a part of the message is fixed, so the reader may add details such as a
            // position around it.
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        }
    }
}

TEST(SpeciesListItem, JsonFormReadsIntegerIdsAndTextNames) {
    // The extra key x is ignored on reading and does not come back when the item is written again.
    auto ok = sl::list_item_from_json(nlohmann::json::parse(R"({"nodeId": 7, "scientificName": "Vulpes vulpes", "x": 1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (ListItem{7, "Vulpes vulpes"}));
    EXPECT_EQ(sl::to_json(*ok).dump(), R"({"nodeId":7,"scientificName":"Vulpes vulpes"})");
    // 18446744073709551615 is 2^64 - 1, which JSON can hold as an unsigned integer but a signed
    // 64-bit id cannot; a plain cast would turn it into -1. The 7.5 must fail rather than be cut
    // to 7.
    const char* bad[] = {
        R"({"scientificName": "Vulpes vulpes"})",
        R"({"nodeId": 7.5, "scientificName": "Vulpes vulpes"})",
        R"({"nodeId": 18446744073709551615, "scientificName": "Vulpes vulpes"})",
        R"({"nodeId": 7, "scientificName": 3})",
        R"(7)",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(sl::list_item_from_json(nlohmann::json::parse(text)));
    }
    // A value that is no object at all gets an error naming the expected type, not one about a
    // missing field.
    EXPECT_NE(sl::list_item_from_json(nlohmann::json(7)).error().message().find("struct ListItem"), std::string::npos);
}

// ---------------------------------------------------------------- pure rules

TEST(SpeciesListRules, DedupDropsBlanksFirstThenRepeatedIds) {
    struct Case {
        const char* name;
        std::vector<ListItem> in, out;
    };
    // Order matters: blank names go first, then the first item of each id wins. Were ids checked
    // first, {5, " "} would claim id 5, "Lynx lynx" would be dropped as a repeat, and the blank
    // removed after it, leaving nothing. Names are tested for blankness but not trimmed here;
    // create_list does the trimming.
    const Case cases[] = {
        {"blank and repeated id",
         {{1, "Vulpes vulpes"}, {2, " "}, {1, "Canis lupus"}, {3, "Meles meles"}},
         {{1, "Vulpes vulpes"}, {3, "Meles meles"}}},
        {"a blank item claims no id", {{5, " "}, {5, "Lynx lynx"}}, {{5, "Lynx lynx"}}},
        {"names are kept as written", {{4, "  Lynx lynx "}}, {{4, "  Lynx lynx "}}},
        {"no-break space is blank too", {{6, "\u00a0\u3000"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sl::dedup(c.in), c.out);
    }
}

TEST(SpeciesListRules, NormNameFoldsSpaceAndCase) {
    // Runs of white space become one plain space, the ends are trimmed and letters are lowered. É
    // takes two bytes in UTF-8, so lowering byte by byte with ASCII rules would leave it as it is.
    // A name of spaces alone becomes the empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"  Vulpes   VULPES ", "vulpes vulpes"},
        {"Vulpes\u00a0\tvulpes", "vulpes vulpes"},
        {"ÉCUREUIL", "écureuil"},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sl::norm_name(in), out) << in;
}

// Sets the id and name, which are what a list is matched on; the other fields keep their defaults.
quillo_core::taxonomy::ResolvedCandidate candidate(std::int64_t node, std::string name) {
    quillo_core::taxonomy::ResolvedCandidate c;
    c.node_id = node;
    c.scientific_name = std::move(name);
    return c;
}

TEST(SpeciesListRules, MembershipByNodeIdOrNormalisedName) {
    // Four items but two entries: the second id 2 is a repeat and id 3 has a blank name.
    const std::vector<ListItem> items = {{1, "Vulpes vulpes"}, {2, "Meles meles"}, {2, "Meles again"}, {3, " "}};
    const auto list = sl::ActiveList::from_items(9, "Baie de Somme", items);
    EXPECT_EQ(list.id, 9);
    EXPECT_EQ(list.name, "Baie de Somme");
    EXPECT_EQ(list.count, 2u);  // distinct entries: the repeated id and the blank name do not count
    struct Case {
        const char* name;
        std::int64_t node;
        const char* scientific;
        bool inside;
    };
    // Either match is enough. Node 2 is inside under any name, and node 77 is inside because
    // "Vulpes  VULPES" folds to the same text as the listed "Vulpes vulpes", which keeps a list
    // working when a taxonomy gives a species a new id.
    const Case cases[] = {
        {"by node id", 2, "Something else", true},
        {"renumbered node, same name", 77, "Vulpes  VULPES", true},
        {"neither", 77, "Lynx lynx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(list.contains(c.node, c.scientific), c.inside) << c.name;
    // An empty list holds nothing, not even a blank name.
    EXPECT_FALSE(sl::ActiveList::from_items(1, "empty", {}).contains(0, ""));

    // Relegation keeps every candidate: inside ones first, each group in order.
    const std::vector<quillo_core::taxonomy::ResolvedCandidate> cands = {
        candidate(1, "Vulpes vulpes"), candidate(50, "Lynx lynx"), candidate(2, "Meles meles"), candidate(51, "Sus scrofa")};
    // Each pair is an index into cands and whether that candidate was relegated. Ids 1 and 2 are
    // on the list, so indexes 0 and 2 lead, followed by 1 and 3 marked true.
    const std::vector<std::pair<std::size_t, bool>> want = {{0, false}, {2, false}, {1, true}, {3, true}};
    EXPECT_EQ(sl::relegate(cands, list), want);
}

// ---------------------------------------------------------------- the database

struct ListsDb : quillo_test::MigratedDb {
    // A failed creation is recorded and -1 returned, so the test runs on and its later checks fail
    // as well. Origin and area have defaults because few tests care about them.
    std::int64_t create(std::string_view name, const std::vector<ListItem>& items, std::string_view origin = "manual",
                        const std::optional<Area>& area = std::nullopt) {
        auto id = sl::create_list(c, name, items, origin, area);
        EXPECT_TRUE(id) << id.error().to_string();
        return id.value_or(-1);
    }
    // Reads one value as text straight from the tables. A failed query or a missing value reads
    // "<null>", which differs from a stored empty string.
    std::string stored(const std::string& sql) { return query_text(c, sql); }
    // Moves a list's updated_at into the past, so any write shows.
    void age(std::int64_t id) {
        // A fatal assertion returns from this helper only, so the calling test goes on after a
        // failure here.
        ASSERT_TRUE(c.execute("UPDATE species_lists SET updated_at = TIMESTAMP '2001-02-03 04:05:06' WHERE id = ?",
                              params(id)));
    }
    // Goes through get_list, so the text has the form given to callers, with a T between date and
    // time, unlike the SQL literal in age. A missing list gives an empty string, which matches no
    // expected time.
    std::string updated_at(std::int64_t id) {
        auto l = sl::get_list(c, id);
        EXPECT_TRUE(l && *l);
        return l && *l ? (*l)->updated_at : "";
    }
};

TEST(SpeciesListStore, CreateAppliesTheNameOriginAndItemRules) {
    ListsDb d;
    struct Case {
        const char* name;
        std::string given_name;
        const char* origin;
        std::string stored_name;
        const char* stored_origin;
    };
    const std::string hundred(100, 'x');
    // 81 characters in 83 bytes. The cut at 80 characters keeps one whole é; a cut at 80 bytes
    // would have split the first one and stored broken UTF-8.
    const std::string long_accents = std::string(79, 'a') + "éé";  // the cut counts characters, not bytes
    // The name is trimmed first and cut afterwards: 79 b's, a space and a c lose the c and keep
    // the space at the end. An origin must match exactly, so "GBIF" falls back to "manual" just
    // like an unknown or empty one.
    const Case cases[] = {
        {"trimmed", "  Namibia  ", "local", "Namibia", "local"},
        {"cut to 80", hundred, "gbif", std::string(80, 'x'), "gbif"},
        {"cut by characters", long_accents, "manual", std::string(79, 'a') + "é", "manual"},
        {"cut is not trimmed again", std::string(79, 'b') + " c", "", std::string(79, 'b') + " ", "manual"},
        {"origin in other case", "A", "GBIF", "A", "manual"},
        {"unknown origin", "B", "import", "B", "manual"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto id = d.create(tc.given_name, {{1, "Vulpes vulpes"}}, tc.origin);
        auto l = sl::get_list(d.c, id);
        ASSERT_TRUE(l && *l);
        EXPECT_EQ((*l)->name, tc.stored_name);
        EXPECT_EQ((*l)->origin, tc.stored_origin);
        EXPECT_FALSE((*l)->area);
    }

    // Items: deduplicated, names trimmed, positions counted after the dedup.
    const auto id = d.create("Somme", {{1, " Vulpes vulpes "}, {2, " "}, {1, "Canis lupus"}, {3, "Meles meles"}});
    // Positions run 0, 1 without a gap where the blank and the repeated item were, since they are
    // numbered after the cleaning. The table is read directly so that positions, which get_list
    // does not show, are checked too.
    EXPECT_EQ(item_rows(d.c, id), (std::vector<ItemRow>{{1, "Vulpes vulpes", 0}, {3, "Meles meles", 1}}));
    auto l = sl::get_list(d.c, id);
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->count, 2);
    EXPECT_EQ((*l)->items, (std::vector<ListItem>{{1, "Vulpes vulpes"}, {3, "Meles meles"}}));

    // A blank name fails before anything is written.
    const auto before = d.stored("SELECT count(*) FROM species_lists");
    // The items are valid, so the name is the only possible reason for the refusal.
    const std::vector<ListItem> one = {{1, "Vulpes vulpes"}};
    auto blank = sl::create_list(d.c, " \t\u00a0", one, "manual", std::nullopt);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "empty name");
    EXPECT_EQ(d.stored("SELECT count(*) FROM species_lists"), before);
}

TEST(SpeciesListStore, ReadsBackSummariesInNameOrderWithTheirAreas) {
    ListsDb d;
    const Area area{48.2, -2.5, 49.0, -1.0};
    // "baie" and "Baie" are equal once lowered, so their order rests on the id alone. "Zambia" is
    // created between them to show that ids do not decide the order by themselves.
    const auto b = d.create("baie", {{1, "Vulpes vulpes"}, {2, "Meles meles"}}, "local", area);
    const auto a = d.create("Zambia", {});
    const auto c2 = d.create("Baie", {{3, "Lynx lynx"}});
    EXPECT_EQ(d.stored(fmt::format("SELECT area FROM species_lists WHERE id = {}", b)),
              R"({"south":48.2,"west":-2.5,"north":49.0,"east":-1.0})");
    // A stored area that does not read gives a list without area.
    ASSERT_TRUE(d.c.execute("UPDATE species_lists SET area = '{' WHERE id = ?", params(c2)));

    auto all = sl::list_lists(d.c);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), 3u);
    // lower(name), then id: "baie" (older id) before "Baie".
    EXPECT_EQ((*all)[0].id, b);
    EXPECT_EQ((*all)[1].id, c2);
    EXPECT_EQ((*all)[2].id, a);
    EXPECT_EQ((*all)[0].count, 2);
    EXPECT_EQ((*all)[0].area, area);
    // The broken area text costs the list its area only: the list is still returned and the whole
    // listing does not fail.
    EXPECT_FALSE((*all)[1].area);
    // A list without items must still be listed, with a count of 0; joining lists to their items
    // with an inner join would lose it.
    EXPECT_EQ((*all)[2].count, 0);

    // Sets a known time, so that the whole JSON text below can be compared.
    d.age(b);
    auto s = sl::list_lists(d.c);
    ASSERT_TRUE(s);
    EXPECT_EQ(sl::to_json((*s)[0]).dump(),
              fmt::format(R"({{"area":{{"east":-1.0,"north":49.0,"south":48.2,"west":-2.5}},"count":2,"id":{},)"
                          R"("name":"baie","origin":"local","updatedAt":"2001-02-03T04:05:06"}})",
                          b));

    // A missing list is a successful answer that holds nothing, which callers can tell from a
    // database error.
    auto missing = sl::get_list(d.c, 9999);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(*sl::exists(d.c, 9999));
    EXPECT_TRUE(*sl::exists(d.c, a));
}

TEST(SpeciesListStore, UpdateReplacesWhatIsGivenAndTouchesUpdatedAt) {
    ListsDb d;
    const Area area{1, 2, 3, 4};
    const auto id = d.create("Old", {{1, "Vulpes vulpes"}, {2, "Meles meles"}}, "gbif", area);

    // For name and items alike, nullopt means "leave as it is", while an empty item vector is a
    // real value and removes every item.
    struct Case {
        const char* name;
        std::optional<std::string> new_name;
        std::optional<std::vector<ListItem>> new_items;
        std::string want_name;
        std::vector<ItemRow> want_items;
        bool touched;
    };
    // The cases run in this order on one list and build on each other: the name "New" from the
    // second is still expected in the third and fourth.
    const Case cases[] = {
        {"neither: nothing written", std::nullopt, std::nullopt, "Old", {{1, "Vulpes vulpes", 0}, {2, "Meles meles", 1}}, false},
        {"rename only", "  New ", std::nullopt, "New", {{1, "Vulpes vulpes", 0}, {2, "Meles meles", 1}}, true},
        {"items only", std::nullopt, std::vector<ListItem>{{5, "Lynx lynx"}, {5, "Lynx again"}}, "New", {{5, "Lynx lynx", 0}}, true},
        {"empty items empty the list", std::nullopt, std::vector<ListItem>{}, "New", {}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Reset before every case, since the time left by the previous write would make an
        // untouched list look touched.
        d.age(id);
        auto r = sl::update_list(d.c, id, tc.new_name, tc.new_items);
        ASSERT_TRUE(r) << r.error().to_string();
        // True says the list exists, not that something changed: the first case writes nothing and
        // still returns true.
        EXPECT_TRUE(*r);
        auto l = sl::get_list(d.c, id);
        ASSERT_TRUE(l && *l);
        EXPECT_EQ((*l)->name, tc.want_name);
        EXPECT_EQ(item_rows(d.c, id), tc.want_items);
        EXPECT_EQ((*l)->updated_at != "2001-02-03T04:05:06", tc.touched) << (*l)->updated_at;
        // Origin and area are fixed at creation.
        EXPECT_EQ((*l)->origin, "gbif");
        EXPECT_EQ((*l)->area, area);
    }

    // Valid items for an unknown id must not reach the item table, where they would belong to no
    // list.
    auto none = sl::update_list(d.c, 9999, std::string("X"), std::vector<ListItem>{{1, "Vulpes vulpes"}});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(d.stored("SELECT count(*) FROM species_list_items WHERE list_id = 9999"), "0");

    d.age(id);
    // The list is empty after the last case, so if the items were written before the name was
    // checked, "Sus scrofa" would show up below. The aged time must survive as well.
    auto blank = sl::update_list(d.c, id, std::string("   "), std::vector<ListItem>{{9, "Sus scrofa"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "empty name");
    EXPECT_EQ(d.updated_at(id), "2001-02-03T04:05:06");
    EXPECT_EQ(item_rows(d.c, id), std::vector<ItemRow>{});
}

TEST(SpeciesListStore, DeleteTakesTheItemsAndClearsOnlyItsOwnActiveMark) {
    ListsDb d;
    const auto keep = d.create("Keep", {{1, "Vulpes vulpes"}});
    const auto gone = d.create("Gone", {{2, "Meles meles"}, {3, "Lynx lynx"}});
    const auto other = d.create("Other", {{4, "Sus scrofa"}});

    ASSERT_TRUE(*sl::set_active(d.c, keep));
    // Deleting compares the mark with the id being deleted and leaves it alone when they differ.
    ASSERT_TRUE(*sl::delete_list(d.c, other));  // not the active one: the mark stays
    EXPECT_EQ(d.stored("SELECT value FROM settings WHERE key = 'active_species_list'"), std::to_string(keep));

    // A mark written "+<id>" names the same list.
    ASSERT_TRUE(quillo_core::database_migrations::set_setting(d.c, sl::kActiveListKey, "+" + std::to_string(gone)));
    auto r = sl::delete_list(d.c, gone);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
    // The mark is cleared to an empty text, which reads as no active list.
    EXPECT_EQ(d.stored("SELECT value FROM settings WHERE key = 'active_species_list'"), "");
    EXPECT_EQ(d.stored(fmt::format("SELECT count(*) FROM species_list_items WHERE list_id = {}", gone)), "0");
    EXPECT_EQ(item_rows(d.c, keep), (std::vector<ItemRow>{{1, "Vulpes vulpes", 0}}));

    // A second deletion is no error: it succeeds and reports false, as there was nothing left to
    // delete.
    auto again = sl::delete_list(d.c, gone);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// A failure in the middle of a write must leave the list as it was: the
// item table refuses one node id, so the appends fail after the old items
// were deleted (and, for a creation, after the list row was inserted).
TEST(SpeciesListStore, AFailedWriteLeavesTheListAsItWas) {
    ListsDb d;
    // Rebuilds the item table with the same columns and a CHECK on the node id, which makes a
    // write fail inside the database, at a moment no argument check could reach.
    ASSERT_TRUE(d.c.exec("DROP TABLE species_list_items; CREATE TABLE species_list_items (list_id BIGINT NOT NULL, "
                         "node_id BIGINT NOT NULL CHECK (node_id <> 666), scientific_name VARCHAR NOT NULL, "
                         "position INTEGER NOT NULL)"));
    const auto id = d.create("Somme", {{1, "Vulpes vulpes"}, {2, "Meles meles"}});
    const std::vector<ItemRow> old_items = {{1, "Vulpes vulpes", 0}, {2, "Meles meles", 1}};
    // The refused id sits between two good ones, so at least one good item precedes the failure
    // and more than the first append is covered.
    const std::vector<ListItem> poisoned = {{3, "Lynx lynx"}, {666, "Bad beast"}, {4, "Sus scrofa"}};
    d.age(id);

    struct Case {
        const char* name;
        // The two functions return different result types; the first case drops its value so that
        // both fit one signature and share the checks below.
        std::function<quillo_core::Result<>()> write;
    };
    const Case cases[] = {
        {"update with a new name and items",
         [&]() -> quillo_core::Result<> {
             auto r = sl::update_list(d.c, id, std::string("Renamed"), poisoned);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"write_items", [&] { return sl::write_items(d.c, id, poisoned); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_FALSE(tc.write());
        // The failed call must close its own transaction. One left open would swallow later
        // writes, or make the next BEGIN fail.
        EXPECT_FALSE(d.c.in_transaction());
        EXPECT_EQ(item_rows(d.c, id), old_items);
        EXPECT_EQ(d.stored(fmt::format("SELECT name FROM species_lists WHERE id = {}", id)), "Somme");
        // The old time proves that the rename and the touch of updated_at were rolled back along
        // with the items.
        EXPECT_EQ(d.updated_at(id), "2001-02-03T04:05:06");
    }

    // A creation that fails leaves no list row behind.
    const auto lists = d.stored("SELECT count(*) FROM species_lists");
    EXPECT_FALSE(sl::create_list(d.c, "New", poisoned, "manual", std::nullopt));
    EXPECT_EQ(d.stored("SELECT count(*) FROM species_lists"), lists);
    // The 2 are the items of "Somme"; {3, "Lynx lynx"}, which comes before the refused id, must
    // not stay behind.
    EXPECT_EQ(d.stored("SELECT count(*) FROM species_list_items"), "2");

    // The connection is usable afterwards.
    const auto fine = d.create("Fine", {{5, "Lynx lynx"}});
    EXPECT_EQ(item_rows(d.c, fine), (std::vector<ItemRow>{{5, "Lynx lynx", 0}}));
}

TEST(SpeciesListStore, AFailedDeleteKeepsTheListAndItsActiveMark) {
    ListsDb d;
    const auto id = d.create("Active", {{1, "Vulpes vulpes"}});
    // Settings that can be read but not written: clearing the mark fails
    // after both deletes ran.
    ASSERT_TRUE(d.c.exec(fmt::format("DROP TABLE settings; CREATE VIEW settings AS "
                                     "SELECT 'active_species_list' AS key, '{}' AS value",
                                     id)));
    auto r = sl::delete_list(d.c, id);
    EXPECT_FALSE(r);
    EXPECT_FALSE(d.c.in_transaction());
    // Both deletes had already run when the mark failed, so finding the list and its item here
    // shows that all three steps share one transaction.
    EXPECT_TRUE(*sl::exists(d.c, id));
    EXPECT_EQ(item_rows(d.c, id), (std::vector<ItemRow>{{1, "Vulpes vulpes", 0}}));
}

TEST(SpeciesListActive, TheMarkNamesAnExistingListOrNothing) {
    ListsDb d;
    const auto id = d.create("Somme", {{1, "Vulpes vulpes"}, {1, "Vulpes again"}, {2, "Meles meles"}});
    const std::string n = std::to_string(id);

    struct Case {
        std::string stored;
        std::optional<std::int64_t> active;
    };
    // The text must be a whole number and nothing more, with a leading plus allowed, so n followed
    // by a space names no list. The mark id + 1 is a good number without a list behind it, and
    // twenty nines exceed a signed 64-bit integer, whose largest value has 19 digits.
    const Case cases[] = {
        {"abc", std::nullopt}, {n + " ", std::nullopt}, {"", std::nullopt},
        {"+" + n, id},         {n, id},                 {std::to_string(id + 1), std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(d.c, sl::kActiveListKey, c.stored));
        EXPECT_EQ(sl::active_list_id(d.c), c.active);
        auto a = sl::active_list(d.c);
        // An unreadable or stale mark is no error: the call succeeds and holds no list.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->has_value(), c.active.has_value());
        // Never repaired.
        EXPECT_EQ(d.stored("SELECT value FROM settings WHERE key = 'active_species_list'"), c.stored);
    }

    ASSERT_TRUE(*sl::set_active(d.c, id));
    EXPECT_EQ(d.stored("SELECT value FROM settings WHERE key = 'active_species_list'"), n);
    auto a = sl::active_list(d.c);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->name, "Somme");
    // Three rows went in with two distinct ids, so the active list counts 2.
    EXPECT_EQ((*a)->count, 2u);
    EXPECT_TRUE((*a)->contains(99, "meles MELES"));

    // Activating a missing list reports false and keeps the previous mark instead of clearing it.
    auto missing = sl::set_active(d.c, id + 1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(d.stored("SELECT value FROM settings WHERE key = 'active_species_list'"), n);

    // Passing nullopt clears the mark and still reports true, although no list is named.
    ASSERT_TRUE(*sl::set_active(d.c, std::nullopt));
    EXPECT_EQ(d.stored("SELECT value FROM settings WHERE key = 'active_species_list'"), "");
    EXPECT_FALSE(sl::active_list_id(d.c));
}

}  // namespace
