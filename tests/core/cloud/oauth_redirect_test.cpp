/*
 * Checks how one raw HTTP request to the local sign-in listener becomes a page, a complete HTTP
 * answer, a result holding the code or an error, and a flag telling whether the sign-in is over.
 * All of it comes from one call that takes the request text and the expected state, so no socket
 * is needed. A request line that cannot be read fails the call itself, and then there is no answer
 * to send. The helpers build requests and expected answers byte for byte.
 */
#include "core/cloud/oauth_redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace g = quillo_core::google;

namespace {

constexpr const char* kState = "Tq0oU4eOv2oVZ0b3N1yWcA";
// A macro rather than a constant, so that it joins neighbouring string literals at compile time.
// Its value must stay equal to kState, or the cases meant to match would turn into mismatches.
#define ST "state=Tq0oU4eOv2oVZ0b3N1yWcA"

// The dash is spelled as its three UTF-8 bytes, which count in the lengths checked below.
const std::string kFailedBody = "<h2>Quillo \xE2\x80\x94 authorization failed.</h2><p>You can close this window.</p>";
const std::string kMismatchBody = "<h2>Quillo \xE2\x80\x94 state mismatch.</h2><p>You can close this window.</p>";
const std::string kConnectedBody =
    "<h2>Quillo \xE2\x80\x94 connected to Google Photos.</h2><p>You can close this window and return to Quillo.</p>";

// Content-Length comes from size(), which counts bytes and not characters, as HTTP requires. The
// failed page, for example, has 72 characters but 74 bytes.
std::string answer(const char* status, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

}  // namespace

TEST(GoogleRedirect, PagesHaveTheirByteLengths) {
    EXPECT_EQ(g::page_body(g::RedirectPage::AuthFailed), kFailedBody);
    EXPECT_EQ(g::page_body(g::RedirectPage::StateMismatch), kMismatchBody);
    EXPECT_EQ(g::page_body(g::RedirectPage::Connected), kConnectedBody);
    // Fixed numbers pin these copies of the pages as well, so a page and its copy cannot be edited
    // together unnoticed.
    EXPECT_EQ(kFailedBody.size(), 74u);
    EXPECT_EQ(kMismatchBody.size(), 68u);
    EXPECT_EQ(kConnectedBody.size(), 101u);
}

// Page and result are decided separately: an error wins the result even
// with a code and the right state; a right state without code is a
// failed authorization.
TEST(GoogleRedirect, PageAndResultForEachQuery) {
    struct Case {
        std::string request;
        g::RedirectPage page;
        std::optional<std::string> code;  // none: the result is an error
        std::string error;
    };
    // Where a key is repeated the last one counts, for code, state and error alike. The case with
    // a shortened state after the right one shows both that rule and that a mere part of the state
    // does not match. Values are form-decoded, so "4%2Fx+y" becomes "4/x y", and a fragment is cut
    // off before the state is compared. A bare "/" shows the failure page while its result reports
    // the state mismatch.
    const Case cases[] = {
        {get("/?code=4/abc&" ST), g::RedirectPage::Connected, "4/abc", ""},
        {get("/?" ST "&code=4%2Fx+y&scope=z"), g::RedirectPage::Connected, "4/x y", ""},
        {get("/?code=first&code=last&" ST), g::RedirectPage::Connected, "last", ""},
        {get("/?state=other&" ST "&code=c"), g::RedirectPage::Connected, "c", ""},
        {get("/?error=access_denied&" ST), g::RedirectPage::AuthFailed, std::nullopt,
         "google oauth error: access_denied"},
        {get("/?error=access_denied&code=c&" ST), g::RedirectPage::AuthFailed, std::nullopt,
         "google oauth error: access_denied"},
        {get("/?error=e%20one&error=two"), g::RedirectPage::AuthFailed, std::nullopt, "google oauth error: two"},
        {get("/?" ST), g::RedirectPage::AuthFailed, std::nullopt, "no authorization code in redirect"},
        {get("/?code=c&state=wrong"), g::RedirectPage::StateMismatch, std::nullopt,
         "google oauth state mismatch (possible CSRF)"},
        {get("/?code=c&" ST "&state=q0oU4eOv2oVZ0b3N1yWcA"), g::RedirectPage::StateMismatch,
         std::nullopt, "google oauth state mismatch (possible CSRF)"},
        {get("/?code=c"), g::RedirectPage::StateMismatch, std::nullopt, "google oauth state mismatch (possible CSRF)"},
        {get("/"), g::RedirectPage::AuthFailed, std::nullopt, "google oauth state mismatch (possible CSRF)"},
        {get("/?code=c&" ST "#frag"), g::RedirectPage::Connected, "c", ""},
        // No line feed: the whole text is the request line.
        {"GET /?code=c&" ST, g::RedirectPage::Connected, "c", ""},
        // Invalid UTF-8 in a value is replaced, not refused.
        {get("/?code=c%FF&" ST), g::RedirectPage::Connected, "c\xEF\xBF\xBD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto out = g::read_redirect(c.request, kState);
        // This tests the outer value, whether the request could be read at all; out->result
        // further down is the outcome of the sign-in.
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->page, c.page);
        const auto& body = g::page_body(c.page);
        // Connected is the one page here sent with 200; the others in this table go out with 400.
        EXPECT_EQ(out->answer, answer(c.page == g::RedirectPage::Connected ? "200 OK" : "400 Bad Request",
                                      std::string(body)));
        if (c.code) {
            ASSERT_TRUE(out->result) << out->result.error().to_string();
            EXPECT_EQ(*out->result, *c.code);
        } else {
            ASSERT_FALSE(out->result);
            EXPECT_EQ(out->result.error().to_string(), c.error);
        }
    }
}

// Only the redirect path with this sign-in's state ends the sign-in; any
// other path is not found, whatever its query.
TEST(GoogleRedirect, OnlyTheRedirectWithItsStateSettles) {
    // An error from the provider ends the sign-in just when it carries the right state, so a stray
    // request to the port cannot cancel it. A missing path counts as "/", but "//" is a different
    // path.
    const struct {
        std::string request;
        g::RedirectPage page;
        bool settles;
    } cases[] = {
        {get("/?code=c&" ST), g::RedirectPage::Connected, true},
        {get("?code=c&" ST), g::RedirectPage::Connected, true},
        {get("/?error=access_denied&" ST), g::RedirectPage::AuthFailed, true},
        {get("/?" ST), g::RedirectPage::AuthFailed, true},
        {get("/?code=c&state=wrong"), g::RedirectPage::StateMismatch, false},
        {get("/?code=c"), g::RedirectPage::StateMismatch, false},
        {get("/?error=access_denied"), g::RedirectPage::AuthFailed, false},
        {get("/"), g::RedirectPage::AuthFailed, false},
        {get("/favicon.ico"), g::RedirectPage::NotFound, false},
        {get("/favicon.ico?code=c&" ST), g::RedirectPage::NotFound, false},
        {get("//?code=c&" ST), g::RedirectPage::NotFound, false},
        {get("/callback#x"), g::RedirectPage::NotFound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto out = g::read_redirect(c.request, kState);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->page, c.page);
        EXPECT_EQ(out->settles, c.settles);
        // A not-found page must not carry a code, even when the query holds a valid code and
        // state.
        EXPECT_FALSE(c.page == g::RedirectPage::NotFound && out->result);
    }
    auto missing = g::read_redirect(get("/robots.txt"), kState);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->answer, answer("404 Not Found", "<h2>Not found.</h2>"));
}

// These get no answer at all: the connection is just closed.
TEST(GoogleRedirect, UnreadableRequestsGetNoAnswer) {
    // The first line must hold a method and a target, so an empty first line is refused although a
    // good one follows. The last two have a target that does not form a valid address: port 99999
    // is above 65535, and the other does not begin with a slash.
    const struct {
        std::string request;
        std::string error;
    } cases[] = {
        {"", "malformed OAuth redirect request line"},
        {"GET\r\nHost: x\r\n\r\n", "malformed OAuth redirect request line"},
        {"   \r\n", "malformed OAuth redirect request line"},
        {"\r\nGET /?code=c HTTP/1.1\r\n", "malformed OAuth redirect request line"},
        {"GET :99999/?code=c HTTP/1.1\r\n\r\n", "invalid OAuth redirect URL"},
        {"GET evil.example/?code=c HTTP/1.1\r\n\r\n", "invalid OAuth redirect URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto out = g::read_redirect(c.request, kState);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.error);
    }
}

TEST(GoogleRedirect, StateComparisonIsExact) {
    EXPECT_TRUE(g::equal_constant_time("abc", "abc"));
    EXPECT_TRUE(g::equal_constant_time("", ""));
    // Covers a difference in the last and in the first character, in letter case, and in length
    // both ways, so neither a shared prefix nor an empty text passes as equal. The results are
    // checked here, not the timing.
    for (const char* other : {"abd", "ab", "abcd", "ABC", "", "bbc"}) EXPECT_FALSE(g::equal_constant_time("abc", other)) << other;
}
