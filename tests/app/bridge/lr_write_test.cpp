// The metadata writes of Lightroom Classic photos: live onto the plug-in's
// queue only while the plug-in has the photo's catalog open, else parked
// once; and the location and fields actions built from the photo's facts,
// the templates and what was written last time.
#include "app/bridge/lr_write.h"

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"
#include "app/platform/lightroom.h"
#include "app/runtime/settings_mirrors.h"
#include "tests/app/bridge/plugin_fixture.h"

namespace {

namespace bridge = quillo_tauri::server::bridge;
namespace ms = quillo_core::metadata_sync;
namespace xmp = quillo_core::xmp;
using nlohmann::json;
using quillo_tauri::server::BridgeContext;

// Members are built in the order they are declared: `ctx` binds to `*f.state`, so `f` has to stay
// above it. The constructor then puts the recording launcher into the batch state, so these tests
// reach no real Lightroom.
struct LrWrite : ::testing::Test {
    quillo_test::PluginFixture f;
    BridgeContext ctx{*f.state};
    std::shared_ptr<quillo_tauri::platform::RecordingLightroom> lr =
        std::make_shared<quillo_tauri::platform::RecordingLightroom>();

    LrWrite() { f.state->batches->lightroom.set(lr); }

    // Sets what the plug-in last reported, `age` seconds in the past. Passing no catalog means
    // that none is reported, however fresh the heartbeat is. Both values change under one hold of
    // `heartbeat_mu`, so a reader that takes the same lock sees them as a pair.
    void heartbeat(std::optional<std::string> catalog, std::uint64_t age) {
        std::lock_guard lock(f.state->plugin->heartbeat_mu);
        f.state->plugin->lr_catalog = std::move(catalog);
        f.state->plugin->lr_heartbeat_at = bridge::unix_now() - age;
    }
    // The assertion returns from this helper only: after a failed statement the test is marked
    // failed, yet its remaining lines still run. The SQL text is shown to tell which statement it
    // was.
    void exec(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->execute(sql, p)) << sql;
    }
    static json fields(const std::string& id) { return {{"type", "write_fields"}, {"lr_id", id}, {"title", "T"}}; }
};

// Starts from each field's own defaults and overrides the template, the mode and the switch. The
// mode goes through `WriteMode::from_text`, so a caller can also pass a word that names no mode,
// as the fields test does with "sometimes".
ms::MetaSettings settings_with(std::vector<std::pair<std::string, std::string>> rows, const std::string& mode = "replace") {
    ms::MetaSettings s;
    for (auto& [name, tpl] : rows) {
        ms::FieldConfig c = ms::FieldConfig::defaults(name);
        c.template_text = tpl;
        c.mode = xmp::WriteMode::from_text(mode);
        c.enabled = true;
        s.fields.push_back({name, c});
    }
    return s;
}

}  // namespace

TEST_F(LrWrite, LiveOnlyWhileThePluginHasTheCatalogOpen) {
    // N is a photo row without a catalog. Like an unknown photo it has nothing to compare with the
    // open catalog, so its write is expected to go live even with a heartbeat 1000 s old.
    exec("INSERT INTO images (lr_id) VALUES ('N')");
    struct Case {
        const char* name;
        const char* lr_id;
        std::optional<std::string> open;
        std::uint64_t age;
        bool live;
    };
    // The limit is exclusive: an age of 29 s still counts as open, 30 s no longer does. Catalog
    // names are compared exactly, so "birds" does not stand for "Birds" even with a heartbeat of
    // age 0.
    const Case cases[] = {
        {"no catalog, no heartbeat", "N", std::nullopt, 1000, true},
        {"unknown photo", "nobody", std::nullopt, 1000, true},
        {"catalog open, heard 29 s ago", "P", "Birds", 29, true},
        {"catalog open, heard 30 s ago", "P", "Birds", 30, false},
        {"another catalog open", "M", "Birds", 0, false},
        {"same name in another case", "P", "birds", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The heartbeat's age is counted in whole seconds: a case whose
        // clock second turned while it ran (29 s would then read 30) is run
        // again, so that each age is judged as written. Parking is once per
        // photo and op, so a case run twice parks nothing more.
        bridge::RouteOutcome outcome{};
        std::size_t queued = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            {
                // The queue outlives a case. Without clearing it, the action for N would still be
                // there when the unknown photo is routed, and the count would read 2 instead of 1.
                std::lock_guard lock(f.state->plugin->queue_mu);
                f.state->plugin->pending_actions.clear();
            }
            const auto second = bridge::unix_now();
            heartbeat(c.open, c.age);
            outcome = bridge::route_lr_write(ctx, c.lr_id, fields(c.lr_id), "fields");
            queued = f.queued();
            // The same second before and after the call proves that the age was judged as set.
            // After five attempts the last outcome is used as it is.
            if (bridge::unix_now() == second) break;
        }
        EXPECT_EQ(outcome, c.live ? bridge::RouteOutcome::queued : bridge::RouteOutcome::parked);
        EXPECT_EQ(queued, c.live ? 1u : 0u);
    }
    // Parked once per photo and op, with its own catalog and no keywords.
    bridge::route_lr_write(ctx, "P", fields("P"), "fields");
    // The last case left "birds" reported, so P is still parked here. Its fields write has by now
    // been parked by two cases and by the call above, yet gives one row; the location write is
    // another op and adds the second. M was parked by one case, hence the single Mammals row.
    bridge::route_lr_write(ctx, "P", {{"type", "write_location"}, {"lr_id", "P"}}, "location");
    const auto birds = f.rows("Birds");
    ASSERT_EQ(birds.size(), 2u);
    EXPECT_EQ(birds[0].lr_id, "P");
    EXPECT_EQ(birds[0].op, "fields");
    EXPECT_EQ(birds[0].keywords, "[]");
    EXPECT_EQ(birds[1].op, "location");
    EXPECT_EQ(f.rows("Mammals").size(), 1u);
}

// No heartbeat is needed, because an unknown photo goes live. Equality covers the whole action:
// the same photo and op with title "U" instead of "T" is queued as a second entry.
TEST_F(LrWrite, AnEqualQueuedActionIsNotQueuedTwice) {
    bridge::route_lr_write(ctx, "nobody", fields("nobody"), "fields");
    bridge::route_lr_write(ctx, "nobody", fields("nobody"), "fields");
    EXPECT_EQ(f.queued(), 1u);
    json other = fields("nobody");
    other["title"] = "U";
    bridge::route_lr_write(ctx, "nobody", other, "fields");
    EXPECT_EQ(f.queued(), 2u);
}

// A write that can be neither queued nor parked says so, so that the caller
// keeps it as owed instead of taking it for delivered.
TEST_F(LrWrite, AWriteNeitherQueuedNorParkedIsReportedFailed) {
    // With Mammals open, a write for P has to be parked. Renaming the table makes exactly that
    // step fail, and the name is put back before `f.rows` reads the table again.
    heartbeat("Mammals", 0);
    exec("ALTER TABLE pending_keywords RENAME TO pending_keywords_away");
    EXPECT_EQ(bridge::route_lr_write(ctx, "P", fields("P"), "fields"), bridge::RouteOutcome::failed);
    exec("ALTER TABLE pending_keywords_away RENAME TO pending_keywords");
    EXPECT_EQ(f.queued(), 0u);
    EXPECT_TRUE(f.rows("Birds").empty());
    // A live action the reader refuses is not queued either.
    EXPECT_EQ(bridge::route_lr_write(ctx, "nobody", {{"type", "write_fields"}}, "fields"), bridge::RouteOutcome::failed);
    EXPECT_EQ(f.queued(), 0u);
}

TEST_F(LrWrite, LocationAction) {
    struct Case {
        const char* name;
        bool on;
        std::string set;
        std::optional<json> want;
    };
    // The expected values also fix the clean-up: " France " loses its spaces and "fr" becomes
    // "FR". An accuracy of 500000 m marks a place known by country only, so the coordinates 1 and
    // 2 stay out of the action although they are stored.
    const Case cases[] = {
        {"place writing off", false, "lat = 1, lon = 2, location_manual = TRUE, country = 'France'", std::nullopt},
        {"placed by hand", true, "lat = 1.5, lon = 2, location_manual = TRUE, country = ' France ', country_code = 'fr'",
         json{{"type", "write_location"}, {"lr_id", "P"}, {"country", "France"}, {"iso_country_code", "FR"},
              {"gps_lat", 1.5}, {"gps_lon", 2.0}}},
        {"country only", true, "lat = 1, lon = 2, location_manual = TRUE, location_accuracy_m = 500000, country = 'France'",
         json{{"type", "write_location"}, {"lr_id", "P"}, {"country", "France"}}},
        {"nothing known", true, "location_manual = TRUE", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one row, so each starts from empty columns. Otherwise the last case
        // would inherit the country and the accuracy of the one before it and would no longer have
        // nothing to write.
        exec("UPDATE images SET lat = NULL, lon = NULL, country = NULL, country_code = NULL, "
             "location_accuracy_m = NULL, location_manual = FALSE WHERE lr_id = 'P'");
        exec("UPDATE images SET " + c.set + " WHERE lr_id = 'P'");
        ctx.mirrors->auto_write_location.set(c.on);
        EXPECT_EQ(bridge::lr_location_action(ctx, "P"), c.want);
    }
}

TEST_F(LrWrite, FieldsActionFromTemplatesAndEarlierWrites) {
    exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
         "SELECT id, 'validated', 'Ardea cinerea', '[]' FROM images WHERE lr_id = 'P'");
    // These rows stand for earlier writes, with keywords kept as JSON text. Their stored mode is
    // "append" while the expected actions say "replace": the mode comes from the current settings,
    // and only the previous value is taken from here.
    exec("INSERT INTO lr_written_fields VALUES ('P', 'caption', 'old caption', 'append', 1), "
         "('P', 'keywords', '[\"Heron\"]', 'append', 1), ('Q', 'keywords', '[]', 'append', 1)");
    struct Case {
        const char* name;
        const char* lr_id;
        ms::MetaSettings settings;
        std::optional<json> want;
    };
    // The setting "description" comes out as "caption", and its previous value is looked up under
    // that name. Title has no earlier row, so no previous value goes with it. An empty keyword
    // list is sent only when there is something to remove: P had "Heron", while Q had an empty
    // list and gets no action.
    const Case cases[] = {
        {"each field with its mode and previous value", "P",
         settings_with({{"title", "{specie}"}, {"description", "Seen: {specie}"}, {"keywords", "{specie}"}}),
         json{{"type", "write_fields"}, {"lr_id", "P"}, {"title", "Ardea cinerea"}, {"title_mode", "replace"},
              {"caption", "Seen: Ardea cinerea"}, {"caption_mode", "replace"}, {"caption_prev", "old caption"},
              {"keywords", {"Ardea cinerea"}}, {"keywords_mode", "replace"}, {"keywords_prev", {"Heron"}}}},
        {"a title of spaces is left out", "P", settings_with({{"title", "  "}}), std::nullopt},
        {"no keyword now, some before: an empty list takes them off", "P", settings_with({{"keywords", "{genus}"}}),
         json{{"type", "write_fields"}, {"lr_id", "P"}, {"keywords", json::array()}, {"keywords_mode", "replace"},
              {"keywords_prev", {"Heron"}}}},
        {"no keyword now, none before", "Q", settings_with({{"keywords", "{specie}"}}), std::nullopt},
        {"an unknown mode is ignored", "P", settings_with({{"title", "{specie}"}}, "sometimes"), std::nullopt},
        {"no field at all", "P", ms::MetaSettings{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bridge::lr_fields_action(ctx, c.lr_id, &c.settings), c.want);
    }
}
