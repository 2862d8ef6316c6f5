// The whole-library "triage1" reply is written as text straight from its
// columns; it must be byte for byte what dumping the reply's document gives,
// whatever the values: escapes, UTF-8, nulls, empty lists, extreme and
// negative numbers, doubles that need every digit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/review/columnar.h"
#include "app/review/json_text.h"
#include "app/review/listing.h"
#include "core/migrations/migrations.h"
#include "support/migrated_db.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server::detections;
using nlohmann::json;

namespace {

// Object keys come out in bytewise order, since `json` keeps its members sorted, and -1 drops all
// spacing. The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default
// handler would throw.
std::string dumped(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// `photo` and `box` fill the tables, then `document` and `text` render the same listing in two
// ways. Each of the two runs the statement again, so neither depends on how far the other has read
// a result. The comparison therefore needs rows in a fixed order, which `box` provides through
// distinct times.
struct TriageDb : ::testing::Test, quillo_test::MigratedDb {
    // Counts the boxes added so far. GoogleTest builds a new fixture for each test, so it starts
    // at 0 every time.
    int boxes = 0;

    void SetUp() override {
        // The base classes are constructed before this runs, so a failure recorded there is seen
        // here, and the failed assertion keeps the test body from running.
        ASSERT_FALSE(HasFailure());
    }
    void exec(const std::string& sql, const db::Params& p = {}) {
        auto r = c.query(sql, p);
        // The message is built only when the assertion fails, so `error()` is not touched on
        // success. A fatal assertion in a helper leaves just the helper: the calling test is
        // marked failed but goes on.
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }
    // A photo with the given photo columns (all else NULL).
    void photo(std::int64_t id, const db::Params& p) {
        // `p` must hold 13 values in the order of the columns after `id`. The capture time is
        // bound as text and cast, and a NULL stays NULL through the cast.
        exec("INSERT INTO images (id, lr_id, lr_path, catalog, country, captured_at, rating, color_label, rel_dir, "
             "session_id, lens, camera_model, focal_mm, thumb_version) VALUES (?, ?, ?, ?, ?, CAST(? AS TIMESTAMP), "
             "?, ?, ?, ?, ?, ?, ?, ?)",
             [&] {
                 // The id has to come first to meet the first placeholder. The lambda is called on
                 // the spot, and its result lives until `exec` returns.
                 db::Params all{id};
                 all.insert(all.end(), p.begin(), p.end());
                 return all;
             }());
    }
    // A box on `image`; boxes are listed in the order they are added.
    void box(std::int64_t id, std::int64_t image, const db::Params& p) {
        // The counter becomes the seconds taken off 2030-01-01: the first box gets midnight, the
        // second 23:59:59 the day before. The listing puts the newest first, so boxes come out as
        // added, whatever their ids. `p` must supply the remaining 12 columns in order.
        db::Params all{id, image, static_cast<std::int64_t>(boxes++)};
        all.insert(all.end(), p.begin(), p.end());
        exec("INSERT INTO detections (id, image_id, created_at, animal_class, state, validated_species, breed, "
             "focus_label_advanced, iucn_rarity_score, bbox_x, bbox_y, bbox_w, bbox_h, candidates, candidates_geo) "
             "VALUES (?, ?, TIMESTAMP '2030-01-01' - to_seconds(?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             all);
    }
    db::QueryResult triage_rows() {
        // The condition `1=1` lets every row through. If the query fails, the failure is recorded
        // and an empty result returned, so callers still have something to read.
        auto r = c.query(listing_sql(ListingForm::triage, "1=1", kDefaultListingLimit, 0));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : db::QueryResult();
    }
    json document() {
        auto rows = triage_rows();
        auto doc = triage_reply(rows);
        EXPECT_TRUE(doc) << doc.error().to_string();
        return doc ? *doc : json();
    }
    std::string text() {
        auto rows = triage_rows();
        auto body = triage_body(rows);
        EXPECT_TRUE(body) << body.error().to_string();
        return body ? *body : std::string();
    }
};

// Has the type `db::Value`, so it can stand beside texts and numbers in a parameter list and is
// bound as SQL NULL.
const db::Value kNull = std::monostate{};

TEST_F(TriageDb, TextIsTheDumpedDocumentByteForByte) {
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max(), kMin = std::numeric_limits<std::int64_t>::min();
    // lr_id, lr_path, catalog, country, captured_at, rating, color_label, rel_dir, session_id, lens, camera_model,
    // focal_mm, thumb_version.
    photo(kMax, {"gen:\"q\"\\1", "C:\\Ph\"otos\\H\xC3\xA9ron \xF0\x9F\xA6\x8A.NEF", "Main\x01", "C\xC3\xB4te d'Ivoire",
                 "2024-05-06 07:08:09.123456", std::int64_t{-3}, "Red\t", "a/b\\c\x7f", kMin, "RF \xE9\xB7\xBA",
                 "EOS\n R5", 0.1, kMax});
    // The path ends in a slash, which leaves no file name: this photo is the null checked in
    // `filename` below. Nearly all its other columns are NULL, which makes the holes in the sparse
    // columns.
    photo(-7, {"", "/photos/", kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, -0.0, std::int64_t{-9}});
    photo(3, {"\x1f", "IMG_1.jpg", "", "", "1999-12-31 23:59:59", std::int64_t{2147483647}, "", "", std::int64_t{0},
              "", "", 1e300, std::int64_t{0}});
    photo(4, {"four", kNull, kNull, kNull, kNull, std::int64_t{0}, kNull, kNull, kNull, kNull, kNull, 5e-324,
              kNull});
    photo(5, {"five", "x", kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, 400.0, std::int64_t{2}});

    // The first label is genus, species and common name in brackets, the third is genus and
    // species alone, and the second matches neither form. The confidences include one that needs
    // 17 digits and an integer beyond 2^53, which a double cannot hold exactly.
    const std::string awkward =
        R"J([{"label":"Turdus merula (Amsel \"schwarz\")","commonName":"Amsel \"schwarz\"","taxonomy":{"genus":"Turdus","species":"merula","class":"Aves\u0001","family":"Turdidae\u001f"},"confidence":0.30000000000000004},
            {"label":"H\u00e9ron \ud83e\udd8a","commonName":"\u9dfa\n\t\\","taxonomy":{"class":null,"genus":"G"},"confidence":1},
            {"label":"Turdus merula","taxonomy":{"genus":"Turdus","species":"merula"},"confidence":-123456789012345678}])J";
    // animal_class, state, validated_species, breed, focus_label_advanced, iucn_rarity_score, bbox x y w h,
    // candidates, candidates_geo.
    box(kMax, kMax, {"bird", "to_review", "Turdus \"merula\"\n", "Beagle\\", "sharp\x02", 0.1, 0.9, 0.25, 0.4, 0.0005,
                     awkward, "[]"});
    // This id follows `kMax` in the listing, and ids are written as steps from the one before. The
    // step between the two extremes does not fit a signed 64-bit integer, and both roads must
    // write the same for it.
    box(kMin, kMax, {"m\xC3\xA4mmal", kNull, kNull, kNull, kNull, -0.0, 0.0, 0.0, 0.0, 0.0, "[]", kNull});
    // Empty texts here, against NULLs in the box before, show up any road that treats the two
    // differently from the other.
    box(-1, -7, {"", "validated", "", "", "", 3.4e38, 1.0, 1.0, 1.0, 1.0, kNull, kNull});
    box(0, 3, {"bird", "", "\xE2\x80\xA8", kNull, "", kNull, -0.5, -0.5, 2.0, 2.0, "not json", kNull});
    box(1, 3, {"bird", "to_review", kNull, kNull, kNull, 1e-45, 0.123456789, 0.987654321, 0.01, 0.02,
               R"([{"confidence":1e308},{"label":"x"}])", R"([{"confidence":5e-324,"taxonomy":null}])"});
    // The same stored text as in the first box, now on another photo. Boxes refer to lists by
    // number, so both roads have to number a repeated text alike.
    box(2, 4, {"bird", "rejected", kNull, kNull, kNull, 0.5, 0.1, 0.1, 0.1, 0.1, awkward, kNull});
    box(3, 5, {"bird", "to_review", kNull, kNull, kNull, 0.5, 0.1, 0.1, 0.1, 0.1, "[{}]", kNull});

    const json doc = document();
    ASSERT_EQ(doc["count"], 7);
    // The fixture reaches what it means to: escapes, a shared number, an
    // empty list, a refused list and sparse columns with holes.
    EXPECT_EQ(doc["dets"]["cands"][3], nullptr);
    // An empty stored list is still a list and has its own entry, unlike the text "not json" of
    // the fourth box, which gives null.
    EXPECT_EQ(doc["candLists"][1], json::array());
    EXPECT_EQ(doc["images"]["filename"][1], nullptr);
    // `k` holds the positions of the photos that have a rating. Photos stand in the order the
    // boxes first name them: `kMax`, -7, 3, 4, 5. The second and fifth have none, leaving 0, 2 and
    // 3. A rating of 0 counts as a value, so position 3 stays.
    EXPECT_EQ(doc["images"]["rating"]["k"], json({0, 2, 3}));
    // Compared as text, because two parsed documents would be equal even if key order, escapes or
    // number spelling differed.
    EXPECT_EQ(text(), dumped(doc));
}

// With no photos and no boxes, the reply's frame and its empty columns must still match.
TEST_F(TriageDb, EmptyLibrary) { EXPECT_EQ(text(), dumped(document())); }

// What a stored list reads as, member by member, as a document of it would.
TEST_F(TriageDb, StoredListsReadAsTheirDocument) {
    // A case that gives only its first three members expects a null `topConf` and has its
    // description left unchecked.
    struct Case {
        const char* name;
        const char* stored;
        bool listed;                     // read as a list of candidates
        json top_conf = nullptr;         // the first candidate's confidence
        json first = nullptr;            // its description: {label code, common name, class, family, genus, species}
    } cases[] = {
        {"not JSON", "not json", false},
        {"text after the list", "[] x", false},
        {"not a list", R"J({"label":"x"})J", false},
        {"null", "null", false},
        {"a list of scalars", "[1]", false},
        {"a second element that is no object", R"J([{"label":"a"},[]])J", false},
        {"a label of the wrong type", R"J([{"label":5}])J", false},
        {"a confidence as text", R"J([{"confidence":"0.9"}])J", false},
        {"a taxonomy that is no object", R"J([{"taxonomy":"Aves"}])J", false},
        {"a rank of the wrong type", R"J([{"taxonomy":{"genus":{"a":1}}}])J", false},
        {"a number too large", R"J([{"confidence":1e999}])J", false},
        {"a repeated key whose last value is wrong", R"J([{"label":"x","label":[1]}])J", false},
        {"empty", "[]", true},
        {"a repeated key counts with its last value", R"J([{"label":5,"label":"x"}])J", true, nullptr,
         json::parse(R"J(["x",null,null,null,null,null])J")},
        {"a repeated taxonomy replaces the first",
         R"J([{"taxonomy":{"genus":1,"class":"C"},"taxonomy":{"genus":"G"},"confidence":null}])J", true, nullptr,
         json::parse(R"J([null,null,null,null,"G",null])J")},
        {"members nobody reads, of any shape",
         R"J([{"extra":{"label":5,"taxonomy":[1]},"taxonomy":{"order":{"x":[]},"species":"s"},"label":"L","confidence":2}])J",
         true, 2.0, json::parse(R"J(["L",null,null,null,null,"s"])J")},
        {"a null taxonomy", R"J([{"taxonomy":null,"confidence":1}])J", true, 1.0,
         json::parse("[null,null,null,null,null,null]")},
        {"a label that only starts as the binomial",
         R"J([{"label":"G s (C)x","commonName":"C","taxonomy":{"genus":"G","species":"s"}}])J", true, nullptr,
         json::parse(R"J(["G s (C)x","C",null,null,"G","s"])J")},
        {"the binomial with its common name",
         R"J([{"label":"G s (C)","commonName":"C","taxonomy":{"genus":"G","species":"s"}}])J", true, nullptr,
         json::parse(R"J([0,"C",null,null,"G","s"])J")},
        {"the binomial alone", R"J([{"label":"G s","taxonomy":{"genus":"G","species":"s"}}])J", true, nullptr,
         json::parse(R"J([1,null,null,null,"G","s"])J")},
    };
    photo(1, {"p", kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull});
    std::int64_t id = 0;
    // Every box sits on the one photo, and boxes are listed as added, so position n in the reply's
    // columns belongs to `cases[n]`.
    for (const auto& k : cases)
        box(++id, 1, {"bird", "to_review", kNull, kNull, kNull, kNull, 0.1, 0.1, 0.1, 0.1, k.stored, kNull});

    const json t = document();
    ASSERT_EQ(t["count"], std::size(cases));
    const json& names = t["names"];
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& k = cases[n];
        SCOPED_TRACE(k.name);
        const json& list = t["dets"]["cands"][n];
        // Fatal on purpose: reading a number out of a null `list` further down would throw.
        ASSERT_EQ(!list.is_null(), k.listed);
        // Numbers compare by value across integer and floating types, so a stored confidence of 2
        // equals the expected 2.0.
        EXPECT_EQ(t["dets"]["topConf"][n], k.top_conf);
        // The empty list has to stop here as well, since it has no first candidate to look up.
        if (k.first.is_null()) continue;
        // Follows three references: the box gives a list number, the list's first entry gives a
        // species number, and that species holds the six slots.
        const json& d = t["species"][t["candLists"][list.get<std::size_t>()][0].get<std::size_t>()];
        json got = json::array();
        for (std::size_t m = 0; m < 6; ++m) {
            if (d[m].is_null()) {
                got.push_back(nullptr);
            } else if (m == 0 && d[m].get<std::size_t>() < 2) {
                got.push_back(d[m]);
            } else {
                // A label shares its slot with the codes 0 (binomial with common name) and 1
                // (binomial alone), so its name numbers are shifted by two: a label of 2 means
                // `names[0]`. In the other slots 0 already means `names[0]`.
                got.push_back(names[d[m].get<std::size_t>() - (m == 0 ? 2 : 0)]);
            }
        }
        EXPECT_EQ(got, k.first);
    }
    EXPECT_EQ(text(), dumped(t));
}

// A whole library is read unordered and put in listing order as it is
// read: boxes of the same time, boxes of no time and ids given out of order
// come in exactly the order the database's own ORDER BY gives them, and
// the reply is byte for byte the one built from the ordered statement.
TEST_F(TriageDb, WholeLibraryKeepsTheDatabaseOrder) {
    for (std::int64_t p = 1; p <= 4; ++p)
        photo(p, {"p" + std::to_string(p), kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull,
                  kNull, kNull});
    // id, photo, created_at: ties at one time, times of no box order, and
    // boxes of no time, each group inserted against its id order.
    struct Box {
        std::int64_t id, image;
        db::Value created;
    } const added[] = {
        {40, 2, std::string("2024-05-01 10:00:00")}, {7, 1, kNull},
        {12, 3, std::string("2024-05-01 10:00:00")}, {-3, 4, std::string("2024-05-01 10:00:00")},
        {99, 1, std::string("2023-01-01 00:00:00")}, {5, 2, kNull},
        {8, 3, std::string("2025-12-31 23:59:59.999999")}, {-20, 4, kNull},
        {1, 1, std::string("2024-05-01 10:00:00.000001")}, {13, 2, std::string("2024-05-01 10:00:00")},
    };
    for (const auto& b : added)
        exec("INSERT INTO detections (id, image_id, created_at, animal_class, state, bbox_x, bbox_y, bbox_w, bbox_h, "
             "candidates) VALUES (?, ?, CAST(? AS TIMESTAMP), 'bird', 'to_review', 0.1, 0.1, 0.1, 0.1, "
             "'[{\"label\":\"x\",\"confidence\":0.5}]')",
             {b.id, b.image, b.created});

    const DetectionQuery q = *parse_detection_query({{"fields", "triage"}});
    const SpeciesNumberMap numbers;
    auto whole = listing_body(c, q, 0.5f, numbers);
    ASSERT_TRUE(whole) << whole.error().to_string();
    const json doc = json::parse(*whole);

    std::vector<std::int64_t> expected;
    // The expected order is asked of the database, not spelled out, so the place of the boxes
    // without a time is whatever its ORDER BY decides. Boxes of equal time fall back to ascending
    // id: -3, 12, 13, 40.
    auto ids = c.query("SELECT id FROM detections ORDER BY created_at DESC, id");
    ASSERT_TRUE(ids);
    ASSERT_TRUE(ids->for_each([&](const db::Row& r) {
        expected.push_back(r.i64(0));
        return true;
    }));
    std::vector<std::int64_t> got;
    std::int64_t sum = 0;
    // Ids are stored as differences, so a running sum restores them: 8, -7, -4, 15 gives 8, 1, -3,
    // 12.
    for (const auto& v : doc["dets"]["id"]) got.push_back(sum += v.get<std::int64_t>());
    EXPECT_EQ(got, expected);

    // Takes the same query and the same 0.5f as `listing_body` above, so both statements select
    // the same boxes and only the way of ordering differs.
    const ListingFilter f = listing_filter(q, 0.5f);
    auto ordered = c.query(listing_sql(ListingForm::triage, f.where, kDefaultListingLimit, 0),
                           quillo_tauri::server::to_params(f.binds));
    ASSERT_TRUE(ordered) << ordered.error().to_string();
    auto body = triage_body(*ordered);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*whole, *body);
}

// Every value JsonText writes is what the serializer gives for it.
TEST(JsonText, ValuesAreWrittenAsTheDocumentDumpsThem) {
    // Control characters below 0x20 are escaped, while 0x7F, the slash and U+2028 pass through as
    // they are. The lone 0xC3 is replaced, but the space after it must survive.
    const std::string texts[] = {"", "plain text", "quote \" backslash \\ slash /", "\b\f\n\r\t", "\x01\x1f\x7f",
                                 "caf\xC3\xA9 \xE9\xB7\xBA \xF0\x9F\xA6\x8A", "bad \xC3 tail", "\xFF\xFE", "\xE2\x80\xA8"};
    for (const auto& s : texts) {
        std::string out;
        JsonText(out).text(s);
        EXPECT_EQ(out, dumped(json(s))) << s;
    }
    // The smallest value has no positive counterpart in 64 bits, so it cannot be written by
    // negating it and adding a sign.
    const std::int64_t ints[] = {0, -1, 7, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
    for (auto v : ints) {
        std::string out;
        JsonText(out).integer(v);
        EXPECT_EQ(out, dumped(json(v)));
    }
    // The largest count lies beyond the signed range and would come out as -1 if written through
    // `integer`.
    const std::size_t counts[] = {0, 42, std::numeric_limits<std::size_t>::max()};
    for (auto v : counts) {
        std::string out;
        JsonText(out).count(v);
        EXPECT_EQ(out, dumped(json(v)));
    }
    // The serializer writes NaN and infinity as null, keeps the sign of -0.0, and gives whole
    // numbers such as 400.0 their ".0".
    const double numbers[] = {0.0, -0.0, 0.1, 1.0 / 3, 1e300, -1e-300, 5e-324, 400.0, 1e21, 123456789012345678.0,
                              std::nan(""), std::numeric_limits<double>::infinity()};
    for (auto v : numbers) {
        std::string out;
        JsonText(out).number(v);
        EXPECT_EQ(out, dumped(json(v))) << v;
    }
}

}  // namespace
