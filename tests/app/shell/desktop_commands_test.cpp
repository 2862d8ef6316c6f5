#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/platform/open_panel.h"
#include "app/platform/save_panel.h"
#include "app/platform/window_shell.h"
#include "app/shell/desktop_commands.h"
#include "app/shell/window_command.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The registered bodies keep the address of shell and a lambda that captures this, so a Desktop
// must stay where it was built and not be copied or moved. launcher is declared before windows
// because the initialiser of windows uses it.
struct Desktop {
    quillo_test::TempDir tmp;
    std::shared_ptr<platform::RecordingLauncher> launcher = std::make_shared<platform::RecordingLauncher>();
    std::shared_ptr<platform::HeadlessDesktopWindows> windows = std::make_shared<platform::HeadlessDesktopWindows>(launcher);
    std::shared_ptr<platform::ScriptedSavePanel> save = std::make_shared<platform::ScriptedSavePanel>();
    std::shared_ptr<platform::ScriptedOpenPanel> open = std::make_shared<platform::ScriptedOpenPanel>();
    platform::HeadlessWindowShell shell;
    platform::WindowCommands bodies;
    Desktop() {
        register_desktop_commands(bodies, {launcher, windows, &shell, save, open, {}, {}, [this] { return tmp.path(); },
                                           std::make_shared<LastRefUrl>()});
    }
    platform::WindowCommandResult call(std::string name, json args) {
        // A promise can't be copied, so it sits behind a shared pointer that the reply lambda can
        // copy. A second reply would throw, since a promise takes one value.
        auto holder = std::make_shared<std::promise<platform::WindowCommandResult>>();
        auto answer = holder->get_future();
        const bool handled = dispatch_window_command(
            {&bodies, nullptr},
            {std::move(name), std::move(args), "main", Reply([holder](platform::WindowCommandResult r) { holder->set_value(std::move(r)); })});
        EXPECT_TRUE(handled);
        // Blocks until the reply arrives, so synchronous and asynchronous commands read the same
        // to the tests.
        return answer.get();
    }
};

TEST(DesktopCommands, EveryBodyRunsInTheModeOfTheTable) {
    Desktop d;
    const char* names[] = {"save_report_csv", "save_share_png", "save_share_file", "write_png", "share_image",
                           "share_files", "reveal_in_finder", "open_documentation", "open_bundled_page",
                           "open_html_external", "open_ref_window", "set_ref_source", "open_privacy_settings",
                           "set_window_subtitle", "pick_folder", "pick_directory", "pick_thesaurus_file", "pick_lrcat",
                           "pick_bug_attachments", "grant_access", "system_accent_color", "set_menu_language"};
    for (const char* name : names) {
        const CommandSpec* spec = find_command(name);
        ASSERT_NE(spec, nullptr) << name;
        auto body = d.bodies.lookup(name);
        ASSERT_TRUE(body.has_value()) << name;
        // The mode is stated twice, in the command table and at registration; this keeps the two
        // in step for the listed names.
        EXPECT_EQ(body->async, spec->mode == Mode::Async) << name;
    }
}

TEST(DesktopCommands, ThroughTheDispatcher) {
    Desktop d;
    // The .JPEG ending comes back as .jpg, and the reply is the full path of the written file.
    auto written = d.call("write_png", {{"dir", d.tmp.path().string()}, {"filename", "IMG_1.JPEG"}, {"data", {255, 216}}});
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, json((d.tmp / "IMG_1.jpg").string()));
    EXPECT_FALSE(d.call("write_png", {{"dir", d.tmp.path().string()}, {"data", {1}}}).has_value());
    // The fallback json(1) differs from the expected answer, so an error can't pass for an empty
    // string. A null kind is accepted, while a missing path or a numeric kind is refused.
    EXPECT_EQ(d.call("grant_access", {{"path", ""}, {"kind", nullptr}}).value_or(json(1)), json(""));
    EXPECT_FALSE(d.call("grant_access", {{"kind", "folder"}}).has_value());
    EXPECT_FALSE(d.call("grant_access", {{"path", "/x"}, {"kind", 3}}).has_value());
    // With nothing scripted the panel acts as if cancelled, and the command answers with an empty
    // string rather than an error.
    EXPECT_EQ(d.call("pick_directory", json::object()).value_or(json(1)), json(""));
    EXPECT_EQ(d.call("save_share_png", {{"filename", "owl"}, {"data", {1}}}).value_or(json(1)), json(""));
    // The panel records the question even when it is cancelled, so the completed name can be
    // checked: owl gains .png.
    EXPECT_EQ(d.save->asked().back().suggested_name, "owl.png");
    // Picks the file written by the first call. Its bytes 255 and 216 become "/9g=" in base64,
    // with one padding sign because two bytes fill three of the four characters.
    d.open->script(std::vector<std::string>{(d.tmp / "IMG_1.jpg").string()});
    auto attached = d.call("pick_bug_attachments", json::object());
    ASSERT_TRUE(attached.has_value()) << attached.error();
    EXPECT_EQ(*attached, json::parse(R"([{"name":"IMG_1.jpg","data":"/9g=","size":2}])"));
    EXPECT_EQ(d.call("set_menu_language", {{"lang", "es-MX"}}).value_or(json(1)), json(nullptr));
    ASSERT_TRUE(d.windows->menu().has_value());
    // The region is dropped, so es-MX gives the Spanish menu.
    EXPECT_EQ(d.windows->menu()->submenus[1].label, "Archivo");
    EXPECT_FALSE(d.call("set_menu_language", json::object()).has_value());
}

}  // namespace
}  // namespace quillo_tauri::shell
