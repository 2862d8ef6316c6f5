// The open and save panels through zenity as the program runs it: a fake
// zenity first on PATH logs its arguments and answers what the script says.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/open_panel.h"
#include "app/platform/save_panel.h"
#include "app/shell/pickers.h"
#include "app/shell/save_panels.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::platform {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// An empty line is kept as an empty string, which the separator check below depends on. A file
// that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A zenity that writes each argument on a line of argv.log, then prints
// `answer` and exits with `status`.
struct FakeZenity {
    // Must stay the first member: the PATH value below is built from it, and members are
    // initialised in the order they are declared.
    quillo_test::TempDir tmp;
    quillo_test::ScopedEnv path{"PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str()};
    // No server has to listen there, as the fake never connects. The variable only has to be set,
    // for without a display the panels answer as cancelled.
    quillo_test::ScopedEnv display{"DISPLAY", ":99"};
    // May be called again to change the answer. It is placed between single quotes in the shell
    // script, so it must not contain one; a newline in it is printed as it stands.
    void script(std::string_view answer, int status) {
        const fs::path fake = tmp / "zenity";
        {
            // The inner block closes the file before it is run: Linux refuses to execute a file
            // that is still open for writing, and the text might not be flushed.
            std::ofstream f(fake);
            // The script empties the log at each start, so argv() shows the last run alone.
            f << "#!/bin/sh\n: > '" << (tmp / "argv.log").string() << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
              << (tmp / "argv.log").string() << "'; done\nprintf '%s' '" << answer << "'\nexit " << status << "\n";
        }
        ::chmod(fake.c_str(), 0755);
    }
    V argv() const { return lines_of(tmp / "argv.log"); }
};

TEST(ZenityOpenPanel, SeveralFilesOneALineAndACancel) {
    FakeZenity z;
    // The space in the first name shows that the answer is split at newlines only, and the final
    // newline must not yield a third, empty path.
    z.script("/photos/a b.jpg\n/photos/c.png\n", 0);
    auto panel = make_open_panel();
    auto files = panel->choose(OpenKind::Files, {"Images & documents", {"png", "jpg"}});
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, (V{"/photos/a b.jpg", "/photos/c.png"}));
    // Four arguments make five entries: the separator is itself a newline, so its argument is
    // logged as "--separator=" followed by an empty line.
    EXPECT_EQ(z.argv(), (V{"--file-selection", "--multiple", "--separator=", "", "--file-filter=Images & documents | *.png *.jpg"}));
    // Status 1 is how zenity reports a cancel.
    z.script("", 1);
    EXPECT_EQ(panel->choose(OpenKind::Folder, {}), std::nullopt);
    // An empty filter adds no --file-filter argument.
    EXPECT_EQ(z.argv(), (V{"--file-selection", "--directory"}));
}

TEST(ZenityOpenPanel, PickersThroughTheProgram) {
    FakeZenity z;
    z.script("/cat/Main.lrcat\n", 0);
    shell::PickersContext ctx{make_open_panel(), nullptr, {}, std::chrono::milliseconds(10)};
    EXPECT_EQ(shell::pick_lrcat(ctx).value_or("?"), "/cat/Main.lrcat");
    z.script("", 1);
    // A cancel is a success holding an empty path; the "?" would show up only for an error.
    EXPECT_EQ(shell::pick_folder(ctx).value_or("?"), "");
}

TEST(ZenitySavePanel, SaveShareFileWritesWhereTheUserChose) {
    FakeZenity z;
    const fs::path target = z.tmp / "out.zip";
    z.script(target.string() + "\n", 0);
    shell::SavePanelsContext ctx{make_save_panel(), {}, {}};
    // The suggested name differs from the answered one, so a file found at out.zip proves that the
    // user's choice was followed.
    auto r = shell::save_share_file(ctx, "photos.zip", "PK\x03\x04");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, target.string());
    EXPECT_EQ(z.argv(), (V{"--file-selection", "--save", "--confirm-overwrite", "--filename=photos.zip",
                           "--file-filter=zip file | *.zip"}));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("PK\x03\x04"));
}

TEST(HeadlessPanels, WithoutADisplayEveryPanelIsCancelled) {
    quillo_test::ScopedEnv display("DISPLAY", nullptr);
    // Cleared as well, since a Wayland session may have this one set without DISPLAY.
    quillo_test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(make_open_panel()->choose(OpenKind::File, {}), std::nullopt);
    EXPECT_EQ(make_save_panel()->choose("x.png", {"PNG Image", {"png"}}), std::nullopt);
}

}  // namespace
}  // namespace quillo_tauri::platform
