// The start-up failure report at a stand-in help desk: the description with
// the facts after the footer, the bundle of the facts and the log tail, and
// the failure texts.
#include "app/diagnostics/startup_report.h"

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/help_desk_fake.h"
#include "support/test_support.h"

namespace {

namespace srv = quillo_tauri::server;
using nlohmann::json;

quillo_core::config::HelpDeskConfig desk_at(std::string origin) {
    return {std::move(origin), "abcde" + std::string(32, '0'), "fghij" + std::string(64, '1'),
            "https://example.org/quillo-thanks", std::nullopt};
}

std::string last_log_line() {
    auto text = quillo_core::read_file(*quillo_core::applog::log_path());
    if (!text || text->empty()) return "";
    text->pop_back();
    return text->substr(text->rfind('\n') + 1);
}

TEST(StartupReport, PostsTheFactsWithTheLogTail) {
    quillo_test::IsolatedHome home;
    quillo_core::applog::durable("startup v1.0.1");
    quillo_test::HelpDeskFake fake;
    const std::string facts = "Data folder: /media/photos/.quillo (missing)\n" + std::string(3'100, 'f');
    auto r = srv::send_startup_report(desk_at(fake.origin()), "[Quillo] start-up: data folder missing", "a@b.c", "",
                                      facts);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(last_log_line().ends_with("[startup-report] zoho accepted")) << last_log_line();

    ASSERT_EQ(fake.requests().size(), 1u);
    const json parts = quillo_test::parse_multipart(fake.requests()[0]);
    ASSERT_TRUE(parts.is_array()) << parts;
    ASSERT_EQ(parts.size(), 11u);  // ten fields, no "MacOS Version", the bundle
    EXPECT_EQ(parts[5][3], "[Quillo] start-up: data folder missing");
    const std::string description = parts[6][3];
    // An empty account of what happened: the footer first, the facts after
    // a blank line, the whole cut to 3,000 characters.
    EXPECT_TRUE(description.starts_with("— Quillo 1.0.1\n\nData folder: /media/photos/.quillo (missing)\nfff"))
        << description.substr(0, 80);
    EXPECT_EQ(description.size(), 3'000u + 2);  // "—" is three bytes
    EXPECT_EQ(parts[8], json::array({"Contact Name", nullptr, nullptr, "a@b.c"}));
    EXPECT_EQ(parts[10][0], "attachment_1");
    EXPECT_EQ(parts[10][1], "quillo-diagnostics.zip");
    EXPECT_EQ(parts[10][2], "application/zip");
    const json& members = parts[10][3];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], json::array({"quillo-startup-report.txt", facts}));  // whole
    EXPECT_EQ(members[1][0], "quillo-app.log");
    EXPECT_NE(members[1][1].get<std::string>().find("startup v1.0.1"), std::string::npos);
}

TEST(StartupReport, WithoutALogAndWithFailures) {
    quillo_test::IsolatedHome home;
    quillo_test::HelpDeskFake fake;
    fake.reply({500, std::nullopt, false});
    auto r = srv::send_startup_report(desk_at(fake.origin()), "s", "", "It stopped.", "facts");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Zoho returned 500");
    EXPECT_TRUE(last_log_line().ends_with("[startup-report] zoho error: Zoho returned 500")) << last_log_line();
    const json parts = quillo_test::parse_multipart(fake.requests().at(0));
    ASSERT_TRUE(parts.is_array());
    EXPECT_EQ(parts[6][3], "It stopped.\n\n— Quillo 1.0.1\n\nfacts");
    EXPECT_EQ(parts[8][3], "Quillo user");
    // No log tail before the report: the facts alone.
    EXPECT_EQ(parts.back()[3], json::array({json::array({"quillo-startup-report.txt", "facts"})}));

    auto none = srv::send_startup_report({}, "s", "", "", "facts");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no help desk address configured");
    EXPECT_TRUE(last_log_line().ends_with("[startup-report] zoho error: no help desk address configured"));
}

}  // namespace
