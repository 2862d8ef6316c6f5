// The help desk's case fields, the failure texts, and the user's
// attachments: strict base64 (RFC 4648 section 10 vectors), the count and
// size limits, and safe file names.
#include "core/diagnostics/webtocase.h"

#include "support/test_support.h"

namespace {

namespace dg = quillo_core::diagnostics;
using nlohmann::json;

const quillo_core::config::HelpDeskConfig kDesk{
    "https://desk.example.org", "abcde0123456789abcdef0123456789abcdef",
    "fghij0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "https://example.org/quillo-thanks",
    std::nullopt};

TEST(WebToCase, MacosVersionChoices) {
    struct Case {
        std::string version;
        std::optional<std::string> choice;
    } cases[] = {
        {"15.3.1", "15.x Sequoia"}, {"15", "15.x Sequoia"},        {"  14.7 ", "14.x Sonoma"},
        {"26.0", "Tahoe 26.x"},     {"13.6", "13.x Ventura"},      {"12.7.4", "12.x Monterey"},
        {"11.2", "11.x Big Sur"},   {"10.15.7", "10.15 Catalina"}, {"10.14", "10.14 Mojave"},
        {"10.13.6", std::nullopt},  {"10", std::nullopt},          {"9.2", std::nullopt},
        {"16.0", std::nullopt},     {"150.1", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::macos_version_choice(c.version), c.choice) << c.version;
}

TEST(WebToCase, FieldsInTheFormsOrder) {
    const auto f = dg::webtocase_fields(kDesk, "Subj", "Desc", "a@b.c", std::string("Ann Lee"), std::string("15.1"));
    const dg::FormFields want{
        {"mvSyopsz", *kDesk.case_id}, {"mkXqaTK", *kDesk.form_key}, {"xJdfEaS", ""},
        {"actionType", "Q2FzZXM="},   {"returnURL", *kDesk.thanks_url}, {"Subject", "Subj"},
        {"Description", "Desc"},      {"Email", "a@b.c"},             {"Contact Name", "Ann Lee"},
        {"Software Name", "Quillo"},  {"MacOS Version", "15.x Sequoia"},
    };
    EXPECT_EQ(f, want);
}

TEST(WebToCase, ContactNameAndVersionFallbacks) {
    struct Case {
        const char* label;
        std::string email;
        std::optional<std::string> contact;
        std::string want_contact;
    } cases[] = {
        {"no e-mail, no contact", "", std::nullopt, "Quillo user"},
        {"blank contact falls back to the e-mail", "a@b.c", std::string("   "), "a@b.c"},
        {"contact kept untrimmed", "a@b.c", std::string(" Ann "), " Ann "},
        {"e-mail without contact", "a@b.c", std::nullopt, "a@b.c"},
    };
    for (const auto& c : cases) {
        const auto f = dg::webtocase_fields(kDesk, "s", "d", c.email, c.contact, std::nullopt);
        ASSERT_EQ(f.size(), 10u) << c.label;  // no "MacOS Version" without a version
        EXPECT_EQ(f[7], (std::pair<std::string, std::string>{"Email", c.email})) << c.label;
        EXPECT_EQ(f[8].second, c.want_contact) << c.label;
    }
    // A version the form has no choice for leaves the field out; the form
    // without a contact uses the e-mail.
    const auto form = dg::webtocase_form(kDesk, "s", "d", "x@y.z", std::string("16.0"));
    ASSERT_EQ(form.parts.size(), 10u);
    EXPECT_EQ(form.parts[8].name, "Contact Name");
    EXPECT_EQ(form.parts[8].data, "x@y.z");
    EXPECT_FALSE(form.parts[8].file_name);
    // Without a configured desk the hidden values are empty, not invented.
    const auto bare = dg::webtocase_fields({}, "s", "d", "", std::nullopt, std::nullopt);
    EXPECT_EQ(bare[0].second, "");
    EXPECT_EQ(bare[1].second, "");
    EXPECT_EQ(bare[4].second, "");
}

TEST(WebToCase, ErrorTexts) {
    const auto refused = dg::WebToCaseError::refused(403);
    EXPECT_EQ(refused.display(), "Zoho returned 403");
    EXPECT_EQ(refused.to_json(), json::parse(R"({"ok": false, "error": "zoho_refused", "status": 403})"));
    const auto gone = dg::WebToCaseError::unreachable("Couldn't connect to server");
    EXPECT_EQ(gone.display(), "Couldn't connect to server");
    EXPECT_EQ(gone.to_json(),
              json::parse(R"({"ok": false, "error": "zoho_unreachable", "detail": "Couldn't connect to server"})"));
}

std::vector<dg::ReportBugAttachment> one(std::string name, std::string data) {
    return {{std::move(name), std::move(data)}};
}

TEST(WebToCase, Base64VectorsOfRfc4648) {
    // Section 10 of RFC 4648 (the empty vector decodes to nothing, which is
    // refused as unreadable below).
    const std::pair<const char*, const char*> vectors[] = {
        {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& [enc, dec] : vectors) {
        auto r = dg::decode_user_attachments(one("a.txt", enc));
        ASSERT_TRUE(r) << enc;
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].bytes, dec) << enc;
        EXPECT_EQ((*r)[0].name, "a.txt");
    }
}

TEST(WebToCase, UnreadableAttachments) {
    for (const char* data : {"", "Zg", "Zg=", "Zg===", "Zm9v\n", " Zm9v", "data:text/plain;base64,Zm9v", "Zm9v_-==",
                             "Zh==", "Zm9=", "Z=g="}) {
        auto r = dg::decode_user_attachments(one("dir/notes .txt", data));
        ASSERT_FALSE(r) << data;
        EXPECT_EQ(r.error().status, 400) << data;
        // The name exactly as sent.
        EXPECT_EQ(r.error().body,
                  json::parse(R"({"ok": false, "error": "attachment_unreadable", "name": "dir/notes .txt"})"))
            << data;
    }
}

TEST(WebToCase, CountAndSizeLimits) {
    // Five are refused before any is decoded (the first is not base64).
    std::vector<dg::ReportBugAttachment> five(5, {"x", "Zm9v"});
    five[0].data = "!!";
    auto r = dg::decode_user_attachments(five);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body, json::parse(R"({"ok": false, "error": "too_many_attachments", "max": 4})"));

    // 20,971,520 bytes pass, one more is 413; the first failure stops the
    // decoding of the ones after it.
    // 20,971,520 = 3 × 6,990,506 + 2: groups of "AAAA" (three zero bytes each)
    // and a last "AAA=" of two.
    const std::string limit_b64 = std::string(6'990'506 * 4, 'A') + "AAA=";
    const std::string over_b64(6'990'507 * 4, 'A');  // 20,971,521 bytes
    auto ok = dg::decode_user_attachments(one("big.bin", limit_b64));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].bytes.size(), 20'971'520u);
    std::vector<dg::ReportBugAttachment> two{{"huge.bin", over_b64}, {"bad", "!!"}};
    auto big = dg::decode_user_attachments(two);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().status, 413);
    EXPECT_EQ(big.error().body, (json{{"ok", false},
                                      {"error", "attachment_too_large"},
                                      {"name", "huge.bin"},
                                      {"size", 20'971'521},
                                      {"limit", 20'971'520}}));
}

std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(WebToCase, SanitizedNames) {
    const struct Case {
        std::string in, out;
    } cases[] = {
        {"/Users/ann/Desktop/shot.png", "shot.png"},
        {"C:\\pics\\shot.png", "shot.png"},
        {"a/b\\c.txt", "c.txt"},
        {"...", "attachment"},
        {"", "attachment"},
        {"dir/", "attachment"},
        {"  .hidden.  ", "hidden"},
        {"say \"hi\".txt", "say hi.txt"},
        {"tab\there\x01.log", "tabhere.log"},
        // Dots guarded by control characters survive the trim.
        {"\x01..\x01", "attachment"},
        {"\x01.\x01", "attachment"},
        {repeat("n", 200), repeat("n", 120)},
        // Characters, not bytes.
        {repeat("é", 130), repeat("é", 120)},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::sanitize_attachment_name(c.in), c.out) << c.in;
}

}  // namespace
