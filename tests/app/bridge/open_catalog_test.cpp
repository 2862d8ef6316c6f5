#include "app/bridge/open_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/analysis/identify_session.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/platform/lightroom.h"
#include "support/test_support.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/analysis/ingest_support.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
using quillo_tauri::platform::RecordingLightroom;

struct OpenCatalogTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    std::shared_ptr<RecordingLightroom> lr = std::make_shared<RecordingLightroom>();
    fs::path catalog, other;

    void SetUp() override {
        fs::create_directories(tmp.path() / "app");
        state = quillo_test::open_ingest_state(tmp.path() / "app");
        state.batches->lightroom.set(lr);
        fs::create_directories(tmp.path() / "Photos");
        catalog = tmp.path() / "Photos" / "Birds.lrcat";
        other = tmp.path() / "Photos" / "Other.lrcat";
        std::ofstream(catalog) << "catalog";
        std::ofstream(other) << "catalog";
        fs::create_symlink(catalog, tmp.path() / "link.lrcat");
    }
    void heartbeat(const fs::path& on) {
        note_lr_catalog(state, on.stem().string(), on.string());
        note_plugin_seen(state);
        quillo_test::plugin_heartbeat(state, on.stem().string());
    }
};

TEST_F(OpenCatalogTest, AnswersByWhatTheHeartbeatAndTheProcessSay) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> heartbeat_on;  // before the call
        bool running;
        int heartbeat_after_sleeps;  // a heartbeat on `catalog` after this many sleeps; -1 never
        std::optional<std::string> launch_error;
        std::string answer;  // "not_a_catalog", "already_open", "launched", "lr_launch_failed"
        int sleeps;
    };
    const std::string c = catalog.string();
    std::string upper = c;
    upper.replace(upper.size() - std::string("Birds.lrcat").size(), 11, "BIRDS.LRCAT");
    const Case cases[] = {
        {"a missing catalog", (tmp.path() / "gone.lrcat").string(), c, true, -1, std::nullopt, "not_a_catalog", 0},
        {"a folder", (tmp.path() / "Photos").string(), std::nullopt, false, -1, std::nullopt, "not_a_catalog", 0},
        {"the same file", c, c, false, -1, std::nullopt, "already_open", 0},
        {"the same file in other case", c, upper, false, -1, std::nullopt, "already_open", 0},
        {"the same file with a trailing slash", c, c + "/", false, -1, std::nullopt, "already_open", 0},
        {"the same file through a link", (tmp.path() / "link.lrcat").string(), c, false, -1, std::nullopt,
         "already_open", 0},
        {"another catalog open", c, other.string(), true, -1, std::nullopt, "launched", 0},
        {"nothing runs", c, std::nullopt, false, -1, std::nullopt, "launched", 0},
        {"running, its heartbeat arrives in the wait", c, std::nullopt, true, 3, std::nullopt, "already_open", 3},
        {"running, no heartbeat ever", c, std::nullopt, true, -1, std::nullopt, "launched", 40},
        {"the launch fails", c, std::nullopt, false, -1,
         "the launch was accepted but no Lightroom Classic process appeared within 8 s", "lr_launch_failed", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        state.identify->plugin_last_seen.set(std::nullopt);
        state.identify->lr_catalog_name.set(std::nullopt);
        state.identify->lr_catalog_path.set(std::nullopt);
        {
            std::lock_guard lock(state.plugin->heartbeat_mu);
            state.plugin->lr_heartbeat_at.reset();
            state.plugin->lr_catalog.reset();
        }
        if (k.heartbeat_on) heartbeat(*k.heartbeat_on);
        lr->set_process_running(k.running);
        lr->set_launch_result(k.launch_error);
        const std::size_t launches_before = lr->launches().size();
        int sleeps = 0;
        OpenCatalogWait wait;
        wait.sleep = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 300);
            if (++sleeps == k.heartbeat_after_sleeps) heartbeat(catalog);
        };
        const auto out = open_catalog_path_as(state, k.path, wait);
        EXPECT_EQ(out.value("path", ""), k.path);
        EXPECT_EQ(sleeps, k.sleeps);
        const auto launches = lr->launches();
        const bool launched = launches.size() > launches_before;
        if (k.answer == "not_a_catalog" || k.answer == "already_open") {
            EXPECT_FALSE(launched);
            EXPECT_EQ(out.value("ok", true), k.answer == "already_open");
            if (k.answer == "already_open") {
                EXPECT_EQ(out.value("already_open", false), true);
            } else {
                EXPECT_EQ(out.value("error", ""), "not_a_catalog");
            }
            continue;
        }
        ASSERT_TRUE(launched);
        // The launcher gets the catalog as one absolute path.
        EXPECT_EQ(launches.back(), fs::absolute(k.path).string());
        if (k.answer == "launched") {
            EXPECT_EQ(out, (nlohmann::json{{"ok", true}, {"path", k.path}}));
        } else {
            EXPECT_EQ(out.value("ok", true), false);
            EXPECT_EQ(out.value("error", ""), "lr_launch_failed");
            EXPECT_EQ(out.value("detail", ""), *k.launch_error);
        }
    }
}

TEST_F(OpenCatalogTest, OnThisSystemACatalogIsNeverOpenedInLightroom) {
    state.batches->lightroom.set(std::make_shared<quillo_tauri::platform::UnavailableLightroom>(nullptr));
    const auto out = open_catalog_path_as(state, catalog.string());
    EXPECT_EQ(out.value("error", ""), "lr_launch_failed");
    EXPECT_EQ(out.value("detail", ""), std::string(quillo_tauri::platform::kLightroomUnavailable));
}

}  // namespace
