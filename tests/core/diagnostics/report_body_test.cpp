// The report kinds, the macOS version read through a stand-in `sw_vers` on
// PATH, the footer and the one-line cleaner.
#include "core/diagnostics/report_body.h"

#include <fstream>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace dg = quillo_core::diagnostics;

TEST(ReportBody, KindTests) {
    struct Case {
        std::optional<std::string> kind;
        bool tmpl, suggestion;
    } cases[] = {
        {"template", true, false},   {"  template \t", true, false}, {"TEMPLATE", true, false},
        {"Template", true, false},   {"suggestion", false, true},    {" Suggestion", false, true},
        {"suggestions", false, false}, {"templates", false, false},  {"bug", false, false},
        {"", false, false},          {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dg::is_template_kind(c.kind), c.tmpl) << c.kind.value_or("<none>");
        EXPECT_EQ(dg::is_suggestion_kind(c.kind), c.suggestion) << c.kind.value_or("<none>");
    }
}

// A `sw_vers` that prints `output` (or none at all) first on PATH.
class OsVersion : public ::testing::Test {
protected:
    void use_sw_vers(std::optional<std::string> output) {
        if (output) {
            const fs::path p = dir_ / "sw_vers";
            // The script checks its argument, so a call without it prints nothing.
            std::ofstream(p) << "#!/bin/sh\n[ \"$1\" = -productVersion ] && printf '%s' '" << *output << "'\nexit 3\n";
            fs::permissions(p, fs::perms::owner_all);
        }
        path_.emplace("PATH", dir_.path().c_str());
    }
    quillo_test::TempDir dir_;
    std::optional<quillo_test::ScopedEnv> path_;
};

TEST_F(OsVersion, ReadsTheTrimmedOutputWhateverTheExitStatus) {
    use_sw_vers("  15.3.1\n");
    EXPECT_EQ(dg::os_version(), "15.3.1");
    EXPECT_EQ(dg::os_version_for_report(), "macOS 15.3.1");
}

TEST_F(OsVersion, AbsentWhenMissingOrSilent) {
    use_sw_vers(std::nullopt);
    EXPECT_EQ(dg::os_version(), std::nullopt);
    EXPECT_EQ(dg::os_version_for_report(), "macos");
    path_.reset();
    use_sw_vers(" \n ");
    EXPECT_EQ(dg::os_version(), std::nullopt);
    EXPECT_EQ(dg::os_version_for_report(), "macos");
}

TEST(ReportBody, DescriptionFooter) {
    EXPECT_EQ(dg::report_description_base("It broke.", std::string("15.3")),
              "It broke.\n\n— Quillo 1.0.1\n · macOS 15.3");
    EXPECT_EQ(dg::report_description_base("", std::nullopt), "— Quillo 1.0.1");
    EXPECT_EQ(dg::report_description_base("", std::string("14.7")), "— Quillo 1.0.1\n · macOS 14.7");
    EXPECT_EQ(dg::report_description_base("x", std::nullopt), "x\n\n— Quillo 1.0.1");
}

TEST(ReportBody, OneLine) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"a\nb", 10, "ab"},
        {"a\tb\r\x7f" "c", 10, "abc"},
        {"   ", 10, ""},
        // The cut counts characters after the controls go and before trimming.
        {" \n abcdef", 4, "ab"},
        {"éèàü", 2, "éè"},
        // C1 controls (U+0085, U+009F) go; U+00A0 is a character, trimmed as white space at the end.
        {"x\xc2\x85y\xc2\x9fz\xc2\xa0", 10, "xyz"},
        {"\xc2\xa0" "a", 1, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::one_line(c.in, c.max), c.out) << c.in;
}

}  // namespace
