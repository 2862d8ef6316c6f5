/*
 * Checks that the in-memory filters of HomeIndex keep the same photos and boxes as the SQL
 * conditions of the same CardScope. FilterLibrary fills a database, adds rows at the filters'
 * bounds and then builds the index, so both sides read the same rows. Each query map becomes a
 * CardScope; photo_set, narrowed by exists_det where that gives an answer, is compared with
 * sql_photos, and det_mask with sql_mask box by box. The other tests cover the scopes photo_set
 * refuses, the date parser, and the memo that photo_set fills.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/home_index/home_index.h"
#include "core/review/card_scope.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

using namespace quillo_core;
using namespace quillo_core::home_index;
using quillo_tauri::server::CardScope;

namespace {

using Query = std::map<std::string, std::string, std::less<>>;

// The index and the SQL must get the same floor, or the two would answer different questions.
constexpr float kFloor = 0.35f;

// The generated library, its edge rows and a few photos at the filters'
// bounds: focal lengths around 400, folders beside "Birds", a capture a
// second before 1970 and on the last minute of a day.
struct FilterLibrary : quillo_test::MigratedDb {
    // Stays empty if the build fails, so a test goes on with no photos after the recorded failure.
    // The constructor uses EXPECT because ASSERT returns from its function, which a constructor
    // does not allow.
    HomeIndex ix = HomeIndex::empty(0);
    FilterLibrary() {
        EXPECT_TRUE(quillo_tools::fill_listing_db(c, {500, 1500}));
        EXPECT_TRUE(quillo_tools::add_listing_edge_rows(c));
        // The SQL species condition reads the candidates without TRY, so
        // the comparison runs without the texts that are not JSON.
        EXPECT_TRUE(c.exec("UPDATE detections SET candidates = '[]' WHERE candidates IN ('{bad', '')"));
        // 'Birds2' starts like 'Birds' but is not below it, and f:4 has no folder, focal length or
        // capture time, so conditions also meet missing values.
        EXPECT_TRUE(c.exec(
            "INSERT INTO images (lr_id, catalog, rel_dir, focal_mm, captured_at, rating) VALUES "
            "('f:1', 'Main', 'Birds', 399.5, TIMESTAMP '2024-02-29 23:59:00', NULL), "
            "('f:2', 'Main', 'Birds/Owls', 400.5, TIMESTAMP '1969-12-31 23:59:59', 1), "
            "('f:3', 'Main', 'Birds2', 400.6, TIMESTAMP '2024-03-01 00:00:00', 2), "
            "('f:4', 'Main', NULL, NULL, NULL, 0)"));
        // Every change to the rows has to come before this: the index holds what it reads here,
        // while the SQL side reads the tables at each query.
        auto built = HomeIndex::build(c, 1);
        EXPECT_TRUE(built) << built.error().to_string();
        if (built) ix = std::move(*built);
    }

    // Only rows below photo_count() are looked at, so a stray bit past the last photo would go
    // unnoticed here; the popcount further down catches that.
    std::set<std::int64_t> ids_of(const Bits& b) const {
        std::set<std::int64_t> out;
        for (std::size_t r = 0; r < ix.photo_count(); ++r)
            if (bit(b, r)) out.insert(ix.photo_id[r]);
        return out;
    }

    // The photos the SQL conditions of the scope keep.
    std::set<std::int64_t> sql_photos(const CardScope& s) {
        auto binds = s.binds(kFloor);
        // The first bind has no placeholder in the query below. The rest are positional: those of
        // clause() come first, then those of exists_det_clause(), in the order the two texts are
        // joined.
        binds.erase(binds.begin());
        quillo_tauri::server::append_binds(binds, s.exists_det_binds(kFloor));
        auto r = c.query("SELECT i.id FROM images i WHERE 1=1" + s.clause() + s.exists_det_clause(),
                         quillo_tauri::server::to_params(binds));
        EXPECT_TRUE(r) << r.error().to_string();
        std::set<std::int64_t> out;
        if (r) {
            EXPECT_TRUE(r->for_each([&](const db::Row& row) {
                out.insert(row.i64(0));
                return true;
            }));
        }
        return out;
    }

    // Per detection row of the index (photo, then id), whether the SQL box
    // conditions keep it.
    std::vector<bool> sql_mask(const CardScope& s) {
        // The leading TRUE lets the conditions be appended, or be absent. A condition on a missing
        // value gives NULL, which COALESCE turns to FALSE, as a WHERE would drop the row. The join
        // and the sort give the boxes and order of the index, so element d is the same box on both
        // sides.
        auto r = c.query("SELECT COALESCE(TRUE" + s.det_clause("d") +
                             ", FALSE) FROM detections d JOIN images i ON i.id = d.image_id ORDER BY d.image_id, d.id",
                         quillo_tauri::server::to_params(s.det_binds()));
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<bool> out;
        if (r) {
            EXPECT_TRUE(r->for_each([&](const db::Row& row) {
                out.push_back(row.boolean(0));
                return true;
            }));
        }
        return out;
    }
};

TEST(HomeIndexFilters, ScopesKeepWhatTheSqlConditionsKeep) {
    FilterLibrary lib;
    // In the values '|' separates alternatives, and a comparison is written as operator, colon,
    // number, as in ">=:4".
    struct Case {
        const char* name;
        Query q;
    } cases[] = {
        {"nothing", {}},
        {"catalog", {{"catalog", "Trips"}}},
        {"unknown catalog", {{"catalog", "Nowhere"}}},
        {"from", {{"from", "2024-02-29"}}},
        {"to the last minute of a day", {{"to", "2024-02-29"}}},
        {"a month", {{"from", "2024-03"}, {"to", "2024-03"}}},
        {"before 1970", {{"to", "1969-12-31"}}},
        {"lens known and unknown", {{"lens", "RF800mm|no such lens"}}},
        {"lens unknown", {{"lens", "no such lens"}}},
        {"camera", {{"camera", "EOS R5|X-T5"}}},
        {"places", {{"places", "Camargue|Nairobi"}}},
        {"a country", {{"country", "Georgia"}}},
        {"qualified places", {{"places", "Saint-Pierre (BE)|Amboseli (KE)"}}},
        {"a plain place in two countries", {{"places", "Saint-Pierre"}}},
        {"rating Ge 4", {{"rating", ">=:4"}}},
        {"rating Le 2", {{"rating", "<=:2"}}},
        {"rating Lt 1", {{"rating", "<:1"}}},
        {"colors", {{"colors", "Red|blue"}}},
        {"format RAW", {{"format", "RAW"}}},
        {"format none", {{"format", "JPEG"}}},
        {"focal Eq 400", {{"focal_op", "="}, {"focal_min", "400"}}},
        {"focal Gt", {{"focal_op", ">"}, {"focal_min", "500"}}},
        {"focal Lt", {{"focal_op", "<"}, {"focal_min", "500"}}},
        {"focal between", {{"focal_op", "between"}, {"focal_min", "23"}, {"focal_max", "500"}}},
        {"folder Birds", {{"dir", "Birds"}}},
        {"folder kenya", {{"dir", "kenya"}}},
        {"session", {{"session", "1"}}},
        {"individuals Eq 0", {{"individuals", "=:0"}}},
        {"individuals Ge 2", {{"individuals", ">=:2"}}},
        {"species count Gt 1", {{"species_count", ">:1"}}},
        {"species", {{"species", "Vulpes vulpes|Circus cyaneus"}}},
        {"breeds", {{"breeds", "BEAGLE|Bichon frisé"}}},
        {"text places", {{"text_places", "Camargue|Tbilisi (GE)"}}},
        {"iucn", {{"iucn", "CR|VU"}}},
        {"iucn LC only", {{"iucn", "LC"}}},
        {"focus", {{"focus", "soft"}}},
        {"ident_conf", {{"ident_conf", "0.6"}}},
        {"species with ident_conf", {{"species", "Canis lupus|Red Deer"}, {"ident_conf", "0.2"}}},
        {"combined",
         {{"catalog", "Folder"}, {"camera", "EOS R5|EOS R7"}, {"rating", ">=:1"}, {"from", "2024-01-01"},
          {"iucn", "EN|VU"}, {"focus", "sharp|soft"}}},
        {"combined photo facets",
         {{"lens", "RF100-500mm"}, {"places", "Camargue"}, {"colors", "red"}, {"individuals", ">=:1"}}},
    };
    // Two sides that both keep nothing also agree, so the cases with a non-empty SQL answer are
    // counted; at least 30 of the 40 must have one.
    std::size_t kept_somewhere = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CardScope s = CardScope::from_params(c.q);
        auto photos = lib.ix.photo_set(s, kFloor);
        ASSERT_TRUE(photos);
        // Both sets have one bit per photo in the same word layout, so a word-by-word AND leaves
        // the photos that pass the photo conditions and also have a matching box.
        if (auto ex = lib.ix.exists_det(s, kFloor)) {
            EXPECT_TRUE(s.has_det_conditions());
            for (std::size_t w = 0; w < photos->size(); ++w) (*photos)[w] &= (*ex)[w];
        }
        const auto want = lib.sql_photos(s);
        EXPECT_EQ(lib.ids_of(*photos), want);
        kept_somewhere += !want.empty();

        auto mask = lib.ix.det_mask(s);
        // No mask means no box conditions, and the reverse; a caller may then take every box.
        EXPECT_EQ(mask == nullptr, !s.has_det_conditions());
        if (mask) {
            const auto sql = lib.sql_mask(s);
            // The sizes must agree before sql[d] and bit d are read as the same box.
            ASSERT_EQ(sql.size(), lib.ix.det_count());
            for (std::size_t d = 0; d < sql.size(); ++d) ASSERT_EQ(bit(*mask, d), sql[d]) << "detection row " << d;
        }
    }
    // The table is no string of empty answers.
    EXPECT_GE(kept_somewhere, 30u);
}

TEST(HomeIndexFilters, ScopesTheIndexCannotAnswerAreLeftToSql) {
    FilterLibrary lib;
    // Days that do not exist, a month without its zero, and folder names with '_', '%' or '\'. The
    // first two of those characters are wildcards in SQL's LIKE.
    const Query refused[] = {
        {{"from", "2024-02-30"}}, {{"from", "2024-2-01"}}, {{"to", "2023-02-29"}},
        {{"from", "2024-13-01"}}, {{"dir", "my_birds"}},   {{"dir", "50%"}},
        {{"dir", "a\\b"}},
    };
    for (const auto& q : refused) {
        SCOPED_TRACE(q.begin()->second);
        EXPECT_FALSE(lib.ix.photo_set(CardScope::from_params(q), kFloor));
    }
    // Every photo without a photo-level part, no bit beyond the rows.
    auto all = lib.ix.photo_set(CardScope{}, kFloor);
    ASSERT_TRUE(all);
    // Counts the bits of whole words, also those past the last row: with 70 photos the second word
    // may set only 6 of its 64 bits.
    std::size_t set = 0;
    for (auto w : *all) set += static_cast<std::size_t>(__builtin_popcountll(w));
    EXPECT_EQ(set, lib.ix.photo_count());
    // No photos need no words, yet this is an answer and not a refusal.
    auto none = HomeIndex::empty(0).photo_set(CardScope{}, kFloor);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Day numbers against Python's date.toordinal() - 719163.
TEST(HomeIndexFilters, ParseDayReadsOnlyWholeDates) {
    // The fields are 4, 2 and 2 characters wide and may hold a sign: "+024" is the year 24 and
    // "+1" is January, so "2024-+1-01" is 59 days before 2024-02-29, 19782 - 59 = 19723. 1900 has
    // no 29 February, being divisible by 100 but not by 400; 2000 has one.
    struct {
        const char* text;
        std::optional<std::int64_t> day;
    } cases[] = {
        {"1970-01-01", 0},     {"1969-12-31", -1},       {"2024-02-29", 19782}, {"2000-02-29", 11016},
        {"1600-03-01", -135080}, {"2400-12-31", 157419}, {"+024-01-01", -710762}, {"2024-+1-01", 19723},
        {"2023-02-29", std::nullopt}, {"1900-02-29", std::nullopt}, {"2024-04-31", std::nullopt},
        {"2024-2-01", std::nullopt},  {"2024-02-1", std::nullopt},  {"2024/02/01", std::nullopt},
        {"2024-00-10", std::nullopt}, {"2024-01-00", std::nullopt}, {"2024-01-0a", std::nullopt},
        {"", std::nullopt},           {"2024-01-01 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_day(c.text), c.day) << c.text;
}

TEST(HomeIndexFilters, TheMemoKeepsFacetsApartAndEmptiesAtItsBound) {
    FilterLibrary lib;
    // Values whose texts would run together in a plainly joined key.
    const CardScope a = CardScope::from_params({{"lens", "RF800mm|RF100-500mm"}});
    const CardScope b = CardScope::from_params({{"lens", "RF800mm\x01RF100-500mm"}});
    // a lists two lenses, b a single one with the byte 0x01 in its name. a is asked first, so a
    // memo key joined with that byte would hand a's photos to b.
    auto pa = lib.ix.photo_set(a, kFloor), pb = lib.ix.photo_set(b, kFloor);
    ASSERT_TRUE(pa && pb);
    EXPECT_NE(*pa, *pb);
    EXPECT_EQ(lib.ids_of(*pa), lib.sql_photos(a));
    EXPECT_TRUE(lib.ids_of(*pb).empty());

    // The floor enters the individuals key: two floors, two answers.
    const CardScope ind = CardScope::from_params({{"individuals", "=:0"}});
    auto low = lib.ix.photo_set(ind, 0.0f), high = lib.ix.photo_set(ind, 0.99f);
    ASSERT_TRUE(low && high);
    EXPECT_NE(*low, *high);

    // Answers stored above would count towards the bound. The 256 sessions then fill the memo,
    // whether or not they have photos, and the next new key empties it before storing itself,
    // which leaves 1.
    lib.ix.memo.map.clear();
    for (int k = 0; k < 256; ++k) lib.ix.photo_set(CardScope::from_params({{"session", std::to_string(k)}}), kFloor);
    EXPECT_EQ(lib.ix.memo.map.size(), 256u);
    lib.ix.photo_set(CardScope::from_params({{"session", "9999"}}), kFloor);
    EXPECT_EQ(lib.ix.memo.map.size(), 1u);
}

}  // namespace
