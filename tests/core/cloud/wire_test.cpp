/*
 * Checks the protocol layer beneath the cloud client: error texts, settings from the environment,
 * token and error bodies, retry headers, form encoding, URL resolution, PKCE values and a quick
 * outline of large pages. Expected values come from fixed tables, from RFC examples, or from
 * openssl, basenc and Node run on the same input. The page outline is instead held against the
 * full JSON parser, first on chosen pages and then on thousands of randomly edited ones. Tests
 * that change the environment do so through scoped objects.
 */
#include "core/cloud/wire.h"
#include "core/support/atomic_file.h"
#include "core/cloud/model.h"

#include <random>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace lc = quillo_core::lrcloud;
using lc::ApiError;
using Kind = ApiError::Kind;

TEST(CloudWire, ErrorTexts) {
    EXPECT_EQ(ApiError::of(Kind::SignInRequired).to_string(), "Adobe sign-in required");
    EXPECT_EQ(ApiError::of(Kind::NotEntitled).to_string(), "no Lightroom entitlement on this Adobe account");
    EXPECT_EQ(ApiError::of(Kind::CatalogChanged).to_string(), "the Lightroom catalog changed");
    EXPECT_EQ(ApiError::of(Kind::NotFound).to_string(), "not found");
    EXPECT_EQ(ApiError::of(Kind::Cancelled).to_string(), "cancelled");
    EXPECT_EQ(ApiError::of(Kind::RateLimited).to_string(), "rate limited by Lightroom");
    EXPECT_EQ(ApiError::of(Kind::AlreadyExists).to_string(), "already exists");
    // The HTTP text grows by its optional parts, each bringing its own punctuation: the status,
    // then the code in brackets, then a colon and the message. With status 403, code 7 and "no" it
    // reads "Lightroom HTTP 403 (code 7): no"; without a code the bracket disappears entirely.
    EXPECT_EQ(ApiError::http(503, std::nullopt, std::nullopt).to_string(), "Lightroom HTTP 503");
    EXPECT_EQ(ApiError::http(403, "7", "no").to_string(), "Lightroom HTTP 403 (code 7): no");
    EXPECT_EQ(ApiError::http(400, std::nullopt, "bad").to_string(), "Lightroom HTTP 400: bad");
    EXPECT_EQ(ApiError::network("x").to_string(), "network error: x");
    EXPECT_EQ(ApiError::unexpected("y").to_string(), "unexpected Lightroom response: y");
    // Pins the numeric value, so adding or moving a kind ahead of this one shows up here.
    EXPECT_EQ(static_cast<int>(Kind::Unexpected), 9);
}

TEST(CloudWire, EnvOr) {
    {
        // A variable of blanks counts as not set. The fallback is trimmed like the variable, and a
        // blank fallback means there is no value at all.
        quillo_test::ScopedEnv e("QUILLO_ADOBE_CLIENT_ID", "   ");
        EXPECT_EQ(lc::env_or("QUILLO_ADOBE_CLIENT_ID", " dflt "), "dflt");
        EXPECT_EQ(lc::env_or("QUILLO_ADOBE_CLIENT_ID", "  "), std::nullopt);
    }
    {
        quillo_test::ScopedEnv e("QUILLO_ADOBE_CLIENT_ID", "  abc \t");
        EXPECT_EQ(lc::env_or("QUILLO_ADOBE_CLIENT_ID", "dflt"), "abc");
        EXPECT_EQ(lc::client_id(), "abc");
    }
    // Trailing slashes are removed, however many, so that a path can be appended with one slash of
    // its own.
    quillo_test::ScopedEnv e("QUILLO_ADOBE_IMS_URL", "http://127.0.0.1:9/ims//");
    EXPECT_EQ(lc::ims_base_url(), "http://127.0.0.1:9/ims");
}

TEST(CloudWire, TokenResponse) {
    struct Row {
        const char* body;
        std::int64_t expires_at;
    };
    // The clock is fixed at 1000. A positive integer, or a text holding one, is added to it: 3600
    // gives 4600. Anything else falls back to a day of 86400 seconds, giving 87400; that includes
    // zero, negatives and even 3600.0, since a fraction type is not accepted. Sums beyond int64
    // stop at INT64_MAX instead of wrapping to a time in the past.
    const Row rows[] = {
        {R"({"access_token":"a","expires_in":3600})", 1000 + 3600},
        {R"({"access_token":"a","expires_in":"3600"})", 1000 + 3600},
        {R"({"access_token":"a","expires_in":" +3600 "})", 1000 + 3600},
        {R"({"access_token":"a","expires_in":0})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":-5})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":3600.5})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":3600.0})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":null})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":"abc"})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":[1]})", 1000 + 86400},
        {R"({"access_token":"a"})", 1000 + 86400},
        {R"({"access_token":"a","expires_in":9223372036854775807})", INT64_MAX},
        {R"({"access_token":"a","expires_in":18446744073709551615})", INT64_MAX},
    };
    for (const auto& r : rows) {
        auto t = lc::parse_token_response(r.body, 1000);
        ASSERT_TRUE(t) << r.body;
        EXPECT_EQ(t->expires_at, r.expires_at) << r.body;
    }
    auto t = lc::parse_token_response(R"({"access_token":"a","refresh_token":"r","x":1})", 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->refresh_token, "r");
    // An empty refresh token is reported as none, so a caller does not mistake it for one it could
    // use.
    EXPECT_EQ(lc::parse_token_response(R"({"access_token":"a","refresh_token":""})", 0)->refresh_token, std::nullopt);
    auto empty = lc::parse_token_response(R"({"access_token":""})", 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "unexpected Lightroom response: IMS token response without access_token");
    // Bodies of the wrong shape get the prefix with a detail after it, unlike the empty access
    // token above, which has a message of its own. The text member holds the message without the
    // "unexpected Lightroom response" part that to_string adds.
    for (const char* bad : {"", "[]", "{}", R"({"access_token":5})", "not json"}) {
        auto e = lc::parse_token_response(bad, 0);
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().kind, Kind::Unexpected);
        EXPECT_TRUE(e.error().text.starts_with("IMS token response: ")) << e.error().text;
    }
}

TEST(CloudWire, DeadGrant) {
    struct Row {
        long status;
        const char* body;
        bool dead;
    };
    // A dead grant means the stored sign-in can no longer be renewed. Status 401 says so whatever
    // the body holds; other statuses from 400 to 499 need one of the listed error codes in exact
    // lower case. The rows at 399 and 500 mark both ends of that range: the same body there does
    // not discard the grant.
    const Row rows[] = {
        {400, R"({"error":"invalid_grant"})", true},   {400, R"({"error":"unauthorized_client"})", true},
        {400, R"({"error":"invalid_token"})", true},   {400, R"({"error":"invalid_request"})", false},
        {400, R"({"error":"Invalid_Grant"})", false},  {401, "anything", true},
        {401, R"({"error":"other"})", true},           {500, R"({"error":"invalid_grant"})", false},
        {399, R"({"error":"invalid_grant"})", false},  {499, R"({"error":"invalid_grant"})", true},
        {400, "", false},
    };
    for (const auto& r : rows) EXPECT_EQ(lc::is_dead_grant(r.status, r.body), r.dead) << r.status << " " << r.body;
}

TEST(CloudWire, ErrorBodyAndJson) {
    // The guard prefix is removed before parsing, and a numeric code is turned into text.
    auto e = lc::parse_error_body("while (1) {}\n{\"code\": 1000}");
    EXPECT_EQ(e.code, "1000");
    EXPECT_EQ(e.message, std::nullopt);
    // A blank member does not hide a later one: the blank code gives way to error_code, and the
    // empty description to message, which is then trimmed. A body that is no JSON at all yields
    // two empty fields and not a failure, since it merely adds detail to an HTTP error.
    e = lc::parse_error_body(R"({"code":"  ","error_code":"4300","description":"","message":" m "})");
    EXPECT_EQ(e.code, "4300");
    EXPECT_EQ(e.message, "m");
    e = lc::parse_error_body("<html>");
    EXPECT_FALSE(e.code);
    EXPECT_FALSE(e.message);
    auto j = lc::decode_json("while (1) {}{\"a\":1}");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["a"], 1);
    auto bad = lc::decode_json("while (1) {} nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Unexpected);
    // Well formed, yet nested 100000 levels deep. It must come back as an error, because reading
    // it by unlimited recursion could exhaust the stack.
    ASSERT_FALSE(lc::decode_json(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(CloudWire, RetryAfter) {
    struct Row {
        std::optional<std::string_view> header;
        std::optional<std::uint64_t> want;
    };
    // Whole seconds alone are understood; the date form of the header gives no value, as do
    // fractions and negatives. Spaces and tabs around the number are trimmed but a control
    // character is not. The largest unsigned 64-bit value passes, and one more is refused rather
    // than wrapped to 0.
    const Row rows[] = {
        {"120", 120},
        {" 2\t", 2},
        {"+5", 5},
        {"0", 0},
        {"abc", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"-1", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"1\x01", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(lc::retry_after_seconds(r.header), r.want) << r.header.value_or("(none)");
}

TEST(CloudWire, XmlDatetime) {
    struct Row {
        const char* in;
        const char* want;
    };
    // "Z" is added when the text names no zone, and an existing "Z" or offset is left alone. The
    // hyphens of the date must not be taken for a negative offset: "2024-05-01" gets its "Z",
    // while "-05:00" after a time stops it. An empty text becomes just "Z".
    const Row rows[] = {
        {"2024-05-01T10:00:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
        {"2024-05-01T10:00:00.123+02:00", "2024-05-01T10:00:00.123+02:00"},
        {"2024-05-01T10:00:00-05:00", "2024-05-01T10:00:00-05:00"},
        {"2024-05-01", "2024-05-01Z"},
        {"", "Z"},
        {"   ", "Z"},
        {" 2024-05-01T10:00:00Z ", "2024-05-01T10:00:00Z"},
    };
    for (const auto& r : rows) EXPECT_EQ(lc::xml_datetime(r.in), r.want) << r.in;
}

TEST(CloudWire, FormEscapeAndQueryPairs) {
    // Form encoding differs from path encoding: a space becomes "+", "*" stays and "~" is escaped.
    // The é is escaped byte by byte, giving two escapes.
    EXPECT_EQ(lc::form_escape("a b*-._~/+é"), "a+b*-._%7E%2F%2B%C3%A9");
    auto pairs = lc::query_pairs("code=a&code=b&x&&state=s%2B+t&bad=%zz%4");
    // The empty piece between the two ampersands is skipped, which leaves five pairs, and a key
    // without "=" gets an empty value.
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"code", "b"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"x", ""}));
    // "+" must become a space before the escapes are decoded. In the other order the "+" that came
    // out of "%2B" would turn into a space as well.
    EXPECT_EQ(pairs[3].second, "s+ t");
    // A broken escape is kept as it was written instead of failing the query.
    EXPECT_EQ(pairs[4].second, "%zz%4");
    EXPECT_EQ(lc::form_decode("%FF"), "\xEF\xBF\xBD");
}

// A path is refused when the request would not reach it as built. For the
// plain forms the expected answers are what curl's own resolution does to
// the address (its effective URL differs); "%2E" is the same character once
// normalised (RFC 3986, 6.2.2.2), which a server may do.
TEST(CloudWire, DotSegmentsInThePathOnly) {
    struct Case {
        const char* url;
        bool refused;
    };
    // A segment counts when it is exactly one or two dots, plain or escaped in either letter case.
    // "..%2F..%2Fetc" is one long segment because an escaped slash does not divide the path, and
    // dots after "?" or "#" lie outside the path.
    const Case cases[] = {
        {"http://h/v2/c/assets/./renditions/1", true},
        {"http://h/v2/c/assets/../renditions/1", true},
        {"http://h/v2/c/assets/..", true},
        {"http://h/v2/c/assets/%2E%2e/renditions/1", true},
        {"http://h/v2/c/assets/%2e/renditions/1", true},
        {"http://h/v2/c/assets/..%2F..%2Fetc/renditions/1", false},
        {"http://h/v2/c/assets/.../renditions/1", false},
        {"http://h/v2/c/assets/.b/renditions/1", false},
        {"http://h/v2/c/assets?x=/../", false},
        {"http://h/v2/c/assets#/../", false},
        {"http://h", false},
        {"http://h/v2/c/assets/p1/renditions/1280", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lc::path_has_dot_segment(c.url), c.refused) << c.url;
}

// RFC 3986 section 5.4: every normal and abnormal example.
TEST(CloudWire, ReferenceResolutionRfc3986Examples) {
    const std::string base = "http://a/b/c/d;p?q";
    // A worked row: "../../g" first replaces the last segment of the base, giving /b/c/../../g,
    // and removing the dots leaves /g. With a third ".." there is nothing left to go up from, so
    // the result is still /g. Dots in a query or fragment stay as they are, and "http:g" is kept
    // whole because a reference with its own scheme ignores the base.
    const std::pair<const char*, const char*> rows[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [ref, want] : rows) {
        auto r = lc::resolve_url(base, ref);
        ASSERT_TRUE(r) << ref << ": " << r.error();
        EXPECT_EQ(*r, want) << ref;
    }
    // Refused inputs: a base without a scheme, a reference with a bare space, and "1x:y", where a
    // scheme may not begin with a digit and a relative first segment may not hold a colon.
    EXPECT_FALSE(lc::resolve_url("/relative", "g"));
    EXPECT_FALSE(lc::resolve_url(base, "g h"));
    EXPECT_FALSE(lc::resolve_url(base, "1x:y"));
}

// Origins are compared after normalising: the host in lower case, the scheme's default port filled
// in, ports read as numbers (0080 is 80) and any user name dropped. Scheme and port both take
// part, so http and https on one host differ. An address without a host has no origin, and an IPv6
// host keeps its brackets.
TEST(CloudWire, Origins) {
    EXPECT_EQ(lc::origin_of("https://LR.adobe.io/v2"), lc::origin_of("https://lr.adobe.io:443/x"));
    EXPECT_NE(lc::origin_of("http://127.0.0.1:80/"), lc::origin_of("http://127.0.0.1:81/"));
    EXPECT_NE(lc::origin_of("http://h/"), lc::origin_of("https://h/"));
    EXPECT_EQ(lc::origin_of("http://user@h:0080/"), lc::origin_of("http://h/"));
    EXPECT_EQ(lc::origin_of("http:g"), std::nullopt);
    EXPECT_EQ(lc::origin_of("http://[::1]:5/")->host, "[::1]");
}

TEST(CloudWire, PkceRfc7636AppendixB) {
    EXPECT_EQ(lc::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The verifier's 32 octets from the appendix.
    const unsigned char octets[] = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                                    22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
    // 32 octets are 256 bits, and at 6 bits a character that takes 43 characters. Ordinary base64
    // would add one "=" to reach 44, which this form leaves out.
    EXPECT_EQ(lc::base64url_nopad(octets, sizeof octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    auto p = lc::new_pkce();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->verifier.size(), 43u);
    // 22 characters are what 16 octets take in the same unpadded form: 128 bits at 6 bits each,
    // rounded up.
    EXPECT_EQ(lc::random_state()->size(), 22u);
    EXPECT_NE(lc::random_state(), lc::random_state());
}

TEST(CloudWire, PkceMatchesOpensslAndBasenc) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/openssl", "/usr/bin/basenc"}, "install openssl and coreutils"));
    for (int i = 0; i < 5; ++i) {
        auto p = lc::new_pkce();
        ASSERT_TRUE(p);
        // The verifier holds only URL-safe base64 characters: safe in single quotes.
        auto out = quillo_test::command_output(
            {"sh", "-c", "printf %s '" + p->verifier + "' | openssl dgst -sha256 -binary | basenc --base64url"});
        ASSERT_TRUE(out);
        // basenc pads the 32-byte digest with "=" and ends its output with a line feed. Both are
        // taken off before the comparison, since the challenge has neither.
        std::string want = *out;
        while (!want.empty() && (want.back() == '\n' || want.back() == '=')) want.pop_back();
        EXPECT_EQ(p->challenge, want);
    }
}

// Node's URLSearchParams is the WHATWG form serialiser and parser.
TEST(CloudWire, FormsMatchNodeUrlSearchParams) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/node"}, "install nodejs (scripts/bootstrap)"));
    quillo_test::ScopedEnv ims("QUILLO_ADOBE_IMS_URL", "https://ims.example");
    // Holds characters that would break the query if left bare: "+", a space, "?", "=" and "&",
    // besides a letter outside ASCII.
    const std::string redirect = "adobe+0123://adobeid/x y?z=1&é";
    const std::string url = lc::authorize_url("cid*-._~", redirect, "st+/=", "ch_-");
    auto node = quillo_test::command_output(
        {"node", "-e",
         "const u=new URL(process.argv[1]);const p=u.searchParams;"
         "process.stdout.write(JSON.stringify({o:u.origin,path:u.pathname,pairs:[...p],re:p.toString()}))",
         url});
    ASSERT_TRUE(node);
    const auto j = lc::Json::parse(*node);
    EXPECT_EQ(j["o"], "https://ims.example");
    EXPECT_EQ(j["path"], "/ims/authorize/v2");
    // Built with array() because a plain braced list of string pairs would become a JSON object.
    // An object would lose the order of the parameters, which is compared here too.
    const lc::Json want = lc::Json::array({{"client_id", "cid*-._~"},
                                           {"redirect_uri", redirect},
                                           {"scope", "openid,AdobeID,lr_partner_apis,offline_access"},
                                           {"response_type", "code"},
                                           {"state", "st+/="},
                                           {"code_challenge", "ch_-"},
                                           {"code_challenge_method", "S256"},
                                           {"prompt", "login"}});
    EXPECT_EQ(j["pairs"], want);
    // The serialiser writes the same bytes.
    EXPECT_EQ(j["re"].get<std::string>(), url.substr(url.find('?') + 1));

    // Decoding: the parser's pairs for queries with "+", "%2B", UTF-8,
    // repeated keys and broken escapes.
    for (const char* q : {"code=a+b&code=c%2Bd", "state=%C3%A9t%C3%A9&x=%E2%98%83", "a=%zz&b=%4&c=%&=v&k",
                          "s=%FF%FE&t==x=y", "code=&state=1;2"}) {
        auto n = quillo_test::command_output(
            {"node", "-e", "process.stdout.write(JSON.stringify([...new URLSearchParams(process.argv[1])]))", q});
        ASSERT_TRUE(n);
        // Starts as an array, so each {k, v} is appended as a two-element array, the form in which
        // Node lists its pairs.
        lc::Json ours = lc::Json::array();
        for (const auto& [k, v] : lc::query_pairs(q)) ours.push_back({k, v});
        EXPECT_EQ(ours, lc::Json::parse(*n)) << q;
    }
}

// Many pairs in one shell run, so a rare encoding slip (a padding or
// alphabet error in some byte patterns) has a chance to show.
TEST(CloudWire, ThousandPkcePairsMatchOpensslAndBasenc) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/openssl", "/usr/bin/basenc"}, "install openssl and coreutils"));
    quillo_test::TempDir dir;
    std::string verifiers, want_challenges;
    std::vector<lc::Pkce> pairs;
    for (int i = 0; i < 1000; ++i) {
        auto p = lc::new_pkce();
        ASSERT_TRUE(p);
        ASSERT_EQ(p->verifier.size(), 43u);
        // The fixed lengths and the alphabet are checked for each pair before the shell run, so a
        // slip there stops at the verifier concerned.
        ASSERT_EQ(p->challenge.size(), 43u);
        ASSERT_EQ(p->verifier.find_first_of("=+/"), std::string::npos) << p->verifier;
        // Every verifier ends with a line feed, the last included, because the shell's read
        // reports failure on an unfinished line and the loop would skip it.
        verifiers += p->verifier + "\n";
        pairs.push_back(std::move(*p));
    }
    ASSERT_TRUE(quillo_core::write_file_atomic(dir / "verifiers", verifiers));
    // The path is passed as the argument after the script, where sh -c makes it $0, so it needs no
    // quoting within the script text. Each round prints one line: tr removes the padding and
    // leaves basenc's line feed.
    auto out = quillo_test::command_output(
        {"sh", "-c",
         "while read -r v; do printf %s \"$v\" | openssl dgst -sha256 -binary | basenc --base64url | tr -d '='; done < \"$0\"",
         (dir / "verifiers").string()});
    ASSERT_TRUE(out);
    // The shell loop keeps the order of the file, so both sides can be compared as one text with
    // one challenge per line.
    std::string expected;
    for (const auto& p : pairs) expected += p.challenge + "\n";
    EXPECT_EQ(*out, expected);
}

namespace {

// The page's members as the whole-page parser reads them, beside the outline's
// raw texts parsed alone: both must agree whenever the outline answers.
void expect_outline_agrees(const std::string& body, const std::string& what) {
    using J = nlohmann::json;
    const auto o = lc::outline_page(body);
    J page;
    try {
        page = J::parse(quillo_core::lrcloud::model::strip_json_prefix(body));
    } catch (const J::exception&) {
        return;  // not JSON: the page read whole fails, whatever the outline said
    }
    // An outline that declines is accepted here, since the page can still be read whole. Whether
    // it should have answered is for the caller to check.
    if (!o) return;
    ASSERT_TRUE(page.is_object()) << what;
    const std::pair<const char*, std::optional<std::string_view>> members[] = {
        {"resources", o->resources}, {"links", o->links}, {"base", o->base}};
    for (const auto& [key, raw] : members) {
        // Presence must agree as well as content. A member that is null is present, with the raw
        // text "null", and must not be reported as missing.
        ASSERT_EQ(raw.has_value(), page.contains(key)) << what << ": " << key;
        if (raw) EXPECT_EQ(J::parse(*raw), page[key]) << what << ": " << key;
    }
}

}  // namespace

TEST(CloudWire, PageOutlineFindsTheMembersThePageParserReads) {
    struct Row {
        const char* name;
        std::string body;
        bool outlined;
    };
    const Row rows[] = {
        {"plain", R"({"resources":[{"id":"a"}],"links":{"next":{"href":"p2"}},"base":"https://x/v2/"})", true},
        {"prefix and spaces", "while (1) {}\n { \"links\" : { \"next\" : { \"href\" : \"p2\" } } ,\n\t\"resources\" : [ 1 ] } ",
         true},
        {"brackets and quotes in strings",
         R"({"resources":[{"id":"a]}\"{[","n":"\\"}],"links":{"next":{"href":"p\"2]"}},"x":"}"})", true},
        {"a key repeated: the last counts",
         R"({"links":{"next":{"href":"wrong"}},"resources":[1],"links":{"next":{"href":"right"}}})", true},
        {"the list repeated", R"({"resources":[1],"links":{},"resources":[],"base":"a","base":null})", true},
        {"numbers, literals and nesting",
         R"({"resources":[[[1,2.5e3,-0]],{"a":[true,false,null]}],"n":-1.5,"t":true,"links":null})", true},
        {"no members", "{}", true},
        {"an escaped key", R"({"link\u0073":{"next":{"href":"p2"}},"resources":[1]})", false},
        {"not an object", R"([{"resources":[1]}])", false},
        {"a byte order mark", "\xEF\xBB\xBF{\"resources\":[1]}", false},
        {"trailing text", R"({"resources":[1]} x)", false},
        {"cut short", R"({"resources":[1],"links":{"next")", false},
        {"an unterminated string", R"({"resources":["a)", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto o = lc::outline_page(r.body);
        EXPECT_EQ(o.has_value(), r.outlined);
        expect_outline_agrees(r.body, r.name);
    }
    // Refers to the repeated-key row by its position, so a row added above that one must be
    // matched by a new index here.
    const auto o = lc::outline_page(rows[3].body);
    ASSERT_TRUE(o && o->links);
    EXPECT_EQ(*o->links, R"({"next":{"href":"right"}})");
}

// Starts from a realistic page, damages it in small ways and checks that the outline agrees with
// the full parser whenever both can read the result. The untouched page is checked first, so a
// failure later on comes from an edit.
TEST(CloudWire, PageOutlineAgreesWithThePageParserUnderRandomEdits) {
    const std::string page =
        R"({"base":"https://lr.example/v2/catalogs/c/","resources":[{"id":"a1","subtype":"image",)"
        R"("payload":{"importSource":{"fileName":"IMG \"1\" [b].jpg","fileSize":123},"develop":{"x":[1,{"y":"}"}]}},)"
        R"("links":{"/rels/rendition_type/1280":{"href":"r/1280"}}},{"id":"a2","payload":{"ratings":{"u":{"rating":3}}}}],)"
        R"("links":{"next":{"href":"assets?captured_before=2024-01-01T00%3A00%3A00Z&limit=500"}},"extra":[["\\"]]})";
    expect_outline_agrees(page, "the page");
    ASSERT_TRUE(lc::outline_page(page));
    // The fixed seed makes each run repeat the same edits. The generator's sequence is set by the
    // C++ standard, and plain remainders are used because the library's distributions may differ
    // between platforms.
    std::mt19937 rng(20261229);
    // Mostly the characters that steer a JSON scanner, plus whole members that create repeated
    // keys.
    const std::string pieces[] = {"{", "}", "[", "]", "\"", ",", ":", "\\", " ", "x", "1", "\"links\":", "\"base\":\"q\",",
                                 "\"resources\":[],"};
    // The helper passes quietly when the outline declines, so an outline that refused everything
    // would seem to agree. Counting its answers rules that out: at least 2001 of the 20000 pages
    // must be outlined.
    int outlined = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string body = page;
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // The position may equal the size, which allows an insertion at the very end. Erasing
            // needs a byte to remove, so that case falls through to the insertion; an erase count
            // reaching past the end is cut to what is left.
            const std::size_t at = rng() % (body.size() + 1);
            if (rng() % 2 && at < body.size()) body.erase(at, 1 + rng() % 3);
            else body.insert(at, pieces[rng() % std::size(pieces)]);
        }
        expect_outline_agrees(body, body);
        // Stops at the first disagreement, whose message holds the edited page, instead of
        // printing thousands that share one cause.
        if (::testing::Test::HasFailure()) break;
        outlined += lc::outline_page(body).has_value();
    }
    // Most edits leave something the outline still reads.
    EXPECT_GT(outlined, 2000);
}
