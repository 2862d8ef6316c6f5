#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/platform/window_shell.h"
#include "app/shell/menu_events.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

using nlohmann::json;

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
    std::vector<std::pair<std::string, json>> events() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& c : shell.calls())
            if (c.kind == platform::ShellCall::Kind::Emit) out.emplace_back(c.event, c.payload);
        return out;
    }
};

TEST(MenuEvents, ItemsBecomeTheirWindowEvents) {
    Menu m;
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
        m.shell.clear();
        on_menu_event(m.ctx, id);
        EXPECT_EQ(m.events(), (std::vector<std::pair<std::string, json>>{{event, payload}})) << id;
    }
    m.shell.clear();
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
    m.ctx.sharing.last_ref_url->set("https://www.inaturalist.org/taxa/1");
    on_menu_event(m.ctx, "ref_again");
    auto w = m.windows->window("reference");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->url, "https://www.inaturalist.org/taxa/1");
    EXPECT_EQ(w->spec.title, "Reference");
    EXPECT_TRUE(m.events().empty());
}

}  // namespace
}  // namespace quillo_tauri::shell
