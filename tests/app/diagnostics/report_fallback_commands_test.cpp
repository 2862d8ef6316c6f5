// The mail link and the failure's log line, through the registered window
// commands, with a launcher that records what it is asked to open.
#include "app/diagnostics/report_fallback_commands.h"

#include "app/platform/launcher.h"
#include "app/platform/window_shell.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace {

namespace srv = quillo_tauri::server;
namespace platform = quillo_tauri::platform;
using nlohmann::json;

// Takes a string and not a char, so that "é" or an escape such as "%C3%A9" can be repeated whole.
std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// Returns only lines closed by a newline; an unfinished last line is left out. A log that cannot
// be read gives an empty list, so callers check the size before indexing.
std::vector<std::string> log_lines() {
    auto text = quillo_core::read_file(*quillo_core::applog::log_path());
    std::vector<std::string> lines;
    if (!text) return lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text->substr(start, nl - start));
    return lines;
}

TEST(ReportFallbackCommands, MailLink) {
    quillo_test::IsolatedHome home;
    auto launcher = std::make_shared<platform::RecordingLauncher>();
    platform::WindowCommands commands;
    srv::register_report_fallback_commands(commands, {launcher, "help@example.org"});

    auto r = commands.invoke("open_bug_report_email", json{{"subject", "Crash\tin grid\n"}, {"body", "a b\nc"}}).get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json());
    // 201 characters of body: 1,499 kept and "…"; 210 of subject: 200 kept.
    auto cut = commands.invoke("open_bug_report_email",
                               json{{"subject", repeat("s", 210)}, {"body", repeat("é", 1'501)}}).get();
    ASSERT_TRUE(cut);
    auto whole = commands.invoke("open_bug_report_email", json{{"subject", "x"}, {"body", repeat("b", 1'500)}}).get();
    ASSERT_TRUE(whole);
    ASSERT_EQ(launcher->urls().size(), 3u);
    // Control characters are dropped from the subject, so "Crash\tin" becomes "Crashin". In the
    // body a newline is kept and sent as CR LF. Spaces become %20, since a mail link does not read
    // "+" as a space.
    EXPECT_EQ(launcher->urls()[0], "mailto:help@example.org?subject=Crashin%20grid&body=a%20b%0D%0Ac");
    // The ellipsis counts towards the limit of 1,500: from 1,501 characters, 1,499 stay and "…" is
    // added. The body of exactly 1,500 below is left whole. The subject is cut to 200 with no
    // mark.
    EXPECT_EQ(launcher->urls()[1], "mailto:help@example.org?subject=" + repeat("s", 200) + "&body=" +
                                       repeat("%C3%A9", 1'499) + "%E2%80%A6");
    EXPECT_EQ(launcher->urls()[2], "mailto:help@example.org?subject=x&body=" + repeat("b", 1'500));

    // From here on opening a link fails with this text, which must reach both the caller and the
    // log unchanged.
    launcher->fail_urls("xdg-open: not found");
    auto failed = commands.invoke("open_bug_report_email", json{{"subject", "s"}, {"body", "b"}}).get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "xdg-open: not found");
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[report-bug] fallback: mail client opened")) << lines[0];
    EXPECT_TRUE(lines.back().ends_with("[report-bug] fallback: mail client error: xdg-open: not found")) << lines.back();
}

TEST(ReportFallbackCommands, FailureLogLineCannotBeForged) {
    quillo_test::IsolatedHome home;
    platform::WindowCommands commands;
    srv::register_report_fallback_commands(commands, {std::make_shared<platform::RecordingLauncher>(), ""});
    ASSERT_TRUE(commands.invoke("log_bug_report_failure",
                                json{{"kind", "bug\r\n"}, {"failure", "Zoho returned 500\nPANIC at forged\xc2\x85tail"}})
                    .get());
    ASSERT_TRUE(commands.invoke("log_bug_report_failure", json{{"kind", repeat("k", 250)}, {"failure", ""}}).get());
    const auto lines = log_lines();
    // Two calls, two lines: a line break surviving from either argument would raise the count.
    ASSERT_EQ(lines.size(), 2u);
    // Each control character becomes one space. "bug\r\n" therefore ends in two, and the one
    // before "not sent" makes three; the two bytes c2 85 are a single character and give a single
    // space.
    EXPECT_TRUE(lines[0].ends_with("[report-bug] bug   not sent: Zoho returned 500 PANIC at forged tail")) << lines[0];
    // The kind is cut from 250 to 200 characters, and an empty failure still leaves a complete
    // line.
    EXPECT_TRUE(lines[1].ends_with("[report-bug] " + repeat("k", 200) + " not sent: ")) << lines[1];
}

}  // namespace
