/*
 * Checks how plan_sync_fields turns a JSON request body into key/value writes, or into a refusal
 * that says what was wrong. The tests go through plan(), which hands the planner a read callback
 * over an in-memory map plus a list of base languages, then folds the result into an Outcome. Two
 * tables cover accepted and refused bodies; the last two tests vary the base languages and the
 * stored templates. No store is touched: the planned writes are compared as data.
 */
#include "core/metadata/metadata_sync/sync_fields.h"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace ms = quillo_core::metadata_sync;
using nlohmann::json;

// Here n counts units, not bytes. A two-byte character with n = 700 gives 1400 bytes but 700
// characters, which lets a test tell a cut by characters from a cut by bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Look at refusal first: plan() returns before filling writes when the planner fails, but an
// accepted body may leave writes empty too.
struct Outcome {
    std::map<std::string, std::string> writes;
    std::optional<json> refusal;
};

Outcome plan(const json& body, const std::map<std::string, std::string>& stored = {},
             const std::vector<std::string>& base = {"de", "en", "fr", "it", "ja"}) {
    ms::SyncFieldsReads reads;
    // A key absent from stored reads as an empty string, so the planner cannot tell it from a
    // stored empty value. The lambda holds stored by reference and must not outlive this call.
    reads.stored = [&](std::string_view key) {
        auto it = stored.find(std::string(key));
        return it == stored.end() ? std::string() : it->second;
    };
    reads.base_languages = base;
    auto r = ms::plan_sync_fields(body, reads);
    Outcome out;
    if (!r) {
        out.refusal = r.error().to_json();
        return out;
    }
    for (const auto& [k, v] : *r) {
        // Has to run before the assignment below, because the map would silently keep the last of
        // two writes to one key. With added false and enabled true, both switches affect
        // sync.title.added, yet one write is expected.
        EXPECT_FALSE(out.writes.contains(k)) << "each key is stored once: " << k;
        out.writes[k] = v;
    }
    return out;
}

using Writes = std::map<std::string, std::string>;

TEST(SyncFields, StoresWhatTheBodySays) {
    struct Case {
        const char* name;
        json body;
        Writes want;
    };
    // The two switches pull on each other: enabled true also sets added to 1, and added false also
    // sets enabled to 0. When both are sent like that, enabled decides and both end at 1. Text
    // limits count characters: 600 two-byte characters leave 1200 bytes. The empty language list
    // is spelled json::array() because empty braces would not produce an array.
    const Case cases[] = {
        {"switching a field on puts it in the list", {{"field", "title"}, {"enabled", true}},
         {{"sync.title.enabled", "1"}, {"sync.title.added", "1"}}},
        {"taking a field out of the list switches it off", {{"field", "title"}, {"added", false}},
         {{"sync.title.added", "0"}, {"sync.title.enabled", "0"}}},
        {"added then enabled: the later switch wins", {{"field", "title"}, {"added", false}, {"enabled", true}},
         {{"sync.title.added", "1"}, {"sync.title.enabled", "1"}}},
        {"skip is a mode", {{"field", "title"}, {"mode", "skip"}}, {{"sync.title.mode", "skip"}}},
        {"policies", {{"field", "description"}, {"missing", "skipField"}, {"multi", "dominant"}},
         {{"sync.description.missing", "skipField"}, {"sync.description.multi", "dominant"}}},
        {"template cut to 600 characters, never inside one",
         {{"field", "headline"}, {"template", repeat("\xC3\xA9", 700)}},
         {{"sync.headline.template", repeat("\xC3\xA9", 600)}}},
        {"global template for keywords only", {{"field", "keywords"}, {"globalTemplate", "{location}"}},
         {{"sync.keywords.global_template", "{location}"}}},
        {"global template of another field is passed over", {{"field", "title"}, {"globalTemplate", "{location}"}},
         {}},
        {"values of another type are passed over",
         {{"field", "title"}, {"enabled", "yes"}, {"template", 3}, {"mode", nullptr}}, {}},
        {"fallback cut to 200 characters; a non-text fallback is empty",
         {{"fallbacks", {{"location", repeat("\xE2\x82\xAC", 250)}, {"lens", 5}}}},
         {{"sync.fallback.location", repeat("\xE2\x82\xAC", 200)}, {"sync.fallback.lens", ""}}},
        {"languages stored as parsed", {{"altLanguages", {"fr", "de"}}}, {{"sync.alt_languages", "fr,de"}}},
        {"no language at all", {{"altLanguages", json::array()}}, {{"sync.alt_languages", ""}}},
        {"not an object", json::array({1, 2}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = plan(c.body);
        // The message dereferences the refusal, but gtest evaluates it on failure, when the
        // optional holds a value.
        ASSERT_FALSE(o.refusal) << o.refusal->dump();
        EXPECT_EQ(o.writes, c.want);
    }
}

TEST(SyncFields, ARefusalNamesTheValueAndPlansNothing) {
    struct Case {
        const char* name;
        json body;
        json want;
        // Narrower than the default of plan(). The case with four known codes adds "it", so that
        // the count alone can be the reason for refusing.
        std::vector<std::string> base = {"de", "en", "fr"};
    };
    // Some bodies hold several mistakes, to pin which one is reported. Of zoo, lens and aardvark,
    // lens is known and aardvark sorts before zoo; four codes with xx among them are too many
    // before they are unknown; a bad fallback token is reported ahead of a bad field.
    const Case cases[] = {
        {"unknown token, the first in key order",
         {{"fallbacks", {{"zoo", "x"}, {"lens", "y"}, {"aardvark", "z"}}}},
         {{"ok", false}, {"error", "unknown_token"}, {"token", "aardvark"}}},
        {"a language the taxonomy has no names in", {{"altLanguages", {"fr", "xx"}}},
         {{"ok", false}, {"error", "unknown_language"}, {"language", "xx"}}},
        {"codes are compared as sent: upper case", {{"altLanguages", {"DE"}}},
         {{"ok", false}, {"error", "unknown_language"}, {"language", "DE"}}},
        {"codes are compared as sent: spaces", {{"altLanguages", {" de"}}},
         {{"ok", false}, {"error", "unknown_language"}, {"language", " de"}}},
        {"not a language code", {{"altLanguages", {"deutsch"}}},
         {{"ok", false}, {"error", "unknown_language"}, {"language", "deutsch"}}},
        {"four codes, one unknown", {{"altLanguages", {"fr", "de", "xx", "en"}}},
         {{"ok", false}, {"error", "too_many_languages"}, {"max", 3}}},
        {"four known codes", {{"altLanguages", {"fr", "de", "en", "it"}}, {"field", "title"}, {"enabled", true}},
         {{"ok", false}, {"error", "too_many_languages"}, {"max", 3}},
         {"de", "en", "fr", "it"}},
        {"unknown field", {{"field", "caption"}, {"enabled", true}},
         {{"ok", false}, {"error", "unknown_field"}, {"field", "caption"}}},
        {"unknown mode after valid switches and template",
         {{"fallbacks", {{"lens", "a lens"}}},
          {"field", "headline"},
          {"added", true},
          {"enabled", true},
          {"template", "{location}"},
          {"mode", "overwrite"}},
         {{"ok", false}, {"error", "unknown_mode"}, {"mode", "overwrite"}}},
        {"unknown missing policy", {{"field", "title"}, {"missing", "Blank"}},
         {{"ok", false}, {"error", "unknown_missing"}, {"missing", "Blank"}}},
        {"unknown multi policy", {{"field", "title"}, {"multi", "some"}},
         {{"ok", false}, {"error", "unknown_multi"}, {"multi", "some"}}},
        {"the fallbacks are checked before the field", {{"fallbacks", {{"nope", ""}}}, {"field", "caption"}},
         {{"ok", false}, {"error", "unknown_token"}, {"token", "nope"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = plan(c.body, {}, c.base);
        // ASSERT rather than EXPECT, since the next line dereferences the optional.
        ASSERT_TRUE(o.refusal);
        EXPECT_EQ(*o.refusal, c.want);
        EXPECT_TRUE(o.writes.empty());
    }
}

// An empty base list leaves nothing to check codes against, so xx, refused above, passes here. The
// codes keep the order sent: xx,de is not sorted.
TEST(SyncFields, WithoutATaxonomyEveryWellFormedCodeIsAccepted) {
    const Outcome o = plan({{"altLanguages", {"xx", "de"}}}, {}, {});
    ASSERT_FALSE(o.refusal);
    EXPECT_EQ(o.writes, (Writes{{"sync.alt_languages", "xx,de"}}));
}

TEST(SyncFields, DroppingALanguageTakesItsTokensOutOfEveryTemplate) {
    // There is no sync.alt_languages entry, so that key reads as empty and the rewrites have to
    // follow from the tokens in the templates. The description has no language token and serves as
    // the control.
    const std::map<std::string, std::string> stored{
        {"sync.title.template", "{common-name} ({common-name:de}, {common-name:fr})"},
        {"sync.description.template", "Seen on {date}."},
        {"sync.headline.template", "{common-name-summary:de} — {location}"},
        {"sync.keywords.template", "{common-name},{common-name:de},{common-name:fr}"},
    };
    Outcome o = plan({{"altLanguages", {"fr"}}}, stored);
    ASSERT_FALSE(o.refusal);
    // The language list plus three templates. The size is checked before operator[] is used, as
    // that would insert an absent key and change the count.
    EXPECT_EQ(o.writes.size(), 4u) << "three templates used German, the fourth is left alone";
    EXPECT_EQ(o.writes["sync.alt_languages"], "fr");
    for (const char* key : {"sync.title.template", "sync.headline.template", "sync.keywords.template"}) {
        ASSERT_TRUE(o.writes.contains(key)) << key;
        EXPECT_EQ(o.writes[key].find(":de"), std::string::npos) << key << ": " << o.writes[key];
    }
    EXPECT_NE(o.writes["sync.title.template"].find("{common-name:fr}"), std::string::npos);
    EXPECT_NE(o.writes["sync.keywords.template"].find("{common-name:fr}"), std::string::npos);
    EXPECT_FALSE(o.writes.contains("sync.description.template"));

    // A template sent in the same body wins over the rewritten one.
    o = plan({{"altLanguages", {"fr"}}, {"field", "title"}, {"template", "{common-name:de}"}}, stored);
    ASSERT_FALSE(o.refusal);
    // The sent template is kept verbatim, with its :de token, although German is not in the new
    // list. The duplicate check in plan() also shows that no rewritten title is planned beside it.
    EXPECT_EQ(o.writes["sync.title.template"], "{common-name:de}");
}

}  // namespace
