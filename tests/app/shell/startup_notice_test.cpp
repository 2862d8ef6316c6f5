// LANG_KNOWN is one-way for the process, and the system language comes from
// the environment: each case runs in a process of its own.
#include <mutex>

#include <gtest/gtest.h>

#include "app/shell/app_menu.h"
#include "app/shell/startup_notice.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

struct Shown {
    std::mutex mu;
    std::string title, body;
    int count = 0;
};

StartupNoticeOptions recording(Shown& shown, std::chrono::milliseconds poll, int polls) {
    return {poll, polls, [&shown](std::string_view title, std::string_view body) {
                std::lock_guard lock(shown.mu);
                shown.title = title;
                shown.body = body;
                ++shown.count;
            }};
}

TEST(StartupNotice, WithoutTheInterfaceLanguageTheSystemLanguageAfterTheWait) {
    quillo_test::ScopedEnv language("LANGUAGE", nullptr);
    quillo_test::ScopedEnv all("LC_ALL", nullptr);
    quillo_test::ScopedEnv messages("LC_MESSAGES", nullptr);
    quillo_test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    Shown shown;
    const auto start = std::chrono::steady_clock::now();
    spawn_startup_notice(recording(shown, std::chrono::milliseconds(10), 40)).join();
    // The whole wait ran: forty looks, none found the language.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(shown.count, 1);
    EXPECT_EQ(shown.title, "Eingeschränkte Grafikleistung");
    EXPECT_TRUE(shown.body.starts_with("Die Grafikbeschleunigung dieses Computers konnte die Artbestimmung nicht "
                                       "zuverlässig ausführen."))
        << shown.body;
}

TEST(StartupNotice, TheInterfaceLanguageOnceReported) {
    quillo_test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    quillo_test::ScopedEnv language("LANGUAGE", nullptr);
    Shown shown;
    // Waits as long as it takes here: the report below ends the wait.
    std::thread notice = spawn_startup_notice(recording(shown, std::chrono::milliseconds(250), 40));
    app_menu::remember_lang("fr-FR");
    notice.join();
    EXPECT_EQ(shown.count, 1);
    EXPECT_EQ(shown.title, "Performances graphiques limitées");
}

}  // namespace
}  // namespace quillo_tauri::shell
