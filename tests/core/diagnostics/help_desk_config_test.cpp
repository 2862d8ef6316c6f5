// The help desk comes from the configuration file, its address from
// QUILLO_HELP_DESK_URL when that is set; nothing is built in.
#include <fstream>

#include "core/support/config.h"
#include "support/test_support.h"

namespace {

namespace config = quillo_core::config;

TEST(HelpDeskConfig, FromTheFileAndTheEnvironment) {
    quillo_test::IsolatedHome home;
    quillo_test::ScopedEnv no_url("QUILLO_HELP_DESK_URL", nullptr);
    auto none = config::help_desk_config();
    EXPECT_FALSE(none.url);
    EXPECT_FALSE(none.case_id);
    EXPECT_FALSE(none.thanks_url);

    std::ofstream(home.path() / ".quillo-config.json") << R"({"help_desk": {"url": "https://desk.example.org",
        "case_id": "abc", "form_key": "def", "thanks_url": "https://example.org/quillo-thanks",
        "support_email": " ", "unknown": 1}})";
    auto desk = config::help_desk_config();
    EXPECT_EQ(desk.url, "https://desk.example.org");
    EXPECT_EQ(desk.case_id, "abc");
    EXPECT_EQ(desk.form_key, "def");
    EXPECT_EQ(desk.thanks_url, "https://example.org/quillo-thanks");
    EXPECT_FALSE(desk.support_email);  // blank reads as absent

    quillo_test::ScopedEnv url("QUILLO_HELP_DESK_URL", "http://127.0.0.1:9");
    desk = config::help_desk_config();
    EXPECT_EQ(desk.url, "http://127.0.0.1:9");
    EXPECT_EQ(desk.case_id, "abc");
}

}  // namespace
