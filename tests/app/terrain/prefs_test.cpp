/*
 * Checks how prefs::read turns stored setting text into typed values, and how prefs::apply
 * validates a JSON body and writes it back as text. The tests run on the fixture's database
 * connection c and look at raw settings through stored(), so the reading side and the writing side
 * are checked apart. Reading is lenient and falls back to a default or a limit, while apply
 * refuses a bad body with a French message.
 */
#include "app/terrain/prefs.h"

#include <gtest/gtest.h>

#include "core/migrations/settings.h"
#include "support/migrated_db.h"

using namespace quillo_terrain;
using nlohmann::json;
namespace settings = quillo_core::database_migrations;

namespace {

struct ReliefPrefs : quillo_test::MigratedDb, testing::Test {
    // Bypasses prefs::read, so a key that was never written shows as nullopt instead of as its
    // default.
    std::optional<std::string> stored(const char* key) { return settings::get_setting(c, key); }
};

TEST_F(ReliefPrefs, DefaultsAndNormalisedReads) {
    EXPECT_EQ(prefs::read(c).to_json(),
              json({{"engine", "standard"}, {"depth", 0.3}, {"shadows", true}, {"detail", "full"}, {"lut", "quillo"}}));
    struct Case { const char* key; const char* text; json want; const char* field; };
    // Text that is not a finite number gives the default 0.3, while a finite number is clamped to
    // 0.25..3: "-5" reads as 0.25 and "99" as 3.0. For shadows "0" means off and "false" does not,
    // and engine names are case-sensitive.
    for (const Case& k : {Case{"globe_relief_depth", "inf", 0.3, "depth"}, Case{"globe_relief_depth", "nan", 0.3, "depth"},
                         Case{"globe_relief_depth", "1.5x", 0.3, "depth"}, Case{"globe_relief_depth", "-5", 0.25, "depth"},
                         Case{"globe_relief_depth", "2.5", 2.5, "depth"}, Case{"globe_relief_depth", "99", 3.0, "depth"},
                         Case{"globe_relief_shadows", "false", true, "shadows"},
                         Case{"globe_relief_shadows", "0", false, "shadows"},
                         Case{"globe_engine", "Relief", "standard", "engine"}, Case{"globe_engine", "relief", "relief", "engine"},
                         Case{"globe_relief_detail", "simplified", "simplified", "detail"},
                         Case{"globe_relief_detail", "none", "full", "detail"}, Case{"globe_relief_lut", "ink", "ink", "lut"},
                         Case{"globe_relief_lut", "blue", "quillo", "lut"}}) {
        ASSERT_TRUE(settings::set_setting(c, k.key, k.text));
        // Settings from earlier cases stay in the database, so only the field under test is
        // compared.
        EXPECT_EQ(prefs::read(c).to_json()[k.field], k.want) << k.key << "=" << k.text;
    }
}

TEST_F(ReliefPrefs, ApplyChecksEverythingBeforeStoring) {
    struct Case { const char* body; const char* error; };
    // The second body pairs a valid engine with a bad lut: an apply that stored fields as it went
    // would leave "relief" behind.
    for (const Case k : {Case{"[]", "le corps doit être un objet JSON"},
                         Case{R"({"engine": "relief", "lut": "blue"})", "lut : un de [\"quillo\", \"relief\", \"red\", \"ink\"]"},
                         Case{R"({"engine": "globe"})", "engine : \"standard\" ou \"relief\""},
                         Case{R"({"engine": "relief", "depth": "1.5"})", "depth : un nombre"},
                         Case{R"({"depth": null})", "depth : un nombre"},
                         Case{R"({"shadows": 1})", "shadows : un booléen"},
                         Case{R"({"detail": "low"})", "detail : \"full\" ou \"simplified\""}}) {
        auto out = prefs::apply(c, json::parse(k.body));
        ASSERT_FALSE(out) << k.body;
        EXPECT_EQ(out.error(), k.error) << k.body;
        EXPECT_EQ(stored("globe_engine"), std::nullopt) << k.body;
    }
}

TEST_F(ReliefPrefs, ApplyStoresThePresentFieldsInTheirStoredForm) {
    auto out = prefs::apply(c, json::parse(R"({"engine": "relief", "depth": 10, "shadows": false, "detail": "simplified",
                                              "lut": "red", "other": 1})"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->to_json(),
              json({{"engine", "relief"}, {"depth", 3.0}, {"shadows", false}, {"detail", "simplified"}, {"lut", "red"}}));
    // The clamped value is what gets stored, in its shortest form: 10 becomes 3.0 and then "3".
    EXPECT_EQ(stored("globe_relief_depth"), "3");
    EXPECT_EQ(stored("globe_relief_shadows"), "0");
    struct Case { json depth; const char* text; };
    for (const Case& k : {Case{0, "0.25"}, Case{0.5, "0.5"}, Case{1.75, "1.75"}, Case{0.3, "0.3"}}) {
        // Only depth is sent, so engine and lut keep the values of the first apply, which the last
        // two checks rely on.
        ASSERT_TRUE(prefs::apply(c, {{"depth", k.depth}}));
        EXPECT_EQ(stored("globe_relief_depth"), k.text);
    }
    // An empty object changes nothing and answers what is stored.
    auto same = prefs::apply(c, json::object());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->engine, "relief");
    EXPECT_EQ(same->lut, "red");
}

}  // namespace
