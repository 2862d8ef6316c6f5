/*
 * Calls the sync settings and preview handlers directly, without HTTP, on a temporary state. A
 * test saves a change with post() and then checks it through the typed settings loaded back, the
 * raw rows under sync., or the preview. The refusal and failure tests compare those rows before
 * and after, since a change has to be stored as a whole or not at all. The preview test builds on
 * what post() saved earlier in the same test.
 */
#include "app/metadata/sync_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/metadata/metadata_sync/meta_settings.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

namespace srv = quillo_tauri::server;
namespace ms = quillo_core::metadata_sync;
using nlohmann::json;

struct SyncSettings : ::testing::Test {
    quillo_test::MetadataState s;
    srv::MetadataContext ctx{*s.state};

    // The settings under "sync.", as stored.
    std::map<std::string, std::string> sync_settings() {
        auto w = ctx.writer->lock();
        auto rows = w->query("SELECT key, value FROM settings WHERE key LIKE 'sync.%' ORDER BY key");
        EXPECT_TRUE(rows);
        auto all = rows->rows();
        EXPECT_TRUE(all);
        std::map<std::string, std::string> out;
        for (const auto& r : *all) out[r.str(0)] = r.str(1);
        return out;
    }
    json post(const json& body) { return srv::handle_post_sync_fields(ctx, body); }
    json preview(const json& body) { return srv::handle_sync_preview(ctx, body); }
};

TEST_F(SyncSettings, AChangeIsStoredWholeAndTheWriterSeesIt) {
    EXPECT_EQ(post({{"fallbacks", {{"location", "somewhere"}}},
                    {"field", "title"},
                    {"enabled", true},
                    {"template", "{common-name} at {location}"},
                    {"mode", "replace"},
                    {"missing", "blank"}}),
              json({{"ok", true}}));
    auto w = ctx.writer->lock();
    const auto settings = ms::MetaSettings::load_from(*w);
    const ms::FieldConfig* title = settings.field("title");
    // Stops here on a missing field, as the lines below read through the pointer.
    ASSERT_TRUE(title);
    EXPECT_EQ(title->template_text, "{common-name} at {location}");
    EXPECT_EQ(title->mode->text(), "replace");
    EXPECT_EQ(title->missing, ms::MissingPolicy::Blank);
    EXPECT_EQ(settings.fallbacks.at("location"), "somewhere");
}

TEST_F(SyncSettings, ARefusalStoresNothing) {
    // Gives headline a stored template, so that a partial store of the refused change would show
    // as {camera} in its place.
    ASSERT_EQ(post({{"field", "headline"}, {"template", "{location}"}}), json({{"ok", true}}));
    const auto before = sync_settings();
    // The error names only the mode; the fallback and template sent with it must not be stored
    // either.
    EXPECT_EQ(post({{"fallbacks", {{"lens", "a lens"}}},
                    {"field", "headline"},
                    {"added", true},
                    {"enabled", true},
                    {"template", "{camera}"},
                    {"mode", "overwrite"}}),
              json({{"ok", false}, {"error", "unknown_mode"}, {"mode", "overwrite"}}));
    EXPECT_EQ(sync_settings(), before);
}

TEST_F(SyncSettings, AFailedStoreStoresNothingAndSaysSo) {
    // A settings table that refuses one of the values half way through the change.
    s.exec("CREATE TABLE settings_kept AS SELECT * FROM settings");
    s.exec("DROP TABLE settings");
    s.exec("CREATE TABLE settings (key VARCHAR PRIMARY KEY, value VARCHAR CHECK (value <> 'refused'))");
    // The old rows go back in, so the change runs on the same settings as before and only the
    // value 'refused' can fail the check.
    s.exec("INSERT INTO settings SELECT * FROM settings_kept");
    const auto before = sync_settings();
    const json r = post({{"fallbacks", {{"lens", "a lens"}}}, {"field", "title"}, {"template", "refused"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].is_string());
    EXPECT_EQ(sync_settings(), before) << "the fallback stored first is rolled back";
}

TEST_F(SyncSettings, PreviewResolvesTheAddedAndEnabledFields) {
    ASSERT_EQ(post({{"field", "title"}, {"enabled", true}, {"template", "{common-name} on {date}"}, {"mode", "skip"}}),
              json({{"ok", true}}));
    ASSERT_EQ(post({{"field", "headline"}, {"enabled", true}, {"template", "{common-name}"}, {"multi", "mixed"}}),
              json({{"ok", true}}));
    ASSERT_EQ(post({{"field", "description"}, {"enabled", true}, {"template", "{lens}"}, {"missing", "skipField"}}),
              json({{"ok", true}}));
    // enabled is not sent here: the keywords are on by default. The template is filled once per
    // species, globalTemplate once for the photo.
    ASSERT_EQ(post({{"field", "keywords"}, {"template", "{common-name},{specie}"}, {"globalTemplate", "{location}"}}),
              json({{"ok", true}}));
    const json facts{{"subjects",
                      {{{"commonName", "Mallard"}, {"scientificName", "Anas platyrhynchos"}},
                       {{"commonName", "Grey Heron"}, {"scientificName", "Ardea cinerea"}}}},
                     {"date", "2024-05-01"},
                     {"location", "Camargue"}};

    json out = preview({{"facts", facts}, {"mixedLabel", ""}});
    ASSERT_EQ(out["ok"], true);
    // Refers into `out`, so it must not be used once `out` is assigned again below.
    const json& fields = out["fields"];
    ASSERT_EQ(fields.size(), 4u);
    std::vector<std::string> order;
    for (const json& f : fields) order.push_back(f["field"]);
    // A fixed order and not that of saving: headline was saved before description.
    EXPECT_EQ(order, (std::vector<std::string>{"title", "description", "headline", "keywords"}));

    EXPECT_EQ(fields[0]["mode"], "skip") << "a skipped field is still previewed";
    // Each species occurs once, so the names decide: Grey Heron comes first although Mallard leads
    // the facts.
    EXPECT_EQ(fields[0]["value"], "Grey Heron, Mallard on 2024-05-01") << "tied species in name order";
    EXPECT_EQ(fields[0]["values"], nullptr);
    EXPECT_EQ(fields[1]["skipped"], true) << "no lens under skipField";
    EXPECT_EQ(fields[1]["value"], "");
    ASSERT_FALSE(fields[1]["warnings"].empty());
    EXPECT_EQ(fields[1]["warnings"][0]["kind"], "missing");
    EXPECT_EQ(fields[1]["warnings"][0]["token"], "lens");
    // Two species differ in {common-name}, so multi mixed puts the label, here empty, in place of
    // the names.
    EXPECT_EQ(fields[2]["value"], "") << "an empty mixed label shows mixed values as empty text";
    EXPECT_EQ(fields[3]["mode"], "append");
    // Two species with two names each, then the location from globalTemplate once: 2 x 2 + 1 = 5
    // keywords, species in name order again.
    EXPECT_EQ(fields[3]["values"], (json{"Grey Heron", "Ardea cinerea", "Mallard", "Anas platyrhynchos", "Camargue"}));

    // Without facts, every field still comes back, with its warnings.
    out = preview(json::object());
    ASSERT_EQ(out["fields"].size(), 4u);
    EXPECT_FALSE(out["fields"][0]["warnings"].empty());

    // A field taken out of the list is no longer previewed.
    ASSERT_EQ(post({{"field", "headline"}, {"added", false}}), json({{"ok", true}}));
    // title, description and keywords remain: 4 - 1 = 3.
    EXPECT_EQ(preview({{"facts", facts}})["fields"].size(), 3u);
}

}  // namespace
