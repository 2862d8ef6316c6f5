// Posting the case form to a stand-in help desk: the multipart body as
// Python's e-mail parser reads it, the headers, and the status rule
// (a redirect counts only towards the thank-you page).
#include "app/diagnostics/webtocase_post.h"

#include <nlohmann/json.hpp>

#include "support/help_desk_fake.h"
#include "support/test_support.h"

namespace {

namespace dg = quillo_core::diagnostics;
using nlohmann::json;
using quillo_tauri::server::post_webtocase;

constexpr const char* kThanks = "https://example.org/quillo-thanks";

// Both filler strings are spelled out again in the expected body of the first test, so a change
// here has to be made there too.
quillo_core::config::HelpDeskConfig desk_at(std::string origin) {
    return {std::move(origin), "abcde0123456789abcdef0123456789abcdef", "fghij" + std::string(64, 'a'), kThanks,
            std::nullopt};
}

TEST(WebToCasePost, SendsTheFormAsMultipartWithTheDesksHeaders) {
    quillo_test::HelpDeskFake fake;
    auto form = dg::webtocase_form(desk_at(fake.origin()), "Crash", "It stops.", "a@b.c", std::nullopt);
    // The length 7 counts P, K, the bytes 3 and 4, and z, i, p, so control bytes go through a file
    // part as well.
    form.add_file("attachment_1", "notes.bin", std::string("PK\x03\x04zip", 7), "application/x-test");
    form.add_file("attachment_2", "shot.png", "png-bytes", "application/octet-stream");
    ASSERT_TRUE(post_webtocase(form, desk_at(fake.origin())));

    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.request_line(), "POST /support/WebToCase HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0 (Quillo bug reporter)");
    EXPECT_EQ(r.header("Referer"), fake.origin() + "/");
    EXPECT_EQ(r.header("Origin"), fake.origin());
    // nullopt means the header is absent, not empty. A client that sends Expect: 100-continue may
    // hold back the body until the server gives an interim answer.
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));

    const json want = json::parse(R"([
      ["mvSyopsz", null, null, "abcde0123456789abcdef0123456789abcdef"],
      ["mkXqaTK", null, null, "fghijaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],
      ["xJdfEaS", null, null, ""],
      ["actionType", null, null, "Q2FzZXM="],
      ["returnURL", null, null, "https://example.org/quillo-thanks"],
      ["Subject", null, null, "Crash"],
      ["Description", null, null, "It stops."],
      ["Email", null, null, "a@b.c"],
      ["Contact Name", null, null, "a@b.c"],
      ["Software Name", null, null, "Quillo"],
      ["attachment_1", "notes.bin", "application/x-test", "PK\u0003\u0004zip"],
      ["attachment_2", "shot.png", "application/octet-stream", "png-bytes"]
    ])");
    EXPECT_EQ(quillo_test::parse_multipart(r), want);
}

// The same 302 with the same Location succeeds while the thank-you page is configured and is
// refused without it, so the rule depends on the configuration and not on a fixed address.
TEST(WebToCasePost, StatusRule) {
    struct Case {
        const char* label;
        quillo_test::DeskReply reply;
        bool thanks_configured;
        std::optional<json> error;  // none: success
    } cases[] = {
        {"200", {200, std::nullopt, false}, true, std::nullopt},
        {"302 to the thank-you page", {302, kThanks, false}, true, std::nullopt},
        {"302 elsewhere", {302, "https://desk.example.org/refused?reason=spam", false}, true,
         json{{"ok", false}, {"error", "zoho_refused"}, {"status", 302}}},
        {"303 without a Location", {303, std::nullopt, false}, true,
         json{{"ok", false}, {"error", "zoho_refused"}, {"status", 303}}},
        {"302 with no thank-you page configured", {302, kThanks, false}, false,
         json{{"ok", false}, {"error", "zoho_refused"}, {"status", 302}}},
        {"403", {403, std::nullopt, false}, true, json{{"ok", false}, {"error", "zoho_refused"}, {"status", 403}}},
        {"500", {500, std::nullopt, false}, true, json{{"ok", false}, {"error", "zoho_refused"}, {"status", 500}}},
    };
    quillo_test::IsolatedHome home;  // the refused redirects write a log line
    for (const auto& c : cases) {
        quillo_test::HelpDeskFake fake;
        fake.reply(c.reply);
        auto desk = desk_at(fake.origin());
        // The page is removed before the form is built, so the form and the post see the same
        // configuration.
        if (!c.thanks_configured) desk.thanks_url.reset();
        auto r = post_webtocase(dg::webtocase_form(desk, "s", "d", "", std::nullopt), desk);
        EXPECT_EQ(fake.requests().size(), 1u) << c.label;
        if (!c.error) {
            EXPECT_TRUE(r) << c.label << ": " << (r ? "" : r.error().display());
        } else {
            // The error may be read only once the result is known to be a failure.
            ASSERT_FALSE(r) << c.label;
            EXPECT_EQ(r.error().to_json(), *c.error) << c.label;
        }
    }
}

TEST(WebToCasePost, UnreachableDesks) {
    quillo_test::HelpDeskFake silent;
    silent.reply({200, std::nullopt, true});
    // A port nobody listens on: one the fake had until it went away.
    std::string closed;
    {
        quillo_test::HelpDeskFake gone;
        closed = gone.origin();
    }
    struct Case {
        const char* label;
        std::optional<std::string> url;
        // Part of the error text to look for. An empty one is found in any text, so such a row
        // only requires that there is some message.
        std::string detail_has;
    } cases[] = {
        {"no desk configured", std::nullopt, "no help desk address configured"},
        {"plain http to another host", std::string("http://desk.example.org"), ""},
        {"nobody listening", closed, ""},
        {"a desk that never answers", silent.origin(), "Timeout"},
    };
    for (const auto& c : cases) {
        auto desk = desk_at(c.url.value_or(""));
        // desk_at takes a plain string, so the optional is put back here to keep an unset address
        // apart from an empty one.
        desk.url = c.url;
        // The limit of 1,500 ms bounds the wait for the desk that never answers.
        auto r = post_webtocase(dg::webtocase_form(desk, "s", "d", "", std::nullopt), desk, std::chrono::milliseconds(1500));
        ASSERT_FALSE(r) << c.label;
        const json j = r.error().to_json();
        EXPECT_EQ(j["error"], "zoho_unreachable") << c.label;
        EXPECT_EQ(j["detail"], r.error().display()) << c.label;
        EXPECT_FALSE(r.error().display().empty()) << c.label;
        EXPECT_NE(r.error().display().find(c.detail_has), std::string::npos) << c.label << ": " << r.error().display();
    }
    // The silent desk did receive the form, so zoho_unreachable does not prove that nothing
    // arrived. The count of one also shows that the timed-out post is not repeated.
    EXPECT_EQ(silent.requests().size(), 1u);
}

}  // namespace
