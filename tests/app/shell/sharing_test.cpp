/*
 * Checks the sharing and opening commands without a desktop: a Desk supplies a recording launcher,
 * headless windows and a private share folder under a temp folder. Tests call a command, then
 * compare the files it wrote with what the launcher or windows recorded. Work for the windows is
 * handed to the shell's main thread, so a test calls settle() before it reads the outcome of such
 * a job. The later command test goes through the dispatcher with JSON arguments, and the menu test
 * clears the reference source it leaves in app_menu.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/platform/window_shell.h"
#include "app/shell/app_menu.h"
#include "app/shell/sharing.h"
#include "app/shell/window_command.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Rect;

// A missing file reads as an empty string, so comparing with the expected bytes also shows that
// the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Uses lstat, so a link reports its own mode and not that of its target. A path that doesn't exist
// leaves the zeroed struct and gives 0. The mask drops the file type and keeps the permission,
// set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The context points at shell and its callbacks capture this, so a Desk must stay where it was
// built and outlive the jobs it hands over.
struct Desk {
    quillo_test::TempDir tmp;
    std::shared_ptr<platform::RecordingLauncher> launcher = std::make_shared<platform::RecordingLauncher>();
    // Built from launcher, which therefore has to be declared before it. Sharing through the
    // windows then shows up in the same launcher that the tests read.
    std::shared_ptr<platform::HeadlessDesktopWindows> windows = std::make_shared<platform::HeadlessDesktopWindows>(launcher);
    platform::HeadlessWindowShell shell;
    SharingContext ctx;
    Desk() {
        fs::create_directories(tmp / "share");
        ::chmod((tmp / "share").c_str(), 0700);
        // The resources folder is only named here and not created, so a test that needs bundled
        // documents puts them there first. The share folder does exist, with mode 0700.
        ctx = SharingContext{launcher, windows, &shell, [this] { return tmp / "resources"; },
                             std::make_shared<LastRefUrl>(), [this]() -> std::expected<fs::path, std::string> {
                                 return tmp / "share";
                             }};
    }
    // Waits until the main thread ran everything handed to it so far.
    void settle() {
        // The job can refer to this local because the function waits until it has run. If the
        // shell refuses the job, ASSERT_TRUE returns before the wait, which would otherwise never
        // end.
        std::promise<void> done;
        ASSERT_TRUE(shell.run_on_main_thread([&] { done.set_value(); }));
        done.get_future().wait();
    }
};

TEST(ShareTempName, KeepsKnownMediaNamesAndAddsPngOtherwise) {
    // Only the last part of a path counts, and known endings match in any case. An unknown ending
    // is kept and gets .png after it: "x.gif" becomes "x.gif.png". Names with nothing usable, such
    // as "..", an empty one or invalid UTF-8, become quillo-share.png.
    const std::pair<const char*, const char*> cases[] = {
        {"holiday.HEIC", "holiday.HEIC.png"}, {"clip.MP4", "clip.MP4"}, {"a/b/c.jpeg", "c.jpeg"},
        {"", "quillo-share.png"},             {"abc", "abc.png"},         {"page.HTML", "page.HTML"},
        {"..", "quillo-share.png"},           {"dir/", "dir.png"},        {"\xff\xfe.png", "quillo-share.png"},
        {"ÉTÉ.JPG", "ÉTÉ.JPG"},               {"x.webm", "x.webm"},       {"x.gif", "x.gif.png"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(share_temp_name(name), want) << '"' << name << '"';
}

TEST(ShareAnchorRect, PresentAnchorOrTopCentre) {
    // When flipped is true, y counts down from the top edge; otherwise it counts up from the
    // bottom.
    const Rect bounds{0, 0, 1000, 600};
    using A = std::array<double, 4>;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Anchor anchor;
        bool flipped;
        Rect want;
    };
    // Without an anchor the result is one unit in the middle of the top edge: x = 1000 / 2, and y
    // = 0 or 600 - 1 = 599. Not flipped, an anchor at y 20 with height 40 moves to 600 - 20 - 40 =
    // 540. Sizes from 0 up to 1 are raised to 1, while a negative size or a value that isn't
    // finite drops the whole anchor.
    const Case cases[] = {
        {std::nullopt, true, {500, 0, 1, 1}},
        {std::nullopt, false, {500, 599, 1, 1}},
        {A{10, 20, 30, 40}, true, {10, 20, 30, 40}},
        {A{10, 20, 30, 40}, false, {10, 540, 30, 40}},
        {A{10, 20, 0, 0}, true, {10, 20, 1, 1}},
        {A{10, 20, -5, 40}, true, {500, 0, 1, 1}},
        {A{10, 20, 30, -1}, true, {500, 0, 1, 1}},
        {A{nan, 20, 30, 40}, true, {500, 0, 1, 1}},
        {A{10, 20, 30, inf}, true, {500, 0, 1, 1}},
        {A{10, 20, 0.5, 0.25}, true, {10, 20, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(share_anchor_rect(c.anchor, bounds, c.flipped), c.want);
}

TEST(ShareFiles, WritesEachFileInAFreshPrivateFolderAndShowsThem) {
    Desk d;
    // An empty list is an error and leaves no folder to clean up or show.
    EXPECT_EQ(share_files(d.ctx, {}, std::nullopt).error(), "nothing to share");
    auto r = share_files(d.ctx, {{"holiday.HEIC", "H"}, {"a/b/c.jpeg", "C"}}, std::array<double, 4>{5, 6, 7, 8});
    ASSERT_TRUE(r.has_value()) << r.error();
    // The result is the new folder, not a file in it. It lies inside the share folder, so files of
    // the same name from an earlier call are not overwritten.
    const fs::path folder = *r;
    EXPECT_EQ(folder.parent_path(), d.tmp / "share");
    EXPECT_TRUE(folder.filename().string().starts_with("quillo-share-"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(read(folder / "holiday.HEIC.png"), "H");
    EXPECT_EQ(read(folder / "c.jpeg"), "C");
    // The files are on disk when the call returns, but showing them is a main thread job, so
    // shared() may be read only after this.
    d.settle();
    const auto shared = d.windows->shared();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].files, (std::vector<fs::path>{folder / "holiday.HEIC.png", folder / "c.jpeg"}));
    EXPECT_EQ(shared[0].anchor, (Rect{5, 6, 7, 8}));
    // Headless, the share sheet shows the folder in the file manager.
    EXPECT_EQ(d.launcher->revealed(), std::vector<fs::path>{folder / "holiday.HEIC.png"});
}

TEST(ShareImage, ReplacesAnEarlierFileAndNeverFollowsALink) {
    Desk d;
    put(d.tmp / "victim", "precious");
    // Puts a link at the very name the image will get. Writing through it would overwrite the
    // victim file, so the link itself has to be replaced by a regular file.
    fs::create_symlink(d.tmp / "victim", d.tmp / "share" / "owl.png");
    auto r = share_image(d.ctx, "owl.png", "new", std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Unlike share_files, this returns the file itself, directly in the share folder and under a
    // fixed name. That is why an earlier file can be in the way.
    EXPECT_EQ(*r, (d.tmp / "share" / "owl.png").string());
    EXPECT_EQ(read(d.tmp / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(d.tmp / "share" / "owl.png"));
    EXPECT_EQ(read(d.tmp / "share" / "owl.png"), "new");
    // The main thread refuses: nothing can be shown, and the command says so.
    d.shell.refuse_main_thread_jobs(true);
    EXPECT_FALSE(share_image(d.ctx, "owl.png", "again", std::nullopt).has_value());
}

TEST(PrivateShareFolder, RuntimeFolderOfOursOrAFolderOfItsOwn) {
    quillo_test::TempDir runtime;
    auto own = private_share_folder_in(runtime.path());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, runtime / "quillo");
    EXPECT_EQ(mode_of(*own), 0700u);
    // A folder others may enter, or a link planted there, is not used.
    quillo_test::TempDir open_runtime;
    fs::create_directories(open_runtime / "quillo");
    ::chmod((open_runtime / "quillo").c_str(), 0777);
    auto elsewhere = private_share_folder_in(open_runtime.path());
    // A folder that can't be used is not an error: another private one is returned in its place.
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_NE(*elsewhere, open_runtime / "quillo");
    EXPECT_EQ(mode_of(*elsewhere), 0700u);
    quillo_test::TempDir linked;
    // The target is the folder accepted above, with mode 0700, so being a link is the only reason
    // to refuse it.
    fs::create_directory_symlink(runtime / "quillo", linked / "quillo");
    // The replacement is the same folder as before, so repeated calls in one process don't each
    // make a new one.
    EXPECT_EQ(private_share_folder_in(linked.path()).value_or(""), *elsewhere);
}

TEST(RevealInFinder, RefusesWhatIsNoExistingAbsolutePath) {
    Desk d;
    put(d.tmp / "photo.jpg", "x");
    put(d.tmp / "say\"hi.jpg", "x");
    const std::string refused = "reveal_in_finder: not an existing absolute path";
    // The rows are a relative path, a missing file, a name with a quotation mark, an empty path
    // and a name with a line break. The file with the quotation mark does exist, so it is refused
    // for its name alone.
    for (const std::string& path : {std::string("photo.jpg"), (d.tmp / "missing.jpg").string(),
                                   (d.tmp / "say\"hi.jpg").string(), std::string(), (d.tmp / "a\nb").string()})
        EXPECT_EQ(reveal_in_finder(*d.launcher, path).error(), refused) << path;
    EXPECT_TRUE(reveal_in_finder(*d.launcher, (d.tmp / "photo.jpg").string()).has_value());
    // Only the accepted path got as far as the launcher; the refused ones were stopped before it.
    EXPECT_EQ(d.launcher->revealed(), std::vector<fs::path>{d.tmp / "photo.jpg"});
    d.launcher->fail_reveals(true);
    EXPECT_FALSE(reveal_in_finder(*d.launcher, (d.tmp / "photo.jpg").string()).has_value());
}

TEST(OpenLocalTarget, LinksAndExistingPdfOrHtmlFilesOnly) {
    Desk d;
    put(d.tmp / "Page.HTML", "<p>");
    put(d.tmp / "guide.pdf", "%PDF");
    put(d.tmp / "old.htm", "<p>");
    // Exists and has the right ending, yet is refused because of the percent sign in its name. The
    // folder below has the right ending too, but is not a file.
    put(d.tmp / "100%.pdf", "%PDF");
    fs::create_directories(d.tmp / "folder.pdf");
    const std::string refused = "open_local_target: not an http(s) URL or an existing PDF/HTML file";
    EXPECT_TRUE(open_local_target(*d.launcher, (d.tmp / "Page.HTML").string()).has_value());
    EXPECT_TRUE(open_local_target(*d.launcher, (d.tmp / "guide.pdf").string()).has_value());
    EXPECT_TRUE(open_local_target(*d.launcher, "https://example.org/terms").has_value());
    for (const std::string& bad : {(d.tmp / "old.htm").string(), (d.tmp / "100%.pdf").string(),
                                  (d.tmp / "folder.pdf").string(), (d.tmp / "missing.pdf").string(),
                                  std::string("guide.pdf"), std::string("ftp://example.org/a.pdf")})
        EXPECT_EQ(open_local_target(*d.launcher, bad).error(), refused) << bad;
    // The launcher keeps files and links in separate lists, and nothing from the refused rows may
    // appear in either.
    EXPECT_EQ(d.launcher->paths_opened(), (std::vector<fs::path>{d.tmp / "Page.HTML", d.tmp / "guide.pdf"}));
    EXPECT_EQ(d.launcher->urls(), std::vector<std::string>{"https://example.org/terms"});
}

TEST(OpenDocumentation, GuideOfTheLanguageElseTheEnglishOne) {
    Desk d;
    const fs::path docs = d.tmp / "resources" / "docs";
    // Asked before any guide exists, so the fallback to English finds nothing either.
    EXPECT_EQ(open_documentation(d.ctx, std::nullopt).error(), "Documentation PDF not bundled");
    put(docs / "Quillo-Guide-EN.pdf", "en");
    put(docs / "Quillo-Guide-FR.pdf", "fr");
    // The part before "_" or "-" selects the guide, in any case: "fr_CA" and "FR" both give FR. A
    // language without a guide gets the English one, and so does " fr", since the space is not
    // trimmed.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"fr_CA", "Quillo-Guide-FR.pdf"}, {"FR", "Quillo-Guide-FR.pdf"}, {"ja-JP", "Quillo-Guide-EN.pdf"},
        {"pt", "Quillo-Guide-EN.pdf"},    {std::nullopt, "Quillo-Guide-EN.pdf"}, {" fr", "Quillo-Guide-EN.pdf"},
    };
    for (const auto& [lang, file] : cases) {
        ASSERT_TRUE(open_documentation(d.ctx, lang).has_value()) << lang.value_or("-");
        EXPECT_EQ(d.launcher->paths_opened().back(), docs / file) << lang.value_or("-");
    }
    // The same "ja-JP" gave the English guide a moment ago, so the folder has to be looked at on
    // each call and not remembered.
    put(docs / "Quillo-Guide-JA.pdf", "ja");
    ASSERT_TRUE(open_documentation(d.ctx, "ja-JP").has_value());
    EXPECT_EQ(d.launcher->paths_opened().back(), docs / "Quillo-Guide-JA.pdf");
}

TEST(OpenBundledPage, KnownPagesOnly) {
    Desk d;
    // Pages are asked for by a fixed key, which is case-sensitive and may differ from the file
    // name: "licences" stands for Acknowledgements.html, while "acknowledgements" is unknown.
    EXPECT_EQ(open_bundled_page(d.ctx, "acknowledgements").error(), "unknown page acknowledgements");
    EXPECT_EQ(open_bundled_page(d.ctx, "References").error(), "unknown page References");
    EXPECT_EQ(open_bundled_page(d.ctx, "licences").error(), "Acknowledgements.html not bundled");
    put(d.tmp / "resources" / "docs" / "References.html", "<p>");
    ASSERT_TRUE(open_bundled_page(d.ctx, "references").has_value());
    EXPECT_EQ(d.launcher->paths_opened().back(), d.tmp / "resources" / "docs" / "References.html");
}

TEST(OpenHtmlExternal, WritesThePageInThePrivateFolderAndOpensIt) {
    Desk d;
    ASSERT_TRUE(open_html_external(d.ctx, "<h1>Journal</h1>").has_value());
    // The name is fixed, so each call replaces the page before and the folder holds just one. The
    // launcher is still asked to open it each time.
    const fs::path page = d.tmp / "share" / "quillo-web-journal.html";
    EXPECT_EQ(read(page), "<h1>Journal</h1>");
    ASSERT_TRUE(open_html_external(d.ctx, "<h1>Again</h1>").has_value());
    EXPECT_EQ(read(page), "<h1>Again</h1>");
    EXPECT_EQ(d.launcher->paths_opened(), (std::vector<fs::path>{page, page}));
}

TEST(OpenRefWindow, CreatesThePanelOnceThenNavigatesIt) {
    Desk d;
    EXPECT_EQ(open_ref_window(d.ctx, "ftp://example.org/", std::nullopt, std::nullopt, std::nullopt).error(),
              "only http(s) URLs allowed");
    EXPECT_FALSE(open_ref_window(d.ctx, "not a url", std::nullopt, std::nullopt, std::nullopt).has_value());
    // A refused address must not be remembered as the last one.
    EXPECT_EQ(d.ctx.last_ref_url->get(), std::nullopt);
    // Only if open, with no window: nothing opens, the address is kept.
    ASSERT_TRUE(open_ref_window(d.ctx, "https://en.wikipedia.org/wiki/Heron", std::nullopt, true, std::nullopt).has_value());
    EXPECT_EQ(d.ctx.last_ref_url->get(), "https://en.wikipedia.org/wiki/Heron");
    EXPECT_FALSE(d.windows->has_window("reference"));

    ASSERT_TRUE(open_ref_window(d.ctx, "https://www.gbif.org/species/1", std::nullopt, std::nullopt, std::nullopt).has_value());
    // The window is created in a main thread job, so it may not be there until that has run.
    d.settle();
    auto w = d.windows->window("reference");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->spec.title, "Reference");
    EXPECT_EQ(w->spec.width, 480);
    EXPECT_EQ(w->spec.height, 780);
    EXPECT_EQ(w->spec.min_width, 360);
    EXPECT_EQ(w->spec.min_height, 480);
    EXPECT_TRUE(w->panel);
    // No value was passed for this, so hiding on deactivation is the default. The next call passes
    // false and changes it on the existing window.
    EXPECT_TRUE(w->hide_on_deactivate);

    ASSERT_TRUE(open_ref_window(d.ctx, "https://ebird.org/species/x", "Other", std::nullopt, false).has_value());
    w = d.windows->window("reference");
    EXPECT_EQ(w->url, "https://ebird.org/species/x");
    EXPECT_EQ(w->spec.title, "Reference");  // the title is not changed
    EXPECT_FALSE(w->hide_on_deactivate);
    EXPECT_EQ(d.ctx.last_ref_url->get(), "https://ebird.org/species/x");
}

TEST(OpenRefWindow, AFailedPanelConversionIsLoggedAndTheWindowStays) {
    Desk d;
    d.windows->fail_panels("no panel here");
    // The capture has to include settle(), because the conversion fails inside the main thread job
    // and not in the call itself.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(open_ref_window(d.ctx, "https://inaturalist.org/", "iNat", std::nullopt, std::nullopt).has_value());
    d.settle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quillo] reference window: panel conversion failed: no panel here"), std::string::npos) << err;
    ASSERT_TRUE(d.windows->window("reference").has_value());
    EXPECT_EQ(d.windows->window("reference")->spec.title, "iNat");
    // The window stays as an ordinary one, with its title, after the failed conversion.
    EXPECT_FALSE(d.windows->window("reference")->panel);
    d.windows->fail_next_create("boom");
}

TEST(SetWindowSubtitle, SetOnTheMainThread) {
    Desk d;
    ASSERT_TRUE(set_window_subtitle(d.ctx, "42 photos").has_value());
    d.settle();
    EXPECT_EQ(d.windows->subtitle(), "42 photos");
    d.shell.refuse_main_thread_jobs(true);
    EXPECT_FALSE(set_window_subtitle(d.ctx, "x").has_value());
}

TEST(OpenPrivacySettings, NoPaneToOpenHere) {
    EXPECT_FALSE(open_privacy_settings("full-disk"));
    EXPECT_FALSE(open_privacy_settings(std::nullopt));
}

// Through the dispatcher, as the interface calls them.
TEST(SharingCommands, ArgumentsAreCheckedBeforeAnythingIsWritten) {
    Desk d;
    platform::WindowCommands bodies;
    register_sharing_commands(bodies, d.ctx);
    DispatchContext dispatch{&bodies, nullptr};
    // Sends one command and blocks until its reply arrives. A promise can't be copied, so the
    // reply holds it through a shared pointer, which also keeps it alive if the answer comes
    // later.
    auto call = [&](std::string name, json args) {
        std::promise<platform::WindowCommandResult> p;
        auto f = p.get_future();
        auto holder = std::make_shared<std::promise<platform::WindowCommandResult>>(std::move(p));
        EXPECT_TRUE(dispatch_window_command(dispatch, {name, std::move(args), "main",
                                                       Reply([holder](platform::WindowCommandResult r) { holder->set_value(std::move(r)); })}));
        return f.get();
    };
    // The first row has a number above the byte limit of 255, the second a fraction, and the third
    // an anchor with three numbers where four are needed.
    for (const json& bad : {json{{"filename", "a.png"}, {"data", {1, 256}}}, json{{"filename", "a.png"}, {"data", {1.5}}},
                            json{{"filename", "a.png"}, {"data", {1}}, {"anchor", {1, 2, 3}}}})
        EXPECT_FALSE(call("share_image", bad).has_value()) << bad.dump();
    EXPECT_TRUE(fs::is_empty(d.tmp / "share"));
    // A null anchor counts as none and unknown arguments are ignored. The numbers are raw bytes:
    // 137 is 0x89 and 80 is "P".
    auto ok = call("share_image", {{"filename", "a.png"}, {"data", {137, 80}}, {"anchor", nullptr}, {"extra", 1}});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, json((d.tmp / "share" / "a.png").string()));
    EXPECT_EQ(read(d.tmp / "share" / "a.png"), "\x89P");
    // Each file may be an object with filename and data, or a pair of name and data; the list here
    // mixes both forms.
    auto files = call("share_files", {{"files", {{{"filename", "x"}, {"data", {65}}}, {"y.mp4", {66}}}}});
    ASSERT_TRUE(files.has_value()) << files.error();
    EXPECT_EQ(read(fs::path(files->get<std::string>()) / "x.png"), "A");
    EXPECT_EQ(read(fs::path(files->get<std::string>()) / "y.mp4"), "B");
    // The fallback is true, so an error reply would fail the comparison and not pass for the
    // expected false.
    EXPECT_EQ(call("open_privacy_settings", json::object()).value_or(json(true)), json(false));
    EXPECT_FALSE(call("open_ref_window", {{"title", "t"}}).has_value());
}

TEST(SetRefSource, RelabelsTheMenuItemInPlace) {
    Desk d;
    ASSERT_FALSE(d.windows->set_menu(*app_menu::build_menu("en", std::nullopt)));
    set_ref_source(d.ctx, "gbif");
    const auto menu = d.windows->menu();
    ASSERT_TRUE(menu.has_value());
    // Stays empty when no entry has the id, and the comparison below then fails.
    std::string label;
    for (const auto& sub : menu->submenus)
        for (const auto& e : sub.entries)
            if (e.id == "ref_again") label = e.label;
    EXPECT_EQ(label, app_menu::get_info_again_text(app_menu::current_lang(), std::string("gbif")));
    EXPECT_NE(label.find("GBIF"), std::string::npos);
    EXPECT_EQ(app_menu::current_ref_source(), "gbif");
    // The source is remembered outside the Desk, so it is cleared here to keep it out of later
    // tests.
    app_menu::remember_ref_source("");
}

}  // namespace
}  // namespace quillo_tauri::shell
