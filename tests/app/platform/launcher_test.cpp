// The Linux launcher with real desktop entries: a scratch entry in a
// temporary XDG_DATA_HOME records the exact argument it is started with.
#include "app/platform/launcher.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/sources/vantor_link.h"
#include "support/eventually.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace quillo_tauri::platform;

namespace {

// Member order matters: dir must exist before data_home takes its path, and it is destroyed last.
struct ScratchApps {
    quillo_test::TempDir dir;
    quillo_test::ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
    quillo_test::ScopedEnv data_dirs{"XDG_DATA_DIRS", nullptr};

    // These initializers replace the nullptr defaults above. Pointing XDG_DATA_DIRS at a missing
    // directory keeps entries installed on the machine from being found.
    ScratchApps() : data_home("XDG_DATA_HOME", dir.path().c_str()), data_dirs("XDG_DATA_DIRS", "/nonexistent") {
        fs::create_directories(dir / "applications");
    }

    // A desktop entry `id` whose program writes its first argument to `out`.
    fs::path install(const std::string& id) {
        // For the id "Photos" this gives Photos.sh and Photos.out in the scratch directory, and
        // applications/Photos.desktop for the entry.
        const fs::path script = dir / (id + ".sh"), out = dir / (id + ".out");
        // The script writes to a .tmp file and then renames it, so once `out` exists its content
        // is complete. printf '%s' adds no newline, which lets tests compare the argument exactly.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
                              << ".tmp' '" << out.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(dir / "applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << script.string() << " %u\n";
        return out;
    }

    // A missing file also reads as an empty string, so callers wait for the file to exist first.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

}  // namespace

TEST(XdgLauncher, DesktopEntryLookup) {
    ScratchApps apps;
    apps.install("io.brel.Vantor");
    EXPECT_EQ(desktop_entry_for("io.brel.Vantor"), apps.dir / "applications/io.brel.Vantor.desktop");
    EXPECT_FALSE(desktop_entry_for("com.dxo.PhotoLab7"));
    // Joined to the applications directory, this id would lead back to the entry just installed,
    // so the refusal concerns the form of the id and not a missing file.
    EXPECT_FALSE(desktop_entry_for("../applications/io.brel.Vantor"));
    EXPECT_FALSE(desktop_entry_for(""));
    const auto gio = find_program("gio");
    // gio is optional here; only the form of the path is checked when it is found.
    if (gio) {
        EXPECT_TRUE(gio->is_absolute());
    }
    EXPECT_FALSE(find_program("no-such-program-here"));
}

TEST(XdgLauncher, RevealLinkReachesTheSiblingApplication) {
    QUILLO_NEED_FIXTURES(find_program("gio") ? std::nullopt
                                             : std::optional<std::string>(
                                                   "gio (libglib2.0-bin) is not installed: run scripts/bootstrap"));
    ScratchApps apps;
    // Only the store edition is installed: the first entry is missing.
    const fs::path out = apps.install("io.brel.VantorMAS");
    // The space, plus sign and slashes are there to expose any decoding or re-encoding between the
    // launcher, gio and the %u field: the script must receive the very same URL.
    const auto url = quillo_core::vantor_link::vantor_reveal_url("lightroom", std::string("/Cats/My Main+.lrcat"),
                                                                 "E1F2-a/b", std::nullopt, true);
    ASSERT_TRUE(url);
    XdgLauncher launcher;
    ASSERT_TRUE(open_in_vantor(launcher, *url));
    // The program runs on its own after the call returns, so its output has to be waited for.
    ASSERT_TRUE(quillo_test::eventually([&] { return fs::exists(out); }));
    EXPECT_EQ(ScratchApps::read(out), *url);

    // A PhotoLab that is not installed is not found; nothing else is run.
    EXPECT_FALSE(launcher.open_with_app("com.dxo.PhotoLab7", "/p/x.nef"));
    EXPECT_FALSE(open_in_vantor(launcher, "https://example.org/"));
}

TEST(XdgLauncher, VantorOrderThenSchemeHandler) {
    // With nothing installed, both application ids are tried and recorded in order, and the URL
    // then goes to the scheme handler, whose success makes the result true.
    RecordingLauncher none;
    EXPECT_TRUE(open_in_vantor(none, "vantor://revealRepresentation?uuid=U"));
    ASSERT_EQ(none.app_opens().size(), 2u);
    EXPECT_EQ(none.app_opens()[0].app_id, "io.brel.Vantor");
    EXPECT_EQ(none.app_opens()[1].app_id, "io.brel.VantorMAS");
    EXPECT_EQ(none.urls(), std::vector<std::string>{"vantor://revealRepresentation?uuid=U"});
    // The first id succeeds, so neither the second id nor the scheme handler is used.
    RecordingLauncher first;
    first.install("io.brel.Vantor");
    EXPECT_TRUE(open_in_vantor(first, "vantor://x"));
    EXPECT_EQ(first.app_opens().size(), 1u);
    EXPECT_TRUE(first.urls().empty());
    // No application is installed and the scheme handler fails too, which leaves no route and
    // makes the result false.
    RecordingLauncher broken;
    broken.fail_urls("no handler");
    EXPECT_FALSE(open_in_vantor(broken, "vantor://x"));
}

TEST(XdgLauncher, OpenAppStartsTheNamedEntryWithoutWaiting) {
    QUILLO_NEED_FIXTURES(find_program("gio") ? std::nullopt
                                             : std::optional<std::string>(
                                                   "gio (libglib2.0-bin) is not installed: run scripts/bootstrap"));
    ScratchApps apps;
    XdgLauncher launcher;
    // No such entry: nothing starts.
    EXPECT_FALSE(launcher.open_app("Photos"));
    // The same launcher has just failed to find this entry, so the earlier miss must not be
    // remembered.
    const fs::path out = apps.install("Photos");
    ASSERT_TRUE(launcher.open_app("Photos"));
    ASSERT_TRUE(quillo_test::eventually([&] { return fs::exists(out); }));
    // Started with no argument.
    EXPECT_EQ(ScratchApps::read(out), "");
}
