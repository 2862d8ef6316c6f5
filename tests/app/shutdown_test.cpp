// An exit request during a running batch is held back and the window told;
// otherwise, or once the user confirmed, it goes through.
#include "app/shutdown.h"

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"
#include "app/platform/window_shell.h"
#include "app/runtime/startup_hooks.h"
#include "app/wiring/routes.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

using namespace quillo_tauri;
using server::BatchState;
using server::BatchStatus;

using QuitHoldBack = ingest_test::StateFixture;

TEST_F(QuitHoldBack, OnlyARunningBatchHoldsTheExitBack) {
    struct Case {
        const char* name;
        BatchStatus status;
        bool force_quit;
        bool held;
    };
    const Case cases[] = {
            {"running scan", BatchStatus::running, false, true},
            {"running scan, quit confirmed", BatchStatus::running, true, false},
            {"paused batch", BatchStatus::paused, false, false},
            {"nothing running", BatchStatus::idle, false, false},
            {"finished batch", BatchStatus::done, false, false},
    };
    // The probe comes from the same registration the process entry makes.
    StartupSteps steps;
    server::register_startup_steps(steps, state);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.batches->batch.with([&](BatchState& b) {
            b.status = c.status;
            b.kind = "folder";
            b.name = "Birds";
        });
        platform::HeadlessWindowShell shell;
        FORCE_QUIT.store(c.force_quit);
        const bool held = hold_back_quit(steps, shell, "signal 15");
        FORCE_QUIT.store(false);
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(shell.payloads_of("close-requested-during-analysis").size(), c.held ? 1u : 0u);
        EXPECT_EQ(shell.calls().size(), c.held ? 2u : 0u);  // brought forward, then told
    }
}

}  // namespace

namespace {

// The relaunch names the program by its place in the install folder, which
// an update replaces: never the running file itself.
TEST(Relaunch, ThePathIsTheProgramsPlaceInTheInstallFolder) {
    namespace fs = std::filesystem;
    quillo_test::TempDir tmp;
    const fs::path install = fs::canonical(tmp.path()) / "opt/quillo";
    fs::create_directories(install / "bin");
    fs::create_directory_symlink(install, tmp / "link");
    const struct Case {
        const char* name;
        fs::path exe, install_dir, want;
    } cases[] = {
        {"inside the folder", install / "bin/quillo", install, install / "bin/quillo"},
        {"the folder named through a link", install / "bin/quillo", tmp / "link", install / "bin/quillo"},
        {"started from elsewhere", "/usr/local/bin/quillo-dev", install, install / "bin/quillo-dev"},
        {"a sibling folder with a longer name", install.string() + "-old/bin/quillo", install,
         install / "bin/quillo"},
        {"no install folder known", "/usr/local/bin/quillo", "", "/usr/local/bin/quillo"},
    };
    for (const auto& c : cases) EXPECT_EQ(quillo_tauri::relaunch_path(c.exe, c.install_dir), c.want) << c.name;
}

}  // namespace
