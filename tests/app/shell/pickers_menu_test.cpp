/*
 * Exercises the file pickers, the accent colour and text scale reads, the menu labels and bar, and
 * the graphics notice without a real desktop. Picker tests queue answers on a scripted panel,
 * which uses them up in order, then compare the result with what the panel was asked. Portal tests
 * feed text to the parsers, and one runs a fake gdbus. Menu tests compare against fixed strings
 * and a table on disk. Menu language and reference source are process-wide, so the test that
 * changes them sets both first and ends on English.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <limits>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/accent_color.h"
#include "app/platform/desktop_windows.h"
#include "app/platform/open_panel.h"
#include "app/platform/window_shell.h"
#include "app/shell/app_menu.h"
#include "app/shell/native_dialog.h"
#include "app/shell/pickers.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::OpenKind;
using platform::ScriptedOpenPanel;
using V = std::vector<std::string>;

// The stream is a temporary, so the file is flushed and closed before put returns and can be
// locked or read at once. Existing content is dropped.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Members are built in the order written, so panel and shell must stay above ctx, which copies the
// shared pointer and takes the address of shell. A copied Pick would therefore still point at the
// first one's shell.
struct Pick {
    std::shared_ptr<ScriptedOpenPanel> panel = std::make_shared<ScriptedOpenPanel>();
    platform::HeadlessWindowShell shell;
    PickersContext ctx{panel, &shell, {}, std::chrono::milliseconds(30000)};
};

// Nothing is queued, and the panel then answers as if the user had cancelled. The "?" in value_or
// marks an error, so comparing with an empty string proves both that the call succeeded and that
// nothing was chosen.
TEST(Pickers, CancelledPanelsAnswerEmptyAndNoError) {
    Pick p;
    EXPECT_EQ(pick_folder(p.ctx).value_or("?"), "");
    EXPECT_EQ(pick_directory(p.ctx), "");
    EXPECT_EQ(pick_thesaurus_file(p.ctx).value_or("?"), "");
    EXPECT_EQ(pick_lrcat(p.ctx).value_or("?"), "");
    auto none = pick_bug_attachments(p.ctx);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    const auto asked = p.panel->asked();
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0], (ScriptedOpenPanel::Asked{OpenKind::Folder, "", {}}));
    EXPECT_EQ(asked[2], (ScriptedOpenPanel::Asked{OpenKind::File, "Keyword thesaurus", {"csv", "txt"}}));
    EXPECT_EQ(asked[3], (ScriptedOpenPanel::Asked{OpenKind::File, "Lightroom Catalog", {"lrcat"}}));
    EXPECT_EQ(asked[4].kind, OpenKind::Files);
    EXPECT_EQ(asked[4].filter_name, "Images & documents");
    EXPECT_EQ(asked[4].extensions,
              (V{"png", "jpg", "jpeg", "gif", "heic", "webp", "pdf", "txt", "log", "zip", "mov", "mp4"}));
}

// The two folder pickers differ on a web address: pick_folder reports an error, while
// pick_directory returns a plain string and can only give the empty one, as for a cancel. The
// address is queued twice because each call uses up one answer.
TEST(Pickers, ALocationThatIsNoLocalPath) {
    Pick p;
    p.panel->script(V{"https://example.org/folder"});
    p.panel->script(V{"https://example.org/folder"});
    p.panel->script(V{"/photos/2024"});
    EXPECT_FALSE(pick_folder(p.ctx).has_value());
    EXPECT_EQ(pick_directory(p.ctx), "");
    EXPECT_EQ(pick_directory(p.ctx), "/photos/2024");
}

// The check goes by the final extension, whatever its case. Catalog.lrcat.zip counts as .zip, and
// a file named just lrcat has no dot and so no extension. The test creates none of these files.
TEST(PickLrcat, AcceptsTheExtensionInAnyCaseOnly) {
    Pick p;
    const std::string refused = "Please choose a Lightroom catalog (.lrcat) file.";
    const std::pair<const char*, bool> cases[] = {
        {"/cat/Catalog.LRCAT", true}, {"/cat/Catalog.lrcat", true}, {"/cat/Catalog.lrcat-data", false},
        {"/cat/Catalog.lrcat.zip", false}, {"/cat/lrcat", false},
    };
    for (const auto& [path, ok] : cases) {
        p.panel->script(V{path});
        auto r = pick_lrcat(p.ctx);
        if (ok) {
            EXPECT_EQ(r.value_or("?"), path);
        } else {
            // The error may be read only when there is no value, so a path wrongly accepted
            // becomes an empty string, which differs from the message and fails the check.
            EXPECT_EQ(r.has_value() ? std::string() : r.error(), refused) << path;
        }
    }
}

TEST(PickBugAttachments, EncodesFilesUpToTheCapAndDescribesTheRest) {
    quillo_test::TempDir dir;
    put(dir / "empty.txt", "");
    put(dir / "note.txt", "hello");
    {
        // Resizing needs a file that exists, so an empty one is made first. Growing it pads it
        // with zeros without building the content in memory.
        std::ofstream(dir / "cap.bin", std::ios::binary).flush();
        fs::resize_file(dir / "cap.bin", kMaxAttachmentBytes);
        std::ofstream(dir / "over.bin", std::ios::binary).flush();
        fs::resize_file(dir / "over.bin", kMaxAttachmentBytes + 1);
    }
    Pick p;
    p.panel->script(V{(dir / "note.txt").string(), (dir / "empty.txt").string(), (dir / "cap.bin").string(),
                      (dir / "over.bin").string()});
    auto r = pick_bug_attachments(p.ctx);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].to_json().dump(), R"({"name":"note.txt","data":"aGVsbG8=","size":5})");
    EXPECT_EQ((*r)[1].to_json().dump(), R"({"name":"empty.txt","data":"","size":0})");
    EXPECT_EQ((*r)[2].size, kMaxAttachmentBytes);
    // Base64 turns 3 bytes into 4 characters and rounds the last group up: 20,971,520 bytes make
    // 6,990,507 groups, and 4 times that is 27,962,028.
    EXPECT_EQ((*r)[2].data.size(), 27'962'028u);
    // Past the cap the data is empty but the size is still the true one, which sets this entry
    // apart from a file that really is empty.
    EXPECT_EQ((*r)[3].to_json().dump(), R"({"name":"over.bin","data":"","size":20971521})");
}

// One unreadable file turns the whole answer into an error that starts with its path, although
// ok.txt came first. A locked file of zero length does not: the second call returns both entries.
TEST(PickBugAttachments, AnUnreadableFileFailsTheWholeCall) {
    quillo_test::TempDir dir;
    put(dir / "ok.txt", "fine");
    // Root reads files whatever their permissions: there the unreadable
    // entry is a folder under the file's name, which no one reads as a file.
    if (::geteuid() == 0) {
        std::filesystem::create_directory(dir / "locked.txt");
        put(dir / "locked.txt" / "inside.txt", "secret");
    } else {
        // The content goes in before the permissions are removed, since afterwards this user could
        // no longer open the file for writing.
        put(dir / "locked.txt", "secret");
        ::chmod((dir / "locked.txt").c_str(), 0);
    }
    put(dir / "locked-empty.txt", "");
    ::chmod((dir / "locked-empty.txt").c_str(), 0);
    Pick p;
    p.panel->script(V{(dir / "ok.txt").string(), (dir / "locked.txt").string()});
    p.panel->script(V{(dir / "ok.txt").string(), (dir / "locked-empty.txt").string()});
    auto failed = pick_bug_attachments(p.ctx);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with((dir / "locked.txt").string() + ": ")) << failed.error();
    auto fine = pick_bug_attachments(p.ctx);
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->size(), 2u);
}

// The last case reaches the two signs that vary between alphabets: bytes fb ff split into the
// six-bit values 62, 63 and 60, which are +, / and 8. The URL-safe alphabet would give -_8=
// instead.
TEST(Base64, StandardAlphabetWithPadding) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_standard(in), out);
}

// Channels are scaled by 255 and rounded: 0.5 gives 127.5, which goes up to 128, or 80 in hex.
// Values below 0 become 00, values above 1 become ff, and NaN counts as 00.
TEST(AccentColor, RoundsHalvesAwayAndClamps) {
    EXPECT_EQ(accent_text({0.0, 0.5, 1.0}), "#0080ff");
    EXPECT_EQ(accent_text({-0.2, 1.7, std::numeric_limits<double>::quiet_NaN()}), "#00ff00");
    EXPECT_EQ(accent_text({0.2, 0.4, 0.6}), "#336699");
}

// The triple may sit in one or two layers of angle brackets, and a trailing newline does no harm.
// A triple with a component missing gives no colour.
TEST(AccentColor, ReadsThePortalAnswer) {
    const std::pair<const char*, std::optional<std::array<double, 3>>> cases[] = {
        {"(<<(0.20784313976764679, 0.51372551918029785, 0.85490196943283081)>>,)\n",
         std::array<double, 3>{0.20784313976764679, 0.51372551918029785, 0.85490196943283081}},
        {"(<(1.0, 0.0, 0.5)>,)", std::array<double, 3>{1.0, 0.0, 0.5}},
        {"(<<(-1.0, -1.0, -1.0)>>,)", std::nullopt},  // no colour chosen
        {"(<<(0.1, 0.2)>>,)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = platform::parse_accent_color(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            EXPECT_EQ((std::array<double, 3>{got->red, got->green, got->blue}), *want);
        }
    }
}

// Both ends of the range are valid: 0.5 and 3.0 are returned as they are. An integer or a second
// value gives nothing rather than a partial reading.
TEST(TextScale, ReadsThePortalAnswer) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"(<<1.25>>,)\n", 1.25},
        {"(<1.5>,)", 1.5},
        {"(<<1.0>>,)", 1.0},
        {"(<<0.5>>,)", 0.5},
        {"(<<3.0>>,)", 3.0},
        {"(<<0.0>>,)", std::nullopt},  // outside the schema's range
        {"(<<3.5>>,)", std::nullopt},
        {"(<<uint32 1>>,)", std::nullopt},  // not a double
        {"(<<1.25, 2.0>>,)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(platform::parse_text_scale(text), want) << text;
}

// The command answers the desktop's setting through gdbus on PATH, and 1.0
// when the portal cannot be asked or answers nothing usable.
TEST(TextScale, TheCommandAnswersTheDesktopsSetting) {
    quillo_test::TempDir bin;
    // Answers only the portal read of the text scale, as gdbus prints it.
    const auto gdbus = [&](const std::string& answer, int status) {
        std::ofstream(bin / "gdbus", std::ios::trunc)
            << "#!/bin/sh\n"
               "[ \"$*\" = \"call --session --timeout=2 --dest=org.freedesktop.portal.Desktop "
               "--object-path=/org/freedesktop/portal/desktop --method=org.freedesktop.portal.Settings.Read "
               "org.gnome.desktop.interface text-scaling-factor\" ] || exit 3\n"
               "printf '%s\\n' '"
            << answer << "'\nexit " << status << "\n";
        ::chmod((bin / "gdbus").c_str(), 0755);
    };
    // PATH now holds this folder alone, so an installed gdbus is not found. The script still runs
    // because its interpreter is named by an absolute path.
    quillo_test::ScopedEnv path("PATH", bin.path().c_str());
    const struct Case {
        const char* name;
        std::string answer;
        int status;
        double want;
    } cases[] = {
        {"a larger text", "(<<1.25>>,)", 0, 1.25},
        {"no portal", "", 1, 1.0},
        {"an unusable answer", "(<<true>>,)", 0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gdbus(c.answer, c.status);
        EXPECT_EQ(text_scale::system_text_scale(), c.want);
    }
    // With the file gone the program cannot be started at all, unlike the case above where it
    // starts and exits with 1.
    fs::remove(bin / "gdbus");
    EXPECT_EQ(text_scale::system_text_scale(), 1.0);
}

TEST(AccentColor, OnTheMainThreadWithinTheWait) {
    Pick p;
    p.ctx.accent = [] { return std::optional<platform::Rgb>(platform::Rgb{0, 0.5, 1}); };
    EXPECT_EQ(system_accent_color(p.ctx), "#0080ff");
    p.ctx.accent = [] { return std::optional<platform::Rgb>(); };
    EXPECT_EQ(system_accent_color(p.ctx), std::nullopt);
    // A main thread that does not answer in time gives null, not a wait.
    std::promise<void> release;
    auto held = release.get_future().share();
    // The job blocks until release is set further down on this thread, so the shell has to run it
    // on another one. Meanwhile the colour job queued behind it gets no turn.
    ASSERT_TRUE(p.shell.run_on_main_thread([held] { held.wait(); }));
    p.ctx.accent_wait = std::chrono::milliseconds(50);
    p.ctx.accent = [] { return std::optional<platform::Rgb>(platform::Rgb{1, 1, 1}); };
    EXPECT_EQ(system_accent_color(p.ctx), std::nullopt);
    release.set_value();
    // The reader would still give white, but now the shell turns the job away, and that ends in
    // null as well.
    p.shell.refuse_main_thread_jobs(true);
    EXPECT_EQ(system_accent_color(p.ctx), std::nullopt);
}

// Each option is one element of the argument list, so blanks in a filter name need no quoting. An
// empty filter adds no argument, and a newline replaces zenity's default separator, |.
TEST(OpenPanelZenity, ArgumentsForEachKind) {
    EXPECT_EQ(platform::zenity_open_command("/z", OpenKind::Folder, {}), (V{"/z", "--file-selection", "--directory"}));
    EXPECT_EQ(platform::zenity_open_command("/z", OpenKind::File, {"Lightroom Catalog", {"lrcat"}}),
              (V{"/z", "--file-selection", "--file-filter=Lightroom Catalog | *.lrcat"}));
    EXPECT_EQ(platform::zenity_open_command("/z", OpenKind::Files, {"T", {"a", "b"}}),
              (V{"/z", "--file-selection", "--multiple", "--separator=\n", "--file-filter=T | *.a *.b"}));
}

// The labels, row by row, against the table kept as data beside the tests.
TEST(MenuLabels, EveryLanguageMatchesTheTable) {
    std::ifstream in(fs::path(QUILLO_SOURCE_DIR) / "tests/data/shell/menu_labels.tsv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line);  // header
    const char* langs[] = {"en", "fr", "de", "es", "it", "ja"};
    std::size_t row = 0;
    for (; std::getline(in, line); ++row) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        // Splits on tabs and keeps empty cells, even a last one, so a line with six tabs gives
        // seven cells.
        for (;;) {
            const auto tab = line.find('\t', start);
            cells.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // A row is a name and six labels in the order of langs, so language l sits in cell l + 1.
        // Both checks stop the test because the indexing below relies on them.
        ASSERT_EQ(cells.size(), 7u) << line;
        ASSERT_LT(row, app_menu::kRows);
        EXPECT_EQ(app_menu::row_name(row), cells[0]);
        for (int l = 0; l < 6; ++l) EXPECT_EQ(app_menu::labels(langs[l])[row], cells[l + 1]) << cells[0] << " " << langs[l];
    }
    // The loop proves that the table's lines match; this proves that the table leaves out no row
    // of the program.
    EXPECT_EQ(row, app_menu::kRows);
    EXPECT_EQ(app_menu::labels("pt-BR")[app_menu::Quit], "Quit {app}");
}

// Source ids are matched in exact case: gbif is known, while GBIF is not and falls back to
// Wikipedia. An empty or absent source gives the short text without a name.
TEST(MenuLabels, GetInfoAgainNamesTheSource) {
    EXPECT_EQ(app_menu::get_info_again_text("de", std::string("gbif")), "Infos erneut öffnen in GBIF");
    EXPECT_EQ(app_menu::get_info_again_text("ja", std::string("ebird")), "eBirdで情報をもう一度開く");
    EXPECT_EQ(app_menu::get_info_again_text("fr", std::string("GBIF")), "Rouvrir la fiche dans Wikipedia");
    EXPECT_EQ(app_menu::get_info_again_text("en", std::string("inaturalist")), "Get Info Again with iNaturalist");
    EXPECT_EQ(app_menu::get_info_again_text("es", std::string("")), "Volver a abrir la ficha");
    EXPECT_EQ(app_menu::get_info_again_text("it", std::nullopt), "Riapri la scheda");
}

// Looks only at the direct entries of the top-level submenus, so an id nested deeper, such as
// ref_src_gbif, gives null. The result points into bar and must not outlive it.
const platform::MenuEntry* find_item(const platform::MenuBar& bar, std::string_view id) {
    for (const auto& sub : bar.submenus)
        for (const auto& e : sub.entries)
            if (e.id == id) return &e;
    return nullptr;
}

// Entries are checked by position, so adding or moving one shifts the indexes used here. The app
// name lands where the language puts it: last in "Über Quillo", first in "Quillo beenden".
TEST(BuildMenu, TheBarInItsOrderWithTheAppNameFilledIn) {
    auto bar = app_menu::build_menu("de", std::string("gbif"));
    ASSERT_TRUE(bar.has_value());
    ASSERT_EQ(bar->submenus.size(), 6u);
    std::vector<std::string> titles;
    for (const auto& s : bar->submenus) titles.push_back(s.label);
    EXPECT_EQ(titles, (V{"Quillo", "Ablage", "Bearbeiten", "Darstellung", "Fenster", "Hilfe"}));
    const auto& app = bar->submenus[0].entries;
    ASSERT_EQ(app.size(), 11u);
    EXPECT_EQ(app[0].label, "Über Quillo");
    // The About panel: the name, the package's version, the build's
    // copyright and its publisher as the only author.
    ASSERT_TRUE(app[0].about.has_value());
    EXPECT_EQ(app[0].about->name, "Quillo");
    EXPECT_EQ(app[0].about->version, "1.0.1");
    EXPECT_EQ(app[0].about->copyright, "Copyright © the Quillo authors");
    EXPECT_EQ(app[0].about->authors, (V{"The Quillo authors"}));
    for (std::size_t i = 1; i < app.size(); ++i) EXPECT_FALSE(app[i].about.has_value()) << app[i].label;
    EXPECT_EQ(app[6].label, "Quillo ausblenden");
    EXPECT_EQ(app[10].label, "Quillo beenden");
    EXPECT_EQ(app[1].shortcut, "CmdOrCtrl+,");
    EXPECT_EQ(bar->submenus[4].system, "window");
    EXPECT_EQ(bar->submenus[5].system, "help");
    EXPECT_EQ(find_item(*bar, "ref_again")->label, "Infos erneut öffnen in GBIF");
    EXPECT_EQ(find_item(*bar, "ref_again")->shortcut, "CmdOrCtrl+I");
    const auto& get_info = bar->submenus[3].entries.back();
    ASSERT_EQ(get_info.kind, platform::MenuEntry::Kind::Submenu);
    EXPECT_EQ(get_info.label, "Infos abrufen in");
    V ids;
    for (const auto& e : get_info.entries) ids.push_back(e.id + "=" + e.label);
    EXPECT_EQ(ids, (V{"ref_src_wikipedia=Wikipedia", "ref_src_inaturalist=iNaturalist", "ref_src_ebird=eBird",
                      "ref_src_gbif=GBIF"}));
    auto ja = app_menu::build_menu("ja", std::nullopt);
    EXPECT_EQ(ja->submenus[0].entries[6].label, "Quilloを非表示");
    EXPECT_EQ(ja->submenus[0].entries[0].label, "Quilloについて");
}

// The menu language is process state: one test walks its steps in order.
TEST(SetMenuLanguage, RebuildsOnlyOnAChangeOrWithoutAMenu) {
    platform::HeadlessDesktopWindows app(nullptr);
    // The remembered language already equals the one asked for next, so the first build can come
    // only from the menu being absent.
    app_menu::remember_lang("fr");
    app_menu::remember_ref_source("");
    app_menu::set_menu_language(app, "fr");  // no menu yet: built
    EXPECT_EQ(app.menus_set(), 1u);
    EXPECT_EQ(app.menu()->submenus[1].label, "Fichier");
    app_menu::set_menu_language(app, "fr-CA");  // same language
    EXPECT_EQ(app.menus_set(), 1u);
    app_menu::set_menu_language(app, "pt-BR");  // English now
    EXPECT_EQ(app.menus_set(), 2u);
    EXPECT_EQ(app.menu()->submenus[1].label, "File");
    app.fail_menus("menus are locked");
    testing::internal::CaptureStderr();
    app_menu::set_menu_language(app, "it");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[quillo] set_menu_language(it): menus are locked\n");
    EXPECT_EQ(app.menu()->submenus[1].label, "File");  // the old menu stays
    app_menu::remember_lang("en");
}

// A region is ignored, so ja-JP reads as ja, and a language without a text of its own, here ko,
// gets the English one.
TEST(GpuNotice, LanguageAndVariant) {
    auto [ja_title, ja_body] = app_menu::gpu_notice("ja-JP", true);
    EXPECT_EQ(ja_title, "グラフィック性能の制限");
    EXPECT_TRUE(ja_body.starts_with("種の識別でこのコンピューターの")) << ja_body;
    auto [ko_title, ko_body] = app_menu::gpu_notice("ko", false);
    EXPECT_EQ(ko_title, "Graphics performance limited");
    EXPECT_EQ(ko_body,
              "This computer's graphics acceleration could not run species identification reliably. Quillo switches "
              "to the processor (CPU) automatically: identification works, just a little more slowly.\n\nYou can "
              "retry graphics acceleration in Settings ▸ \"Reset GPU acceleration\".");
    for (const char* lang : {"en", "fr", "de", "es", "it", "ja"})
        for (bool switched : {false, true}) {
            const auto body = app_menu::gpu_notice(lang, switched).second;
            const auto gap = body.find("\n\n");
            // Must stop here: with no gap found, gap + 2 would wrap round from npos to 1 and the
            // next search would start in the wrong place.
            ASSERT_NE(gap, std::string::npos) << lang;
            EXPECT_EQ(body.find('\n', gap + 2), std::string::npos) << lang;
        }
    EXPECT_EQ(app_menu::gpu_notice("de", false).first, "Eingeschränkte Grafikleistung");
}

}  // namespace
}  // namespace quillo_tauri::shell
