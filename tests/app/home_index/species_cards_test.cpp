// The species page read from the database, on a small library whose every
// figure is worked out by hand from the page's rules, and the in-memory
// answer against it on that library and on a generated one.
#include "app/home_index/species_cards_sql.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/home_index/home_index.h"
#include "core/home_index/species_cards_agg.h"
#include "support/box_rows.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

using namespace quillo_tauri::server;
namespace coll = quillo_core::collections;
namespace db = quillo_core::db;
using nlohmann::json;

namespace {

std::string cand(const std::string& cls, const std::string& fam, const std::string& genus, const std::string& ep,
                 std::optional<double> conf, const std::string& common = "", const std::string& order = "") {
    json t = {{"class", cls}, {"family", fam}, {"genus", genus}, {"species", ep}};
    if (!order.empty()) t["order"] = order;
    json c = {{"label", genus + " " + ep}, {"taxonomy", t}};
    if (conf) c["confidence"] = *conf;
    if (!common.empty()) c["commonName"] = common;
    return json::array({c}).dump();
}

struct Box {
    std::optional<std::string> state = std::string("to_review");
    std::optional<std::string> validated;
    std::optional<std::string> taxonomy;
    std::optional<std::string> candidates;
    std::optional<double> confidence = 0.9;
    double aes = 0;
    double iucn = 0;
    std::optional<double> x, y, w, h;
    std::optional<std::string> breed;
    std::optional<std::string> animal_class = std::string("bird");
};

struct CardsDb : quillo_test::MigratedDb {
    std::int64_t photo(const std::string& lr_id, const std::string& catalog, int rating, bool edited, int thumb,
                       std::optional<std::string> captured, std::optional<std::string> location,
                       std::optional<std::string> cc = std::nullopt) {
        auto id = c.query_i64(
            "INSERT INTO images (lr_id, catalog, rating, edited, thumb_version, captured_at, location, country_code) "
            "VALUES (?, ?, ?, ?, ?, CAST(? AS TIMESTAMP), ?, ?) RETURNING id",
            db::params(lr_id, catalog, rating, edited, thumb, captured, location, cc));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
    void box(std::int64_t image, const Box& b) {
        auto r = c.execute(
            "INSERT INTO detections (image_id, state, validated_species, validated_taxonomy, candidates, "
            "rtdetr_confidence, aesthetics_score, iucn_rarity_score, bbox_x, bbox_y, bbox_w, bbox_h, breed, "
            "animal_class) VALUES (?, ?, ?, ?, ?, ?, CAST(? AS REAL), CAST(? AS REAL), ?, ?, ?, ?, ?, ?)",
            db::params(image, b.state, b.validated, b.taxonomy, b.candidates, b.confidence, b.aes, b.iucn, b.x, b.y,
                       b.w, b.h, b.breed, b.animal_class));
        EXPECT_TRUE(r) << r.error().to_string();
    }
    bool has_working_table() {
        auto n = c.query_i64("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'species_cards_r'");
        return !n || n->value_or(0) != 0;
    }
};

const std::string kTit = "Parus major";

struct Library : CardsDb {
    Library() {
        const auto tit = [](std::optional<double> conf) {
            return cand("Aves", "Paridae", "Parus", "major", conf, "Great Tit", "Passeriformes");
        };
        const auto a = photo("a", "Main", 3, true, 2, "2024-05-01 10:00:00", "Paris", "FR");
        box(a, {.state = "validated", .validated = kTit, .candidates = tit(0.8), .aes = 0.1, .iucn = 0.2,
                .x = 0.1, .y = 0.2, .w = 0.3, .h = 0.4});
        // The photo's best box for the card lacks its width.
        box(a, {.candidates = tit(0.6), .aes = 0.9, .x = 0.5, .y = 0.5, .h = 0.5});
        const auto b = photo("b", "Main", 1, false, 0, "2024-06-02 08:00:00", "Lyon", "FR");
        box(b, {.candidates = tit(0.7), .aes = 0.5, .x = 1, .y = 1, .w = 1, .h = 1});
        // d and e tie with b: the photo id text decides.
        const auto e = photo("e", "Main", 1, false, 0, "2024-01-01 08:00:00", std::nullopt);
        box(e, {.candidates = tit(0.4), .aes = 0.5, .x = 3, .y = 3, .w = 3, .h = 3});
        const auto d = photo("d", "Side", 1, false, 0, "2024-01-01 08:00:00", "Paris", "FR");
        box(d, {.candidates = tit(0.9), .aes = 0.5, .x = 2, .y = 2, .w = 2, .h = 2});
        // An undated photo with a rank-level validation and a box with no
        // species at all.
        const auto cc = photo("c", "Main", 0, false, 0, std::nullopt, std::nullopt);
        box(cc, {.state = "validated", .validated = "Anas sp.", .taxonomy = R"({"class":"Aves","family":"Anatidae"})"});
        box(cc, {.candidates = "[]"});
        // Rejected or below the floor: in no card.
        const auto f = photo("f", "Main", 5, true, 0, "2025-01-01 08:00:00", "Oslo", "NO");
        box(f, {.state = "rejected", .candidates = tit(0.9)});
        box(f, {.candidates = tit(0.9), .confidence = 0.2});
    }
};

json by_sci(const json& reply, const std::string& sci) {
    for (const auto& c : reply["cards"])
        if (c["sci"] == sci) return c;
    return nullptr;
}

json sorted(json a) {
    std::sort(a.begin(), a.end());
    return a;
}

// The reply with every list the page leaves unordered in one order.
std::string canonical(json r) {
    for (auto& c : r["cards"])
        for (const char* k : {"groups", "catalogs", "breeds"}) c[k] = sorted(c[k]);
    r["cards"] = sorted(r["cards"]);
    return r.dump();
}

TEST(SpeciesCardsSql, CardsAndTotals) {
    Library lib;
    auto got = species_cards_value(lib.c, CardScope{}, {}, 0.5f);
    ASSERT_TRUE(got) << got.error().to_string();
    const json& r = *got;
    EXPECT_EQ(r["cards"].size(), 2u);
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["rankLevelCount"], 1);
    EXPECT_EQ(r["photosDistinct"], 5);
    EXPECT_EQ(r["familiesDistinct"], 2);
    EXPECT_EQ(r["placesDistinct"], 2);
    // Only c has nothing left to validate (its other box is not identified).
    EXPECT_EQ(r["validatedPhotos"], 1);

    json tit = by_sci(r, kTit);
    ASSERT_TRUE(tit.is_object());
    EXPECT_NEAR(tit["confAvg"].get<double>(), (1.0 + 0.6 + 0.7 + 0.9 + 0.4) / 5, 1e-9);
    tit.erase("confAvg");
    tit["catalogs"] = sorted(tit["catalogs"]);
    const json want_tit = {
        {"sci", kTit}, {"name", "Great Tit"}, {"family", "Paridae"}, {"order", "Passeriformes"},
        {"photos", 4}, {"detTotal", 5}, {"detValidated", 1}, {"maxRating", 3}, {"lastDate", "2024-06-02"},
        {"topScore", static_cast<double>(0.9f)}, {"maxRarity", static_cast<double>(0.2f)},
        {"covers", json::array({{{"lrId", "a"}, {"v", 2}, {"bbox", nullptr}},
                                {{"lrId", "b"}, {"v", 0}, {"bbox", {{"x", 1.0}, {"y", 1.0}, {"w", 1.0}, {"h", 1.0}}}},
                                {{"lrId", "d"}, {"v", 0}, {"bbox", {{"x", 2.0}, {"y", 2.0}, {"w", 2.0}, {"h", 2.0}}}}})},
        {"groups", json::array({{{"cls", "Aves"}, {"animalClass", "bird"}, {"n", 5}}})},
        {"catalogs", json::array({"Main", "Side"})}, {"breeds", json::array()}};
    EXPECT_EQ(tit, want_tit) << tit.dump();

    const json want_duck = {
        {"sci", "Anas sp."}, {"name", nullptr}, {"family", "Anatidae"}, {"order", nullptr},
        {"photos", 1}, {"detTotal", 1}, {"detValidated", 1}, {"maxRating", 0}, {"lastDate", ""},
        {"topScore", 0.0}, {"maxRarity", 0.0}, {"confAvg", 1.0},
        {"covers", json::array({{{"lrId", "c"}, {"v", 0}, {"bbox", nullptr}}})},
        {"groups", json::array({{{"cls", "Aves"}, {"animalClass", "bird"}, {"n", 1}}})},
        {"catalogs", json::array({"Main"})}, {"breeds", json::array()}, {"rankLevel", true}};
    EXPECT_EQ(by_sci(r, "Anas sp."), want_duck);
    EXPECT_FALSE(lib.has_working_table());
}

TEST(SpeciesCardsSql, AnEmptyScope) {
    Library lib;
    CardScope scope;
    scope.catalog = "Nowhere";
    auto got = species_cards_value(lib.c, scope, {}, 0.5f);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->dump(), R"({"cards":[],"count":0,"familiesDistinct":0,"photosDistinct":0,"placesDistinct":0,)"
                           R"("rankLevelCount":0,"validatedPhotos":0})");
}

// Breed cards: the trimmed breed keys the card, "wolf" in any case does
// not, and the plain dog card says "none".
TEST(SpeciesCardsSql, DogBreedCards) {
    CardsDb lib;
    const std::string dog = cand("Mammalia", "Canidae", "Canis", "lupus", 0.9);
    int n = 0;
    for (const std::optional<std::string>& breed : std::vector<std::optional<std::string>>{
             "Labrador", " Labrador ", "Wolf", "wolf", std::nullopt, "Pug|Boxer"}) {
        const auto p = lib.photo("dog" + std::to_string(n++), "Main", 0, false, 0, std::nullopt, std::nullopt);
        lib.box(p, {.candidates = dog, .breed = breed, .animal_class = "dog"});
    }
    struct Case {
        bool breeds;
        std::map<std::string, std::pair<int, json>> want;  // card breed → (photos, "breeds")
    };
    const std::vector<Case> cases = {
        {false, {{"", {6, json::array({" Labrador ", "Boxer", "Labrador", "Pug", "Wolf"})}}}},
        {true,
         {{"Labrador", {2, json::array({" Labrador ", "Labrador"})}},
          {"Pug|Boxer", {1, json::array({"Boxer", "Pug"})}},
          {"none", {3, json::array({"Wolf"})}}}},
    };
    for (const auto& c : cases) {
        CardScope scope;
        scope.breed_cards = c.breeds;
        auto got = species_cards_value(lib.c, scope, {}, 0.5f);
        ASSERT_TRUE(got) << got.error().to_string();
        std::map<std::string, std::pair<int, json>> seen;
        for (const auto& card : (*got)["cards"]) {
            EXPECT_EQ(card["sci"], "Canis lupus");
            EXPECT_EQ(card.contains("breed"), c.breeds);
            seen[card.value("breed", "")] = {card["photos"].get<int>(), sorted(card["breeds"])};
        }
        EXPECT_EQ(seen, c.want) << c.breeds;
        EXPECT_EQ((*got)["count"], 1) << c.breeds;
        EXPECT_EQ((*got)["photosDistinct"], 6) << c.breeds;
    }
}

// Under the families filter a card counts only its photos in the listed
// groups; a list naming no present group leaves nothing.
TEST(SpeciesCardsSql, FamiliesFilter) {
    Library lib;
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    const auto fox = lib.photo("fox", "Main", 0, false, 0, std::nullopt, "Bergen", "NO");
    lib.box(fox, {.candidates = cand("Mammalia", "Canidae", "Vulpes", "vulpes", 0.9), .animal_class = "mammal"});
    CardScope scope;
    scope.fams = {"mammal"};
    auto got = species_cards_value(lib.c, scope, groups, 0.5f);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ((*got)["cards"].size(), 1u);
    EXPECT_EQ((*got)["cards"][0]["sci"], "Vulpes vulpes");
    EXPECT_EQ((*got)["photosDistinct"], 1);
    EXPECT_EQ((*got)["placesDistinct"], 1);
    EXPECT_EQ((*got)["validatedPhotos"], 0);
    scope.fams = {"fish"};
    got = species_cards_value(lib.c, scope, groups, 0.5f);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["cards"], json::array());
    EXPECT_EQ((*got)["photosDistinct"], 0);
    EXPECT_EQ((*got)["placesDistinct"], 0);
    EXPECT_EQ((*got)["validatedPhotos"], 0);
    scope.fams = {"bird"};
    got = species_cards_value(lib.c, scope, groups, 0.5f);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["cards"].size(), 2u);
    EXPECT_EQ((*got)["photosDistinct"], 5);
    EXPECT_EQ((*got)["validatedPhotos"], 1);
}

// Under a families filter the vote runs once the cards are read: with its
// statement failing, the page is the error, never a page without cards.
TEST(SpeciesCardsSql, AFailedVoteUnderAFamiliesFilterIsTheError) {
    Library lib;
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird"}})");
    CardScope scope;
    scope.fams = {"bird"};
    auto whole = species_cards_value(lib.c, scope, groups, 0.5f);
    ASSERT_TRUE(whole) << whole.error().to_string();
    ASSERT_EQ((*whole)["cards"].size(), 2u);
    // The cards read the working table alone; the vote reads the boxes
    // and their current names.
    bool away = false;
    auto put_back = [&] {
        if (away) ASSERT_TRUE(lib.c.exec("ALTER TABLE species_current_away RENAME TO species_current"));
        away = false;
    };
    auto broken = species_cards_value(lib.c, scope, groups, 0.5f, [&](std::string_view s) {
        if (s == "cards") {
            ASSERT_TRUE(lib.c.exec("ALTER TABLE species_current RENAME TO species_current_away"));
            away = true;
        }
        if (s == "covers") put_back();
    });
    put_back();
    EXPECT_FALSE(broken) << (broken ? broken->dump() : "");
    EXPECT_FALSE(lib.has_working_table());
    auto again = species_cards_value(lib.c, scope, groups, 0.5f);
    ASSERT_TRUE(again);
    EXPECT_EQ(canonical(*again), canonical(*whole));
}

// A statement that fails after the working table exists answers its error,
// leaves no table behind, and the next call on the connection answers.
TEST(SpeciesCardsSql, AFailedStatementDropsTheWorkingTable) {
    Library lib;
    const auto before = species_cards_value(lib.c, CardScope{}, {}, 0.5f);
    ASSERT_TRUE(before);
    for (const char* step : {"cards", "covers", "groups", "validated"}) {
        auto broken = species_cards_value(lib.c, CardScope{}, {}, 0.5f, [&](std::string_view s) {
            if (s == step) ASSERT_TRUE(lib.c.exec("ALTER TABLE temp.species_cards_r DROP COLUMN cls; "
                                                  "ALTER TABLE temp.species_cards_r DROP COLUMN lr_id; "
                                                  "ALTER TABLE temp.species_cards_r DROP COLUMN iid"));
        });
        ASSERT_FALSE(broken) << step;
        EXPECT_FALSE(broken.error().message().empty()) << step;
        EXPECT_FALSE(lib.has_working_table()) << step;
        auto again = species_cards_value(lib.c, CardScope{}, {}, 0.5f);
        ASSERT_TRUE(again) << step;
        EXPECT_EQ(canonical(*again), canonical(*before)) << step;
    }
}

// ------------------------------------------------------------ both roads

namespace agg = quillo_core::home_index_agg;
using quillo_core::home_index::HomeIndex;

HomeIndex build_index(db::Connection& c) {
    auto built = HomeIndex::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : HomeIndex::empty(1);
}

// Takes "confAvg" out of every card, keyed by ("sci", "breed"): the two
// roads add the confidences in different orders.
std::map<std::pair<std::string, std::string>, json> take_conf(json& r) {
    std::map<std::pair<std::string, std::string>, json> out;
    for (auto& c : r["cards"]) {
        out[{c["sci"].get<std::string>(), c.value("breed", "")}] = c["confAvg"];
        c.erase("confAvg");
    }
    return out;
}

// The database answer and the index answer for one scope, compared with
// every unordered list as a multiset.
void expect_twins(db::Connection& c, const HomeIndex& ix, const CardScope& scope, const coll::GearGroupMap& groups,
                  float floor, const std::string& label) {
    auto sql = species_cards_value(c, scope, groups, floor);
    ASSERT_TRUE(sql) << label << ": " << sql.error().to_string();
    auto mem = agg::species_cards_value(ix, scope, groups, floor);
    ASSERT_TRUE(mem) << label;
    json a = *sql, b = *mem;
    const auto conf_a = take_conf(a), conf_b = take_conf(b);
    ASSERT_EQ(conf_a.size(), conf_b.size()) << label;
    for (const auto& [key, v] : conf_a) {
        auto it = conf_b.find(key);
        ASSERT_NE(it, conf_b.end()) << label << " " << key.first;
        if (v.is_null() || it->second.is_null()) {
            EXPECT_EQ(v, it->second) << label << " " << key.first;
        } else {
            EXPECT_NEAR(v.get<double>(), it->second.get<double>(), 1e-12) << label << " " << key.first;
        }
    }
    const std::string ca = canonical(a), cb = canonical(b);
    EXPECT_EQ(cb, ca) << label;
    if (ca != cb) {
        // The first card that differs, for the log.
        for (const auto& card : a["cards"]) {
            bool found = false;
            for (const auto& other : b["cards"])
                found = found || canonical(json{{"cards", {card}}}) == canonical(json{{"cards", {other}}});
            if (!found) {
                ADD_FAILURE() << label << ": database card " << card.dump();
                break;
            }
        }
    }
}

// The hand-made library (four photos tying on their cover score, a box
// missing its width, an undated rank-level card) plus dogs, on both roads.
TEST(SpeciesCardsTwins, TheHandMadeLibraryOnBothRoads) {
    Library lib;
    const std::string dog = cand("Mammalia", "Canidae", "Canis", "lupus", 0.9, "Grey Wolf");
    int n = 0;
    for (const std::optional<std::string>& breed : std::vector<std::optional<std::string>>{
             "Labrador", " Labrador ", "Wolf", "wolf", std::nullopt}) {
        ++n;
        const auto p = lib.photo("dog" + std::to_string(n), "Side", 1, false, 1,
                                 "2024-02-0" + std::to_string(n) + " 09:00:00", "Bergen", "NO");
        lib.box(p, {.candidates = dog, .aes = 0.25, .x = 0.1, .y = 0.1, .w = 0.2, .h = 0.2, .breed = breed,
                    .animal_class = "mammal"});
    }
    // A photo whose only counted box is valid but whose other box is
    // identified, unvalidated and outside the floor's reach: still fully
    // validated; one with a box without detector confidence is not.
    const auto g = lib.photo("g", "Main", 2, false, 0, "2024-03-03 10:00:00", "Paris", "FR");
    lib.box(g, {.state = "validated", .validated = kTit, .candidates = cand("Aves", "Paridae", "Parus", "major", 0.8)});
    lib.box(g, {.candidates = cand("Aves", "Paridae", "Parus", "major", 0.8), .confidence = 0.1});
    const auto h = lib.photo("h", "Main", 2, false, 0, "2024-03-04 10:00:00", "Paris", "FR");
    lib.box(h, {.state = "validated", .validated = kTit, .candidates = cand("Aves", "Paridae", "Parus", "major", 0.8)});
    lib.box(h, {.candidates = cand("Aves", "Paridae", "Parus", "major", 0.8), .confidence = std::nullopt,
                .animal_class = std::nullopt});
    // Two boxes of one card in one photo with the same cover score: the
    // smaller id gives the cover's box on both roads, whatever order the
    // rows were written in.
    const auto t = lib.photo("t", "Main", 0, false, 0, std::nullopt, std::nullopt);
    const std::string nuthatch = cand("Aves", "Sittidae", "Sitta", "europaea", 0.9);
    for (const auto& [id, x] : {std::pair{9000, 0.2}, std::pair{9001, 0.7}}) {
        auto put = lib.c.execute("INSERT INTO detections (id, image_id, state, candidates, rtdetr_confidence, "
                                 "aesthetics_score, bbox_x, bbox_y, bbox_w, bbox_h) "
                                 "VALUES (?, ?, 'to_review', ?, 0.9, 0.5, ?, 0.1, 0.1, 0.1)",
                                 db::params(id, t, nuthatch, x));
        ASSERT_TRUE(put) << put.error().to_string();
    }
    const HomeIndex ix = build_index(lib.c);
    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    struct Case {
        const char* name;
        bool breeds;
        std::vector<std::string> fams;
        std::optional<std::string> catalog;
    };
    const Case cases[] = {
        {"all", false, {}, std::nullopt},
        {"breed cards", true, {}, std::nullopt},
        {"one catalog", true, {}, "Main"},
        {"birds", false, {"bird"}, std::nullopt},
        {"mammals with breeds", true, {"mammal"}, std::nullopt},
        {"known and unknown groups", true, {"fish", "mammal"}, std::nullopt},
        {"no present group", false, {"fish"}, std::nullopt},
    };
    for (const auto& c : cases)
        for (float floor : {0.0f, 0.5f}) {
            CardScope scope;
            scope.breed_cards = c.breeds;
            scope.fams = c.fams;
            scope.catalog = c.catalog;
            expect_twins(lib.c, ix, scope, groups, floor, std::string(c.name) + " @" + std::to_string(floor));
        }
    // The figures worked out by hand above hold on the index road too.
    auto mem = agg::species_cards_value(ix, CardScope{}, {}, 0.5f);
    ASSERT_TRUE(mem);
    EXPECT_EQ((*mem)["validatedPhotos"], 2);  // c and g
    EXPECT_EQ(by_sci(*mem, "Sitta europaea")["covers"][0]["bbox"]["x"], static_cast<double>(0.2f));
    // g and h tie at rating 2 after a: the id text orders them.
    EXPECT_EQ(by_sci(*mem, kTit)["covers"][1]["lrId"], "g");
    EXPECT_EQ(by_sci(*mem, kTit)["covers"][2]["lrId"], "h");
    CardScope with_breeds;
    with_breeds.breed_cards = true;
    mem = agg::species_cards_value(ix, with_breeds, {}, 0.5f);
    ASSERT_TRUE(mem);
    std::map<std::string, int> dogs;
    for (const auto& card : (*mem)["cards"])
        if (card["sci"] == "Canis lupus") dogs[card["breed"].get<std::string>()] = card["photos"].get<int>();
    EXPECT_EQ(dogs, (std::map<std::string, int>{{"Labrador", 2}, {"none", 3}}));
    EXPECT_EQ((*mem)["count"], 3);  // tit, nuthatch, dog
}

// The generated library with the rows at a library's edges and a few
// more: both roads give the same page for a table of scopes.
TEST(SpeciesCardsTwins, TheGeneratedLibraryOnBothRoads) {
    CardsDb lib;
    const int photos = quillo_test::kSanitized ? 150 : 400;
    ASSERT_TRUE(quillo_tools::fill_listing_db(lib.c, {photos, 3 * photos}));
    ASSERT_TRUE(quillo_tools::add_listing_edge_rows(lib.c));
    // The index keys a box by its validated species alone, and only once
    // validated; the database also reads a validated form, and the
    // species of a box not validated yet: those rows are left out here.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_form = NULL"));
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET validated_species = NULL "
                           "WHERE COALESCE(state, '') NOT IN ('validated', 'overridden')"));
    // The index never holds boxes whose photo is gone.
    ASSERT_TRUE(lib.c.exec("DELETE FROM detections WHERE image_id IS NULL OR image_id NOT IN (SELECT id FROM images)"));
    // Keep out what the roads may tell apart: a card's boxes agree on its
    // texts when a validated box shows the validated species' own
    // candidates first.
    ASSERT_TRUE(lib.c.exec("UPDATE detections SET candidates_geo = NULL WHERE state IN ('validated', 'overridden')"));
    const std::string dog = cand("Mammalia", "Canidae", "Canis", "lupus", 0.9, "Grey Wolf");
    int n = 0;
    for (const std::optional<std::string>& breed : std::vector<std::optional<std::string>>{
             "Labrador", " Labrador ", "Wolf", "wolf", std::nullopt}) {
        const auto p = lib.photo("zdog" + std::to_string(n++), "Main", 1, false, 1, "2024-02-02 09:00:00", "Camargue",
                                 "FR");
        lib.box(p, {.candidates = dog, .aes = 0.25, .x = 0.1, .y = 0.1, .w = 0.2, .h = 0.2, .breed = breed,
                    .animal_class = "mammal"});
    }
    const std::string teal = R"([{"label":"Anas sp.","taxonomy":{"class":"Aves","family":"Anatidae"}}])";
    for (const char* id : {"ztie4", "ztie2", "ztie3", "ztie1"}) {
        const auto p = lib.photo(id, "Trips", 2, false, 0, std::nullopt, std::nullopt);
        lib.box(p, {.candidates = teal, .aes = 0.5, .x = 0.3, .y = 0.3, .w = 0.3, .h = 0.3});
    }
    const auto nan_corner = lib.photo("znan", "Trips", 4, true, 0, std::nullopt, std::nullopt);
    lib.box(nan_corner, {.candidates = teal, .aes = 0.9, .x = 0.3, .w = 0.3, .h = 0.3});
    const HomeIndex ix = build_index(lib.c);

    const auto bird_map = coll::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    const coll::GearGroupMap maps[] = {bird_map, coll::GearGroupMap{}};
    std::vector<std::pair<std::string, CardScope>> scopes(8);
    scopes[0].first = "all";
    scopes[1].first = "catalog";
    scopes[1].second.catalog = "Main";
    scopes[2].first = "places";
    scopes[2].second.places = {"France"};
    scopes[3].first = "window";
    scopes[3].second.from = "2024-01-01";
    scopes[3].second.to = "2024-06-30";
    scopes[4].first = "lens";
    scopes[4].second.lens = {"RF800mm"};
    scopes[5].first = "birds";
    scopes[5].second.fams = {"bird"};
    scopes[6].first = "known and unknown groups";
    scopes[6].second.fams = {"mammal", "nothing"};
    scopes[7].first = "no present group";
    scopes[7].second.fams = {"nothing"};
    // Every scope with and without breed cards; the groups matter only
    // under a families list, so the second map runs only there.
    for (std::size_t m = 0; m < std::size(maps); ++m)
        for (auto [name, scope] : scopes) {
            if (m > 0 && scope.fams.empty()) continue;
            for (const auto& [breeds, floor] : {std::pair{false, 0.5f}, std::pair{true, 0.0f}}) {
                scope.breed_cards = breeds;
                expect_twins(lib.c, ix, scope, maps[m], floor,
                             fmt::format("{} map {} breeds {} floor {}", name, m, breeds, floor));
            }
        }
    // The page is not empty where it should not be.
    auto all = agg::species_cards_value(ix, CardScope{}, bird_map, 0.5f);
    ASSERT_TRUE(all);
    EXPECT_GT((*all)["cards"].size(), 10u);
    EXPECT_EQ(by_sci(*all, "Anas sp.")["covers"].size(), 3u);
}

}  // namespace
