/*
 * Follows a menu item from its id to its effect: an event for the interface, a callback, an opened
 * address or a reference window. The first tests call the handler directly with a context built on
 * headless parts and read the shell's recorded calls. The last one goes the whole way, from the
 * installed menu through an update check against a local server to the dialog. State gathers in
 * the recorders, so they are cleared or built anew between cases.
 */
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/platform/message_dialog.h"
#include "app/platform/updater.h"
#include "app/platform/window_shell.h"
#include "app/shell/app_menu.h"
#include "app/shell/menu_events.h"
#include "app/shell/self_update.h"
#include "tests/support/file_server.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

using nlohmann::json;

// The context's callbacks capture this and its pointers lead to shell, so the object must stay in
// place for as long as ctx is used.
struct Menu {
    quillo_test::TempDir tmp;
    std::shared_ptr<platform::RecordingLauncher> launcher = std::make_shared<platform::RecordingLauncher>();
    std::shared_ptr<platform::HeadlessDesktopWindows> windows = std::make_shared<platform::HeadlessDesktopWindows>(launcher);
    platform::HeadlessWindowShell shell;
    int update_checks = 0, whats_new = 0;
    MenuEventContext ctx;
    Menu() {
        ctx.shell = &shell;
        ctx.sharing = SharingContext{launcher, windows, &shell, [this] { return tmp.path(); }, std::make_shared<LastRefUrl>(),
                                     [this]() -> std::expected<std::filesystem::path, std::string> { return tmp.path(); }};
        ctx.check_updates = [this] { ++update_checks; };
        ctx.open_whats_new = [this] { ++whats_new; };
        ctx.terms_url = "https://example.org/terms";
    }
    // Keeps just the emitted events, in order, so that other recorded shell calls don't disturb an
    // exact comparison.
    std::vector<std::pair<std::string, json>> events() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& c : shell.calls())
            if (c.kind == platform::ShellCall::Kind::Emit) out.emplace_back(c.event, c.payload);
        return out;
    }
};

TEST(MenuEvents, ItemsBecomeTheirWindowEvents) {
    Menu m;
    // A nullptr payload becomes JSON null. The text size and reference source items share one
    // event name per group and differ in the payload: the size items send their whole id, the
    // source items the part after "ref_src_".
    const std::tuple<const char*, const char*, json> cases[] = {
        {"open_settings", "menu-open-settings", nullptr},
        {"undo_app", "menu-undo", nullptr},
        {"redo_app", "menu-redo", nullptr},
        {"select_all_grid", "menu-select-all", nullptr},
        {"deselect_all_grid", "menu-deselect-all", nullptr},
        {"text_bigger", "menu-text-size", "text_bigger"},
        {"text_smaller", "menu-text-size", "text_smaller"},
        {"text_normal", "menu-text-size", "text_normal"},
        {"ref_src_wikipedia", "menu-open-reference-source", "wikipedia"},
        {"ref_src_inaturalist", "menu-open-reference-source", "inaturalist"},
        {"ref_src_ebird", "menu-open-reference-source", "ebird"},
        {"ref_src_gbif", "menu-open-reference-source", "gbif"},
        {"taxonomy_explorer", "menu-open-taxonomy-explorer", nullptr},
        {"thesaurus_manager", "menu-open-thesaurus-manager", nullptr},
        {"documentation", "menu-open-documentation", nullptr},
    };
    for (const auto& [id, event, payload] : cases) {
        // Clearing first makes the comparison exact: one item gives one event, with nothing left
        // over from the item before.
        m.shell.clear();
        on_menu_event(m.ctx, id);
        EXPECT_EQ(m.events(), (std::vector<std::pair<std::string, json>>{{event, payload}})) << id;
    }
    m.shell.clear();
    // The first three ids match nothing: an unknown source, a wrong letter case and an unknown
    // name. The last three are handled, but through the callbacks or the launcher instead of an
    // event, as the counts below show.
    for (const char* quiet : {"ref_src_other", "Open_Settings", "unknown", "check_updates", "whats_new", "terms"})
        on_menu_event(m.ctx, quiet);
    EXPECT_TRUE(m.events().empty());
    EXPECT_EQ(m.update_checks, 1);
    EXPECT_EQ(m.whats_new, 1);
    EXPECT_EQ(m.launcher->urls(), std::vector<std::string>{"https://example.org/terms"});
}

TEST(MenuEvents, GetInfoAgainReopensTheLastReference) {
    Menu m;
    // Nothing shown yet and no address: the interface is asked.
    on_menu_event(m.ctx, "ref_again");
    EXPECT_EQ(m.events(), (std::vector<std::pair<std::string, json>>{{"menu-open-reference", nullptr}}));
    m.shell.clear();
    // The address is shared state that the handler reads when the item is picked, so setting it is
    // enough to change the outcome from an event to a window.
    m.ctx.sharing.last_ref_url->set("https://www.inaturalist.org/taxa/1");
    on_menu_event(m.ctx, "ref_again");
    auto w = m.windows->window("reference");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->url, "https://www.inaturalist.org/taxa/1");
    EXPECT_EQ(w->spec.title, "Reference");
    // The two ways exclude each other: once the window is reopened, the interface is not asked as
    // well.
    EXPECT_TRUE(m.events().empty());
}

// The "Check for Updates…" item of the menu the program sets, picked in
// the headless shell: its event goes through the menu-event handler to an
// interactive check against a loopback update service, whose outcome is
// told in a dialog.
TEST(MenuEvents, CheckForUpdatesRunsAnInteractiveCheckAndTellsItsOutcome) {
    namespace fs = std::filesystem;
    const fs::path fixtures = fs::path(QUILLO_SOURCE_DIR) / "tests/data/shell/update";
    // The first line of the key file is a comment and the second is the key, so the first is read
    // and dropped.
    auto key = [&] {
        std::ifstream in(fixtures / "quillo-test.pub");
        std::string comment, line;
        std::getline(in, comment);
        std::getline(in, line);
        return line;
    }();
    // Taken over whole, line breaks included, because the manifest carries the complete signature
    // text; dump escapes the breaks.
    const std::string signature = [&] {
        std::ifstream in(fixtures / "quillo-2.0.0.tar.gz.minisig", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    struct Case {
        const char* name;
        std::optional<std::string> version;  // none: nothing at the address
        // Only the start is compared, because the text of a failed check goes on with its cause.
        std::string title, message_start;
        platform::MessageKind kind;
        std::vector<std::string> buttons;
    };
    const Case cases[] = {
        {"the same version", "1.0.1", "Check for Updates", "You're already on the latest version of Quillo.",
         platform::MessageKind::Info, {}},
        {"a newer one", "2.0.0", "Update Available",
         "Quillo 2.0.0 is available.\n\nDownload and install now? The app will restart.", platform::MessageKind::Info,
         {"Install and Restart", "Later"}},
        {"no manifest at the address", std::nullopt, "Check for Updates", "Couldn't check for updates: ",
         platform::MessageKind::Error, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir tmp;
        // A new server for each case starts the request count at zero, which the check for exactly
        // one request relies on.
        quillo_test::FileServer server;
        // The manifest's url names an archive that is not served here; fetching it would show up
        // as a second request.
        if (c.version)
            server.serve_bytes("latest.json", json{{"version", *c.version},
                                                   {"notes", "  "},
                                                   {"url", server.base() + "quillo.tar.gz"},
                                                   {"signature", signature}}
                                                  .dump());
        // In the case without a version this address leads to nothing on the server, which
        // produces the error dialog.
        const std::string endpoint = server.base() + (c.version ? "latest.json" : "missing.json");
        auto dialogs = std::make_shared<platform::ScriptedMessageDialogs>();
        // The answer is scripted before the item is picked, since the dialog may come up before
        // the test gets to wait for it.
        dialogs->script_answer(false);  // "Later"
        platform::HeadlessWindowShell shell;
        auto updates = std::make_shared<UpdateContext>();
        // The factory reads endpoint, key and tmp by reference, so it must run before this round
        // of the loop ends. The running version is 1.0.1: a manifest with 1.0.1 is up to date, one
        // with 2.0.0 is an update.
        updates->updater = [&]() -> std::expected<std::shared_ptr<platform::Updater>, std::string> {
            auto u = platform::make_updater(
                {.endpoint = endpoint, .public_key = key, .current_version = "1.0.1", .install_dir = tmp / "opt"});
            if (!u) return std::unexpected(u.error());
            return std::shared_ptr<platform::Updater>(std::move(*u));
        };
        updates->dialogs = dialogs;
        updates->shell = &shell;
        auto launcher = std::make_shared<platform::RecordingLauncher>();
        auto windows = std::make_shared<platform::HeadlessDesktopWindows>(launcher);
        // The check_updates callback holds its own share of the context, so the context lives as
        // long as the menu may start a check.
        install_app_menu(*windows, {.shell = &shell,
                                    .sharing = {launcher, windows, &shell, [&] { return tmp.path(); },
                                                std::make_shared<LastRefUrl>(), {}},
                                    .check_updates = [updates] { spawn_update_check(updates, true); },
                                    .open_whats_new = {},
                                    .terms_url = {}});
        // The menu is the start-up one: English, with the item and its label.
        ASSERT_TRUE(windows->menu().has_value());
        EXPECT_EQ(windows->menu()->submenus.at(0).entries.at(2).id, "check_updates");
        EXPECT_EQ(windows->menu()->submenus.at(0).entries.at(2).label, "Check for Updates…");
        // An id that is not in the menu is refused, so the true result below shows that the item
        // was really found.
        EXPECT_FALSE(windows->pick_menu_item("no_such_item"));

        ASSERT_TRUE(windows->pick_menu_item("check_updates"));
        // Picking the item starts the check and does not give its outcome, so the test waits for
        // one dialog, up to 30 seconds.
        ASSERT_TRUE(dialogs->wait_for(1, std::chrono::seconds(30)));
        const auto shown = dialogs->shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, c.title);
        EXPECT_TRUE(shown[0].message.starts_with(c.message_start)) << shown[0].message;
        EXPECT_EQ(shown[0].kind, c.kind);
        EXPECT_EQ(shown[0].buttons, c.buttons);
        // The check reached the service once; "Later" downloads nothing.
        EXPECT_EQ(server.requests().size(), 1u);
        // Progress events belong to an installation, and none is started in these cases.
        EXPECT_TRUE(shell.payloads_of(kUpdateProgressEvent).empty());
    }
}

}  // namespace
}  // namespace quillo_tauri::shell
