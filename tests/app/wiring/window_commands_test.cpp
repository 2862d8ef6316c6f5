// The window commands the composition root fills: on this system no
// Lightroom Classic can start and none runs; with the stand-in named by
// QUILLO_LR_STANDIN, "launch_lr" starts it without waiting and
// "lr_running" then finds it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/window_shell.h"
#include "app/runtime/plugin_state.h"
#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/shell/sharing.h"
#include "app/shell/window_command.h"
#include "app/wiring/state.h"
#include "app/wiring/window_commands.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace dm = quillo_core::database_migrations;
using nlohmann::json;
using quillo_tauri::server::ServerState;

// Any step that fails gives nullopt, which the tests assert on before they use the state. The
// folder stays the caller's: declared ahead of the state, it is still there when the state is
// destroyed.
std::optional<ServerState> built_state(const quillo_test::TempDir& tmp) {
    auto gate = db::DbGate::open((tmp / "q.duckdb").string());
    if (!gate) return std::nullopt;
    {
        auto w = gate->writer->lock();
        if (!dm::run_migrations(*w)) return std::nullopt;
    }
    fs::create_directories(tmp / "thumbnails");
    auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
    if (!s) return std::nullopt;
    return std::move(*s);
}

TEST(WindowCommands, LightroomCommandsAnswerWhatThisSystemCanDo) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    auto state = built_state(tmp);
    ASSERT_TRUE(state);
    auto& cmds = *state->window_commands;
    // A result is either a JSON value or an error text. Launching is an error here, whereas
    // "lr_running" below answers with a plain false: not running is an answer, not a failure.
    EXPECT_EQ(cmds.invoke("launch_lr").get(),
              quillo_tauri::platform::WindowCommandResult(
                  std::unexpected(std::string("Lightroom Classic is not available on this platform"))));
    EXPECT_EQ(cmds.invoke("lr_running").get(), quillo_tauri::platform::WindowCommandResult(json(false)));
    EXPECT_EQ(cmds.invoke("no_such_command").get(),
              quillo_tauri::platform::WindowCommandResult(std::unexpected(std::string("unknown command: no_such_command"))));
}

TEST(WindowCommands, LaunchLrStartsTheStandInWithoutWaiting) {
    const fs::path built = fs::path(QUILLO_BIN_DIR) / "lr_standin";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({built}, "build the lr_standin target"));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    const fs::path exe = tmp / "lr_standin";
    fs::copy_file(built, exe);
    // Both variables are set before the state is built and last until the test ends, so they are
    // in place whether they are read at wiring or at launch.
    quillo_test::ScopedEnv standin("QUILLO_LR_STANDIN", exe.c_str());
    quillo_test::ScopedEnv life("QUILLO_LR_STANDIN_SECONDS", "30");
    auto state = built_state(tmp);
    ASSERT_TRUE(state);
    auto& cmds = *state->window_commands;
    // Shows that nothing runs yet, so that a later true can only come from the launch.
    EXPECT_EQ(cmds.invoke("lr_running").get(), quillo_tauri::platform::WindowCommandResult(json(false)));
    EXPECT_EQ(cmds.invoke("launch_lr").get(), quillo_tauri::platform::WindowCommandResult(json(nullptr)));
    bool running = false;
    // The launch does not wait, so the process may not be visible at once: up to 100 tries, 50 ms
    // apart, allow about five seconds.
    for (int i = 0; i < 100 && !running; ++i) {
        running = cmds.invoke("lr_running").get() == quillo_tauri::platform::WindowCommandResult(json(true));
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Not an assertion: even when this fails, the test must go on to find the pid and end the
    // process it started.
    EXPECT_TRUE(running);
    int pid = 0;
    for (int i = 0; i < 100 && pid <= 0; ++i) {
        std::ifstream in(tmp / "lr_standin.pid");
        in >> pid;
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Must stop the test: kill with pid 0 would signal the test's own process group, and a
    // negative pid reaches whole groups as well.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
}

TEST(WindowCommands, PushLrActionQueuesAnyKindTheReaderAccepts) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    auto state = built_state(tmp);
    ASSERT_TRUE(state);
    auto& cmds = *state->window_commands;
    using R = quillo_tauri::platform::WindowCommandResult;
    EXPECT_EQ(cmds.invoke("push_lr_action", json{{"action", {{"type", "write_keywords"}, {"lr_id", "P"}}}}).get(),
              R(std::unexpected(std::string("invalid action: missing field `keywords`"))));
    // With no "action" key at all, the missing value is treated as null, and the error names that
    // type.
    EXPECT_EQ(cmds.invoke("push_lr_action", json::object()).get(),
              R(std::unexpected(std::string("invalid action: invalid type: null, expected an object"))));
    // A kind the interface may not queue over HTTP is queued here.
    EXPECT_EQ(cmds.invoke("push_lr_action",
                          json{{"action", {{"lr_id", "P"}, {"keywords", {"a"}}, {"type", "remove_keywords"}}}})
                  .get(),
              R(json()));
    // The queue is shared, so it is read under its mutex. The lock is taken only after get() has
    // returned for each command, so none of them can be waiting for it.
    std::lock_guard lock(state->plugin->queue_mu);
    // Exactly one entry also shows that the two refused calls above left nothing behind.
    ASSERT_EQ(state->plugin->pending_actions.size(), 1u);
    EXPECT_EQ(state->plugin->pending_actions.front(),
              json({{"keywords", {"a"}}, {"lr_id", "P"}, {"type", "remove_keywords"}}));
}

// Every name of the command table has its body in the program's wiring: a
// name without one would be reported to the interface as not handled.
TEST(WindowCommands, EveryNameOfTheTableHasABody) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    auto state = built_state(tmp);
    ASSERT_TRUE(state);
    std::atomic<bool> force_quit{false}, update_restart{false};
    auto launcher = std::make_shared<quillo_tauri::platform::RecordingLauncher>();
    // The exit, restart and update callbacks do nothing, and one recording launcher serves both
    // the commands and the windows.
    quillo_tauri::server::register_window_commands(
        *state, {.force_quit = &force_quit,
                 .update_restart = &update_restart,
                 .support_email = "help@example.org",
                 .request_exit = [] {},
                 .request_restart = [] {},
                 .interactive_update_check = [] {},
                 .launcher = launcher,
                 .windows = std::make_shared<quillo_tauri::platform::HeadlessDesktopWindows>(launcher),
                 .last_ref_url = std::make_shared<quillo_tauri::shell::LastRefUrl>(),
                 .resources_dir = [&] { return tmp.path(); }});
    // Walking the table itself covers a new name without an edit here. The check runs one way: a
    // body whose name is not in the table goes unnoticed.
    for (const auto& c : quillo_tauri::shell::command_table()) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_TRUE(state->window_commands->has(c.name));
    }
    // Without a Photos library the question answers no, as a boolean.
    EXPECT_EQ(state->window_commands->invoke("apple_photo_access").get(),
              quillo_tauri::platform::WindowCommandResult(json(false)));
}

}  // namespace
