/*
 * Exercises the request helpers directly, without a running server: query strings, JSON bodies,
 * typed access to fields and parameters, content types, multipart bodies, gzip and route matching.
 * Each helper gets literal input and hands back a value or an error, and the tests compare both
 * sides, down to the exact error text, so rewording a message in a parser means changing the
 * tables here too. Several tests walk a table of cases and print the input on failure, which tells
 * the failing row. No state passes from one test to another.
 */
#include "app/http/extract.h"

#include <gtest/gtest.h>

#include "app/http/gzip.h"
#include "app/http/map_query.h"
#include "app/http/multipart.h"
#include "app/http/router.h"

namespace {

using namespace quillo_tauri::server;
using extract::json;

// Puts the strict parser, which refuses a repeated key, and the last-wins parser through one
// table. Pairs are compared in key order, not in order of arrival: `flag&&c=` gives `c=;flag=;`,
// which also shows that an empty segment is skipped and a key without `=` gets an empty value.
TEST(ParseQuery, DecodesAndRefuses) {
    struct Case {
        const char* raw;
        bool ok;
        std::string expect;  // "k=v;..." when ok, the rejection text otherwise
        bool last_wins = false;
    };
    const Case cases[] = {
        {"", true, ""},
        {"a=1&b=x%20y+z", true, "a=1;b=x y z;"},
        {"flag&&c=", true, "c=;flag=;"},
        {"%C3%A9t%C3%A9=%E2%9C%93", true, "été=✓;"},
        {"a=1&a=2", false, "Failed to deserialize query string: duplicate field `a`"},
        {"a=%zz", false, "Failed to deserialize query string: invalid percent-encoding"},
        {"a=%4", false, "Failed to deserialize query string: invalid percent-encoding"},
        {"a=%FF", false, "Failed to deserialize query string: invalid UTF-8"},
        // A map route keeps the last value of a key, however it is spelled.
        {"a=1&b=2&a=3&%61=4&a", true, "a=;b=2;", true},
        {"a=1&b=2&a=3", true, "a=3;b=2;", true},
        {"a=1&a=%FF", false, "Failed to deserialize query string: invalid UTF-8", true},
    };
    for (const auto& c : cases) {
        auto r = c.last_wins ? extract::parse_query_last_wins(c.raw) : extract::parse_query(c.raw);
        // ASSERT and not EXPECT: the lines below read the value or the error, and each exists only
        // for its own outcome.
        ASSERT_EQ(r.has_value(), c.ok) << c.raw;
        if (c.ok) {
            std::string got;
            for (auto& [k, v] : *r) got += k + "=" + v + ";";
            EXPECT_EQ(got, c.expect) << c.raw;
        } else {
            EXPECT_EQ(r.error().status, 400u);
            EXPECT_EQ(r.error().text, c.expect) << c.raw;
        }
    }
}

// Only names on the given list are counted, so `x=1&x=2` passes. Names are compared after
// percent-decoding: `le%6Es` is `lens`, which makes the third row a repeat.
TEST(ParseQuery, RepeatedKeysAmongAList) {
    const struct {
        const char* raw;
        std::optional<std::string> twice;
    } cases[] = {
        {"lens=a&camera=b", std::nullopt},
        {"lens=a&x=1&x=2", std::nullopt},
        {"x=1&lens=a&camera=b&le%6Es=c", "lens"},
        {"camera&camera=", "camera"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract::repeated_query_key(c.raw, {"lens", "camera"}), c.twice) << c.raw;
}

// Two kinds of refusal: a key repeated within one object gives 422, text that can't be parsed
// gives 400. The duplicate check is per object, so the first row may use `a` at the top, inside
// `b` and in two array elements.
TEST(ParseJsonStrict, RefusesRepeatedKeysAndBadJson) {
    struct Case {
        std::string body;
        unsigned status;  // 0 = accepted
        // Only the start of the message is compared, so a row can leave out the detail that
        // follows the fixed text.
        std::string prefix;
    };
    // 200 opening and 200 closing brackets are balanced, valid JSON, so only the nesting depth can
    // be what gets this body refused.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":2}]})", 0, ""},
        {R"({"a":1,"a":2})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
        {R"({"x":{"k":1,"k":1}})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `k`"},
        {R"([{"k":1},{"j":1,"j":2}])", 422, "Failed to deserialize the JSON body into the target type: duplicate field `j`"},
        {R"({"a":1,)", 400, "Failed to parse the request body as JSON: "},
        {"", 400, "Failed to parse the request body as JSON: "},
        {"\"\xff\"", 400, "Failed to parse the request body as JSON: "},
        {deep, 400, "Failed to parse the request body as JSON: recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = extract::parse_json_strict(c.body);
        if (c.status == 0) {
            EXPECT_TRUE(r.has_value()) << c.body;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().status, c.status) << c.body;
        EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
    }
}

// `field` demands the key, while `optional_field` succeeds with an empty optional for an absent
// key and for null alike. Numbers are checked against the range of the requested type: 300 passes
// as u32 and fails as u8.
TEST(JsonFields, TypedAccessNamesTheField) {
    json obj = json::parse(R"({"s":"x","n":300,"neg":-1,"f":1.5,"b":true,"nul":null})");
    EXPECT_EQ(*extract::field<std::string>(obj, "s"), "x");
    EXPECT_EQ(*extract::field<std::uint32_t>(obj, "n"), 300u);
    // An integer is accepted where a floating-point value is asked for. The reverse is refused
    // further down, where 1.5 is read as an int64.
    EXPECT_EQ(*extract::field<double>(obj, "n"), 300.0);
    EXPECT_EQ(*extract::field<float>(obj, "f"), 1.5f);
    EXPECT_EQ(extract::optional_field<std::string>(obj, "nul")->has_value(), false);
    EXPECT_EQ(extract::optional_field<std::string>(obj, "absent")->has_value(), false);

    EXPECT_EQ(extract::field<std::string>(obj, "absent").error().to_string(), "missing field `absent`");
    EXPECT_EQ(extract::field<std::string>(obj, "n").error().to_string(),
              "n: invalid type: integer, expected a string");
    EXPECT_EQ(extract::field<std::uint8_t>(obj, "n").error().to_string(),
              "n: invalid value: integer `300`, expected u8");
    EXPECT_FALSE(extract::field<std::uint32_t>(obj, "neg").has_value());
    EXPECT_FALSE(extract::field<std::int64_t>(obj, "f").has_value());
    EXPECT_FALSE(extract::field<bool>(json::array(), "b").has_value());
}

// Fills `params` and `query` by hand, so neither routing nor query parsing takes part. -4 fails as
// an unsigned type and passes as a signed one.
TEST(PathAndQueryValues, ParseWithinTheirType) {
    Request req;
    req.params = {{"z", "12"}, {"big", "300"}, {"neg", "-4"}, {"word", "abc"}};
    req.query = {{"limit", "25"}, {"bad", "2x"}};
    EXPECT_EQ(*extract::path_param<std::uint8_t>(req, "z"), 12);
    EXPECT_EQ(extract::path_param<std::uint8_t>(req, "big").error().text,
              "Invalid URL: Cannot parse `big` with value `300` to a `u8`");
    EXPECT_FALSE(extract::path_param<std::uint32_t>(req, "neg").has_value());
    EXPECT_EQ(*extract::path_param<std::int32_t>(req, "neg"), -4);
    EXPECT_EQ(*extract::path_param<std::string>(req, "word"), "abc");
    // The first star takes the result, the second the optional inside it: an absent query field is
    // a success without a value, not an error.
    EXPECT_EQ(**extract::query_field<int>(req, "limit"), 25);
    EXPECT_FALSE(extract::query_field<int>(req, "absent")->has_value());
    // Trailing text spoils the whole value; `2x` isn't read as 2.
    auto bad = extract::query_field<int>(req, "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 400u);
    EXPECT_TRUE(bad.error().text.starts_with("Failed to deserialize query string"));
}

TEST(ContentTypes, JsonAndMultipartDetection) {
    EXPECT_TRUE(extract::is_json_content_type("application/json"));
    EXPECT_TRUE(extract::is_json_content_type("Application/JSON; charset=utf-8"));
    EXPECT_TRUE(extract::is_json_content_type("application/merge-patch+json"));
    EXPECT_FALSE(extract::is_json_content_type("text/json"));
    EXPECT_FALSE(extract::is_json_content_type("text/plain"));
    EXPECT_FALSE(extract::is_json_content_type(std::nullopt));

    Request req;
    req.headers = {{"Content-Type", "multipart/form-data; boundary=\"abc 1\""}};
    // The quotes are removed and the space between them is kept.
    EXPECT_EQ(*extract::multipart_boundary(req), "abc 1");
    // Three causes share one message: no boundary parameter, multipart but not form-data, and not
    // multipart at all.
    for (const char* bad : {"multipart/form-data", "multipart/mixed; boundary=x", "application/json"}) {
        req.headers = {{"Content-Type", bad}};
        auto b = extract::multipart_boundary(req);
        ASSERT_FALSE(b.has_value()) << bad;
        EXPECT_EQ(b.error().text, "Invalid `boundary` for `multipart/form-data` request");
    }
}

// Builds a form from pairs of disposition parameters and data. It opens with a preamble, which a
// reader has to skip. The CRLF after each part's data belongs to the next delimiter and isn't part
// of the data.
std::string form(const std::string& boundary, std::initializer_list<std::pair<std::string, std::string>> parts) {
    std::string out = "preamble\r\n";
    for (const auto& [disp, data] : parts) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; " + disp + "\r\n\r\n" + data + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

// `next` has three outcomes: an error, a part, or a success without a part, which marks the end.
// `p1 && *p1` rules out the first and the last before the part is used.
TEST(Multipart, ReadsPartsInOrder) {
    // The image data holds CRLF and `--Xy`, the beginning of the delimiter `--XyZ` but not all of
    // it, so it has to stay data. The explicit length is needed because of the zero byte inside;
    // 11 is the ten bytes written plus the literal's terminating zero.
    std::string body = form("XyZ", {{"name=\"lr_id\"", "abc"},
                                    {"name=\"image\"; filename=\"a;b.jpg\"", std::string("\xff\xd8\r\n--Xy\x00z", 11)},
                                    {"name=\"empty\"", ""}});
    MultipartReader reader(body, "XyZ");
    auto p1 = reader.next();
    ASSERT_TRUE(p1 && *p1);
    EXPECT_EQ((*p1)->name, "lr_id");
    EXPECT_EQ((*p1)->data, "abc");
    EXPECT_FALSE((*p1)->filename);
    auto p2 = reader.next();
    ASSERT_TRUE(p2 && *p2);
    EXPECT_EQ((*p2)->name, "image");
    EXPECT_EQ((*p2)->filename.value_or(""), "a;b.jpg");
    EXPECT_EQ((*p2)->data.size(), 11u);
    auto p3 = reader.next();
    ASSERT_TRUE(p3 && *p3);
    EXPECT_EQ((*p3)->data, "");
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(Multipart, StopsAtTheFirstError) {
    // Truncated: the second part never ends.
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
                       "Content-Disposition: form-data; name=\"c\"\r\n\r\nunfinished";
    MultipartReader reader(body, "b");
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, "a");
    auto second = reader.next();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "incomplete multipart stream");
    // The error sticks: a later call doesn't report a normal end, which a caller would take for a
    // complete form.
    EXPECT_FALSE(reader.next());

    MultipartLimits limits;
    limits.max_part_bytes = 3;
    std::string big = form("b", {{"name=\"big\"", "12345"}});
    MultipartReader limited(big, "b", limits);
    auto r = limited.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "field `big` exceeds the size limit");

    // Resets the 3-byte part limit as well, so only the number of parts can refuse the next form.
    limits = {};
    limits.max_parts = 1;
    std::string two = form("b", {{"name=\"a\"", "1"}, {"name=\"b\"", "2"}});
    MultipartReader counted(two, "b", limits);
    EXPECT_TRUE(counted.next());
    EXPECT_FALSE(counted.next());

    MultipartReader no_disposition("--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", "b");
    EXPECT_FALSE(no_disposition.next());
}

TEST(Gzip, RoundTripAndCorruption) {
    std::string data;
    // Only 37 different fragments repeat, so the compressed size should fall well below the
    // quarter demanded here.
    for (int i = 0; i < 5000; ++i) data += fmt::format("line {} ", i % 37);
    auto z = gzip::compress(data);
    ASSERT_TRUE(z);
    EXPECT_LT(z->size(), data.size() / 4);
    EXPECT_EQ(*gzip::decompress(*z), data);
    // Half a stream is an error; the part that could be unpacked isn't returned as if it were the
    // whole.
    EXPECT_FALSE(gzip::decompress(z->substr(0, z->size() / 2)));
    EXPECT_FALSE(gzip::decompress("not gzip"));
    // The second argument caps the unpacked size, so even a valid stream is refused when it would
    // grow past 100 bytes.
    EXPECT_FALSE(gzip::decompress(*z, 100));
    EXPECT_EQ(*gzip::decompress(*gzip::compress("")), "");
}

// The more specific route wins whatever the order of registration: `/trips/{id}` comes first, yet
// `/trips/suggest` finds the literal route.
TEST(Router, MatchesMostSpecificAndAnswersHead) {
    Router inner;
    Handler h = [](Request&, Responder) {};
    inner.get("/photos/{id}", h).del("/photos/{id}", h).get("/health", h, RouteOptions().open());
    Router r;
    r.get("/trips/{id}", h).get("/trips/suggest", h).put("/trips/{id}", h).get("/files/{*rest}", h);
    r.post("/identify", h, RouteOptions().limit(134'217'728));
    r.nest("/v1", inner);

    auto m = r.match("GET", "/trips/suggest");
    ASSERT_EQ(m.kind, RouteMatch::found);
    EXPECT_EQ(m.route->pattern, "/trips/suggest");
    m = r.match("GET", "/trips/a%20b");
    ASSERT_EQ(m.kind, RouteMatch::found);
    EXPECT_EQ(m.params.at("id"), "a b");
    // No HEAD route is registered; the request falls back to the GET route, which is also why HEAD
    // appears in the allow list below.
    m = r.match("HEAD", "/trips/7");
    ASSERT_EQ(m.kind, RouteMatch::found);
    EXPECT_EQ(m.route->method, "GET");
    m = r.match("POST", "/trips/7");
    EXPECT_EQ(m.kind, RouteMatch::method_not_allowed);
    EXPECT_EQ(m.allow, "GET,HEAD,PUT");
    EXPECT_EQ(r.match("GET", "/trips/7/").kind, RouteMatch::not_found);
    EXPECT_EQ(r.match("GET", "/trips").kind, RouteMatch::not_found);
    EXPECT_EQ(r.match("GET", "/trips/%ff").kind, RouteMatch::bad_path);
    // A catch-all takes the rest of the path and decodes it, so an encoded slash can't be told
    // from a separator in the value.
    m = r.match("GET", "/files/a/b%2Fc");
    ASSERT_EQ(m.kind, RouteMatch::found);
    EXPECT_EQ(m.params.at("rest"), "a/b/c");
    m = r.match("DELETE", "/v1/photos/9");
    ASSERT_EQ(m.kind, RouteMatch::found);
    EXPECT_EQ(m.route->body_limit(), kDefaultBodyLimit);
    EXPECT_EQ(r.match("GET", "/v1/health").route->options.access, Access::open);
    EXPECT_EQ(r.match("POST", "/identify").route->body_limit(), 134'217'728u);
    EXPECT_THROW(r.get("/trips/{id}", h), std::logic_error);
}

}  // namespace
