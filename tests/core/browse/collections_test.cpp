// The collection view's figures, checked against window-function queries
// over the same rows, and the species sheet of one collection over a small
// hand-made fixture.
#include "core/browse/collections.h"

#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/browse/collection_species.h"
#include "core/store/lr_collections.h"
#include "support/box_rows.h"

using namespace quillo_core;
using quillo_core::browse::CollectionRow;

namespace {

// Test helpers that each write rows through the inherited connection `c`. A photo has to be
// written before its boxes, because box() takes the row id that photo() returns. Collections tie
// to photos by `lr_id` text instead, so a collection can name a member that has no images row.
struct CollectionsDb : quillo_test::MigratedDb {
    // Returns the id the database gave the new row, to be handed to box(), or 0 once the
    // expectation has failed. An absent optional is stored as NULL, which lets a test set
    // "unknown" apart from false, 0 or an empty string.
    std::int64_t photo(const std::string& lr_id, std::optional<std::string> country_code, std::optional<int> rating,
                       std::optional<bool> edited, std::optional<std::string> captured,
                       std::optional<std::string> location = std::nullopt, std::int64_t thumb = 0) {
        auto id = c.query_i64(
            "INSERT INTO images (lr_id, catalog, country_code, rating, edited, captured_at, location, thumb_version) "
            "VALUES (?, 'Birds', ?, ?, ?, CAST(? AS TIMESTAMP), ?, ?) RETURNING id",
            db::params(lr_id, country_code, rating, edited, captured, location, thumb));
        // The result has two layers: the outer one is empty when the statement failed, the inner
        // one when it gave no value. error() is therefore read only in the failed case. EXPECT is
        // used because ASSERT cannot return from a function that has a return value.
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
    // Validated name and candidates are independent, so a test can store a box with either, both
    // or neither. The score is cast to REAL, so it is compared in single precision and two scores
    // must differ by more than that rounding to rank apart.
    void box(std::int64_t image, const std::string& state, std::optional<std::string> validated,
             std::optional<std::string> candidates, double aesthetics) {
        auto r = c.execute(
            "INSERT INTO detections (image_id, state, validated_species, candidates, aesthetics_score, animal_class) "
            "VALUES (?, ?, ?, ?, CAST(? AS REAL), 'bird')",
            db::params(image, state, validated, candidates, aesthetics));
        EXPECT_TRUE(r) << r.error().to_string();
    }
    // The id is built as catalog, colon, local id, so "Birds" and "1" give "Birds:1", the form the
    // tests look up. `count` is stored as given and never compared with `members`: a collection
    // may claim 7 photos and list two.
    void collection(const std::string& catalog, const std::string& local, const std::string& name,
                    const std::string& set_path, std::int64_t count, const std::vector<std::string>& members) {
        const std::string id = catalog + ":" + local;
        auto r = c.execute(
            "INSERT INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, photo_count) "
            "VALUES (?, ?, ?, ?, ?, 'manual', ?)",
            db::params(id, catalog, local, name, set_path, count));
        EXPECT_TRUE(r) << r.error().to_string();
        for (const auto& m : members) {
            // OR IGNORE skips a row that breaks a uniqueness constraint where a plain INSERT would
            // fail.
            auto ins = c.execute("INSERT OR IGNORE INTO lr_collection_members (collection_id, lr_id) VALUES (?, ?)",
                                 db::params(id, m));
            EXPECT_TRUE(ins) << ins.error().to_string();
        }
    }
};

// Builds a candidates column with a single entry. The oracle reads genus and species from the
// taxonomy of entry 0, and the label repeats the same binomial. Class and family are fixed, so
// even a Parus box says Corvidae; the figures compared here do not use the family.
std::string candidates_for(const std::string& genus, const std::string& epithet, double confidence) {
    nlohmann::json t = {{"class", "Aves"}, {"family", "Corvidae"}, {"genus", genus}, {"species", epithet}};
    // The explicit array() keeps the outer level a list; the braces inside it hold pairs that
    // start with a string, which the JSON library turns into an object.
    return nlohmann::json::array({{{"label", genus + " " + epithet}, {"confidence", confidence}, {"taxonomy", t}}})
        .dump();
}

// Each collection as one line of text, the way the oracle query prints it.
std::string line_of(const CollectionRow& c) {
    std::string covers;
    // The comma goes in only once something has been written, giving "r5@50,r4@40" with no leading
    // or trailing separator, just as string_agg joins them in the oracle.
    for (const auto& cv : c.covers) covers += fmt::format("{}{}@{}", covers.empty() ? "" : ",", cv.lr_id, cv.thumb_version);
    // A missing country prints as "-", like the oracle's final COALESCE. An empty country string
    // would print as nothing and so differ, which means the listing has to treat empty codes as no
    // country.
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", c.id, c.set_path, c.name, c.total_photos, c.photos, c.species,
                       covers, c.country_code.value_or("-"));
}

// The figures written as plain SQL: the best box of each photo by a window,
// a NaN score below every number.
constexpr const char* kOracle = R"sql(
WITH det AS (
  SELECT m.collection_id AS cid, i.lr_id, i.country_code AS cc, COALESCE(i.thumb_version, 0) AS tv,
         LEAST(GREATEST(COALESCE(i.rating, 0), 0), 5) AS r, COALESCE(i.edited, false) AS e,
         d.state IN ('validated', 'overridden') AS rv,
         CASE WHEN isnan(COALESCE(d.aesthetics_score, 0)) THEN -1e30 ELSE COALESCE(d.aesthetics_score, 0) END AS a,
         CASE WHEN d.state IN ('validated', 'overridden') AND TRIM(split_part(d.validated_species, '(', 1)) <> ''
              THEN TRIM(split_part(d.validated_species, '(', 1))
              ELSE NULLIF(TRIM(COALESCE(json_extract_string(d.candidates, '$[0].taxonomy.genus'), '') || ' ' ||
                               COALESCE(json_extract_string(d.candidates, '$[0].taxonomy.species'), '')), '')
         END AS b
  FROM lr_collection_members m JOIN images i ON i.lr_id = m.lr_id JOIN detections d ON d.image_id = i.id),
best AS (
  SELECT * FROM det QUALIFY row_number() OVER (PARTITION BY cid, lr_id ORDER BY r DESC, e DESC, rv DESC, a DESC) = 1),
ranked AS (
  SELECT *, row_number() OVER (PARTITION BY cid ORDER BY r DESC, e DESC, rv DESC, a DESC, lr_id) AS k FROM best),
figures AS (
  SELECT cid, count(*) AS photos,
         count(DISTINCT b) FILTER (WHERE NOT regexp_matches(b, '^[A-Z][a-z]* sp\.$')) AS species,
         string_agg(lr_id || '@' || tv, ',' ORDER BY k) FILTER (WHERE k <= 4) AS covers
  FROM ranked GROUP BY cid),
countries AS (
  SELECT cid, cc FROM (SELECT cid, cc, count(*) AS n FROM best WHERE cc IS NOT NULL AND cc <> '' GROUP BY cid, cc)
  QUALIFY row_number() OVER (PARTITION BY cid ORDER BY n DESC, cc) = 1)
SELECT c.id || '|' || c.set_path || '|' || c.name || '|' || c.photo_count || '|' || COALESCE(f.photos, 0) || '|' ||
       COALESCE(f.species, 0) || '|' || COALESCE(f.covers, '') || '|' || COALESCE(k.cc, '-')
FROM lr_collections c LEFT JOIN figures f ON f.cid = c.id LEFT JOIN countries k ON k.cid = c.id
WHERE c.catalog = ? OR ? IS NULL
ORDER BY c.set_path, c.name
)sql";

// GoogleTest constructs this fixture anew for each test, and `db` with it, so rows written by one
// test are not carried over through it.
struct Collections : ::testing::Test {
    CollectionsDb db;

    // 400 photos (a tenth never analysed), 1 to 4 boxes each with distinct
    // scores (one NaN at most per photo), and 120 collections of 0 to 30
    // members over two catalogs. Written a few hundred rows per statement.
    void generate() {
        // The fixed seed makes a failure repeatable with the same build. Some calls below draw
        // twice inside one argument list, where C++ leaves the order open, so another compiler may
        // generate different rows. That does no harm, since the listing and the oracle read the
        // same tables.
        std::mt19937 rng(20261228);
        // Gives 0 to n - 1; n must be above zero because it is the divisor.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        // "FR" appears twice to make it the likelier winner of the country count. The empty code
        // is there because the oracle must skip it just as it skips NULL.
        const std::vector<std::string> codes = {"FR", "DE", "", "KE", "FR"};
        const std::vector<std::string> genera = {"Corvus", "Pica", "Garrulus", "Parus"};
        std::vector<std::string> ids;
        db::Params photos, boxes, collections, members;
        int score = 0;
        for (int p = 0; p < 400; ++p) {
            // 37 and 400 share no factor, so the 400 ids are distinct but out of step with the row
            // ids: p = 1 gives "p037" and p = 11 gives "p007". A tie broken by row id instead of
            // `lr_id` would then show up as a difference.
            const std::string lr = fmt::format("p{:03}", (p * 37) % 400);
            // Recorded before the skip below, so collections can draw photos that have neither an
            // images row nor a box.
            ids.push_back(lr);
            if (p % 10 == 9) continue;  // a member never analysed
            std::optional<std::string> cc;
            if (pick(6) != 0) cc = codes[pick(static_cast<int>(codes.size()))];
            std::optional<int> rating;
            // The oracle clamps to 0..5, so a 6 ties with a 5, and a -1 ties with 0 and with NULL.
            // Edited, review state and score then have to settle the order.
            if (pick(4) != 0) rating = pick(8) - 1;  // -1..6: clamped
            std::optional<bool> edited;
            if (pick(3) != 0) edited = pick(2) == 1;
            // Choosing the row id here lets the boxes refer to their photo before any images row
            // has been inserted.
            const std::int64_t img = 1000 + p;
            // Six values in the order of the images column list further down; insert() relies on
            // that count to find the row boundaries.
            for (auto v : db::params(img, lr, cc, rating, edited, pick(3))) photos.push_back(std::move(v));
            const int n = 1 + pick(4);
            // Two NaN boxes on one photo would share the lowest rank, and the oracle has no
            // further key to separate boxes of a photo, so its pick would be arbitrary.
            bool nan_used = false;
            for (int b = 0; b < n; ++b) {
                // The oracle counts just "validated" and "overridden" as reviewed; the other three
                // rank lower and their validated name is ignored.
                static const char* states[] = {"to_review", "validated", "overridden", "rejected", "pending"};
                const std::string state = states[pick(5)];
                std::optional<std::string> validated;
                const int kind = pick(5);
                // A bare genus such as "Pica sp." can be a box's name but is left out of the
                // species count.
                if (kind == 0) validated = fmt::format("{} sp.", genera[pick(4)]);
                // The part from the parenthesis on is cut before counting, so "Pica v2 (Common)"
                // counts as "Pica v2". The remaining three kinds leave the validated name NULL.
                if (kind == 1) validated = fmt::format("{} v{} (Common)", genera[pick(4)], pick(3));
                const std::string cands = candidates_for(genera[pick(4)], fmt::format("e{}", pick(4)), 0.5);
                ++score;
                // Neighbouring scores land far apart: 1 gives 0.919001 and 2 gives 0.838002. The
                // boxes of one photo thus never tie here, and the small second term keeps values
                // apart when the first repeats after 1000 boxes.
                double a = (score * 7919 % 1000) / 1000.0 + score * 1e-6;
                if (!nan_used && pick(8) == 0) {
                    a = std::nan("");
                    nan_used = true;
                }
                // One box in six, on average, has an empty candidate list. Unless a validated name
                // applies, it has no species and adds nothing to the species count, though its
                // photo still counts.
                for (auto v : db::params(img, state, validated, pick(6) == 0 ? std::string("[]") : cands, a))
                    boxes.push_back(std::move(v));
            }
        }
        for (int k = 0; k < 120; ++k) {
            // Every seventh collection is empty on purpose, so the zero figures and blank covers
            // are compared as well.
            const int n = k % 7 == 0 ? 0 : pick(31);
            const std::string catalog = k % 3 == 0 ? "Mammals" : "Birds";
            const std::string id = catalog + ":" + std::to_string(k);
            // With 40 names and few set paths, several collections can share both, which is why
            // the comparison sorts on more than path and name. The stored total is the number of
            // draws plus 0 to 4, so it cannot be confused with the counted photos.
            for (auto v : db::params(id, catalog, std::to_string(k), fmt::format("C{}", pick(40)),
                                     k % 4 == 0 ? std::string() : fmt::format("Set{}", pick(5)), n + pick(5)))
                collections.push_back(std::move(v));
            // Draws can repeat a photo, and the bulk insert below has no OR IGNORE, so repeats are
            // dropped here.
            std::set<std::string> seen;
            for (int m = 0; m < n; ++m)
                if (auto lr = ids[pick(400)]; seen.insert(lr).second)
                    for (auto v : db::params(id, lr)) members.push_back(std::move(v));
        }
        // In each of these calls the number must equal both the placeholders in the row text and
        // the values pushed per row above; a mismatch would shift values into the wrong columns or
        // break the statement.
        insert("INSERT INTO images (id, lr_id, catalog, country_code, rating, edited, thumb_version) VALUES ",
               "(?, ?, 'Birds', ?, ?, ?, ?)", 6, photos);
        insert("INSERT INTO detections (image_id, state, validated_species, candidates, aesthetics_score, "
               "animal_class) VALUES ",
               "(?, ?, ?, ?, CAST(? AS REAL), 'bird')", 5, boxes);
        insert("INSERT INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, photo_count) VALUES ",
               "(?, ?, ?, ?, ?, 'manual', ?)", 6, collections);
        insert("INSERT INTO lr_collection_members (collection_id, lr_id) VALUES ", "(?, ?)", 2, members);
    }

    // Rows of `width` values each, 200 rows a statement.
    void insert(const std::string& head, const std::string& row, std::size_t width, const db::Params& values) {
        // The step is a whole number of rows, so no row is split across statements. The 360 images
        // make 2160 values: one statement takes the first 1200, a second the last 960. An empty
        // list runs no statement.
        for (std::size_t at = 0; at < values.size(); at += width * 200) {
            const std::size_t end = std::min(values.size(), at + width * 200);
            std::string sql = head;
            // The comma goes before each row but the first of its statement, so `k` is compared
            // with `at` and not with zero.
            for (std::size_t k = at; k < end; k += width) sql += (k == at ? "" : ", ") + row;
            auto r = db.c.execute(sql, db::Params(values.begin() + static_cast<std::ptrdiff_t>(at),
                                                  values.begin() + static_cast<std::ptrdiff_t>(end)));
            // A failed ASSERT leaves insert() alone; generate() goes on with its next table, and
            // the test is marked as failed.
            ASSERT_TRUE(r) << r.error().to_string();
        }
    }

    // Returns one line per collection in the format of line_of(). The catalog is bound twice
    // because the query both compares it and tests it for NULL; no catalog therefore means all of
    // them.
    std::vector<std::string> oracle(const std::optional<std::string>& catalog) {
        auto rows = db.c.query(kOracle, db::params(catalog, catalog));
        EXPECT_TRUE(rows) << rows.error().to_string();
        std::vector<std::string> out;
        // EXPECT does not stop the function, so a failed query has to leave here before its rows
        // are read.
        if (!rows) return out;
        auto all = rows->rows();
        for (const auto& r : *all) out.push_back(r.str(0));
        return out;
    }
};

// Compares the listing with the oracle in two steps: first the content, with ties put in a fixed
// order on both sides, then the order of the listing itself. The first step alone would accept a
// listing in the wrong order.
TEST_F(Collections, EveryFigureAgreesWithWindowQueries) {
    generate();
    // Once over both catalogs and once over a single one, so the filter is covered too. Members
    // are joined by `lr_id` alone, so a "Mammals" collection may hold photos stored under "Birds".
    for (const auto& catalog : {std::optional<std::string>(), std::optional<std::string>("Birds")}) {
        auto got = browse::list_collections(db.c, catalog);
        ASSERT_TRUE(got) << got.error().to_string();
        const auto want = oracle(catalog);
        ASSERT_EQ(got->size(), want.size());
        // Collections of equal set path and name may come in either order.
        std::vector<std::string> ours;
        for (const auto& c : *got) ours.push_back(line_of(c));
        // Sorts a copy by set path, then name, then the whole line. The last key starts with the
        // collection id, which gives two collections of equal path and name the same order on both
        // sides.
        auto sorted_within = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
                // Cuts the second and third fields out of a line: "Birds:1||Rated|5|..." gives an
                // empty path and "Rated". This needs ids, paths and names without a bar in them,
                // which holds for the generated data.
                auto key = [](const std::string& s) {
                    const auto p1 = s.find('|'), p2 = s.find('|', p1 + 1), p3 = s.find('|', p2 + 1);
                    return std::make_tuple(s.substr(p1 + 1, p2 - p1 - 1), s.substr(p2 + 1, p3 - p2 - 1), s);
                };
                return key(a) < key(b);
            });
            return v;
        };
        EXPECT_EQ(sorted_within(ours), sorted_within(want));
        for (std::size_t k = 1; k < got->size(); ++k) {
            const auto& a = (*got)[k - 1];
            const auto& b = (*got)[k];
            // Less-or-equal, because neighbours may share both path and name.
            EXPECT_LE(std::tie(a.set_path, a.name), std::tie(b.set_path, b.name));
        }
    }
}

// Checks membership and order of the shots of each generated collection. Photos whose row id
// divides by 3 keep a NULL capture time and the others share six days, so both the placing of
// undated photos at the end and the tie-break by `lr_id` come into play.
TEST_F(Collections, ShotsAreThePhotosWithAnIdentifiedBoxNewestFirst) {
    generate();
    // Capture times for a third of the photos, some equal.
    ASSERT_TRUE(db.c.exec("UPDATE images SET captured_at = TIMESTAMP '2024-01-01' + INTERVAL (id % 9) DAY "
                          "WHERE id % 3 <> 0"));
    auto ids = db.c.query("SELECT id FROM lr_collections ORDER BY id")->rows();
    ASSERT_TRUE(ids);
    for (const auto& row : *ids) {
        const std::string cid = row.str(0);
        auto shots = browse::collection_shots(db.c, cid);
        ASSERT_TRUE(shots) << shots.error().to_string();
        // A comma follows each id, the last included, to match the query, which appends the comma
        // itself and joins with nothing.
        std::string ours;
        for (const auto& s : *shots) ours += s.lr_id + ",";
        // DISTINCT folds the boxes of a photo into one entry, so a photo with three identified
        // boxes appears once. A box needs either usable candidates, a validated name or a reviewed
        // state, and must not be rejected.
        auto want = db.c.query_str(
            "SELECT string_agg(lr_id || ',', '' ORDER BY t DESC NULLS LAST, lr_id) FROM ("
            " SELECT DISTINCT i.lr_id, CAST(i.captured_at AS VARCHAR) AS t FROM lr_collection_members m"
            " JOIN images i ON i.lr_id = m.lr_id JOIN detections d ON d.image_id = i.id"
            " WHERE m.collection_id = ? AND ((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null'))"
            "  OR d.validated_species IS NOT NULL OR d.state IN ('validated', 'overridden'))"
            "  AND COALESCE(d.state, '') <> 'rejected')",
            db::params(cid));
        ASSERT_TRUE(want);
        // string_agg over no rows gives NULL, which stands for a collection without shots and has
        // to equal the empty string built above.
        EXPECT_EQ(ours, want->value_or("")) << cid;
        // A photo can have a rejected box beside an identified one; the shot must then carry the
        // state of a box that was not rejected.
        for (const auto& s : *shots) EXPECT_NE(s.state, "rejected") << cid << " " << s.lr_id;
    }
    // An unknown collection is a success with no shots, not an error.
    auto none = browse::collection_shots(db.c, "Birds:does-not-exist");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Four small collections, each for one edge of the ranking, compared at the end with lines written
// by hand.
TEST_F(Collections, CoversTiesAndNeverAnalysedMembers) {
    // Five photos rated 5..1: the first four are the covers, in that order.
    for (int r = 5; r >= 1; --r) {
        // The thumbnail version is tied to the rating, so a cover such as r5@50 also proves that
        // the version belongs to its photo.
        const auto img = db.photo(fmt::format("r{}", r), "FR", r, false, std::nullopt, std::nullopt, r * 10);
        db.box(img, "to_review", std::nullopt, candidates_for("Pica", "pica", 0.9), 0.5);
    }
    // Members are given in rising order of rating, the reverse of the covers expected; r1 ranks
    // fifth and is left out.
    db.collection("Birds", "1", "Rated", "", 5, {"r1", "r2", "r3", "r4", "r5"});
    // Equal keys: covers by photo id; a rejected best box still counts.
    for (const char* id : {"t2", "t1"}) {
        // t2 is stored before t1, so covers in storage order would come out the wrong way round.
        const auto img = db.photo(id, std::nullopt, 3, true, std::nullopt);
        db.box(img, "rejected", std::nullopt, candidates_for("Corvus", "corax", 0.9), 0.25);
        db.box(img, "rejected", std::nullopt, candidates_for("Corvus", "corone", 0.9), 0.125);
    }
    db.collection("Birds", "2", "Ties", "", 2, {"t1", "t2"});
    // No images rows exist for these members: the total of 7 comes from the stored count, while
    // the counted photos are 0.
    db.collection("Birds", "3", "Never analysed", "", 7, {"nowhere1", "nowhere2"});
    // A NaN score loses to any number, whatever the order of the rows.
    const auto n = db.photo("n1", std::nullopt, 0, false, std::nullopt);
    db.box(n, "to_review", std::nullopt, candidates_for("Parus", "major", 0.9), std::nan(""));
    // Being unreviewed, this box does not get its name from "Corvus sp.", and it has no
    // candidates, so it has no species. The expected 0 species thus proves that -5.0 won; had the
    // NaN box won, Parus major would make it 1.
    db.box(n, "to_review", "Corvus sp.", std::nullopt, -5.0);
    db.collection("Birds", "4", "NaN", "", 1, {"n1"});

    auto got = browse::list_collections(db.c, std::string("Birds"));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 4u);
    std::vector<std::string> lines;
    for (const auto& c : *got) lines.push_back(line_of(c));
    // Set paths are all empty, so the names alone decide the order: "NaN" comes before "Never
    // analysed" because "a" sorts before "e".
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Birds:4||NaN|1|1|0|n1@0|-",  // the box without a species wins
                         "Birds:3||Never analysed|7|0|0||-",
                         "Birds:1||Rated|5|5|1|r5@50,r4@40,r3@30,r2@20|FR",
                         "Birds:2||Ties|2|2|1|t1@0,t2@0|-",
                     }));
}

// A sync that commits while the listing is half-way through: the listing
// is the state before it, whole, never a dropped collection read with the
// members of after.
TEST_F(Collections, ASyncCommittedMidwayIsWhollyBeforeOrAfterTheListing) {
    for (const char* id : {"a1", "a2", "b1"}) {
        const auto img = db.photo(id, "FR", 3, false, std::nullopt);
        db.box(img, "to_review", std::nullopt, candidates_for("Pica", "pica", 0.9), 0.5);
    }
    db.collection("Birds", "1", "A", "", 2, {"a1", "a2"});
    db.collection("Birds", "2", "B", "", 1, {"b1"});
    auto lines = [](const std::vector<CollectionRow>& rows) {
        std::vector<std::string> out;
        for (const auto& c : rows) out.push_back(line_of(c));
        return out;
    };
    // The sync leaves out A and gives B all three photos. A listing that mixed both states could
    // show A with no photos, or B with three photos beside a stored total of 1; neither matches
    // these lines.
    const std::vector<std::string> before = {"Birds:1||A|2|2|1|a1@0,a2@0|FR", "Birds:2||B|1|1|1|b1@0|FR"};
    const std::vector<std::string> after = {"Birds:2||B|3|3|1|a1@0,a2@0,b1@0|FR"};

    // The sync needs its own connection: a change made through `db.c` would belong to the same
    // session as the listing and prove nothing about isolation from others.
    auto other = db::Connection::open(db.database);
    ASSERT_TRUE(other) << other.error().to_string();
    const std::vector<collections::CollectionInput> sent = {{"2", "B", "", "manual", {"b1", "a1", "a2"}}};
    bool synced = false;
    // The callback runs while the listing is in progress. Reacting to the value 1 alone makes the
    // sync run early, with collection B still to come, and not again on later calls.
    auto held = browse::list_collections(db.c, std::string("Birds"), [&](std::size_t done) {
        if (done != 1) return;
        auto r = collections::sync_collections(*other, "Birds", sent);
        EXPECT_TRUE(r) << r.error().to_string();
        synced = r.has_value();
    });
    ASSERT_TRUE(held) << held.error().to_string();
    // Guards against an empty pass: if the callback never reported 1 or the sync failed, the old
    // state would be returned for the wrong reason.
    ASSERT_TRUE(synced);
    EXPECT_EQ(lines(*held), before);
    // The same connection must now see the new state, so the listing may not leave its earlier
    // view of the data open after it returns.
    auto now = browse::list_collections(db.c, std::string("Birds"));
    ASSERT_TRUE(now) << now.error().to_string();
    EXPECT_EQ(lines(*now), after);
}

// Builds one collection with three magpie photos and a raven, and a second with a single undated
// photo, then checks the sheet of a species that is present, absent or without dates.
TEST_F(Collections, TheSpeciesSheetOfOneCollection) {
    const std::string magpie = candidates_for("Pica", "pica", 0.75);
    // Three photos of the species, two in one place; the newest has no label
    // of its own beyond the binomial; one photo has no capture time.
    auto a = db.photo("a", "FR", 1, false, "2024-05-03 10:00:00", "Lyon");
    db.box(a, "to_review", std::nullopt, magpie, 0.5);
    auto b = db.photo("b", "FR", 1, false, "2024-05-01 10:00:00", "Lyon");
    db.box(b, "to_review", std::nullopt, candidates_for("Pica", "pica", 0.5), 0.5);
    // A second, weaker box of the species and a rejected one whose top
    // candidate names it with the best confidence: neither is a sighting.
    db.box(b, "to_review", std::nullopt, candidates_for("Pica", "pica", 0.6), 0.1);
    db.box(b, "rejected", std::nullopt, candidates_for("Pica", "pica", 0.95), 0.0);
    auto c = db.photo("c", "FR", 1, false, "2024-04-01 10:00:00", "Paris");
    db.box(c, "to_review", std::nullopt, magpie, 0.5);
    auto d = db.photo("d", "FR", 1, false, std::nullopt, "Paris");
    db.box(d, "to_review", std::nullopt, candidates_for("Corvus", "corax", 0.9), 0.5);
    db.collection("Birds", "1", "Magpies", "", 4, {"a", "b", "c", "d"});
    auto e = db.photo("e", "FR", 1, false, std::nullopt, "Nice");
    db.box(e, "to_review", std::nullopt, "[{\"label\": \"x\"}]", 0.5);
    // The box above scores higher, 0.5 against 0.4, but is unreviewed. Review state ranks ahead of
    // the score, so this validated box is the photo's best and gives it its species.
    db.box(e, "validated", "Parus major", std::nullopt, 0.4);
    db.collection("Birds", "2", "Undated", "", 1, {"e"});

    // The outer result tells whether the query worked, the optional inside it whether the species
    // was found; hence the two checks before the entry is read.
    auto got = browse::species_entry(db.c, "Birds:1", "Pica pica");
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    const auto& s = **got;
    EXPECT_EQ(s.captures, 3);
    // Lyon counts once for a and b, and Paris once for c. The raven in Paris belongs to another
    // species and has no part in this sheet.
    EXPECT_EQ(s.places, 2);
    // The confidence is the highest over the boxes that name the species, not over the sightings:
    // 0.95 comes from the rejected box of b, while the best boxes reach 0.75 at most.
    EXPECT_DOUBLE_EQ(s.best_confidence, 0.95);
    EXPECT_EQ(s.group, "Aves");
    EXPECT_EQ(s.last_seen.value_or("-"), "2024-05-03 10:00:00");
    EXPECT_EQ(s.first_seen.value_or("-"), "2024-04-01 10:00:00");
    // Three sightings although b has three magpie boxes: a photo adds one, through its best box.
    // They run from newest to oldest.
    ASSERT_EQ(s.sightings.size(), 3u);
    EXPECT_EQ(s.sightings[0].lr_id, "a");
    EXPECT_EQ(s.sightings[2].lr_id, "c");

    // Letter case, another collection, an unknown one: nothing.
    for (auto [cid, name] : std::vector<std::pair<std::string, std::string>>{
             {"Birds:1", "pica pica"}, {"Birds:2", "Pica pica"}, {"Birds:9", "Pica pica"}}) {
        // Not finding the species is a success holding an empty optional, even when the collection
        // itself does not exist.
        auto none = browse::species_entry(db.c, cid, name);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << cid << " " << name;
    }
    // The only photo has no capture time; no candidate, so no class and no
    // confidence.
    auto undated = browse::species_entry(db.c, "Birds:2", "Parus major");
    ASSERT_TRUE(undated);
    ASSERT_TRUE(*undated);
    EXPECT_FALSE((*undated)->first_seen);
    EXPECT_FALSE((*undated)->last_seen);
    EXPECT_EQ((*undated)->group, "");
    EXPECT_EQ((*undated)->best_confidence, 0.0);
    EXPECT_EQ((*undated)->name, "Parus major");
}

}  // namespace

// The row object of the collection list, written out by hand.
TEST(CollectionRowJson, Rows) {
    struct Case {
        const char* name;
        CollectionRow row;
        const char* want;
    };
    // Rows are filled by position, so reordering the fields of CollectionRow changes what these
    // values mean. The first case uses 12, 3 and 2 for the three counts, so that a swap between
    // them shows in the text.
    const std::vector<Case> cases = {
        {"no country, no covers",
         {"Birds:1", "Herons", "Trips/2024", "collection", {}, std::nullopt, 12, 3, 2},
         R"({"countryCode":null,"covers":[],"id":"Birds:1","kind":"collection","name":"Herons","photos":3,)"
         R"("setPath":"Trips/2024","species":2,"totalPhotos":12})"},
        {"covers in order and a country",
         {"B:2", "Kenya", "", "smart", {{"p9", 4}, {"p1", 0}}, std::string("KE"), 0, 0, 0},
         R"({"countryCode":"KE","covers":[{"lrId":"p9","thumbVersion":4},{"lrId":"p1","thumbVersion":0}],)"
         R"("id":"B:2","kind":"smart","name":"Kenya","photos":0,"setPath":"","species":0,"totalPhotos":0})"},
    };
    // The JSON library keeps object keys sorted by default, which makes a comparison of the whole
    // text stable. A missing country has to appear as null, not as a missing key.
    for (const auto& c : cases) EXPECT_EQ(browse::collection_row_json(c.row).dump(), c.want) << c.name;
}

namespace {

// A photo whose two boxes tie on the cover key, in a library with fewer
// boxes than photos (the database then hashes the boxes and hands a photo's
// boxes over newest first): the first stored box is the photo's best, for
// the species figure and for the shot.
TEST(CollectionTies, TheFirstStoredBoxOfEqualKeys) {
    // 60 photos and three boxes give the proportion described above; adding many boxes here could
    // change how the database joins them and take away the point of the test.
    CollectionsDb db;
    std::vector<std::int64_t> photo;
    for (int k = 0; k < 60; ++k)
        photo.push_back(db.photo(fmt::format("t{:02}", k), "FR", 2, false, "2024-05-01 10:00:00"));
    // This box and the next agree in state and score and share a photo, so storage order is all
    // that separates them. Should Pica win, the collection would count two species instead of one.
    db.box(photo[0], "to_review", std::nullopt, candidates_for("Corvus", "corax", 0.8), 0.5);
    db.box(photo[0], "to_review", std::nullopt, candidates_for("Pica", "pica", 0.8), 0.5);
    db.box(photo[1], "to_review", std::nullopt, candidates_for("Corvus", "corax", 0.8), 0.5);
    db.collection("Birds", "1", "Ravens", "", 2, {"t00", "t01"});
    auto listed = browse::list_collections(db.c, std::string("Birds"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).photos, 2u);
    EXPECT_EQ(listed->at(0).species, 1u);  // both photos' best boxes are ravens
    auto shots = browse::collection_shots(db.c, "Birds:1");
    ASSERT_TRUE(shots) << shots.error().to_string();
    ASSERT_EQ(shots->size(), 2u);
    // Both photos have the same capture time, so the id decides and t00 comes first.
    EXPECT_EQ(shots->at(0).lr_id, "t00");
    EXPECT_EQ(shots->at(0).sci, "Corvus corax");
    // The second box is not lost: the shot lists the species of both, with that of the best box in
    // front.
    ASSERT_EQ(shots->at(0).species_all.size(), 2u);
    EXPECT_EQ(shots->at(0).species_all[0].sci, "Corvus corax");
}

}  // namespace
