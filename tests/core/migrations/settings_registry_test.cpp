/*
 * Posts JSON bodies to a registry of settings whose rules are defined here and checks what each
 * post leaves behind: the text in the settings table, the outcome lists (stored, ignored, unknown,
 * failed) and the mirrors, plain variables written by the callbacks. The callbacks keep a
 * reference to the mirrors, which therefore must outlive the registry. Reading back is covered as
 * well, both as the JSON of a GET and as a load that fills the mirrors.
 */
#include "core/migrations/settings_registry.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"
#include "core/migrations/settings.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using nlohmann::json;

namespace {

// Mirrors as a server state would hold them.
struct Mirrors {
    // The numeric mirrors start outside the range of their keys (0 is below 256, -1 below 0 and
    // 50), so a callback that did not run can be told from one that did.
    double thumbnail_size = 0;
    double confidence = -1;
    double gap_ms = -1;
    bool vote = false;
    bool intro_seen = false;
    std::string language;
    std::vector<std::string> languages;
    // Counts side effects run with the value false, not all runs.
    int vote_clears = 0;
};

// A registry with a few keys whose rules are known (the real ones are
// registered by their subsystems).
SettingsRegistry make_registry(Mirrors& m) {
    // The callbacks write into the caller's object long after this function has returned, so that
    // object must neither move nor be destroyed before the registry.
    SettingsRegistry r;
    r.add(SettingKey::number("thumbnail_size", 1600, {.min = 256, .max = 1600, .integral = true})
              .on_apply([&](const SettingValue& v) { m.thumbnail_size = std::get<double>(v); }));
    r.add(SettingKey::number("rtdetr_min_confidence", 0.5, {.min = 0, .max = 1})
              .on_apply([&](const SettingValue& v) { m.confidence = std::get<double>(v); }));
    // reject_negative is checked apart from the minimum: 10 is raised to 50, but -5 is ignored and
    // not clamped.
    r.add(SettingKey::number("stack_gap_ms", 500,
                             {.min = 50, .max = 5000, .integral = true, .reject_negative = true})
              .on_apply([&](const SettingValue& v) { m.gap_ms = std::get<double>(v); }));
    r.add(SettingKey::boolean("photo_vote_enabled", false)
              .on_apply([&](const SettingValue& v) { m.vote = std::get<bool>(v); })
              .with_side_effect([&](db::Connection&, const SettingChange& ch) {
                  if (!std::get<bool>(ch.value)) ++m.vote_clears;
              }));
    // With only_true a posted false is not stored, so the flag can be set through a post but not
    // cleared by one.
    r.add(SettingKey::boolean("stacks_intro_seen", false).only_true().on_apply([&](const SettingValue& v) {
        m.intro_seen = std::get<bool>(v);
    }));
    r.add(SettingKey::text("name_language", "en")
              .normalised_by([](std::string_view s) -> std::optional<std::string> {
                  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
                  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
                  // No value means the post is ignored and the stored text stays as it was.
                  if (s.empty()) return std::nullopt;
                  std::string out(s);
                  // The cast is needed because tolower is undefined for negative values, which a
                  // plain char can hold for bytes outside ASCII. "  FR " is trimmed to "FR" and
                  // becomes "fr".
                  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                  return out;
              })
              .on_apply([&](const SettingValue& v) { m.language = std::get<std::string>(v); }));
    // The byte limit is exclusive: an item of 13 bytes is dropped, one of 12 is kept.
    r.add(SettingKey::list("name_languages", "", {.separator = ',', .max_item_bytes = 13, .max_items = 5})
              .on_apply([&](const SettingValue& v) { m.languages = std::get<std::vector<std::string>>(v); }));
    return r;
}

// The mirrors are declared before the registry because members are initialised in that order and
// make_registry takes a reference to them. A copied fixture would still write to the mirrors of
// the first one.
struct Fixture : quillo_test::CoreTablesDb {
    Mirrors m;
    SettingsRegistry r = make_registry(m);
    // A post that fails as a whole records a test failure and returns an empty outcome. Keys
    // refused one by one are no failure here; they appear in the outcome lists.
    SettingsPostOutcome post(const json& body) {
        auto out = r.apply_post(c, body);
        EXPECT_TRUE(out) << out.error().to_string();
        return out ? *out : SettingsPostOutcome{};
    }
    std::optional<std::string> stored(const char* key) { return get_setting(c, key); }
};

// A whole number written as 800.0 passes the integral rule and is stored as "800", while 800.5 is
// refused and not rounded. 9999999999 does not fit in 32 bits and must still be clamped to 5000
// without wrapping.
TEST(SettingsRegistry, NumbersAreClampedStoredAsTextAndMirrored) {
    struct Case {
        const char* key;
        json posted;
        std::optional<std::string> stored;  // none: the value is ignored
        double mirror;
    } cases[] = {
        {"thumbnail_size", 100, "256", 256},
        {"thumbnail_size", 5000, "1600", 1600},
        {"thumbnail_size", -3, "256", 256},
        {"thumbnail_size", 800, "800", 800},
        {"thumbnail_size", 800.0, "800", 800},
        {"thumbnail_size", 800.5, std::nullopt, 0},
        {"thumbnail_size", "800", std::nullopt, 0},
        {"thumbnail_size", nullptr, std::nullopt, 0},
        {"rtdetr_min_confidence", 0.3, "0.3", 0.3},
        {"rtdetr_min_confidence", 1.5, "1", 1},
        {"rtdetr_min_confidence", -0.2, "0", 0},
        {"rtdetr_min_confidence", true, std::nullopt, -1},
        {"stack_gap_ms", 10, "50", 50},
        {"stack_gap_ms", 9999999999LL, "5000", 5000},
        {"stack_gap_ms", -5, std::nullopt, -1},
    };
    for (const auto& tc : cases) {
        // A new database and new mirrors for each case, so a refused value leaves nothing stored
        // and its mirror at the starting number.
        Fixture f;
        auto out = f.post(json{{tc.key, tc.posted}});
        SCOPED_TRACE(std::string(tc.key) + "=" + tc.posted.dump());
        EXPECT_EQ(f.stored(tc.key), tc.stored);
        if (tc.stored) {
            EXPECT_EQ(out.stored, std::vector<std::string>{tc.key});
        } else {
            EXPECT_EQ(out.ignored, std::vector<std::string>{tc.key});
        }
        // Picks the mirror that belongs to the key; the last branch stands for
        // rtdetr_min_confidence.
        double mirror = std::string(tc.key) == "thumbnail_size" ? f.m.thumbnail_size
                        : std::string(tc.key) == "stack_gap_ms" ? f.m.gap_ms
                                                                 : f.m.confidence;
        EXPECT_DOUBLE_EQ(mirror, tc.mirror);
    }
}

// Items are trimmed, empty ones dropped, and the rest joined again with the bare separator: " en,
// fr ,,de " is stored as "en,fr,de". A list that ends up empty is still a valid value and is
// stored as an empty string.
TEST(SettingsRegistry, ListsAndTextsAreNormalised) {
    struct Case {
        json posted;
        std::string stored;
        std::vector<std::string> mirror;
    } cases[] = {
        {" en, fr ,,de ", "en,fr,de", {"en", "fr", "de"}},
        {"a,b,c,d,e,f,g", "a,b,c,d,e", {"a", "b", "c", "d", "e"}},
        // 13 bytes or more is dropped, 12 is kept; drops do not count toward the five.
        {"abcdefghijklm,abcdefghijkl,x,,y,z,w,v", "abcdefghijkl,x,y,z,w", {"abcdefghijkl", "x", "y", "z", "w"}},
        {"", "", {}},
        {" , ", "", {}},
    };
    for (const auto& tc : cases) {
        Fixture f;
        // A leftover entry shows that posting an empty list really clears the mirror and does not
        // just skip the callback.
        f.m.languages = {"stale"};
        f.post(json{{"name_languages", tc.posted}});
        SCOPED_TRACE(tc.posted.dump());
        EXPECT_EQ(f.stored("name_languages"), tc.stored);
        EXPECT_EQ(f.m.languages, tc.mirror);
    }

    Fixture f;
    f.post(json{{"name_language", "  FR "}});
    EXPECT_EQ(f.stored("name_language"), "fr");
    EXPECT_EQ(f.m.language, "fr");
    // Only spaces remain, so the normaliser gives no value. Table and mirror both keep the earlier
    // "fr".
    auto out = f.post(json{{"name_language", "   "}});
    EXPECT_EQ(out.ignored, std::vector<std::string>{"name_language"});
    EXPECT_EQ(f.stored("name_language"), "fr");
    EXPECT_EQ(f.m.language, "fr");
}

TEST(SettingsRegistry, BooleansTakeOnlyJsonBooleansAndRunSideEffects) {
    Fixture f;
    // Neither is accepted: 1 is a JSON number and not a boolean, and false is barred by only_true.
    auto out = f.post(json{{"photo_vote_enabled", 1}, {"stacks_intro_seen", false}});
    EXPECT_EQ(out.stored, std::vector<std::string>{});
    EXPECT_EQ(f.stored("photo_vote_enabled"), std::nullopt);
    EXPECT_EQ(f.stored("stacks_intro_seen"), std::nullopt);

    f.post(json{{"photo_vote_enabled", true}, {"stacks_intro_seen", true}});
    EXPECT_EQ(f.stored("photo_vote_enabled"), "1");
    EXPECT_EQ(f.stored("stacks_intro_seen"), "1");
    EXPECT_TRUE(f.m.vote);
    EXPECT_TRUE(f.m.intro_seen);
    EXPECT_EQ(f.m.vote_clears, 0);

    f.post(json{{"photo_vote_enabled", false}});
    EXPECT_EQ(f.stored("photo_vote_enabled"), "0");
    EXPECT_FALSE(f.m.vote);
    EXPECT_EQ(f.m.vote_clears, 1);
}

// The first call sees nullopt and not the default "Root", because nothing was stored yet. The
// third post repeats "B" and the side effect runs all the same, with "B" as its previous value.
TEST(SettingsRegistry, SideEffectsSeeThePreviousStoredValue) {
    Fixture f;
    std::vector<std::optional<std::string>> previous;
    f.r.add(SettingKey::text("keyword_root_node", "Root")
                .with_side_effect([&](db::Connection& c, const SettingChange& ch) {
                    previous.push_back(ch.previous);
                    // Side effects run on the caller's connection and may write.
                    ASSERT_TRUE(set_setting(c, "root_seen", std::get<std::string>(ch.value)));
                }));
    f.post(json{{"keyword_root_node", "A"}});
    f.post(json{{"keyword_root_node", "B"}});
    f.post(json{{"keyword_root_node", "B"}});
    EXPECT_EQ(previous, (std::vector<std::optional<std::string>>{std::nullopt, "A", "B"}));
    EXPECT_EQ(f.stored("root_seen"), "B");
}

// The key's own function decides the outcome: false puts the key in ignored, true in stored, and
// an error in failed.
TEST(SettingsRegistry, CustomKeysValidateAndStoreThemselves) {
    Fixture f;
    f.r.add(SettingKey::custom(
        "interest_families",
        [](db::Connection& c, const json& v) -> Result<bool> {
            if (!v.is_array()) return false;
            std::string joined;
            // Items that are not strings are skipped without refusing the list, so the 3 below
            // vanishes and the two names are joined by a comma.
            for (const auto& item : v)
                if (item.is_string()) joined += (joined.empty() ? "" : ",") + item.get<std::string>();
            TRY(set_setting(c, "interest_families", joined));
            return true;
        },
        [](db::Connection& c) { return json(get_setting(c, "interest_families", "")); }));
    auto out = f.post(json{{"interest_families", json::array({"Anatidae", 3, "Accipitridae"})}});
    EXPECT_EQ(out.stored, std::vector<std::string>{"interest_families"});
    EXPECT_EQ(f.stored("interest_families"), "Anatidae,Accipitridae");
    out = f.post(json{{"interest_families", "Anatidae"}});
    EXPECT_EQ(out.ignored, std::vector<std::string>{"interest_families"});
    EXPECT_EQ(f.r.build_get(f.c)["interest_families"], "Anatidae,Accipitridae");

    // Without the table the write inside the key's function fails. The error is reported for that
    // key, and the post as a whole still succeeds.
    ASSERT_TRUE(f.c.exec("DROP TABLE settings"));
    out = f.post(json{{"interest_families", json::array({"Anatidae"})}});
    ASSERT_EQ(out.failed.size(), 1u);
    EXPECT_EQ(out.failed[0].first, "interest_families");
    // Both functions are empty, and add refuses such a key with an exception at registration.
    EXPECT_THROW(f.r.add(SettingKey::custom("no_getter", {}, {})), std::logic_error);
}

TEST(SettingsRegistry, UnknownKeysAndBadBodiesTouchNothing) {
    Fixture f;
    auto out = f.post(json{{"thumbnail_size", 512}, {"no_such_key", 1}, {"photo_vote_enabled", "yes"}});
    EXPECT_EQ(out.stored, std::vector<std::string>{"thumbnail_size"});
    EXPECT_EQ(out.ignored, std::vector<std::string>{"photo_vote_enabled"});
    EXPECT_EQ(out.unknown, std::vector<std::string>{"no_such_key"});
    EXPECT_EQ(f.stored("no_such_key"), std::nullopt);
    // Only the accepted key made a row. The two stars unwrap the query's result and then the
    // optional value in it.
    EXPECT_EQ(**f.c.query_i64("SELECT count(*) FROM settings"), 1);

    // A body that is not an object fails as a whole, with an error in place of an outcome per key.
    for (const json& body : {json::array({1}), json("x"), json(nullptr)}) {
        auto r = f.r.apply_post(f.c, body);
        ASSERT_FALSE(r) << body.dump();
        EXPECT_EQ(r.error().code(), "not_an_object");
    }
    // A name can be registered once only, even if the second key is of another kind.
    EXPECT_THROW(f.r.add(SettingKey::boolean("thumbnail_size", true)), std::logic_error);
}

TEST(SettingsRegistry, FailedWriteIsReportedAndTheRestStillApplies) {
    quillo_test::TempDir dir;
    std::string path = (dir / "s.duckdb").string();
    {
        // Prepares the file while it is writable. The block closes it again, since DuckDB refuses
        // to open a file with other options while the same process still holds it.
        auto db = *db::Database::open(path);
        auto c = *db::Connection::open(db);
        ASSERT_TRUE(quillo_test::create_core_tables(c));
        ASSERT_TRUE(set_setting(c, "photo_vote_enabled", "1"));
    }
    auto db = *db::Database::open(path, quillo_test::read_only_options());
    auto c = *db::Connection::open(db);
    Mirrors m;
    auto r = make_registry(m);
    auto out = r.apply_post(c, json{{"thumbnail_size", 300}, {"photo_vote_enabled", true}});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->failed.size(), 1u);
    EXPECT_EQ(out->failed[0].first, "thumbnail_size");
    EXPECT_EQ(out->stored, std::vector<std::string>{"photo_vote_enabled"});  // already equal: no write
    // The mirror takes the posted value although the write failed, so the running state can be
    // ahead of the file.
    EXPECT_DOUBLE_EQ(m.thumbnail_size, 300);
    EXPECT_TRUE(m.vote);
}

// Stored text that does not parse gives way to the default (1600 for "not a number"), and the text
// "true" is reported as false, whereas "1" counts as true.
TEST(SettingsRegistry, GetReportsStoredValuesDefaultsAndComputedOnes) {
    Fixture f;
    ASSERT_TRUE(set_setting(f.c, "thumbnail_size", "not a number"));
    ASSERT_TRUE(set_setting(f.c, "photo_vote_enabled", "true"));
    ASSERT_TRUE(set_setting(f.c, "stacks_intro_seen", "1"));
    ASSERT_TRUE(set_setting(f.c, "name_languages", "de,it"));
    // reported_by supplies the value for the GET, with nothing stored under this key.
    f.r.add(SettingKey::boolean("folder_import_enabled", true).reported_by([](db::Connection&) {
        return json(true);
    }));
    f.r.add(SettingKey::text("secret_marker", "").hidden_from_get());
    // Computed at each GET and not a key of its own: the stored "1" for stacks_intro_seen makes it
    // false.
    f.r.add_get_value("stacks_intro_due", [](db::Connection& c) {
        return json(!get_setting_flag(c, "stacks_intro_seen", false));
    });

    // JSON objects compare equal whatever the order of their keys, but an additional key breaks
    // equality. This is how the absence of secret_marker is checked.
    json want = {
        {"thumbnail_size", 1600},           {"rtdetr_min_confidence", 0.5}, {"stack_gap_ms", 500},
        {"photo_vote_enabled", false},      {"stacks_intro_seen", true},    {"name_language", "en"},
        {"name_languages", "de,it"},        {"folder_import_enabled", true}, {"stacks_intro_due", false},
    };
    EXPECT_EQ(f.r.build_get(f.c), want) << f.r.build_get(f.c).dump();
}

// Unreadable text ("abc") and missing rows both lead to the default, here 0.5 and 500. Lists get
// the same clean-up as in a post, so "fr, ,de" loads as two items.
TEST(SettingsRegistry, LoadFillsMirrorsFromStoredTextOrDefaults) {
    Fixture f;
    ASSERT_TRUE(set_setting(f.c, "thumbnail_size", "1200"));
    ASSERT_TRUE(set_setting(f.c, "rtdetr_min_confidence", "abc"));
    ASSERT_TRUE(set_setting(f.c, "photo_vote_enabled", "1"));
    ASSERT_TRUE(set_setting(f.c, "name_languages", "fr, ,de"));
    f.r.load(f.c);
    EXPECT_DOUBLE_EQ(f.m.thumbnail_size, 1200);
    EXPECT_DOUBLE_EQ(f.m.confidence, 0.5);
    EXPECT_DOUBLE_EQ(f.m.gap_ms, 500);
    EXPECT_TRUE(f.m.vote);
    EXPECT_FALSE(f.m.intro_seen);
    EXPECT_EQ(f.m.language, "en");
    EXPECT_EQ(f.m.languages, (std::vector<std::string>{"fr", "de"}));
    EXPECT_EQ(f.m.vote_clears, 0);  // loading runs no side effect
}

}  // namespace
