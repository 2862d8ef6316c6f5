/*
 * Checks how cloud records are read from JSON: the small readers for text, integers and dates, the
 * account, album and asset parsers that show the same rules, and the canonical writer with its
 * hash. Many cases are tables of input and wanted value, and the input is printed when a row
 * fails. An unusable value comes back as an empty optional, so one bad member leaves the rest of
 * an asset readable, while an account or asset without an id is refused whole. The canonical text
 * and hash are also compared with Python and b3sum, which share no code with the C++ side.
 */
#include "core/cloud/model.h"

#include <fstream>

#include "support/test_support.h"

namespace m = quillo_core::lrcloud::model;
using m::Json;

namespace {

// The parsed value is a local, so its address is valid just for the call; the returned optional
// owns its string and outlives it.
std::optional<std::string> str_of(const char* json) {
    const Json v = Json::parse(json);
    return m::string(&v);
}
// One-argument parse throws on broken text, so each row must be valid JSON even where no integer
// is wanted.
std::optional<std::int64_t> int_of(const char* json) {
    const Json v = Json::parse(json);
    return m::int_(&v);
}

}  // namespace

// Numbers become their own text, strings are trimmed, and a string of blanks counts as missing.
// Booleans and null are not turned into words. A null pointer reads as missing too, so the result
// of a member lookup that found nothing can be passed straight on.
TEST(CloudRecords, StringAndIntReaders) {
    EXPECT_EQ(str_of("42"), "42");
    EXPECT_EQ(str_of("1.5"), "1.5");
    EXPECT_EQ(str_of("\"  x \""), "x");
    EXPECT_EQ(str_of("\"   \""), std::nullopt);
    EXPECT_EQ(str_of("true"), std::nullopt);
    EXPECT_EQ(str_of("null"), std::nullopt);
    EXPECT_EQ(m::string(nullptr), std::nullopt);

    struct Row {
        const char* json;
        std::optional<std::int64_t> want;
    };
    // Numbers and strings follow different rules. A JSON number is cut toward zero (7.9 to 7, -7.9
    // to -7) and clamped at the int64 limits. A string must, once trimmed, be a whole integer with
    // an optional sign: "7.0" and "12a" give nothing, and a text one past the limit gives nothing
    // where a number would be clamped.
    const Row rows[] = {
        {"\"+7\"", 7},
        {"\"7.0\"", std::nullopt},
        {"7.9", 7},
        {"-7.9", -7},
        {"\" -12 \"", -12},
        {"\"\"", std::nullopt},
        {"\"+\"", std::nullopt},
        {"\"9223372036854775808\"", std::nullopt},  // overflow of a text
        {"\"-9223372036854775808\"", INT64_MIN},
        {"18446744073709551615", INT64_MAX},  // larger unsigned saturates
        {"1e300", INT64_MAX},
        {"-1e300", INT64_MIN},
        {"[1]", std::nullopt},
        {"\"12a\"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(int_of(r.json), r.want) << r.json;
    // A member of something that is not an object reads as missing.
    const Json arr = Json::parse("[1]");
    EXPECT_EQ(m::member(&arr, "id"), nullptr);
}

// The argument is the smallest wanted size, and the ladder lists the renditions to try from there
// upward. For 800 the 640 step is too small, so 1280 comes first. A step equal to the size counts
// (2048 gives 2048), and a size above the largest step, such as 5000, still gets the largest, so
// the list has an entry for each size tried here.
TEST(CloudRecords, RenditionLadder) {
    using K = m::RenditionKind;
    EXPECT_EQ(m::ladder(0), (std::vector<K>{K::thumbnail2x, K::r640, K::r1280, K::r2048}));
    EXPECT_EQ(m::ladder(800), (std::vector<K>{K::r1280, K::r2048}));
    EXPECT_EQ(m::ladder(2048), (std::vector<K>{K::r2048}));
    EXPECT_EQ(m::ladder(5000), (std::vector<K>{K::r2048}));
    EXPECT_EQ(m::url_name(K::thumbnail2x), "thumbnail2x");
    EXPECT_EQ(m::url_name(K::r640), "640");
}

TEST(CloudRecords, NormalizeDate) {
    struct Row {
        const char* in;
        std::optional<std::string> want;
    };
    // The result has the fixed form of date, "T" and time to the second. Fractions and zone
    // offsets are dropped, not converted: 07:08:09+02:00 stays 07:08:09. Missing seconds become
    // 00, as do seconds with one digit, while a one-digit hour refuses the whole text. Digits are
    // checked by position and not against the calendar, so month 13 passes, yet year 0000 does
    // not.
    const Row rows[] = {
        {"2024-05-06T07:08:09.123Z", "2024-05-06T07:08:09"},
        {"2024-05-06 07:08", "2024-05-06T07:08:00"},
        {"2024-05-06", "2024-05-06T00:00:00"},
        {"2024-05-06X", "2024-05-06T00:00:00"},
        {"2024-05-06T7:08", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"2024-13-45", "2024-13-45T00:00:00"},
        {"  2024-05-06T07:08:09+02:00 ", "2024-05-06T07:08:09"},
        {"2024-05-06T07:08:9", "2024-05-06T07:08:00"},
        {"2024-05-06T", std::nullopt},
        {"2024-5-06", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(m::normalize_date(r.in), r.want) << r.in;
}

// The prefix may be written with or without its inner spaces, and a line break after it goes too.
// Text that differs from it in any other way comes back whole: a semicolon inside, another number,
// or an input such as "whil" that ends before the prefix does. The prefix alone leaves an empty
// text.
TEST(CloudRecords, StripJsonPrefix) {
    EXPECT_EQ(m::strip_json_prefix("while (1) {}\n{\"a\":1}"), "{\"a\":1}");
    EXPECT_EQ(m::strip_json_prefix("while(1){}{\"a\":1}"), "{\"a\":1}");
    EXPECT_EQ(m::strip_json_prefix("while (1) {}"), "");
    EXPECT_EQ(m::strip_json_prefix("while (1); {}{}"), "while (1); {}{}");
    EXPECT_EQ(m::strip_json_prefix("while (2) {}{}"), "while (2) {}{}");
    EXPECT_EQ(m::strip_json_prefix("{\"a\":1}"), "{\"a\":1}");
    EXPECT_EQ(m::strip_json_prefix("whil"), "whil");
}

// Ids go through the text reader, so " u1 " is trimmed and the number 5 becomes "5". The
// entitlement status is the exception and keeps its leading space. An account without an id is
// refused, whatever else it holds.
TEST(CloudRecords, AccountAndAlbum) {
    auto a = m::parse_account(Json::parse(R"({"id":" u1 ","full_name":"Ann","entitlement":{"status":"subscriber"}})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "u1");
    EXPECT_EQ(a->full_name, "Ann");
    EXPECT_EQ(a->email, std::nullopt);
    EXPECT_TRUE(a->entitled);
    auto b = m::parse_account(Json::parse(R"({"id":5,"entitlement":{"status":" trial"}})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, "5");
    EXPECT_EQ(b->entitlement_status, " trial");  // kept as sent
    EXPECT_FALSE(b->entitled);
    EXPECT_FALSE(m::parse_account(Json::parse(R"({"full_name":"x"})")));

    // An album needs a subtype of collection or collection_set; another subtype or none refuses
    // the record. A missing name is no reason to refuse and becomes an empty text.
    EXPECT_FALSE(m::parse_album(Json::parse(R"({"id":"a","subtype":"project"})")));
    EXPECT_FALSE(m::parse_album(Json::parse(R"({"id":"a"})")));
    auto c = m::parse_album(Json::parse(R"({"id":"a","subtype":"collection"})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "");
    EXPECT_FALSE(c->is_set);
    // The set is told from a plain album by its subtype, and its parent is read from the id nested
    // in the payload.
    auto d = m::parse_album(Json::parse(
        R"({"id":"s","subtype":"collection_set","updated":"2024-01-02T03:04:05.6Z","payload":{"name":" Birds ","parent":{"id":"p"}}})"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_set);
    EXPECT_EQ(d->name, "Birds");
    EXPECT_EQ(d->parent_id, "p");
    EXPECT_EQ(d->updated, "2024-01-02T03:04:05");
}

TEST(CloudRecords, AssetFields) {
    // One record that exercises each field at once, with good and bad values side by side. Sizes
    // arrive as texts, the height is 0, the longitude lies outside 180 degrees, and the links hold
    // names that merely resemble rendition sizes ("fullsize", "6400").
    const Json v = Json::parse(R"({
      "id": "as1", "subtype": "deleted_image", "updated": "2024-05-06T07:08:09.1Z",
      "links": {"/rels/rendition_type/2048": {}, "/rels/rendition_type/640": {},
                "/rels/rendition_type/fullsize": {}, "/rels/rendition_type/6400": {}, "self": {}},
      "payload": {
        "captureDate": "2023-01-01T10:11:12",
        "importSource": {"fileName": "IMG_1.CR3", "fileSize": "1234", "originalWidth": "4000", "originalHeight": 0},
        "location": {"latitude": "45.5", "longitude": 200, "city": "Lyon", "country": " France ", "isoCountryCode": "FR"},
        "xmp": {"tiff": {"Make": "Canon", "Model": "R5"}, "aux": {"Lens": "RF100-500"}},
        "ratings": {"a": {"rating": 2}, "b": {"rating": 5}, "c": {}},
        "develop": {"b": 1, "a": [true, null]}
      }})");
    auto a = m::parse_asset(v);
    ASSERT_TRUE(a);
    // The subtype "deleted_image" sets both flags: a deleted image is still an image.
    EXPECT_TRUE(a->deleted);
    EXPECT_TRUE(a->is_image);
    EXPECT_EQ(a->updated, "2024-05-06T07:08:09");
    EXPECT_EQ(a->capture_date, "2023-01-01T10:11:12");
    EXPECT_EQ(a->file_name, "IMG_1.CR3");
    EXPECT_EQ(a->file_size, 1234);
    EXPECT_EQ(a->width, 4000u);
    // Zero is not a usable height, so it reads as unknown, while the width beside it is kept.
    EXPECT_EQ(a->height, std::nullopt);
    EXPECT_EQ(a->latitude, 45.5);
    // Each coordinate is judged alone; the longitude of 200 is dropped without taking the latitude
    // with it.
    EXPECT_EQ(a->longitude, std::nullopt);
    EXPECT_EQ(a->city, "Lyon");
    EXPECT_EQ(a->country, "France");
    EXPECT_EQ(a->iso_country, "FR");
    EXPECT_EQ(a->camera_make, "Canon");
    EXPECT_EQ(a->camera_model, "R5");
    EXPECT_EQ(a->lens, "RF100-500");
    EXPECT_EQ(a->rating, 5);
    // Link names are matched whole, so "6400" does not count as 640, and the result runs from
    // small to large although the record names 2048 first.
    EXPECT_EQ(a->renditions, (std::vector<m::RenditionKind>{m::RenditionKind::r640, m::RenditionKind::r2048}));
    // The signature is the canonical hash of the develop object, so the order of its keys in the
    // record makes no difference.
    EXPECT_EQ(a->develop_sig, m::canonical_hash(Json::parse(R"({"a":[true,null],"b":1})")));

    struct Row {
        const char* json;
        bool deleted, is_image;
        std::optional<std::uint32_t> width;
        std::optional<double> latitude;
        std::optional<std::int32_t> rating;
    };
    // Limits of the numeric fields. Width holds up to 4294967295 and one more reads as missing,
    // while the rating 4294967297, which is 2^32 + 1, comes out as 1. Latitude includes -90 and
    // excludes 91. Ratings must be an object of records; a list gives none, and a null rating is
    // passed over.
    const Row rows[] = {
        {R"({"id":"v","subtype":"video","payload":{"importSource":{"originalWidth":-1}}})", false, false, {}, {}, {}},
        {R"({"id":"v","subtype":"image","payload":{"location":{"latitude":91}}})", false, true, {}, {}, {}},
        {R"({"id":"v","payload":{"location":{"latitude":"NaN"}}})", false, false, {}, {}, {}},
        {R"({"id":"v","payload":{"location":{"latitude":" -90 "},"importSource":{"originalWidth":4294967295}}})",
         false, false, 4294967295u, -90.0, {}},
        {R"({"id":"v","payload":{"importSource":{"originalWidth":4294967296},"ratings":{"x":{"rating":4294967297}}}})",
         false, false, {}, {}, 1},
        {R"({"id":"v","payload":{"ratings":[{"rating":3}]}})", false, false, {}, {}, {}},
        {R"({"id":"v","payload":{"ratings":{"x":{"rating":"-2"},"y":{"rating":null}}}})", false, false, {}, {}, -2},
    };
    for (const auto& r : rows) {
        auto x = m::parse_asset(Json::parse(r.json));
        ASSERT_TRUE(x) << r.json;
        EXPECT_EQ(x->deleted, r.deleted) << r.json;
        EXPECT_EQ(x->is_image, r.is_image) << r.json;
        EXPECT_EQ(x->width, r.width) << r.json;
        EXPECT_EQ(x->latitude, r.latitude) << r.json;
        EXPECT_EQ(x->rating, r.rating) << r.json;
    }
    EXPECT_FALSE(m::parse_asset(Json::parse(R"({"subtype":"image"})")));
    EXPECT_FALSE(m::parse_asset(Json::parse(R"({"id":"  "})")));
    EXPECT_FALSE(m::parse_asset(Json::parse(R"([1,2])")));
    // A develop member that is not an object yields no signature, and the asset itself is still
    // accepted.
    auto nodev = m::parse_asset(Json::parse(R"({"id":"x","payload":{"develop":[1]}})"));
    EXPECT_EQ(nodev->develop_sig, std::nullopt);
}

TEST(CloudRecords, CanonicalForm) {
    std::string out;
    m::canonical_json(Json::parse(R"({"b":1,"a":[true,null]})"), out);
    EXPECT_EQ(out, R"({"a":[true,null],"b":1})");
    // Spacing and line breaks vanish in parsing, so both spellings give one hash.
    EXPECT_EQ(m::canonical_hash(Json::parse(R"({"b":1,"a":[true,null]})")),
              m::canonical_hash(Json::parse("{ \"a\" : [ true , null ] ,\n \"b\" : 1 }")));
    EXPECT_NE(m::canonical_hash(Json::parse(R"({"a":[true,null],"b":2})")),
              m::canonical_hash(Json::parse(R"({"a":[true,null],"b":1})")));
    // Emptied first, so that the next comparison sees the second document alone.
    out.clear();
    m::canonical_json(Json::parse("[\"q\\\"b\\\\ \\u0001 \\u001f \\b\\f\\n\\r\\t é \\u007f\", 0.1, -0.0, 1e21, 12345678901234567890]"), out);
    EXPECT_EQ(out, "[\"q\\\"b\\\\ \\u0001 \\u001f \\b\\f\\n\\r\\t é \x7f\",0.1,-0.0,1e+21,12345678901234567890]");
}

// A negative zero keeps its sign and its fraction, as Python writes it, so
// the canonical text reads back as the same document and hashes alike
// (the shortest "-0" reads back as the integer 0).
TEST(CloudRecords, CanonicalNegativeZeroReadsBackAlike) {
    const struct {
        const char* doc;
        const char* python;  // json.dumps(json.loads(doc), sort_keys=True, separators=(',',':'))
    } rows[] = {
        {"-0.0", "-0.0"},
        {"[-0.0,-0]", "[-0.0,0]"},
        {R"({"b":-0.0e5,"a":{"x":-0.0}})", R"({"a":{"x":-0.0},"b":-0.0})"},
    };
    for (const auto& row : rows) {
        std::string once, twice;
        m::canonical_json(Json::parse(row.doc), once);
        EXPECT_EQ(once, row.python) << row.doc;
        // A second pass over our own output must change nothing; otherwise a document stored in
        // canonical form would hash differently from its source.
        m::canonical_json(Json::parse(once), twice);
        EXPECT_EQ(twice, once) << row.doc;
        EXPECT_EQ(m::canonical_hash(Json::parse(once)), m::canonical_hash(Json::parse(row.doc))) << row.doc;
    }
}

// Python's json.dumps with sorted keys and no spaces writes the same text
// for documents without fractions, and b3sum hashes that text as we do.
TEST(CloudRecords, CanonicalFormMatchesPythonAndB3sum) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/b3sum"}, "install b3sum (scripts/bootstrap)"));
    // Chosen for key order by bytes ("B" before "a", "é" after "z"), nested and empty containers,
    // characters outside ASCII, and the largest unsigned and smallest signed 64-bit integers.
    // Texts such as "+0.35" must remain strings.
    const char* docs[] = {
        R"({"z":{"y":[1,2,{"b":null,"a":false}],"x":"Ünïcödé ☃ 😀"},"a":-5,"B":"\u0007 tab\t","é":1,"e":2})",
        R"([{"k":"\"quoted\" \\ back"},[],{},"",0,18446744073709551615,-9223372036854775808])",
        R"({"Exposure2012":"+0.35","Crop":{"Top":"0","Angle":"0"},"ToneCurvePV2012":["0, 0","255, 255"]})",
    };
    quillo_test::TempDir dir;
    for (const char* doc : docs) {
        std::string ours;
        m::canonical_json(Json::parse(doc), ours);
        // The document travels as an argument without a shell, so its quotes need no escaping.
        // ensure_ascii=False keeps characters like ☃ as UTF-8, and write adds no line feed that
        // would spoil the comparison.
        auto py = quillo_test::command_output(
            {"python3", "-c",
             "import json,sys;sys.stdout.write(json.dumps(json.loads(sys.argv[1]),sort_keys=True,"
             "separators=(',',':'),ensure_ascii=False))",
             doc});
        ASSERT_TRUE(py) << doc;
        EXPECT_EQ(ours, *py) << doc;
        const auto file = dir / "canon.json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before b3sum opens it. Binary mode keeps the bytes unchanged.
        std::ofstream(file, std::ios::binary) << ours;
        auto b3 = quillo_test::command_output({"b3sum", "--no-names", file.string()});
        ASSERT_TRUE(b3);
        EXPECT_EQ(m::canonical_hash(Json::parse(doc)) + "\n", *b3) << doc;
    }
}
