// The start-up guard of a missing data folder, its questions answered by a
// script, its report received by a stand-in help desk on 127.0.0.1.
#include "app/diagnostics/startup_guard.h"

#include <gtest/gtest.h>

#include "app/platform/guard_dialogs.h"
#include "core/diagnostics/report_body.h"
#include "support/help_desk_fake.h"
#include "support/test_support.h"

namespace {

namespace srv = quillo_tauri::server;
using quillo_tauri::platform::ScriptedGuardDialogs;
using nlohmann::json;
using Asked = ScriptedGuardDialogs::Asked;

quillo_core::config::HelpDeskConfig desk_at(std::string origin) {
    return {std::move(origin), "abcde" + std::string(32, '0'), "fghij" + std::string(64, '1'),
            "https://example.org/quillo-thanks", std::nullopt};
}

// Item 0 of a parsed part is the field name and item 3 its content: a string for a plain field, a
// list of name and content pairs for the bundle. The first match wins.
json field(const json& parts, const std::string& name) {
    for (const auto& p : parts)
        if (p[0] == name) return p[3];
    // Null equals no string and is no array, so a missing field fails the checks below.
    return json();
}

const std::string kAskMail = "Your e-mail address, so that the help desk can answer you:";
const std::string kAskWords = "What happened? (optional)";

// Each row scripts the answers, runs the guard once against a fresh desk, and compares the
// outcome, the order of the dialogs and the number of posts.
TEST(StartupGuard, ReportsOnlyWhenAskedAndTellsTheOutcome) {
    struct Row {
        const char* name;
        bool report;
        // Answers to the text questions in the order asked. nullopt cancels the question and ends
        // in Quit, while an empty account of what happened is still posted.
        std::vector<std::optional<std::string>> texts;
        int desk_status;
        srv::GuardOutcome want;
        std::vector<std::string> kinds;  // the questions and notices, in order
        std::string last_notice;
    };
    const Row rows[] = {
        {"quit", false, {}, 200, srv::GuardOutcome::Quit, {"choice"}, ""},
        {"mail cancelled", true, {std::nullopt}, 200, srv::GuardOutcome::Quit, {"choice", "text"}, ""},
        {"words cancelled", true, {"a@b.c", std::nullopt}, 200, srv::GuardOutcome::Quit, {"choice", "text", "text"}, ""},
        {"three wrong addresses", true, {"x", "y@z", "@b.c"}, 200, srv::GuardOutcome::Quit,
         {"choice", "text", "tell", "text", "tell", "text", "tell"}, "\"@b.c\" is not an e-mail address."},
        {"asked again, then sent", true, {" nope ", " a@b.c ", "  Drive unplugged \n"}, 200, srv::GuardOutcome::Sent,
         {"choice", "text", "tell", "text", "text", "tell"}, "The report was sent. Thank you."},
        {"desk refuses", true, {"a@b.c", ""}, 500, srv::GuardOutcome::NotSent, {"choice", "text", "text", "tell"},
         "The report was not sent: Zoho returned 500"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        quillo_test::IsolatedHome home;
        quillo_test::HelpDeskFake desk;
        desk.reply({r.desk_status, std::nullopt, false});
        ScriptedGuardDialogs dialogs;
        dialogs.script_choice(r.report);
        for (const auto& t : r.texts) dialogs.script_text(t);

        const auto got = srv::guard_missing_data_dir(dialogs, desk_at(desk.origin()), "/media/disk/Quillo",
                                                     "the data folder is missing");
        EXPECT_EQ(got, r.want);
        const auto asked = dialogs.asked();
        std::vector<std::string> kinds;
        for (const auto& a : asked) kinds.push_back(a.kind);
        EXPECT_EQ(kinds, r.kinds);
        ASSERT_FALSE(asked.empty());
        EXPECT_NE(asked[0].message.find("The data folder /media/disk/Quillo is missing."), std::string::npos);
        if (!r.last_notice.empty()) EXPECT_EQ(asked.back().message, r.last_notice);
        // Sent and NotSent both mean exactly one post: the answer 500 is not followed by a second
        // try.
        const bool posted = r.want != srv::GuardOutcome::Quit;
        EXPECT_EQ(desk.requests().size(), posted ? 1u : 0u);
    }
}

TEST(StartupGuard, TheReportCarriesTheAddressTheWordsAndTheFacts) {
    quillo_test::IsolatedHome home;
    quillo_test::HelpDeskFake desk;
    ScriptedGuardDialogs dialogs;
    dialogs.script_choice(true);
    dialogs.script_text(" a@b.c ");
    dialogs.script_text("  Drive unplugged \n");
    ASSERT_EQ(srv::guard_missing_data_dir(dialogs, desk_at(desk.origin()), "/media/disk/Quillo", "gone"),
              srv::GuardOutcome::Sent);
    const auto asked = dialogs.asked();
    EXPECT_EQ(asked[1], (Asked{"text", "Report the problem", kAskMail}));
    EXPECT_EQ(asked[2], (Asked{"text", "Report the problem", kAskWords}));

    ASSERT_EQ(desk.requests().size(), 1u);
    const json parts = quillo_test::parse_multipart(desk.requests()[0]);
    ASSERT_TRUE(parts.is_array()) << parts;
    EXPECT_EQ(field(parts, "Subject"), "[Quillo] start-up: data folder missing");
    EXPECT_EQ(field(parts, "Email"), "a@b.c");
    EXPECT_EQ(field(parts, "Contact Name"), "a@b.c");
    const std::string description = field(parts, "Description");
    const std::string version(quillo_core::diagnostics::app_version());
    // The trimmed words come first, then the footer, then the facts. The text inside the brackets
    // depends on the machine, so the description is checked from both ends around it.
    EXPECT_TRUE(description.starts_with("Drive unplugged\n\n— Quillo " + version + "\n\nQuillo " + version +
                                        " could not start: its data folder is missing.\n"
                                        "Data folder: /media/disk/Quillo\n"
                                        "System: macos ("))
        << description;
    EXPECT_TRUE(description.ends_with(")\nError: gone\n")) << description;
    const json bundle = field(parts, "attachment_1");
    ASSERT_TRUE(bundle.is_array()) << parts;
    EXPECT_EQ(bundle[0][0], "quillo-startup-report.txt");
    // The footer has a dash between its blank line and the name, so this search passes over it and
    // finds the facts; + 2 steps over the two newlines. The bundled file must equal the rest of
    // the description.
    EXPECT_EQ(bundle[0][1], description.substr(description.find("\n\nQuillo ") + 2));
}

}  // namespace
