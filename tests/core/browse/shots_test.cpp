// Grid rows read from the database, the shots they make, the photo orders,
// and the grouping, ordering and limit of a whole result.
#include "core/browse/shots.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/review/collections/binomial.h"
#include "core/taxonomy/species_current.h"
#include "support/migrated_db.h"

using namespace std::string_literals;
namespace br = quillo_core::browse;
namespace db = quillo_core::db;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string cand(const std::string& genus, const std::string& epithet, const std::string& cls = "Aves",
                 std::optional<std::string> common = std::nullopt, double confidence = 0.8) {
    nlohmann::json c = {{"label", genus + " " + epithet},
                        {"confidence", confidence},
                        {"taxonomy", {{"class", cls}, {"order", " Passeriformes "}, {"family", "Paridae"},
                                      {"genus", genus}, {"species", epithet}}}};
    if (common) c["commonName"] = *common;
    return nlohmann::json::array({c}).dump();
}

br::ShotRaw raw(std::string lr_id, std::string candidates = "[]", std::string state = "to_review") {
    br::ShotRaw r;
    r.lr_id = std::move(lr_id);
    r.candidates = std::move(candidates);
    r.state = std::move(state);
    return r;
}

// ------------------------------------------------------------ reading rows

class ShotRawRead : public testing::Test {
protected:
    quillo_core::Result<br::ShotRaw> read(const std::string& select) {
        auto row = db_.c.query_row("SELECT " + select);
        EXPECT_TRUE(row && *row) << select << ": " << (row ? "no row" : row.error().to_string());
        if (!row || !*row) return quillo_core::fail("no row");
        return br::shot_raw_from_row(**row);
    }
    quillo_test::MigratedDb db_;
};

TEST_F(ShotRawRead, EveryColumnByPosition) {
    auto r = read(
        "'p1', 'Paris', 'France', 'FR', CAST(TIMESTAMP '2024-05-01 10:00:00' AS VARCHAR), 'validated', "
        "'Parus major', '[]', 0.5::DOUBLE, 4, 'Red', 'Make', 'Model', 'Lens', 400.0::DOUBLE, '800', 'f/5.6', "
        "'1/1000', 0.7::REAL, 0.1::REAL, 0.2::REAL, 0.3::REAL, 0.4::REAL, 'bird', 'A/B/p1.jpg', 0.25::REAL, true, "
        "'Main', 42::BIGINT, 3, -2, 0.95::REAL, 'lab', 0.6::REAL, 'sharp', '{\"class\":\"Aves\"}'");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->lr_id, "p1");
    EXPECT_EQ(r->location, "Paris");
    EXPECT_EQ(r->country, "France");
    EXPECT_EQ(r->country_code, "FR");
    EXPECT_EQ(r->captured_at, "2024-05-01 10:00:00");
    EXPECT_EQ(r->state, "validated");
    EXPECT_EQ(r->validated, "Parus major");
    EXPECT_EQ(r->candidates, "[]");
    EXPECT_EQ(r->rating, 4);
    EXPECT_EQ(r->color_label, "Red");
    EXPECT_EQ(r->gear, (br::ShotGear{400.0, "Make", "Model", "Lens", "800", "f/5.6", "1/1000"}));
    EXPECT_EQ(r->iucn_rarity, 0.7f);
    EXPECT_EQ(r->bbox, (br::Bbox{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(r->animal_class, "bird");
    EXPECT_EQ(r->lr_path, "A/B/p1.jpg");
    EXPECT_EQ(r->aesthetics, 0.25f);
    EXPECT_EQ(r->edited, true);
    EXPECT_EQ(r->catalog, "Main");
    EXPECT_EQ(r->detection_id, 42);
    EXPECT_EQ(r->thumb_version, 3u);
    EXPECT_EQ(r->display_version, 0u);  // negative stored version
    EXPECT_EQ(r->rtdetr_confidence, 0.95f);
    EXPECT_EQ(r->breed, "lab");
    EXPECT_EQ(r->breed_prob, 0.6f);
    EXPECT_EQ(r->focus_label, "sharp");
    EXPECT_EQ(r->validated_taxonomy, R"({"class":"Aves"})");
}

TEST_F(ShotRawRead, RequiredColumnsAndDefaults) {
    // Eight columns only: every later field at its default.
    auto eight = read("'p', NULL, NULL, NULL, NULL, 'to_review', NULL, '[]'");
    ASSERT_TRUE(eight) << eight.error().to_string();
    EXPECT_FALSE(eight->location || eight->country || eight->country_code || eight->captured_at || eight->validated);
    EXPECT_EQ(eight->gear, br::ShotGear{});
    EXPECT_FALSE(eight->bbox || eight->rating || eight->edited || eight->detection_id);
    EXPECT_EQ(eight->thumb_version, 0u);
    EXPECT_EQ(eight->iucn_rarity, 0.0f);
    EXPECT_EQ(eight->aesthetics, 0.0f);

    const char* rejected[] = {
        "'p', NULL, NULL, NULL, NULL, NULL, NULL, '[]'",          // NULL state
        "'p', NULL, NULL, NULL, NULL, 'to_review', NULL, NULL",   // NULL candidates
        "NULL, NULL, NULL, NULL, NULL, 'to_review', NULL, '[]'",  // NULL photo id
        "7, NULL, NULL, NULL, NULL, 'to_review', NULL, '[]'",     // a number for the id
        "'p', 3, NULL, NULL, NULL, 'to_review', NULL, '[]'",      // a number for the location
        "'p', NULL, NULL, NULL, NULL, 'to_review', NULL",         // seven columns
    };
    for (const char* sel : rejected) EXPECT_FALSE(read(sel)) << sel;

    // Later columns of another type, partial boxes, a rating beyond 32 bits:
    // defaults, never a rejected row.
    auto odd = read(
        "'p', NULL, NULL, NULL, NULL, 'to_review', NULL, '[]', NULL, 9999999999, 5, NULL, NULL, NULL, 'wide', NULL, "
        "NULL, NULL, 'high', 0.1::REAL, NULL, 0.3::REAL, 0.4::REAL, NULL, NULL, NULL, 'yes', NULL, 'x', 'v'");
    ASSERT_TRUE(odd) << odd.error().to_string();
    EXPECT_FALSE(odd->rating);
    EXPECT_FALSE(odd->color_label);
    EXPECT_FALSE(odd->gear.focal_mm);
    EXPECT_EQ(odd->iucn_rarity, 0.0f);
    EXPECT_FALSE(odd->bbox);
    EXPECT_FALSE(odd->edited);
    EXPECT_FALSE(odd->detection_id);
    EXPECT_EQ(odd->thumb_version, 0u);
}

TEST(ShotRaw, CandidatesParsedOnceAndNonArraysEmpty) {
    auto r = raw("p", cand("Parus", "major"));
    const auto* first = &r.parsed_candidates();
    EXPECT_EQ(first->size(), 1u);
    EXPECT_EQ(&r.parsed_candidates(), first);
    r.candidates = "[]";  // already parsed: the kept list stays
    EXPECT_EQ(r.parsed_candidates().size(), 1u);
    for (const char* text : {"{\"label\":\"x\"}", "not json", "", "3"})
        EXPECT_TRUE(raw("p", text).parsed_candidates().empty()) << text;
}

// ------------------------------------------------------------ one photo

TEST(ShotPhoto, TheRepresentative) {
    struct Case {
        const char* name;
        std::vector<br::ShotRaw> rows;
        std::size_t want;
    };
    auto with = [](br::ShotRaw r, std::optional<int> rating, std::optional<bool> edited, float aes) {
        r.rating = rating;
        r.edited = edited;
        r.aesthetics = aes;
        return r;
    };
    const Case cases[] = {
        {"a decided box", {raw("p"), raw("p", "[]", "validated"), raw("p")}, 1},
        {"overridden counts as decided", {raw("p"), raw("p", "[]", "overridden")}, 1},
        {"rating first", {with(raw("p", "[]", "validated"), 2, true, 0.9f), with(raw("p"), 3, false, 0)}, 1},
        {"ratings clamped to 0..5", {with(raw("p"), 5, false, 0), with(raw("p"), 7, false, 0.5f)}, 1},
        {"7 ties 5: aesthetics", {with(raw("p"), 7, false, 0.5f), with(raw("p"), 5, false, 0.1f)}, 0},
        {"negative as absent", {with(raw("p"), std::nullopt, false, 0), with(raw("p"), -3, false, 0.5f)}, 1},
        {"edited before decided", {raw("p", "[]", "validated"), with(raw("p"), std::nullopt, true, 0)}, 1},
        {"full tie keeps the first", {raw("p"), raw("p"), raw("p")}, 0},
        {"NaN never wins", {with(raw("p"), 1, false, 0.2f), with(raw("p"), 1, false, kNaN)}, 0},
        {"a number beats NaN", {with(raw("p"), 1, false, kNaN), with(raw("p"), 1, false, 0.2f)}, 1},
        {"higher aesthetics", {with(raw("p"), 1, false, 0.2f), with(raw("p"), 1, false, 0.3f),
                               with(raw("p"), 1, false, 0.25f)}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(br::representative_of(c.rows), c.want) << c.name;
}

TEST(ShotPhoto, SpeciesOfAPhoto) {
    std::vector<br::ShotRaw> rows;
    rows.push_back(raw("p", cand("Parus", "major", "Aves", "Great tit")));
    rows.back().breed = "b1";
    rows.back().bbox = br::Bbox{0.1f, 0.1f, 0.2f, 0.2f};
    rows.push_back(raw("p", cand("Sitta", "europaea"), "validated"));
    rows.back().validated = "Sitta europaea (Nuthatch)";
    rows.back().validated_taxonomy = R"({"class":" Aves ","order":"","family":"Sittidae","genus":"Sitta"})";
    rows.push_back(raw("p", cand("Parus", "major")));
    rows.back().breed = "b2";
    rows.back().breed_prob = 0.4f;
    rows.push_back(raw("p", cand("Parus", "major")));
    rows.back().breed = "b1";
    // A label without a scientific name, beside the same label with one.
    rows.push_back(raw("p", R"([{"commonName":"Great tit"}])"));
    rows.push_back(raw("p", "[]"));  // nothing to name

    const auto species = br::species_in_photo(rows, 1);
    ASSERT_EQ(species.size(), 3u);
    EXPECT_EQ(species[0], (br::ShotSpecies{"Nuthatch", "Sitta europaea", 1, std::nullopt, std::nullopt,
                                           std::nullopt, {}, {"Aves", "Sittidae"}}));
    EXPECT_EQ(species[1], (br::ShotSpecies{"Great tit", "Parus major", 3, br::Bbox{0.1f, 0.1f, 0.2f, 0.2f}, "b1",
                                           std::nullopt, {"b1", "b2"}, {"Aves", "Passeriformes", "Paridae"}}));
    EXPECT_EQ(species[2], (br::ShotSpecies{"Great tit", std::nullopt, 1, std::nullopt, std::nullopt,
                                           std::nullopt, {}, {}}));

    // A decided box whose validated taxonomy names no rank, or is not JSON,
    // takes the ranks of its top candidate.
    for (const char* taxonomy : {R"({"class":"  "})", "not json"}) {
        std::vector<br::ShotRaw> one{raw("p", cand("Parus", "major", "Aves"), "validated")};
        one[0].validated = "Parus major";
        one[0].validated_taxonomy = taxonomy;
        EXPECT_EQ(br::species_in_photo(one, 0).at(0).ranks,
                  (std::vector<std::string>{"Aves", "Passeriformes", "Paridae"}))
            << taxonomy;
    }
}

TEST(ShotPhoto, RowsToShot) {
    std::vector<br::ShotRaw> rows{raw("p", "[]"), raw("p", cand("Parus", "major", " Aves", "Great tit", 0.75))};
    rows[1].lr_path = "  /Volumes/Photos/2024/p.NEF ";
    rows[1].rating = 4;
    rows[1].thumb_version = 2;
    rows[1].detection_id = 9;
    rows[1].gear.lens = "L";
    const auto s = br::shot_from_rows(rows, 1);
    EXPECT_EQ(s.lr_id, "p");
    EXPECT_EQ(s.label, "Great tit");
    EXPECT_EQ(s.sci, "Parus major");
    EXPECT_EQ(s.top_class, " Aves");  // as stored, not trimmed
    EXPECT_EQ(s.top_confidence, 0.75f);
    EXPECT_FALSE(s.confirmed);
    EXPECT_EQ(s.file_name, "p.NEF");
    EXPECT_EQ(s.dir, "/Volumes/Photos/2024");
    EXPECT_EQ(s.rating, 4);
    EXPECT_EQ(s.thumb_version, 2u);
    EXPECT_EQ(s.detection_id, 9);
    EXPECT_EQ(s.gear.lens, "L");
    EXPECT_EQ(s.species_all.size(), 1u);

    // No candidates: no class, no confidence; a text confidence is none.
    const auto bare = br::shot_from_rows({raw("q", R"([{"confidence":"0.9","taxonomy":{"class":3}}])", "overridden")},
                                         0);
    EXPECT_EQ(bare.top_class, "");
    EXPECT_FALSE(bare.top_confidence);
    EXPECT_TRUE(bare.confirmed);
    EXPECT_FALSE(bare.file_name || bare.dir);
}

TEST(ShotPhoto, FileNameAndFolder) {
    struct Case {
        std::optional<std::string> path, base, dir;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"p.jpg", "p.jpg", std::nullopt},
        {"/p.jpg", "p.jpg", "/"},
        {"\\p.jpg", "p.jpg", "\\"},
        {"a/b/p.jpg", "p.jpg", "a/b"},
        {"C:\\Photos\\2024\\p.jpg", "p.jpg", "C:\\Photos\\2024"},
        {"a\\b/p.jpg", "p.jpg", "a\\b"},
        {"a/b/", "", "a/b"},
        {" a/p.jpg\t", "p.jpg", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(br::basename_of(c.path), c.base) << c.path.value_or("(none)");
        EXPECT_EQ(br::dirname_of(c.path), c.dir) << c.path.value_or("(none)");
    }
}

// ------------------------------------------------------------ orders

std::vector<br::OrderView> order_facts(std::vector<std::string>& ids, std::vector<std::string>& times) {
    const std::optional<int> ratings[] = {std::nullopt, 0, 5, 7};
    const std::optional<bool> edits[] = {std::nullopt, false, true};
    const float scores[] = {0.0f, 0.5f, kNaN, kInf, -kInf};
    const char* caps[] = {nullptr, "2024-05-01 10:00:00", "2023-01-01 00:00:00"};
    std::vector<br::OrderView> out;
    ids.reserve(1000);
    times.reserve(1000);
    int n = 0;
    for (auto r : ratings)
        for (auto e : edits)
            for (float rar : scores)
                for (float aes : {0.5f, kNaN, kInf})
                    for (const char* cap : caps) {
                        ids.push_back(fmt::format("p{}", n++ % 7));  // repeated ids
                        br::OrderView v;
                        v.rating = r;
                        v.edited = e;
                        v.iucn_rarity = rar;
                        v.aesthetics = aes;
                        v.lr_id = ids.back();
                        if (cap) {
                            times.emplace_back(cap);
                            v.captured_at = std::string_view(times.back());
                        }
                        out.push_back(v);
                    }
    return out;
}

TEST(OrderPhotos, AStrictWeakOrderingInEveryMode) {
    std::vector<std::string> ids, times;
    const auto facts = order_facts(ids, times);
    ASSERT_LE(ids.size(), 1000u);
    for (std::uint8_t mode = 0; mode <= 5; ++mode) {
        auto less = [&](const br::OrderView& a, const br::OrderView& b) { return br::order_photos(mode, a, b) < 0; };
        auto incomparable = [&](const br::OrderView& a, const br::OrderView& b) { return !less(a, b) && !less(b, a); };
        for (const auto& a : facts) {
            ASSERT_FALSE(less(a, a)) << int(mode);
            for (const auto& b : facts) {
                ASSERT_FALSE(less(a, b) && less(b, a)) << int(mode);
                ASSERT_EQ(br::order_photos(mode, a, b) < 0, br::order_photos(mode, b, a) > 0) << int(mode);
            }
        }
        // Transitivity of the order and of incomparability, over a sample of
        // triples (all of them would be 540^3).
        std::mt19937 rng(mode);
        std::uniform_int_distribution<std::size_t> pick(0, facts.size() - 1);
        for (int k = 0; k < 200000; ++k) {
            const auto &a = facts[pick(rng)], &b = facts[pick(rng)], &c = facts[pick(rng)];
            if (less(a, b) && less(b, c)) {
                ASSERT_TRUE(less(a, c)) << int(mode);
            }
            if (incomparable(a, b) && incomparable(b, c)) {
                ASSERT_TRUE(incomparable(a, c)) << int(mode);
            }
        }
    }
}

// Every pair, in every mode: an order is a strict weak ordering exactly
// when "a before b" holds just when fewer facts come before a than before
// b, so the counts check irreflexivity, asymmetry and both transitivities
// over all triples without visiting them.
TEST(OrderPhotos, EveryPairRanksByOneKey) {
    std::vector<std::string> ids, times;
    const auto facts = order_facts(ids, times);
    for (std::uint8_t mode = 0; mode <= 5; ++mode) {
        std::vector<std::vector<bool>> less(facts.size(), std::vector<bool>(facts.size()));
        std::vector<std::size_t> before(facts.size(), 0);
        for (std::size_t a = 0; a < facts.size(); ++a)
            for (std::size_t b = 0; b < facts.size(); ++b)
                if ((less[a][b] = br::order_photos(mode, facts[a], facts[b]) < 0)) ++before[b];
        std::size_t wrong = 0;
        for (std::size_t a = 0; a < facts.size(); ++a)
            for (std::size_t b = 0; b < facts.size(); ++b)
                if (less[a][b] != (before[a] < before[b]) && ++wrong <= 5)
                    ADD_FAILURE() << "mode " << int(mode) << ": facts " << a << " and " << b;
        EXPECT_EQ(wrong, 0u) << int(mode);
    }
}

TEST(OrderPhotos, EachModesOrder) {
    auto view = [](std::string_view id, std::optional<std::string_view> cap, std::optional<int> rating = {},
                   float rarity = 0, float aes = 0, std::optional<bool> edited = {}) {
        br::OrderView v;
        v.lr_id = id;
        v.captured_at = cap;
        v.rating = rating;
        v.iucn_rarity = rarity;
        v.aesthetics = aes;
        v.edited = edited;
        return v;
    };
    const std::vector<br::OrderView> photos = {
        view("c", std::nullopt, 5, 0.2f, 0.9f),
        view("a", std::nullopt, 7, kNaN, 0.1f),
        view("e", "2024-01-01 00:00:00", std::nullopt, 0.9f, 0.5f, true),
        view("d", "2024-06-01 00:00:00", 5, 0.2f, kNaN),
        view("b", "2024-06-01 00:00:00", 3, 0.5f, 0.9f, false),
        view("f", "2023-06-01 00:00:00", 5, 0.2f, 0.3f, true),
    };
    const std::pair<std::uint8_t, std::string> cases[] = {
        {0, "bdefac"},  // newest, no capture time last by id
        {1, "febdac"},  // oldest; equal times by id
        {2, "adfcbe"},  // 7 before 5; then newest
        {3, "ebdfca"},  // rarity, NaN last
        {4, "afcdbe"},  // rating, edited, aesthetics (NaN lowest), newest
        {9, "afcdbe"},  // any higher mode is the best order
    };
    for (const auto& [mode, want] : cases) {
        auto sorted = photos;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](const auto& a, const auto& b) { return br::order_photos(mode, a, b) < 0; });
        std::string got;
        for (const auto& v : sorted) got += v.lr_id;
        EXPECT_EQ(got, want) << int(mode);
    }
}

// ------------------------------------------------------------ whole results

TEST(ShotsFromRaws, GroupedOrderedAndLimited) {
    std::vector<br::ShotRaw> rows;
    for (int k = 0; k < 25; ++k) {
        for (int box = 0; box < 1 + k % 3; ++box) {
            rows.push_back(raw(fmt::format("p{:02}", k), cand("Parus", "major")));
            rows.back().captured_at = fmt::format("2024-01-{:02} 00:00:00", 1 + k);
            rows.back().rating = box;  // the last box of each photo is its representative
            rows.back().detection_id = k * 10 + box;
        }
    }
    std::mt19937 rng(7);
    std::shuffle(rows.begin(), rows.end(), rng);
    // Rows of one photo keep their arrival order, whatever the shuffle did.
    br::BrowseFilter f;
    f.order = 1;
    for (auto [limit, count] : {std::pair<std::optional<std::size_t>, std::size_t>{10, 10}, {0, 0}, {25, 25},
                                {100, 25}, {std::nullopt, 25}}) {
        f.limit = limit;
        auto [shots, total] = br::shots_from_raws_with_total(rows, f);
        EXPECT_EQ(total, 25u);
        ASSERT_EQ(shots.size(), count);
        for (std::size_t k = 0; k < shots.size(); ++k) {
            EXPECT_EQ(shots[k].lr_id, fmt::format("p{:02}", k));
            EXPECT_EQ(shots[k].detection_id, std::int64_t(k) * 10 + std::int64_t(k % 3));
            EXPECT_EQ(shots[k].species_all.at(0).count, 1 + k % 3);
        }
    }
    f.order = 0;
    f.limit = 1;
    EXPECT_EQ(br::shots_from_raws_with_total(rows, f).first.at(0).lr_id, "p24");
}

TEST(ShotsFromRaws, DistinctSpecies) {
    std::vector<br::ShotRaw> rows{raw("a", cand("Parus", "major")), raw("b", cand("Parus", "major")),
                                  raw("b", cand("Sitta", "europaea")), raw("c", "[]", "validated"),
                                  raw("d", "[]", "validated"), raw("e", R"([{"commonName":"Tit"}])")};
    rows[3].validated = "Corvus sp.";
    rows[4].validated = "Corvus corax (Raven)";
    EXPECT_EQ(br::distinct_species_from_raws(rows), 3u);
    EXPECT_EQ(br::distinct_species_from_raws({}), 0u);
}

}  // namespace

namespace {

// The species count reads each box's scientific name from its top
// candidate; candidate texts of every shape give the name the whole list
// gives, or none when the text is not a JSON array.
TEST(ShotsFromRaws, DistinctSpeciesOverOddCandidateTexts) {
    const std::string tit = R"({"taxonomy":{"genus":"Parus","species":"major"}})";
    struct Case {
        std::string candidates;
        std::string state;
        std::optional<std::string> validated;
        std::uint64_t species;
    };
    const Case cases[] = {
        {"[" + tit + "]", "to_review", std::nullopt, 1},
        {" \n[ " + tit + " , {\"x\":[1,2]} ]\t", "to_review", std::nullopt, 1},
        {"[" + tit + ", 1, \"a\", null]", "to_review", std::nullopt, 1},
        // Brackets, commas and escaped quotes inside strings of the first one.
        {R"([{"label":"a \" ], {","taxonomy":{"genus":"Sitta","species":"europaea"}}, {}])", "to_review",
         std::nullopt, 1},
        {R"([{"taxonomy":{"genus":"A\\","species":"b"}}])", "to_review", std::nullopt, 1},
        // Not an array, or not JSON at all: no name.
        {"[" + tit + ",]", "to_review", std::nullopt, 0},
        {"[" + tit + "] x", "to_review", std::nullopt, 0},
        {"[" + tit, "to_review", std::nullopt, 0},
        {tit, "to_review", std::nullopt, 0},
        {"null", "to_review", std::nullopt, 0},
        {"", "to_review", std::nullopt, 0},
        {"[1, " + tit + "]", "to_review", std::nullopt, 0},  // the first element decides
        {"[]", "to_review", std::nullopt, 0},
        {"\xEF\xBB\xBF[" + tit + "]", "to_review", std::nullopt, 1},  // a byte-order mark, as JSON readers skip
        // A decided box named by its validated species needs no candidate;
        // one whose validated text has no name before "(" falls back to them.
        {"{bad", "validated", "Corvus corax (Raven)", 1},
        {"[" + tit + "]", "validated", " (Raven)", 1},
        {"{bad", "validated", " (Raven)", 0},
        {"[" + tit + "]", "to_review", "Corvus corax", 1},  // undecided: the candidate names it
    };
    for (const auto& c : cases) {
        std::vector<br::ShotRaw> rows{raw("p", c.candidates, c.state)};
        rows[0].validated = c.validated;
        EXPECT_EQ(br::distinct_species_from_raws(rows), c.species) << c.candidates << " " << c.state;
        // The same once the candidates were parsed by an earlier pass.
        (void)rows[0].parsed_candidates();
        EXPECT_EQ(br::distinct_species_from_raws(rows), c.species) << c.candidates << " parsed";
    }
    // Two rows naming one species count once.
    std::vector<br::ShotRaw> two{raw("p", "[" + tit + "]"), raw("q", "[" + tit + ", 2]")};
    EXPECT_EQ(br::distinct_species_from_raws(two), 1u);
}

}  // namespace

namespace {

// A whole library's count: the names are gathered in parts, so a name in
// every part, one only in the last rows and one only in the first must
// each count once; rank levels, undecodable texts and nameless boxes
// spread over every part count for nothing.
TEST(ShotsFromRaws, DistinctSpeciesOverAWholeLibrary) {
    constexpr int kSpecies = 37;
    constexpr std::size_t kRows = 130'000;
    std::vector<br::ShotRaw> rows;
    rows.reserve(kRows + 2);
    rows.push_back(raw("first", cand("Sitta", "europaea")));
    for (std::size_t k = 0; k < kRows; ++k) {
        const std::string id = fmt::format("p{}", k / 3);
        switch (k % 5) {
            case 0: rows.push_back(raw(id, "{not json")); break;
            case 1: rows.push_back(raw(id, "[]", "validated")); rows.back().validated = "Corvus sp."; break;
            case 2: rows.push_back(raw(id, R"([{"commonName":"Tit"}])")); break;
            default: rows.push_back(raw(id, cand("Genus" + std::to_string(k % kSpecies), "epithet"))); break;
        }
    }
    rows.push_back(raw("last", cand("Parus", "major")));
    EXPECT_EQ(br::distinct_species_from_raws(rows), std::uint64_t{kSpecies + 2});
    // The same rows after an earlier pass parsed every candidate list.
    for (const auto& r : rows) (void)r.parsed_candidates();
    EXPECT_EQ(br::distinct_species_from_raws(rows), std::uint64_t{kSpecies + 2});
}

// Equal boxes of one photo, arriving out of box order and between other
// photos' rows: the first box in box order stands for the photo, and the
// shot lists its boxes' species in box order.
TEST(ShotsFromRaws, TiesGoToTheFirstBoxInBoxOrder) {
    std::vector<br::ShotRaw> rows{raw("a", cand("Parus", "major")), raw("b", cand("Sitta", "europaea")),
                                  raw("a", cand("Erithacus", "rubecula")), raw("b", cand("Parus", "major")),
                                  raw("a", cand("Sitta", "europaea"))};
    rows[0].detection_id = 30;
    rows[1].detection_id = 8;
    rows[2].detection_id = 10;
    rows[3].detection_id = 7;
    rows[4].detection_id = 20;
    br::BrowseFilter f;
    f.order = 4;
    auto [shots, total] = br::shots_from_raws_with_total(rows, f);
    EXPECT_EQ(total, 2u);
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[0].lr_id, "a");
    EXPECT_EQ(shots[0].detection_id, 10);
    ASSERT_EQ(shots[0].species_all.size(), 3u);
    EXPECT_EQ(shots[0].species_all[0].sci, "Erithacus rubecula");
    EXPECT_EQ(shots[0].species_all[1].sci, "Sitta europaea");
    EXPECT_EQ(shots[0].species_all[2].sci, "Parus major");
    EXPECT_EQ(shots[1].lr_id, "b");
    EXPECT_EQ(shots[1].detection_id, 7);
}

}  // namespace

namespace {

// The name read from a candidates text without the JSON parser, the parser
// as the oracle: the name the parsed list gives, for every text the reader
// answers, over texts of the program's shape and the same texts cut short
// and with one byte changed or added at every position. The plain shapes
// must be answered without the parser.
TEST(PlainTopBinomial, EqualsTheNameOfTheParsedText) {
    namespace coll = quillo_core::collections;
    struct Case {
        std::string text;
        bool plain;  // read without the parser
    };
    const std::string fox =
        R"j({"label":"Vulpes vulpes (Red Fox)","taxonomy":{"kingdom":"Animalia","class":"Mammalia","family":"Canidae","genus":"Vulpes","species":"vulpes"},"commonName":"Red Fox","confidence":0.7,"catalogId":6})j";
    const std::vector<Case> cases = {
        {"[" + fox + "," + fox + "]", true},
        {cand("Parus", "major", "Aves", "Great Tit", 0.61), true},
        {R"j([{"taxonomy":{"species":"vulpes","genus":"Vulpes"},"label":"x"}])j", true},
        {" \n[ { \"taxonomy\" : { \"genus\" : \"Ardea\" , \"species\" : \"alba\" } } , 1 , -0.5 , true , null ]\r\t",
         true},
        {R"j([{"taxonomy":{"genus":"Ardea","genus":"Egretta","species":"alba","species":"garzetta"}}])j", true},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"taxonomy":{"genus":"Egretta"}}])j", true},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"taxonomy":"none"}])j", true},
        {R"j([{"taxonomy":{"genus":3,"species":"alba"}}])j", true},
        {R"j([{"taxonomy":{"genus":"","species":"alba"}}])j", true},
        {R"j([{"taxonomy":{"genus":"Ardea","species":""}}])j", true},
        {R"j([{"taxonomy":{"genus":"Ardea","species":null}}])j", true},
        {R"j([{"taxonomy":{"genus":"Ardea"}}])j", true},
        {R"j([{"label":"Ardea alba"}])j", true},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba","x":{"genus":"A","species":[{"b":[]}]}}}])j", true},
        {R"j([{"label":"a \" ], {","taxonomy":{"genus":"Sitta","species":"europaea"}}])j", true},
        {"[{\"commonName\":\"Grünspecht \xF0\x9F\xA6\x8A\",\"taxonomy\":{\"genus\":\"Picus\",\"species\":\"viridis\"}}]",
         true},
        {"[{\"taxonomy\":{\"genus\":\"Pícus\",\"species\":\"víridis\"}}]", true},
        {R"j([{"label":"\u00e9\ud83e\udd8a\n","taxonomy":{"genus":"Picus","species":"viridis"}}])j", true},
        {R"j([1,{"taxonomy":{"genus":"Picus","species":"viridis"}}])j", true},
        {"[]", true},
        {" [ ] ", true},
        {"[{}]", true},
        {"[[]]", true},
        // Escapes in what the name is made of, numbers whose size decides,
        // and texts that are not plain arrays: the parser reads them.
        {R"j([{"taxonomy":{"genus":"A\\","species":"b"}}])j", false},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"al\u0062a"}}])j", false},
        {R"j([{"tax\u006fnomy":{"genus":"Ardea","species":"alba"}}])j", false},
        {R"j([{"taxonomy":{"gen\u0075s":"Egretta","genus":"Ardea","species":"alba"}}])j", false},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"confidence":1e999}])j", false},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"confidence":1e-5}])j", false},
        {"[" + std::string(400, '9') + "]", false},
        {"\xEF\xBB\xBF[" + fox + "]", false},
        {"[" + fox + "]\0"s + "x", false},
        {std::string(100, '[') + std::string(100, ']'), false},
        {R"j({"taxonomy":{"genus":"Ardea","species":"alba"}})j", false},
        {"{bad", false},
        {"null", false},
        {"", false},
        {"[" + fox + ",]", false},
        {"[" + fox + "] x", false},
        {"[" + fox, false},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"c":01}])j", false},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"c":"\ud83e"}])j", false},
        {R"j([{"taxonomy":{"genus":"Ardea","species":"alba"},"c":"\udd8a"}])j", false},
        {"[{\"taxonomy\":{\"genus\":\"Ardea\",\"species\":\"alba\"},\"c\":\"\xC0\xAF\"}]", false},
        {"[{\"taxonomy\":{\"genus\":\"Ardea\",\"species\":\"alba\"},\"c\":\"\xED\xA0\x80\"}]", false},
        {"[{\"taxonomy\":{\"genus\":\"Ardea\",\"species\":\"alba\"},\"c\":\"\xF4\x90\x80\x80\"}]", false},
        {"[{\"taxonomy\":{\"genus\":\"Ardea\",\"species\":\"alba\"},\"c\":\"a\tb\"}]", false},
    };
    const auto oracle = [](const std::string& text) { return coll::binomial("to_review", std::nullopt, text); };
    std::size_t answered = 0, asked = 0;
    const auto check = [&](const std::string& text, const std::string& from) {
        ++asked;
        const auto got = br::plain_top_binomial(text);
        if (!got) return;
        ++answered;
        EXPECT_EQ(*got, oracle(text)) << "text: " << text << "\nfrom: " << from;
    };
    const char bytes[] = {'"', '\\', ',', ']', '[', '}', '{', ':', ' ', 'e', '.', '-', '0', '1', 'u', 'x', '\0',
                          '\t', '\x01', '\x80', '\xBF', '\xC3', '\xE0', '\xED', '\xF0', '\xF4', '\xFF'};
    for (const auto& c : cases) {
        const auto got = br::plain_top_binomial(c.text);
        EXPECT_EQ(got.has_value(), c.plain) << c.text;
        if (got) EXPECT_EQ(*got, oracle(c.text)) << c.text;
        for (std::size_t n = 0; n < c.text.size(); ++n) check(c.text.substr(0, n), c.text);
        for (std::size_t at = 0; at <= c.text.size(); ++at)
            for (char b : bytes) {
                std::string changed = c.text, added = c.text;
                if (at < changed.size()) changed[at] = b;
                added.insert(added.begin() + static_cast<std::ptrdiff_t>(at), b);
                check(changed, c.text);
                check(added, c.text);
            }
    }
    // Enough changed texts are still read without the parser for the sweep
    // to check the reader's answers, not only its refusals.
    EXPECT_GT(answered, asked / 10);
}

}  // namespace

namespace {

// The species count over the light read's chunks, under renamed species:
// the count of the names the parsed rows give, each under its current name,
// a renamed and a current name counting once, a rank-level current name
// not at all.
TEST(ShotsFromChunks, CountsTheCurrentNamesOfTheParsedRows) {
    namespace sc = quillo_core::species_current;
    quillo_test::MigratedDb m;
    ASSERT_TRUE(m.c.exec(
        "INSERT INTO species_current VALUES ('Parus caeruleus', 'Cyanistes caeruleus', 'Animalia', 'Chordata', "
        "'Aves', 'Passeriformes', 'Paridae', 'Cyanistes'), ('Foo bar', 'Corvus sp.', 'Animalia', 'Chordata', 'Aves', "
        "'Passeriformes', 'Corvidae', 'Corvus')"));
    sc::install(sc::CurrentMap::load(m.c));
    struct Row {
        std::optional<std::string> state, validated, candidates;
    };
    const std::vector<Row> rows = {
        {"to_review", std::nullopt, cand("Parus", "caeruleus")},
        {"to_review", std::nullopt, cand("Cyanistes", "caeruleus")},
        {"validated", "Parus caeruleus (Blue Tit)", "{bad"},
        {"validated", "  (Red Fox)", cand("Vulpes", "vulpes")},
        {"overridden", "Sitta europaea", "[]"},
        {"to_review", std::nullopt, R"j([{"taxonomy":{"genus":"Pic\u0075s","species":"viridis"}}])j"},
        {"to_review", std::nullopt, "{bad"},
        {"to_review", std::nullopt, cand("Foo", "bar")},
        {"to_review", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, cand("Lanius", "collurio")},
    };
    std::string sql = "SELECT * FROM (VALUES ";
    db::Params binds;
    std::vector<br::ShotRaw> parsed;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        sql += fmt::format("{}(CAST(? AS VARCHAR), CAST(? AS VARCHAR), CAST(? AS VARCHAR), {})", k ? ", " : "", k);
        for (const auto& v : {rows[k].state, rows[k].validated, rows[k].candidates})
            binds.push_back(v ? db::to_value(*v) : db::to_value(std::nullopt));
        if (!rows[k].state || !rows[k].candidates) continue;
        parsed.push_back(raw("p", *rows[k].candidates, *rows[k].state));
        parsed.back().validated = rows[k].validated;
        (void)parsed.back().parsed_candidates();
    }
    sql += ") t(s, v, c, k) ORDER BY k";
    auto res = m.c.query(sql, binds);
    ASSERT_TRUE(res) << res.error().to_string();
    auto chunks = res->chunks();
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    // Cyanistes caeruleus, Vulpes vulpes, Sitta europaea, Picus viridis.
    EXPECT_EQ(br::distinct_species_from_raws(parsed), 4u);
    EXPECT_EQ(br::distinct_species_from_chunks(*chunks), 4u);
    sc::install(std::nullopt);
}

}  // namespace
