// The browse query over the generated library, DuckDB as the oracle: for
// filters SQL can express, the total equals a COUNT(DISTINCT ...) written
// here and the page equals an ORDER BY written here, in every order; and
// the first-page path and the full path give the same photos, shots and
// totals for small and large limits.
//
// The library is grown with rows the generator lacks: folders holding "_"
// and "%" beside look-alikes, NaN aesthetics, photos without capture time,
// photos sharing one capture time, and ratings outside 0..5.
#include <gtest/gtest.h>

#include "core/browse/browse_query.h"
#include "support/migrated_db.h"
#include "support/test_support.h"
#include "tools/listing_db.h"

namespace br = quillo_core::browse;
namespace db = quillo_core::db;

namespace {

// Smaller under the sanitizers; 50,000 photos keep the normal build under a
// minute with thirty filters on both paths.
const std::int64_t kPhotos = quillo_test::kSanitized ? 4'000 : 50'000;

class BrowseOracle : public testing::Test {
protected:
    static void SetUpTestSuite() {
        lib_ = new quillo_test::MigratedDb();
        auto& c = lib_->c;
        ASSERT_TRUE(quillo_tools::fill_listing_db(c, {kPhotos, kPhotos * 5 / 2}));
        const char* grow[] = {
            // Folders whose names hold LIKE's wildcards, beside names they
            // would match as patterns, and a subfolder.
            "UPDATE images SET rel_dir = ['50%off', '50xoff', '50%off/deep', '2024_06/sub', '2024x06/sub']"
            "[CAST(id % 5 AS INTEGER) + 1] WHERE id % 17 = 3",
            "UPDATE images SET captured_at = NULL WHERE id % 11 = 0",
            "UPDATE images SET captured_at = TIMESTAMP '2024-04-04 12:00:00' WHERE id % 13 = 0",
            "UPDATE images SET rating = [7, -1][CAST(id % 2 AS INTEGER) + 1] WHERE id % 29 = 0",
            "UPDATE detections SET aesthetics_score = 'NaN'::REAL WHERE id % 7 = 0",
            "UPDATE detections SET iucn_rarity_score = 'NaN'::REAL WHERE id % 31 = 0",
        };
        for (const char* sql : grow) ASSERT_TRUE(c.exec(sql)) << sql;
        auto session = c.query_i64("SELECT min(id) FROM sessions");
        ASSERT_TRUE(session && *session);
        session_ = **session;
    }
    static void TearDownTestSuite() {
        delete lib_;
        lib_ = nullptr;
    }

    static std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto res = lib_->c.query(sql);
        EXPECT_TRUE(res) << sql << ": " << (res ? "" : res.error().to_string());
        if (!res) return out;
        EXPECT_TRUE(res->for_each([&](const db::Row& r) {
            out.push_back(r.str(0));
            return true;
        }));
        return out;
    }

    static br::BrowseAnswer answer(const br::Params& p, bool species) {
        auto a = br::browse_shots_and_species(lib_->c, br::build_browse_filter(p, 0.5f), species);
        EXPECT_TRUE(a) << testing::PrintToString(p) << ": " << (a ? "" : a.error().to_string());
        return a ? std::move(*a) : br::BrowseAnswer{};
    }

    static std::vector<std::string> ids_of(const br::BrowseAnswer& a) {
        std::vector<std::string> out;
        for (const auto& s : a.shots) out.push_back(s.lr_id);
        return out;
    }

    static inline quillo_test::MigratedDb* lib_ = nullptr;
    static inline std::int64_t session_ = 0;
};

// A box the grid keeps: identified (candidates, a validated species or a
// decided state, and not rejected), and at or above the threshold or
// without a detector confidence.
constexpr std::string_view kIdentified =
    "COALESCE(d.state, '') <> 'rejected' AND ((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) "
    "OR d.validated_species IS NOT NULL OR d.state IN ('validated','overridden'))";
constexpr std::string_view kAboveThreshold = "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5::REAL)";

// One row per photo with its order facts: the representative among its
// boxes is the decided one first, then the higher aesthetics score (a NaN
// below every number), then the earlier box.
std::string photos_sql(const std::string& boxes, const std::string& without) {
    std::string sql = fmt::format(
        "WITH b AS (SELECT i.lr_id, i.captured_at, i.rating, i.edited, COALESCE(d.iucn_rarity_score, 0.0) AS rar, "
        "COALESCE(d.aesthetics_score, 0.0) AS aes, row_number() OVER (PARTITION BY i.lr_id ORDER BY "
        "(d.state IN ('validated', 'overridden')) IS TRUE DESC, CASE WHEN isnan(COALESCE(d.aesthetics_score, 0.0)) "
        "THEN NULL ELSE COALESCE(d.aesthetics_score, 0.0) END DESC NULLS LAST, d.id) AS k {}) "
        "SELECT lr_id, captured_at, rating, edited, rar, aes FROM b WHERE k = 1",
        boxes);
    if (!without.empty())
        sql += fmt::format(" UNION ALL SELECT i.lr_id, i.captured_at, i.rating, i.edited, 0.0, 0.0 {}", without);
    return sql;
}

// The written orders of the five modes (a NaN score ranks last).
const char* const kOrderBy[] = {
    "CAST(captured_at AS VARCHAR) DESC NULLS LAST, lr_id",
    "CAST(captured_at AS VARCHAR) ASC NULLS LAST, lr_id",
    "COALESCE(rating, 0) DESC, CAST(captured_at AS VARCHAR) DESC NULLS LAST, lr_id",
    "CASE WHEN isnan(rar) THEN NULL ELSE rar END DESC NULLS LAST, CAST(captured_at AS VARCHAR) DESC NULLS LAST, "
    "lr_id",
    "COALESCE(rating, 0) DESC, COALESCE(edited, false) DESC, CASE WHEN isnan(aes) THEN NULL ELSE aes END DESC NULLS "
    "LAST, CAST(captured_at AS VARCHAR) DESC NULLS LAST, lr_id",
};
const char* const kOrderWords[] = {"", "oldest", "rating", "rarity", "best"};

struct Case {
    br::Params p;
    std::string box_where;    // more conditions on d and i for the kept boxes
    std::string photo_where;  // conditions on i for photos without animals ("" when none are listed)
    bool threshold = true;    // the confidence condition applies
    bool identified = true;
};

// "'gen:1', 'gen:2'" → "gen:1,gen:2".
std::string id_list_words(const std::string& quoted) {
    std::string out;
    for (char c : quoted)
        if (c != '\'' && c != ' ') out += c;
    return out;
}

std::vector<Case> cases(std::int64_t session, const std::string& id_list) {
    const std::string ids_in = " AND i.lr_id IN (" + id_list + ")";
    return {
        {{}, "", ""},
        {{{"dir", "2024_06"}}, " AND (i.rel_dir = '2024_06' OR starts_with(i.rel_dir, '2024_06/'))", ""},
        {{{"dir", "50%off"}}, " AND (i.rel_dir = '50%off' OR starts_with(i.rel_dir, '50%off/'))", ""},
        {{{"dir", "kenya"}}, " AND (i.rel_dir = 'kenya' OR starts_with(i.rel_dir, 'kenya/'))", ""},
        {{{"catalog", "Trips"}}, " AND i.catalog = 'Trips'", ""},
        {{{"session", std::to_string(session)}}, fmt::format(" AND i.session_id = {}", session), ""},
        {{{"min_rating", "3"}}, " AND COALESCE(i.rating, 0) >= 3", ""},
        {{{"min_rating", "-5"}, {"order", "rating"}}, " AND COALESCE(i.rating, 0) >= -5", ""},
        {{{"color", "RED"}}, " AND lower(i.color_label) = 'red'", ""},
        {{{"country_code", "ke"}}, " AND i.country_code = 'KE'", ""},
        {{{"country", "Georgia"}}, " AND i.country = 'Georgia'", ""},
        // Either country, but the card scope also reads "country", as a place.
        {{{"country", "France"}, {"country_code", "KE"}},
         " AND (i.country_code = 'KE' OR i.country = 'France') AND i.country = 'France'", ""},
        {{{"lens", "RF800mm| RF100-500mm"}}, " AND i.lens IN ('RF800mm', 'RF100-500mm')", ""},
        {{{"camera", "X-T5"}}, " AND i.camera_model = 'X-T5'", ""},
        {{{"from", "2024-01-01"}, {"to", "2024-06-30"}},
         " AND i.captured_at >= TIMESTAMP '2024-01-01' AND i.captured_at < TIMESTAMP '2024-07-01'", ""},
        {{{"since_days", "600"}}, " AND i.captured_at >= current_timestamp - INTERVAL 600 DAY", ""},
        // The word is a lower bound, and the card scope's band of that code.
        {{{"iucn", "en"}},
         " AND COALESCE(d.iucn_rarity_score, 0) >= 0.7::REAL AND d.iucn_rarity_score >= 0.6499 AND "
         "d.iucn_rarity_score < 0.8499",
         ""},
        {{{"iucn_max", "0.5"}}, " AND COALESCE(d.iucn_rarity_score, 0) <= 0.5::REAL", ""},
        {{{"iucn_min", "0.6"}, {"iucn_max", "0.8"}},
         " AND COALESCE(d.iucn_rarity_score, 0) BETWEEN 0.6::REAL AND 0.8::REAL", ""},
        {{{"focus", "soft"}}, " AND d.focus_label_advanced = 'soft'", ""},
        {{{"breed", " Beagle "}}, " AND trim(d.breed) = 'Beagle'", ""},
        {{{"breed", "NONE"}}, " AND (d.breed IS NULL OR trim(d.breed) = '' OR lower(trim(d.breed)) = 'wolf')", ""},
        {{{"min_rating", "2"}, {"country_code", "FR"}, {"from", "2024-03-01"}},
         " AND COALESCE(i.rating, 0) >= 2 AND i.country_code = 'FR' AND i.captured_at >= TIMESTAMP '2024-03-01'", ""},
        {{{"breed", "none"}, {"focus", "sharp"}, {"iucn", "vu"}},
         " AND (d.breed IS NULL OR trim(d.breed) = '' OR lower(trim(d.breed)) = 'wolf') AND d.focus_label_advanced = 'sharp' AND "
         "COALESCE(d.iucn_rarity_score, 0) >= 0.5::REAL AND d.iucn_rarity_score >= 0.4499 AND "
         "d.iucn_rarity_score < 0.6499",
         ""},
        // A species: a decided box by its validated name, any other by its
        // shown top candidate.
        {{{"species", "Vulpes vulpes"}},
         " AND CASE WHEN d.state IN ('validated', 'overridden') THEN d.validated_species LIKE 'Vulpes vulpes (%' "
         "ELSE json_extract_string(COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates), '$[0].taxonomy.genus') = "
         "'Vulpes' AND json_extract_string(COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates), "
         "'$[0].taxonomy.species') = 'vulpes' END",
         ""},
        // An id list shows the faint boxes of its photos, unless kept.
        {{{"ids", id_list_words(id_list)}}, ids_in, "", false},
        {{{"ids", id_list_words(id_list)}, {"threshold", "keep"}}, ids_in, ""},
        {{{"identified", "0"}, {"catalog", "Folder"}}, " AND i.catalog = 'Folder'", "", true, false},
        // Photos without animals: none of their boxes is kept.
        {{{"animals", "all"}}, "", " WHERE true"},
        {{{"animals", "all"}, {"catalog", "Folder"}, {"dir", "50%off"}},
         " AND i.catalog = 'Folder' AND (i.rel_dir = '50%off' OR starts_with(i.rel_dir, '50%off/'))",
         " WHERE i.catalog = 'Folder' AND (i.rel_dir = '50%off' OR starts_with(i.rel_dir, '50%off/'))"},
        {{{"animals", "without"}, {"dir", "2024x06"}}, " AND false",
         " WHERE (i.rel_dir = '2024x06' OR starts_with(i.rel_dir, '2024x06/'))"},
        // A condition on boxes lists no photo without one.
        {{{"animals", "all"}, {"focus", "sharp"}}, " AND d.focus_label_advanced = 'sharp'", ""},
    };
}

std::string kept_boxes(const Case& c) {
    std::string where = " WHERE true";
    if (c.identified) where += fmt::format(" AND {}", kIdentified);
    if (c.threshold) where += fmt::format(" AND {}", kAboveThreshold);
    return fmt::format("FROM detections d JOIN images i ON d.image_id = i.id{}{}", where, c.box_where);
}

// The photos without a kept box, for the "animals" cases.
std::string without_photos(const Case& c) {
    if (c.photo_where.empty()) return "";
    return fmt::format("FROM images i{} AND NOT EXISTS (SELECT 1 FROM detections d WHERE d.image_id = i.id AND {} AND {})",
                       c.photo_where, kIdentified, kAboveThreshold);
}

TEST_F(BrowseOracle, TotalsAndPagesEqualWrittenQueries) {
    std::string id_list;
    for (int k = 0; k < 60; ++k) id_list += fmt::format("{}'gen:{}'", k ? ", " : "", k * 37 % kPhotos);
    const auto all = cases(session_, id_list);
    ASSERT_GE(all.size(), 30u);
    for (std::size_t n = 0; n < all.size(); ++n) {
        const Case& c = all[n];
        const std::string facts = photos_sql(kept_boxes(c), without_photos(c));
        const auto want_total = std::stoull(column("SELECT COUNT(DISTINCT lr_id) FROM (" + facts + ")").at(0));
        if (n == 0) {
            ASSERT_GT(want_total, static_cast<std::uint64_t>(kPhotos / 2));  // the library is not empty
        }
        // Each case in one order besides the default, by turns, to keep the run short.
        for (std::uint8_t mode : {std::uint8_t{0}, static_cast<std::uint8_t>(1 + n % 4)}) {
            br::Params p = c.p;
            if (!p.contains("order") && mode) p["order"] = kOrderWords[mode];
            const std::uint8_t used = p.contains("order") && p["order"] == "rating" ? 2 : mode;
            p["limit"] = "100";
            const auto page =
                column(fmt::format("SELECT lr_id FROM ({}) ORDER BY {} LIMIT 100", facts, kOrderBy[used]));
            for (bool species : {false, true}) {  // the first-page path where it applies, then the full path
                const auto a = answer(p, species);
                EXPECT_EQ(a.total, want_total) << testing::PrintToString(p) << " species " << species;
                EXPECT_EQ(ids_of(a), page) << testing::PrintToString(p) << " species " << species;
            }
        }
    }
}

TEST_F(BrowseOracle, FirstPageAndFullPathAgree) {
    const std::vector<br::Params> filters = {{}, {{"dir", "50%off"}}, {{"min_rating", "1"}, {"iucn_max", "0.8"}}};
    for (const auto& base : filters) {
        for (const char* order : kOrderWords) {
            br::Params p = base;
            p["order"] = order;
            // The full path at the largest limit and at none; the smaller
            // limits of the full path take the first places of the same order.
            p["limit"] = "10000";
            const auto full = answer(p, true);
            p["limit"] = "0";
            const auto full_none = answer(p, true);
            EXPECT_TRUE(full_none.shots.empty());
            EXPECT_EQ(full_none.total, full.total);
            for (std::size_t limit : {0u, 1u, 100u, 10000u}) {
                p["limit"] = std::to_string(limit);
                const auto page = answer(p, false);
                const auto where = testing::PrintToString(p);
                EXPECT_EQ(page.total, full.total) << where;
                ASSERT_EQ(page.shots.size(), std::min<std::size_t>(limit, full.total)) << where;
                for (std::size_t k = 0; k < page.shots.size(); ++k) {
                    const auto &a = page.shots[k], &b = full.shots.at(k);
                    ASSERT_EQ(a.lr_id, b.lr_id) << where << " place " << k;
                    ASSERT_EQ(a.detection_id, b.detection_id) << where << " " << a.lr_id;
                    ASSERT_EQ(a.species_all.size(), b.species_all.size()) << where << " " << a.lr_id;
                    for (std::size_t s = 0; s < a.species_all.size(); ++s) {
                        EXPECT_EQ(a.species_all[s].sci, b.species_all[s].sci) << a.lr_id;
                        EXPECT_EQ(a.species_all[s].count, b.species_all[s].count) << a.lr_id;
                    }
                    EXPECT_EQ(a.label, b.label) << a.lr_id;
                }
            }
        }
    }
}

}  // namespace
