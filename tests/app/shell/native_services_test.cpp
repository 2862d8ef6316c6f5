/*
 * Checks the small services around the window: which language native texts use, how an error
 * notice is shown, what an empty failure record looks like and how the chosen animal families are
 * stored. The language and notice tests work through environment variables, because the code under
 * test reads them at the time of the call. The family tests use a migrated database and go through
 * the same settings key for reading and writing. Apart from the process-wide language state and
 * failure record, the tests share nothing.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/app_menu.h"
#include "app/shell/interest.h"
#include "app/shell/native_dialog.h"
#include "app/shell/ui_lang.h"
#include "app/shell/webview_guard.h"
#include "core/migrations/settings.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(AppMenuLang, NormalisesTagsToTheSixCodes) {
    // A tag is trimmed, cut at the first - or _, lowercased and compared whole: "  FR_ca  "
    // becomes fr, while "fra" and "english" match no code and give en. The last row is padded with
    // a no-break space and an em space. Its literal is split because a hex escape would otherwise
    // swallow the letters d and e.
    const std::pair<const char*, const char*> cases[] = {
        {"  FR_ca  ", "fr"}, {"de-DE", "de"}, {"ja", "ja"},   {"pt-BR", "en"}, {"zh-Hans", "en"},
        {"", "en"},          {"english", "en"}, {"ES", "es"}, {"it_IT.UTF-8", "it"}, {"fra", "en"},
        {"en-GB", "en"},     {"\xC2\xA0" "de\xE2\x80\x83", "de"},
    };
    for (const auto& [tag, code] : cases) EXPECT_EQ(app_menu::normalize_lang(tag), code) << '"' << tag << '"';
}

TEST(UiLang, FirstLocaleVariableDecides) {
    using O = std::optional<std::string_view>;
    // Fields are in order of precedence, and an empty value counts as unset. With language "" and
    // lc_all "it_IT" the result is 4, although lang says es_ES. LANGUAGE may be a list, of which
    // "fr:en" gives its first entry. The number is an index: 1 fr, 2 de, 3 es, 4 it, 5 ja, and 0
    // for English or no match.
    struct Case {
        O language, lc_all, lc_messages, lang;
        int want;
    };
    const Case cases[] = {
        {{}, {}, {}, "de_DE.UTF-8", 2},
        {{}, {}, {}, "ko_KR.UTF-8", 0},
        {"fr:en", "de_DE.UTF-8", {}, "es_ES", 1},
        {"", "it_IT", {}, "es_ES", 4},
        {{}, {}, "ja_JP.UTF-8", "fr_FR", 5},
        {{}, {}, {}, "C", 0},
        {{}, {}, {}, "POSIX", 0},
        {{}, {}, {}, {}, 0},
        {{}, "", "", "es", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui_lang_from(c.language, c.lc_all, c.lc_messages, c.lang), c.want)
            << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " " << c.lang.value_or("-");
}

// LANG_KNOWN is one-way, so the order inside this test matters.
TEST(NativeNoticeLang, SystemLanguageUntilTheInterfaceReportsOne) {
    // These three would override LANG, so they are removed and the outcome doesn't depend on the
    // machine running the test.
    quillo_test::ScopedEnv language("LANGUAGE", nullptr);
    quillo_test::ScopedEnv all("LC_ALL", nullptr);
    quillo_test::ScopedEnv messages("LC_MESSAGES", nullptr);
    {
        quillo_test::ScopedEnv lang("LANG", "de_DE.UTF-8");
        // Stops here if a language was already reported in this process, since the system language
        // could then no longer be seen.
        ASSERT_FALSE(app_menu::LANG_KNOWN.load());
        EXPECT_EQ(native_notice_lang(), "de");
    }
    {
        quillo_test::ScopedEnv lang("LANG", "ko_KR.UTF-8");
        EXPECT_EQ(native_notice_lang(), "en");
        EXPECT_TRUE(app_menu::remember_lang("it-IT"));
        // Returns true for a change. "it" is the same code that "it-IT" was reduced to, so nothing
        // changes.
        EXPECT_FALSE(app_menu::remember_lang("it"));
        EXPECT_EQ(native_notice_lang(), "it");
        // English reported by the interface wins over the system language.
        quillo_test::ScopedEnv fr("LANG", "fr_FR");
        EXPECT_TRUE(app_menu::remember_lang("en"));
        EXPECT_EQ(native_notice_lang(), "en");
    }
}

TEST(NativeError, ZenityGetsTheTextsAsPlainArguments) {
    quillo_test::TempDir tmp;
    const fs::path log = tmp / "argv.log";
    const fs::path fake = tmp / "zenity";
    {
        std::ofstream f(fake);
        // Writes one argument per line, so a text that was split or joined on the way would change
        // the list.
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\nexit 1\n";
    }
    ::chmod(fake.c_str(), 0755);
    quillo_test::ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str());
    // A set display selects the dialog program; without one the notice goes to standard error, as
    // the next test shows.
    quillo_test::ScopedEnv display("DISPLAY", ":99");
    // Quotes, a backslash, markup and two forms of command substitution: a shell on the way would
    // alter them, and they must arrive unchanged.
    const std::string message = R"(Say "hi" \ <b>bold</b> $(id) `x`)";
    show_native_error("Quillo \"T\"", message);
    // Read without waiting, so the notice call must not return before the dialog program has
    // ended.
    std::ifstream in(log);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    const std::vector<std::string> want = {"--error", "--no-markup", "--title", "Quillo \"T\"", "--text", message};
    EXPECT_EQ(got, want);
}

TEST(NativeError, WithoutADisplayTheNoticeGoesToStandardError) {
    quillo_test::ScopedEnv display("DISPLAY", nullptr);
    quillo_test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    testing::internal::CaptureStderr();
    show_native_error("Title", "a \"quoted\" \\ text");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[quillo] Title: a \"quoted\" \\ text\n");
}

TEST(WebviewGuard, EmptyRecordReadsAsCountZeroAndNulls) {
    // The record belongs to the process, so this holds as long as no failure was recorded earlier
    // in the run.
    EXPECT_EQ(webview_guard::stats_json(),
              json::parse(R"({"count": 0, "last": null, "lastAction": null, "lastExitCode": null,
                              "lastKind": null, "lastReason": null})"));
}

struct InterestDb : quillo_test::MigratedDb {
    // Tells a missing row, nullopt, from a stored empty string. A failed query also gives nullopt
    // but fails the test first.
    std::optional<std::string> stored() {
        auto v = c.query_str("SELECT value FROM settings WHERE key = 'interest_families'");
        EXPECT_TRUE(v.has_value());
        return v ? *v : std::nullopt;
    }
};

TEST(Interest, ReadsTheStoredChoice) {
    InterestDb db;
    EXPECT_EQ(interest::read(db.c), std::nullopt);  // never chosen
    using V = std::vector<std::string>;
    // Names are trimmed, lowercased, stripped of unknown ones and duplicates, and put in a fixed
    // order: " Mammal ,bird,Cat" gives bird, mammal. Text with no known name gives an empty list,
    // not nullopt.
    const std::pair<const char*, V> cases[] = {
        {" Mammal ,bird,Cat", V{"bird", "mammal"}},
        {"", V{}},
        {"cat,dog", V{}},
        {"insect,INSECT,reptile,aquatic,bird,mammal", V{"bird", "mammal", "reptile", "aquatic", "insect"}},
        {"bird,,  ", V{"bird"}},
    };
    for (const auto& [text, want] : cases) {
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(db.c, "interest_families", text).has_value());
        EXPECT_EQ(interest::read(db.c), std::optional<V>(want)) << '"' << text << '"';
    }
}

TEST(Interest, WriteKeepsKnownFamiliesInCanonicalOrder) {
    InterestDb db;
    // The number and the null are skipped rather than refused, "BIRD" and "bird" merge, and "
    // Reptile " is trimmed, which leaves three names.
    const json values = json::parse(R"(["insect", "BIRD", 3, "bird", null, " Reptile "])");
    std::vector<json> list(values.begin(), values.end());
    EXPECT_EQ(interest::write(db.c, list), (std::vector<std::string>{"bird", "reptile", "insect"}));
    EXPECT_EQ(db.stored(), "bird,reptile,insect");

    // No family chosen is a choice, not "never chosen".
    EXPECT_TRUE(interest::write(db.c, {}).empty());
    EXPECT_EQ(db.stored(), "");
    EXPECT_EQ(interest::read(db.c), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

}  // namespace
}  // namespace quillo_tauri::shell
