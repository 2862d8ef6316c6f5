// Installing the Lightroom Classic plug-in into a temporary HOME. Digests
// are checked against Python's hashlib over the same files.
#include "app/bridge/lr_plugin_install.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "app/platform/window_shell.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace br = quillo_tauri::server::bridge;

// Creates the parent folders as needed and replaces a file that is already there, so tests also
// use it to alter an installed copy. Binary mode keeps the bytes as given, which matters for
// digests.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The digest's layout, written again in Python from its description.
constexpr const char* kHashlibDigest = R"PY(
import hashlib, os, stat, struct, sys
root = sys.argv[1]
files = []
def walk(d):
    for name in os.listdir(d):
        p = os.path.join(d, name)
        m = os.lstat(p).st_mode
        if stat.S_ISDIR(m):
            walk(p)
        elif stat.S_ISREG(m):
            rel = os.path.relpath(p, root).encode('utf-8', 'surrogateescape').decode('utf-8', 'replace')
            files.append((rel.replace('\\', '/').encode('utf-8'), p))
walk(root)
h = hashlib.sha256()
for rel, p in sorted(files):
    with open(p, 'rb') as f:
        data = f.read()
    h.update(rel + b'\0' + struct.pack('<Q', len(data)) + data)
print(h.hexdigest(), end='')
)PY";

// Needs python3. The script sorts files by the bytes of their relative path, then hashes path, a
// zero byte, the length as eight little-endian bytes and the content. It prints no line end, so
// the output is the bare hex digest.
std::optional<std::string> hashlib_digest(const fs::path& dir) {
    return quillo_test::command_output({"python3", "-c", kHashlibDigest, dir.string()});
}

// A plug-in folder: the marker with its version line and a few files.
void make_plugin(const fs::path& dir, const std::string& version, int extra_files = 3) {
    // The version goes into the marker and into each lib file, so copies of two versions differ in
    // content too. For version 1.0, lib/m1.lua holds "-- 1.0 1". Files already in the folder are
    // not removed.
    write_file(dir / "PluginInit.lua", "-- start\nPLUGIN_VERSION = \"" + version + "\"\nreturn {}\n");
    write_file(dir / "Info.lua", "return { LrPluginName = \"Quillo\" }\n");
    for (int i = 0; i < extra_files; ++i)
        write_file(dir / "lib" / fmt::format("m{}.lua", i), fmt::format("-- {} {}\n", version, i));
}

TEST(PluginDirDigest, MatchesHashlibOverTheSameLayout) {
    quillo_test::TempDir tmp;
    const fs::path dir = tmp / "Quillo.lrplugin";
    make_plugin(dir, "2.1");
    // Hidden files and files in hidden folders count towards the digest like others.
    write_file(dir / ".DS_Store", "hidden");
    write_file(dir / "a" / ".hidden" / "deep.txt", "deep");
    // The backslash is part of the file name here, but the digest turns it into a slash: the path
    // is hashed as back/slash.lua.
    write_file(dir / "back\\slash.lua", "backslash in the name");
    // The order is by full path, not folder by folder: '-' is 0x2D and '/' is 0x2F, so "b-" comes
    // before "b/x". A walk that sorts names within each folder would visit b first and give
    // another digest.
    write_file(dir / "b-", "sorts before b/ bytewise");
    write_file(dir / "b" / "x", "in b");
    // The byte 0xE9 is not valid UTF-8 at this place; both sides must hash the replacement
    // character U+FFFD instead of it.
    write_file(dir / std::string("lat\xe9n.lua"), "a name that is not UTF-8");
    // An empty file still adds its path, the zero byte and a length of 0, so its presence changes
    // the digest.
    write_file(dir / "empty", "");
    fs::create_symlink(dir / "Info.lua", dir / "link.lua");
    fs::create_directory_symlink(dir / "lib", dir / "linked-lib");
    // 100 MB, sparse: read like any other file.
    {
        // The file has to exist before resize_file can extend it; growing it writes no data, so
        // the 100 MB cost little disk space.
        std::ofstream(dir / "big.bin").close();
        fs::resize_file(dir / "big.bin", 100'000'000);
    }
    const auto expected = hashlib_digest(dir);
    ASSERT_TRUE(expected);
    // SHA-256 in hex has 64 digits; this makes sure the script printed a digest and nothing else
    // before the two are compared.
    ASSERT_EQ(expected->size(), 64u);
    EXPECT_EQ(br::plugin_dir_digest(dir), *expected);
    // Symbolic links are skipped, not followed.
    const auto files = br::plugin_dir_collect(dir);
    ASSERT_TRUE(files);
    // Both links made above have names starting with "link", and no regular file here does, so the
    // prefix is enough to spot one.
    for (const auto& f : *files) EXPECT_FALSE(f.relative.starts_with("link")) << f.relative;

    // A folder that does not exist gives no digest, not the digest of an empty folder.
    EXPECT_FALSE(br::plugin_dir_digest(tmp / "missing"));
}

TEST(PluginVersion, TakesTheFirstVersionLineBetweenItsQuotes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> version;
    };
    // An empty version is a value of its own and not a missing one. The first line that mentions
    // PLUGIN_VERSION settles the result even if it holds no quotes, and without a closing quote
    // the value stops before the carriage return.
    const std::vector<Case> cases = {
        {"plain", "x = 1\nPLUGIN_VERSION = \"1.4.2\"\n", "1.4.2"},
        {"kept as written", "PLUGIN_VERSION = \" 1.4 beta \" -- note\n", " 1.4 beta "},
        {"empty", "PLUGIN_VERSION = \"\"\n", ""},
        {"no closing quote", "PLUGIN_VERSION = \"1.5\r\n", "1.5"},
        {"the first line decides", "-- PLUGIN_VERSION below\nPLUGIN_VERSION = \"2\"\n", std::nullopt},
        {"first of two", "PLUGIN_VERSION = \"3\"\nPLUGIN_VERSION = \"4\"\n", "3"},
        {"no version line", "return {}\n", std::nullopt},
        {"not UTF-8", "PLUGIN_VERSION = \"1\xff\"\n", std::nullopt},
    };
    quillo_test::TempDir tmp;
    for (const auto& c : cases) {
        // Each case overwrites the same marker, so the previous text cannot leak into the next
        // result.
        write_file(tmp / "PluginInit.lua", c.text);
        EXPECT_EQ(br::plugin_version_in(tmp.path()), c.version) << c.name;
    }
    EXPECT_EQ(br::plugin_version_in(tmp / "none"), std::nullopt);
}

// The order of the members matters: source is built from tmp, lightroom from home and installed
// from lightroom, and members are initialised in the order they are declared.
struct PluginHome : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    fs::path source = tmp / "Quillo.lrplugin";
    fs::path lightroom = home.path() / "Library/Application Support/Adobe/Lightroom";
    fs::path installed = lightroom / "Modules" / "Quillo.lrplugin";
    br::LrPluginSetup setup;

    void SetUp() override {
        make_plugin(source, "1.0");
        // The Lightroom folder is what marks Lightroom as present; without it an install is
        // refused. Modules is left out on purpose of the setup, since the install has to create
        // it.
        fs::create_directories(lightroom);
    }
    // Installs without a repair callback, through the fixture's shared setup. The result is the
    // installed path or the message for the user.
    std::expected<std::string, std::string> install(const fs::path& from) {
        return br::install_lr_plugin(setup, from, nullptr);
    }
};

TEST_F(PluginHome, OutdatedComparesFilesThenVersions) {
    // With nothing installed there is nothing to update, so the answer is false and not true.
    EXPECT_FALSE(br::installed_plugin_outdated(source));
    EXPECT_FALSE(br::lr_plugin_installed());
    EXPECT_EQ(br::lr_plugin_path(), std::nullopt);

    struct Case {
        const char* name;
        std::function<void()> change;  // applied to the installed copy
        bool outdated;
    };
    // File times do not count, but names, contents and added files do. Without the marker the
    // folder is not taken for an installed plug-in, so it is not outdated either, whatever else it
    // holds.
    const std::vector<Case> cases = {
        {"the same files, other times",
         [&] { fs::last_write_time(installed / "Info.lua", fs::file_time_type::clock::now() - std::chrono::hours(48)); },
         false},
        {"an added .DS_Store", [&] { write_file(installed / ".DS_Store", "x"); }, true},
        {"a file under another name", [&] { fs::rename(installed / "lib/m0.lua", installed / "lib/m9.lua"); }, true},
        {"one byte changed", [&] { write_file(installed / "lib/m1.lua", "-- 1.0 2\n"); }, true},
        {"no marker, other files", [&] { fs::remove(installed / "PluginInit.lua"); }, false},
    };
    for (const auto& c : cases) {
        // Starts each case from a fresh copy, which undoes the change made by the case before.
        ASSERT_TRUE(install(source)) << c.name;
        c.change();
        EXPECT_EQ(br::installed_plugin_outdated(source), c.outdated) << c.name;
    }
    // Relies on the last case of the table, which removed the marker: the other files are still
    // there, yet the plug-in counts as not installed.
    EXPECT_FALSE(br::lr_plugin_installed());

    // When a digest cannot be computed, the versions decide. Root reads
    // every file, so the unreadable folder only exists for other users.
    if (::geteuid() != 0) {
        for (const auto& [installed_version, outdated] :
             std::vector<std::pair<std::string, bool>>{{"1.0", false}, {"0.9", true}}) {
            fs::remove_all(installed);
            make_plugin(installed, installed_version);
            fs::create_directories(installed / "locked");
            // A folder that cannot be listed leaves the installed side without a digest. The
            // source has version 1.0, so an installed 1.0 is current and 0.9 is outdated.
            fs::permissions(installed / "locked", fs::perms::none);
            EXPECT_EQ(br::installed_plugin_outdated(source), outdated) << installed_version;
            // The rights must come back, or remove_all in the next round could not open the
            // folder.
            fs::permissions(installed / "locked", fs::perms::owner_all);
        }
    }
}

TEST_F(PluginHome, InstallAnswersThePathOrTheMessage) {
    std::vector<fs::path> repaired;
    const auto repair = [&](const fs::path& p) { repaired.push_back(p); };
    // A leftover of a swap cut short after the old copy was moved aside, and
    // a half-made copy: the old copy comes back first, the half copy goes.
    make_plugin(installed.parent_path() / "Quillo.lrplugin.old", "0.5");
    write_file(installed.parent_path() / "Quillo.lrplugin.new" / "half.lua", "--");
    auto ok = br::install_lr_plugin(setup, source, repair);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, installed.string());
    // The repair runs once for a successful install and is given the path of the installed copy.
    EXPECT_EQ(repaired, std::vector<fs::path>{installed});
    EXPECT_EQ(br::plugin_dir_digest(installed), hashlib_digest(source));
    EXPECT_FALSE(fs::exists(installed.parent_path() / "Quillo.lrplugin.old"));
    EXPECT_FALSE(fs::exists(installed.parent_path() / "Quillo.lrplugin.new"));
    EXPECT_TRUE(br::lr_plugin_installed());
    EXPECT_EQ(br::lr_plugin_path(), installed.string());
    // The copy keeps the files' permission bits.
    fs::permissions(source / "Info.lua", fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_TRUE(install(source));
    // The mask drops everything but the rwx bits. Read plus execute without write is an unusual
    // mode, so a copy made with default rights would not match by chance.
    EXPECT_EQ(fs::status(installed / "Info.lua").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(source / "Info.lua", fs::perms::owner_read | fs::perms::owner_write);

    // A copy that fails leaves the installed plug-in as it was; the repair
    // does not run.
    const auto before = br::plugin_dir_digest(installed);
    fs::path broken = tmp / "broken.lrplugin";
    make_plugin(broken, "9.9");
    // A named pipe is neither a regular file nor a folder, so the copy fails on it. The rest of
    // this source is a valid plug-in.
    ASSERT_EQ(::mkfifo((broken / "pipe").c_str(), 0600), 0);
    // Forgets the call from the successful install, so that the check below sees only what the
    // failing one did.
    repaired.clear();
    auto failed = br::install_lr_plugin(setup, broken, repair);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Copy failed (existing plugin left untouched): ")) << failed.error();
    EXPECT_TRUE(repaired.empty());
    EXPECT_EQ(br::plugin_dir_digest(installed), before);
    EXPECT_FALSE(fs::exists(installed.parent_path() / "Quillo.lrplugin.new"));

    EXPECT_EQ(install(tmp / "none").error(), "Plugin source not found at " + (tmp / "none").string());
    fs::remove_all(installed.parent_path());
    // A regular file in the place of the Modules folder makes creating that folder fail.
    write_file(installed.parent_path(), "a file where the Modules folder goes");
    EXPECT_TRUE(install(source).error().starts_with("Cannot create Modules directory: ")) << install(source).error();
    fs::remove_all(lightroom);
    EXPECT_EQ(install(source).error(), "Adobe Lightroom Classic does not appear to be installed on this machine.");
    // The refused install must not have created the Lightroom folders by itself.
    EXPECT_FALSE(fs::exists(installed.parent_path()));
    quillo_test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(install(source).error(), "Unsupported platform");
    // Both reasons apply here, no HOME and no source. The message shows that the source is checked
    // first.
    EXPECT_EQ(install(tmp / "none").error(), "Plugin source not found at " + (tmp / "none").string());
}

// The threads share one setup and one target folder, so their replacements compete for the same
// sibling names. Whatever their order, no install may fail and the last one must leave a whole
// copy.
TEST_F(PluginHome, ConcurrentInstallsAllSucceed) {
    const auto expected = hashlib_digest(source);
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 45; ++i)
        threads.emplace_back([&] {
            if (!install(source)) ++failures;
        });
    // Destroying a jthread joins it, so after this line the counter is final and the folder is no
    // longer being changed.
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(br::plugin_dir_digest(installed), expected);
}

TEST_F(PluginHome, KilledInstallsLeaveAWholeCopy) {
    const fs::path older = tmp / "older" / "Quillo.lrplugin";
    const fs::path newer = tmp / "newer" / "Quillo.lrplugin";
    make_plugin(older, "1.0", 150);
    make_plugin(newer, "2.0", 150);
    // Adds 150 files of 64 KiB, about 9.4 MiB, which makes the copy last long enough for a kill to
    // land inside it.
    for (int i = 0; i < 150; ++i)
        write_file(newer / "data" / fmt::format("d{}.bin", i), std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    const auto old_digest = br::plugin_dir_digest(older);
    const auto new_digest = br::plugin_dir_digest(newer);
    ASSERT_TRUE(old_digest && new_digest);

    // How long one install takes, so the kills land all over it.
    ASSERT_TRUE(install(older));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(install(newer));
    // At least 1000 microseconds, so the range for the random delay keeps some width even on a
    // very fast disk. The timed install replaces an existing copy, as the killed ones do.
    const auto span_us = std::max<long>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    // A fixed seed gives the same sequence of random numbers on each run; the delays still scale
    // with the measured time.
    std::mt19937 rng(51);
    const fs::path old_sibling = installed.parent_path() / "Quillo.lrplugin.old";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Each kill interrupts a replacement of an installed copy.
        ASSERT_TRUE(install(older));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it neither returns into the test runner nor runs exit
        // handlers that belong to the parent.
        if (child == 0) {
            br::LrPluginSetup own;
            const bool ok = br::install_lr_plugin(own, newer, nullptr).has_value();
            ::_exit(ok ? 0 : 1);
        }
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, span_us)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone before the folders are looked at. The status is not
        // examined: an install that finished before the kill is as valid an outcome as one cut
        // short.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (fs::exists(installed)) {
            const auto now = br::plugin_dir_digest(installed);
            // A mixture of old and new files would match neither digest, so this accepts nothing
            // but a whole copy.
            EXPECT_TRUE(now == old_digest || now == new_digest);
        } else {
            // Between moving the old copy aside and moving the new one in, the installed folder is
            // missing. The old copy must then be complete under its .old name, from where the next
            // install can bring it back.
            ASSERT_TRUE(fs::exists(old_sibling)) << "neither the installed folder nor .old";
            EXPECT_EQ(br::plugin_dir_digest(old_sibling), old_digest);
        }
        // An install after the kill needs no cleaning by hand: it succeeds and removes both
        // leftover siblings.
        auto again = install(newer);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(br::plugin_dir_digest(installed), new_digest);
        EXPECT_FALSE(fs::exists(old_sibling));
        EXPECT_FALSE(fs::exists(installed.parent_path() / "Quillo.lrplugin.new"));
    }
}

TEST_F(PluginHome, TheWindowCommandsAnswerJson) {
    quillo_tauri::platform::WindowCommands commands;
    const fs::path resources = tmp / "share";
    fs::create_directories(resources);
    // Moves the source to where the commands look for the bundled plug-in; the fixture's source
    // path no longer exists after this.
    fs::rename(source, resources / "Quillo.lrplugin");
    auto setup_ptr = std::make_shared<br::LrPluginSetup>();
    br::register_lr_plugin_commands(commands, {setup_ptr, resources, nullptr});
    // Waits for the command's result, which holds either a JSON value or an error message.
    const auto call = [&](std::string_view name) { return commands.invoke(name).get(); };
    EXPECT_EQ(call("lr_plugin_installed"), nlohmann::json(false));
    EXPECT_EQ(call("lr_plugin_path"), nlohmann::json(nullptr));
    EXPECT_EQ(call("installed_plugin_outdated"), nlohmann::json(false));
    EXPECT_EQ(call("bundled_plugin_version_cmd"), nlohmann::json("1.0"));
    EXPECT_EQ(call("install_lr_plugin"), nlohmann::json(installed.string()));
    EXPECT_EQ(call("lr_plugin_installed"), nlohmann::json(true));
    EXPECT_EQ(call("lr_plugin_path"), nlohmann::json(installed.string()));
    EXPECT_EQ(call("installed_plugin_outdated"), nlohmann::json(false));
    // Changes the bundled copy after the commands were registered. The next answers must follow
    // it, so neither the version nor the digest may be kept from the earlier calls.
    write_file(resources / "Quillo.lrplugin" / "PluginInit.lua", "PLUGIN_VERSION = \"1.1\"\n");
    EXPECT_EQ(call("installed_plugin_outdated"), nlohmann::json(true));
    EXPECT_EQ(call("bundled_plugin_version_cmd"), nlohmann::json("1.1"));
    fs::remove_all(lightroom);
    const auto refused = call("install_lr_plugin");
    // A refused install arrives as the error of the result, not as a JSON value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Adobe Lightroom Classic does not appear to be installed on this machine.");
}

}  // namespace
