/*
 * Checks how the settings for writing metadata fields are read, from single texts up to rows in a
 * migrated database. Write modes, language codes and template tokens are tried on their own first.
 * Then field_description and MetaSettings::load_from read the same kind of rows for two purposes:
 * the first shows stored texts as they are, the second keeps the fields that will really be
 * written. A mode of unknown spelling is therefore shown by the one and drops the field in the
 * other.
 */
#include "core/metadata/metadata_sync/field_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/metadata/metadata_sync/meta_settings.h"
#include "core/metadata/xmp/write_mode.h"
#include "core/migrations/settings.h"
#include "support/migrated_db.h"

namespace ms = quillo_core::metadata_sync;
namespace xmp = quillo_core::xmp;
using nlohmann::json;

namespace {

// The base supplies the connection c that the tests also hand to the readers. Setting a key again
// replaces its value, which the last test relies on. ASSERT_TRUE needs a function returning void,
// so set cannot return a result.
struct SettingsDb : quillo_test::MigratedDb {
    void set(const std::map<std::string, std::string>& rows) {
        for (const auto& [k, v] : rows) ASSERT_TRUE(quillo_core::database_migrations::set_setting(c, k, v));
    }
};

}  // namespace

TEST(WriteMode, RecordTextsKeepUnknownModesVerbatim) {
    struct Case {
        const char* text;
        xmp::WriteMode::Kind kind;
    };
    // Modes are matched exactly: another letter case or a leading space is enough to give Other.
    // known_from_text then yields nothing, while from_text still keeps the text.
    for (const Case& c : std::vector<Case>{{"fillIfEmpty", xmp::WriteMode::Kind::FillIfEmpty},
                                           {"replace", xmp::WriteMode::Kind::Replace},
                                           {"append", xmp::WriteMode::Kind::Append},
                                           {"Append", xmp::WriteMode::Kind::Other},
                                           {"skip", xmp::WriteMode::Kind::Other},
                                           {"", xmp::WriteMode::Kind::Other},
                                           {" replace", xmp::WriteMode::Kind::Other}}) {
        SCOPED_TRACE(c.text);
        xmp::WriteMode m = xmp::WriteMode::from_text(c.text);
        EXPECT_EQ(m.kind(), c.kind);
        // Written back, a mode carries exactly the text it was read from.
        EXPECT_EQ(m.text(), c.text);
        EXPECT_EQ(xmp::WriteMode::known_from_text(c.text).has_value(), c.kind != xmp::WriteMode::Kind::Other);
    }
    // A record without a Mode reads as the empty other mode, which no
    // known mode equals.
    EXPECT_EQ(xmp::WriteMode(), xmp::WriteMode::from_text(""));
    // Two unknown modes are equal only if their texts are, so comparing the kind alone would not
    // do.
    EXPECT_NE(xmp::WriteMode::from_text("x"), xmp::WriteMode::from_text("y"));
    EXPECT_EQ(xmp::config_mode_text(std::nullopt), "skip");
}

// Field names are matched exactly too: Title gets the same empty template as the unknown caption.
// Of these fields keywords alone is enabled without a stored row, and it alone appends.
TEST(FieldConfig, DefaultsPerField) {
    struct Case {
        const char* field;
        const char* tmpl;
        const char* mode;
        bool enabled;
    };
    for (const Case& c : std::vector<Case>{
             {"title", "{common-name-summary}", "fillIfEmpty", false},
             {"description", "An image of {common-name-summary} taken on {date} with a {lens}.", "fillIfEmpty", false},
             {"headline", "{common-name-summary} \u2014 {location}", "fillIfEmpty", false},
             {"keywords", "{common-name}", "append", true},
             {"Title", "", "fillIfEmpty", false},
             {"caption", "", "fillIfEmpty", false}}) {
        SCOPED_TRACE(c.field);
        ms::FieldConfig d = ms::FieldConfig::defaults(c.field);
        EXPECT_EQ(d.template_text, c.tmpl);
        EXPECT_EQ(xmp::config_mode_text(d.mode), c.mode);
        EXPECT_EQ(d.enabled, c.enabled);
        EXPECT_EQ(d.missing, ms::MissingPolicy::Fallback);
        EXPECT_EQ(d.multi, ms::MultiPolicy::All);
    }
    EXPECT_EQ(ms::setting_key("title", "mode"), "sync.title.mode");
}

TEST(FieldConfig, AltLanguagesAndLanguageTokens) {
    struct LangCase {
        const char* text;
        std::vector<std::string> want;
    };
    // Codes are trimmed, put in lower case and kept once, in order, up to three. In the first case
    // xx1 falls for its digit, the second fr as a repeat, and es because fr, de and it already
    // fill the list. A code has two or three ASCII letters; "dé" takes three bytes in UTF-8, so a
    // check of the length alone would let it through. A semicolon does not separate.
    for (const LangCase& c : std::vector<LangCase>{
             {"FR, de ,xx1, fr,it, es", {"fr", "de", "it"}},
             {"", {}},
             {" , ,", {}},
             {"deu,e,ENG", {"deu", "eng"}},
             {"d\u00E9,pt", {"pt"}},
             {"de;fr", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ms::parse_alt_languages(c.text), c.want);
    }

    using Split = std::optional<std::pair<std::string, std::string>>;
    struct TokenCase {
        const char* token;
        Split want;
    };
    // Only the two common-name tokens take a language, their names are matched with letter case,
    // and a second colon spoils the token. One letter is too short for a code and four are too
    // long.
    for (const TokenCase& c : std::vector<TokenCase>{
             {"common-name:de", Split({"common-name", "de"})},
             {"common-name-summary:deu", Split({"common-name-summary", "deu"})},
             {"common-name:de1", std::nullopt},
             {"common-name:D", std::nullopt},
             {"common-name:d", std::nullopt},
             {"common-name:deut", std::nullopt},
             {"species-summary:de", std::nullopt},
             {"common-name:de:fr", std::nullopt},
             {"Common-name:de", std::nullopt},
             {"common-name", std::nullopt}}) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(ms::split_alt_token(c.token), c.want);
    }
}

TEST(FieldConfig, TokensForTheInterface) {
    auto tokens = ms::sync_tokens({"fr", "de"});
    // Fifteen fixed tokens come first, then two for each language in the order given: 15 + 2 * 2 =
    // 19. The indexes checked below include both sides of each change of group, so a token added
    // to the fixed part shifts them.
    ASSERT_EQ(tokens.size(), 19u);
    EXPECT_EQ(tokens[0], (ms::SyncToken{"common-name", "taxonomy"}));
    EXPECT_EQ(tokens[2], (ms::SyncToken{"specie", "taxonomy"}));
    EXPECT_EQ(tokens[6], (ms::SyncToken{"class", "taxonomy"}));
    EXPECT_EQ(tokens[7], (ms::SyncToken{"date", "capture"}));
    EXPECT_EQ(tokens[11], (ms::SyncToken{"location", "capture"}));
    EXPECT_EQ(tokens[12], (ms::SyncToken{"common-name-summary", "aggregate"}));
    EXPECT_EQ(tokens[14], (ms::SyncToken{"subject-count", "aggregate"}));
    EXPECT_EQ(std::vector<ms::SyncToken>(tokens.begin() + 15, tokens.end()),
              (std::vector<ms::SyncToken>{{"common-name:fr", "taxonomy"},
                                          {"common-name-summary:fr", "aggregate"},
                                          {"common-name:de", "taxonomy"},
                                          {"common-name-summary:de", "aggregate"}}));
    EXPECT_EQ(ms::sync_tokens({}).size(), 15u);

    EXPECT_EQ(ms::token_entry_json(tokens[0]).dump(), R"({"group":"taxonomy","id":"common-name"})");
    // Index 16 is the second token of the first language. The keys stand in alphabetical order
    // because nlohmann::json sorts them, and only a token with a language has base and lang.
    EXPECT_EQ(ms::token_entry_json(tokens[16]).dump(),
              R"({"base":"common-name-summary","group":"aggregate","id":"common-name-summary:fr","lang":"fr"})");
}

TEST(FieldConfig, LanguagesUsedByATemplate) {
    struct Case {
        const char* tmpl;
        std::vector<std::string> want;
    };
    // The scan needs an opening brace but no closing one: "{common-name:es" counts, and in
    // "{common-name:pt{genus}" the code ends at the next brace. Languages come in order of first
    // use, without repeats.
    for (const Case& c : std::vector<Case>{
             {"{common-name:de} {common-name-summary:fr} {common-name:de}", {"de", "fr"}},
             {"{{common-name:it}}", {"it"}},
             {"common-name:de {genus}", {}},
             {"{common-name:es", {"es"}},
             {"{common-name:pt{genus}", {"pt"}},
             {"{species-summary:de} {common-name:D}", {}}}) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(ms::alt_token_languages(c.tmpl), c.want);
    }
}

// Tidying starts only when a token was really taken out, which is why the untouched template keeps
// its double spaces and its two dashes. Otherwise emptied brackets go, separators left at an end
// go, and neighbouring separators merge: "A - {common-name:de} - {common-name:fr} - B" ends as "A
// - B".
TEST(FieldConfig, RemovingLanguageTokensTidiesWhatIsLeft) {
    struct Case {
        const char* name;
        std::string tmpl;
        // True treats the template as a comma list: pieces are trimmed and empty ones dropped, so
        // " {common-name:de} ,{genus},, x" becomes "{genus}, x".
        bool keywords;
        std::vector<std::string> removed;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {"dangling dash and empty brackets", "{common-name} \u2014 {common-name:de} ({common-name:de})", false,
              {"de"}, "{common-name}"},
             {"keywords list", "{common-name}, {common-name:de}, {genus}", true, {"de"}, "{common-name}, {genus}"},
             {"keywords list, leading piece", " {common-name:de} ,{genus},, x", true, {"de"}, "{genus}, x"},
             {"untouched template keeps its layout", "  {common-name}  -  - {genus} ", false, {"de"},
              "  {common-name}  -  - {genus} "},
             {"doubled braces", "{{common-name:de}} / {common-name}", false, {"de"}, "{common-name}"},
             {"other language stays", "{common-name:fr} / {common-name-summary:de} / {genus}", false, {"de"},
              "{common-name:fr} / {genus}"},
             {"several codes, summary tokens", "{common-name-summary:fr}, {common-name-summary:it}, {date}", false,
              {"fr", "it"}, "{date}"},
             {"space before punctuation", "Seen {common-name:de} .", false, {"de"}, "Seen."},
             {"separators merge down to one", "A - {common-name:de} - {common-name:fr} - B", false, {"de", "fr"},
              "A - B"},
             {"square brackets", "{genus} [{common-name:de}]", false, {"de"}, "{genus}"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ms::without_language_tokens(c.tmpl, c.keywords, c.removed), c.want);
    }
}

TEST(FieldConfig, FieldDescriptionShowsStoredTextsVerbatim) {
    SettingsDb db;
    // Nothing stored: defaults, keywords added and enabled, the others not.
    json kw = ms::field_description(db.c, "keywords");
    // The expected text is parsed and dumped again, which removes its line breaks and sorts its
    // keys, so that the two dumps can be compared.
    EXPECT_EQ(kw.dump(), json::parse(R"({"added":true,"defaultTemplate":"{common-name}","enabled":true,
        "field":"keywords","globalTemplate":"","langAlt":false,"missing":"fallback","mode":"append",
        "multi":"all","template":"{common-name}","xmp":"dc:subject"})").dump());
    json title = ms::field_description(db.c, "title");
    EXPECT_EQ(title["added"], false);
    EXPECT_EQ(title["enabled"], false);
    EXPECT_EQ(title["langAlt"], true);
    EXPECT_EQ(title["xmp"], "dc:title");
    EXPECT_TRUE(title["globalTemplate"].is_null());

    // The rows try the readings that differ: "yes" does not switch a field on, a stored "0" for
    // added wins over following enabled, and an empty stored template stays empty instead of
    // giving way to the default.
    db.set({{"sync.title.enabled", "1"},
            {"sync.title.mode", "Append"},
            {"sync.title.missing", "nothing"},
            {"sync.title.template", ""},
            {"sync.headline.enabled", "1"},
            {"sync.headline.added", "0"},
            {"sync.keywords.enabled", "yes"},
            {"sync.keywords.global_template", "{location}"}});
    title = ms::field_description(db.c, "title");
    // "added" follows what "enabled" reads when it has no row of its own.
    EXPECT_EQ(title["added"], true);
    EXPECT_EQ(title["enabled"], true);
    EXPECT_EQ(title["mode"], "Append");
    EXPECT_EQ(title["missing"], "nothing");
    EXPECT_EQ(title["template"], "");
    EXPECT_EQ(title["defaultTemplate"], "{common-name-summary}");
    json headline = ms::field_description(db.c, "headline");
    EXPECT_EQ(headline["added"], false);
    EXPECT_EQ(headline["enabled"], true);
    kw = ms::field_description(db.c, "keywords");
    EXPECT_EQ(kw["enabled"], false);
    EXPECT_EQ(kw["added"], false);
    EXPECT_EQ(kw["globalTemplate"], "{location}");

    json other = ms::field_description(db.c, "caption");
    EXPECT_TRUE(other["xmp"].is_null());
    EXPECT_EQ(other["defaultTemplate"], "");
    EXPECT_EQ(other["mode"], "fillIfEmpty");
}

// A field is loaded when it is enabled, added and has a known mode. On a fresh database keywords
// alone passes, by its defaults.
TEST(MetaSettings, OnlyFieldsThatWriteAreLoaded) {
    SettingsDb db;
    ms::MetaSettings fresh = ms::MetaSettings::load_from(db.c);
    ASSERT_EQ(fresh.fields.size(), 1u);
    EXPECT_EQ(fresh.fields[0].name, "keywords");
    EXPECT_EQ(fresh.fields[0].config, ms::FieldConfig::defaults("keywords"));
    EXPECT_TRUE(fresh.analysis_block);
    EXPECT_TRUE(fresh.fallbacks.empty());
    EXPECT_EQ(fresh.keywords_global_template, "");

    db.set({// Written: enabled, "added" following it, a known mode.
            {"sync.title.enabled", "1"},
            {"sync.title.mode", "replace"},
            {"sync.title.template", "{species-summary}"},
            {"sync.title.missing", "skipField"},
            {"sync.title.multi", "mixed"},
            // A mode in another letter case writes nothing.
            {"sync.description.enabled", "1"},
            {"sync.description.mode", "Append"},
            // Enabled but not added.
            {"sync.headline.enabled", "1"},
            {"sync.headline.added", "0"},
            // Policies of unknown spelling read as their defaults.
            {"sync.keywords.missing", "Blank"},
            {"sync.keywords.multi", "dominant"},
            {"sync.keywords.global_template", "{camera}"},
            {"sync.fallback.location", "Somewhere"},
            {"sync.fallback.genus", ""},
            {"sync.fallback.nothing", "x"},
            {"sync_analysis_block", "no"}});
    ms::MetaSettings s = ms::MetaSettings::load_from(db.c);
    ASSERT_EQ(s.fields.size(), 2u);
    EXPECT_EQ(s.fields[0].name, "title");
    const ms::FieldConfig* title = s.field("title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->mode, xmp::WriteMode::replace());
    EXPECT_EQ(title->template_text, "{species-summary}");
    EXPECT_EQ(title->missing, ms::MissingPolicy::SkipField);
    EXPECT_EQ(title->multi, ms::MultiPolicy::Mixed);
    EXPECT_EQ(s.field("description"), nullptr);
    EXPECT_EQ(s.field("headline"), nullptr);
    const ms::FieldConfig* kw = s.field("keywords");
    ASSERT_NE(kw, nullptr);
    EXPECT_EQ(kw->missing, ms::MissingPolicy::Fallback);
    // dominant is a known spelling and is taken as stored, while Blank above it falls back to the
    // default policy.
    EXPECT_EQ(kw->multi, ms::MultiPolicy::Dominant);
    EXPECT_EQ(s.keywords_global_template, "{camera}");
    // The empty text for genus and the entry for nothing, which is no token, are both left out of
    // the map.
    EXPECT_EQ(s.fallbacks, (std::map<std::string, std::string>{{"location", "Somewhere"}}));
    // The block is off only for exactly "0".
    EXPECT_TRUE(s.analysis_block);
    // keywords is still enabled by default here. Its mode "skip" is not a known one, and that
    // alone takes it out of the list.
    db.set({{"sync_analysis_block", "0"}, {"sync.keywords.mode", "skip"}});
    s = ms::MetaSettings::load_from(db.c);
    EXPECT_FALSE(s.analysis_block);
    EXPECT_EQ(s.field("keywords"), nullptr);
}
