/*
 * Checks how an import switch is decided from its stored setting, its default and an environment
 * variable. One test feeds plain values to switch_on; another writes settings to the database,
 * loads them into the state and asks import_on. There the order counts: rows written with
 * set_setting are followed by a load before the switches are read, while apply_post takes effect
 * without one. The last test ties the cloud import default to the update channel.
 */
#include "app/batch/import_switches.h"

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "tests/app/batch/batch_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::ScopedEnv;

namespace {

TEST(ImportSwitches, StoredValueAndEnvironment) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        bool default_on;
        const char* env;  // null: unset
        bool on;
    };
    const Case cases[] = {
        {"stored 1", "1", false, nullptr, true},
        {"stored 0", "0", true, nullptr, false},
        {"\"true\" is not 1", "true", true, nullptr, false},
        {"absent takes the default", std::nullopt, true, nullptr, true},
        {"absent, default off", std::nullopt, false, nullptr, false},
        {"the environment forces on", "0", false, "1", true},
        {"any value forces on", "0", false, "", true},
        {"but 0 does not", "0", false, "0", false},
        {"and never forces off", "1", true, "0", true},
    };
    for (const auto& c : cases) {
        // A null env leaves the variable unset, while an empty string sets it to nothing. The
        // table expects these to differ: with 0 stored, unset stays off and set but empty turns
        // the switch on.
        ScopedEnv env("QUILLO_ENABLE_TEST_SWITCH", c.env);
        EXPECT_EQ(switch_on(c.stored, c.default_on, "QUILLO_ENABLE_TEST_SWITCH"), c.on) << c.what;
    }
}

using Switches = quillo_test::batch::BatchFixture;

TEST_F(Switches, StartUpReadAndSettingsRoute) {
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(*w, "folder_import_enabled", "0"));
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(*w, "google_import_enabled", "true"));
    }
    {
        // The variable is gone again when the checks below run, so google being on shows that load
        // itself took the environment in. The stored "true" does not count as 1 and could not have
        // turned it on.
        ScopedEnv env("QUILLO_ENABLE_GOOGLE_IMPORT", "yes");
        auto w = state.writer->lock();
        state.settings->load(*w);
    }
    EXPECT_FALSE(import_on(state, SourceKindCode::folder));
    EXPECT_TRUE(import_on(state, SourceKindCode::google));
    EXPECT_TRUE(import_on(state, SourceKindCode::apple));
    EXPECT_TRUE(import_on(state, SourceKindCode::lightroom));
    EXPECT_TRUE(import_on(state, SourceKindCode::vantor));
    EXPECT_EQ(forbidden_source(SourceKindCode::folder), json({{"ok", false}, {"error", "folder_import_disabled"}}));

    // POST /settings turns a switch on at once and stores "1".
    {
        auto w = state.writer->lock();
        auto out = state.settings->apply_post(*w, {{"folder_import_enabled", true}, {"lr_direct_analysis", false}});
        ASSERT_TRUE(out);
    }
    EXPECT_TRUE(import_on(state, SourceKindCode::folder));
    EXPECT_FALSE(lr_direct_analysis_on(state));
    auto w = state.writer->lock();
    EXPECT_EQ(quillo_core::database_migrations::get_setting(*w, "folder_import_enabled"), "1");
    auto get = state.settings->build_get(*w);
    for (const char* key : {"folder_import_enabled", "apple_import_enabled", "google_import_enabled",
                            "lrcloud_import_enabled", "independent_import_enabled", "lr_direct_analysis"})
        EXPECT_TRUE(get.contains(key)) << key;
}

TEST(ImportSwitches, CloudDefaultFollowsTheChannel) {
    // The expected value is computed from the current channel, so the check holds on prod, where
    // the default is off, and elsewhere, where it is on.
    EXPECT_EQ(import_switch_spec("lrcloud_import_enabled").default_on, update_channel() != "prod");
    EXPECT_TRUE(import_switch_spec("folder_import_enabled").default_on);
}

}  // namespace
