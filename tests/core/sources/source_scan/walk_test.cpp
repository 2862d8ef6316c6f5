/*
 * Runs the folder walk over small trees built in temporary folders and compares what comes out
 * with what was put in. A walk test lays out files with touch, calls walk_source_checked and
 * checks the files, skips, unreadable paths and root error of the WalkOutcome. Failures are
 * injected through a WalkFs subclass passed as the fourth argument, while one test runs this
 * binary again as another user to meet real ones. The last tests call the stat and path helpers
 * directly.
 */
#include "core/sources/source_scan/walk.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/sources/path_text.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace quillo_core::source_scan;

namespace {

void touch(const fs::path& p, std::string_view bytes = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Whole seconds, so comparisons with mtime need no rounding. AT_SYMLINK_NOFOLLOW makes a link take
// the time itself instead of its target. A failing ASSERT ends only this helper; the calling test
// runs on.
void set_mtime(const fs::path& p, time_t secs) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The pointer leads into w.files, so the outcome must outlive it. A path the walk did not list
// gives null.
const ScannedFile* find_file(const WalkOutcome& w, const fs::path& p) {
    for (const ScannedFile& f : w.files)
        if (f.path == p.string()) return &f;
    return nullptr;
}

// A set drops the order and any repeats. A test that cares about a photo listed twice has to check
// w.files.size() too.
std::set<std::string> paths_of(const WalkOutcome& w) {
    std::set<std::string> out;
    for (const ScannedFile& f : w.files) out.insert(f.path);
    return out;
}

TEST(FolderWalk, CollectsPhotosWithStatsAndAttachesSidecarsByExactPath) {
    quillo_test::TempDir dir;
    const fs::path r = dir.path();
    touch(r / "IMG_1.NEF", "raw bytes");
    touch(r / "IMG_1.xmp", "<xmp/>");
    touch(r / "IMG_1.NEF.dop", "Sidecar = {}");
    touch(r / "IMG_2.jpg", "jpeg");
    touch(r / "IMG_2.dop", "Sidecar = {}");  // stem candidate
    touch(r / "IMG_3.JPG", "jpeg3");
    touch(r / "IMG_3.XMP", "<xmp/>");  // other letter case: recorded, not attached
    touch(r / "notes.txt", "n");
    touch(r / ".xmp", "no extension");
    touch(r / "sub/deeper/IMG_4.heic", "heic");
    set_mtime(r / "IMG_1.NEF", 1700000000);
    set_mtime(r / "IMG_1.xmp", 1700000100);
    set_mtime(r / "IMG_1.NEF.dop", 1700000200);

    const WalkOutcome w = walk_source_checked(r.string(), {});
    EXPECT_TRUE(w.unreadable.empty());
    EXPECT_EQ(w.root_error(), nullptr);
    EXPECT_EQ(paths_of(w), (std::set<std::string>{(r / "IMG_1.NEF").string(), (r / "IMG_2.jpg").string(),
                                                   (r / "IMG_3.JPG").string(),
                                                   (r / "sub/deeper/IMG_4.heic").string()}));

    const ScannedFile* nef = find_file(w, r / "IMG_1.NEF");
    ASSERT_NE(nef, nullptr);
    struct ::stat st {};
    ASSERT_EQ(::lstat((r / "IMG_1.NEF").c_str(), &st), 0);
    EXPECT_EQ(nef->mtime, 1700000000u);
    EXPECT_EQ(nef->size, 9u);
    EXPECT_EQ(nef->ino, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(nef->rel_dir, "");
    EXPECT_EQ(nef->sidecar, (SidecarStat{1700000100, 6}));
    EXPECT_EQ(nef->dop, (SidecarStat{1700000200, 12}));

    // IMG_2 gets its dop through the stem: IMG_2.dop lacks the .jpg that a full-name sidecar would
    // carry. IMG_3.XMP exists, yet its photo reports no sidecar.
    EXPECT_FALSE(find_file(w, r / "IMG_2.jpg")->sidecar.has_value());
    EXPECT_TRUE(find_file(w, r / "IMG_2.jpg")->dop.has_value());
    EXPECT_FALSE(find_file(w, r / "IMG_3.JPG")->sidecar.has_value());
    EXPECT_EQ(find_file(w, r / "sub/deeper/IMG_4.heic")->rel_dir, "sub/deeper");
}

// Both sidecar names fit the photo. Their contents are 9 bytes and 1 byte long, so the size alone
// tells which one was attached.
TEST(FolderWalk, PrefersFullNameDopOverStemDop) {
    quillo_test::TempDir dir;
    touch(dir / "IMG_1.NEF");
    touch(dir / "IMG_1.NEF.dop", "long name");
    touch(dir / "IMG_1.dop", "s");
    const WalkOutcome w = walk_source_checked(dir.path().string(), {});
    ASSERT_EQ(w.files.size(), 1u);
    ASSERT_TRUE(w.files[0].dop.has_value());
    EXPECT_EQ(w.files[0].dop->size, 9u);
}

TEST(FolderWalk, SkipsExcludedFoldersWholeComponentOnly) {
    quillo_test::TempDir dir;
    for (const char* p : {"a/top.jpg", "a/b/x.jpg", "a/b/c/y.jpg", "a/bc/z.jpg", "A/b/w.jpg"}) touch(dir / p);
    for (const std::vector<std::string>& excluded :
         {std::vector<std::string>{"a/b"}, std::vector<std::string>{"/a/b/"}, std::vector<std::string>{"", "a/b"}}) {
        const WalkOutcome w = walk_source_checked(dir.path().string(), excluded);
        EXPECT_EQ(paths_of(w), (std::set<std::string>{(dir / "a/top.jpg").string(), (dir / "a/bc/z.jpg").string(),
                                                       (dir / "A/b/w.jpg").string()}))
            << excluded.back();
    }
}

// The real folder lies beside its link, so one photo can be named through either. The listed path
// must start with the root as the caller gave it, root_link, and not with the resolved folder.
TEST(FolderWalk, LinksBelowRootAreNotFollowedButALinkedRootIs) {
    quillo_test::TempDir dir;
    const fs::path real = dir / "real";
    touch(real / "IMG_1.jpg");
    touch(dir / "elsewhere/IMG_9.jpg");
    fs::create_symlink(real / "IMG_1.jpg", real / "alias.jpg");
    fs::create_directory_symlink(dir / "elsewhere", real / "linked_dir");
    fs::create_directory_symlink(real, dir / "root_link");

    const WalkOutcome w = walk_source_checked((dir / "root_link").string(), {});
    EXPECT_EQ(paths_of(w), (std::set<std::string>{(dir / "root_link/IMG_1.jpg").string()}));
    EXPECT_TRUE(w.unreadable.empty());
}

// Every link, FIFO, device or socket below the root either leads to a photo
// of the source, listed once under its real path, or is left out with its
// reason. None is opened: a FIFO opened for reading would block the walk.
TEST(FolderWalk, LinksAndSpecialFilesAreFollowedOnceOrSkippedWithAReason) {
    quillo_test::TempDir dir;
    const fs::path r = dir / "src";
    touch(r / "IMG_1.jpg");
    touch(r / "sub/IMG_2.jpg");
    touch(r / "notes.txt");
    touch(r / "private/IMG_3.jpg");
    touch(dir / "outside/IMG_9.jpg");
    fs::create_directories(r / "links");
    ASSERT_EQ(::mkfifo((r / "links/fifo.jpg").c_str(), 0600), 0);
    // Making a device node needs privileges the test may not have. The matching skip is expected
    // below only when the node was really made.
    const bool device = ::mknod((r / "links/null.jpg").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;

    struct Case {
        const char* link;    // below r/links
        fs::path target;     // what the link holds
        const char* reason;  // the skip; null when the link is followed
    };
    // A relative target counts from the link's own folder, so r/links plus ../sub/IMG_2.jpg is
    // r/sub/IMG_2.jpg. The two loop links point at each other and never reach a file. A link to a
    // folder gets the same reason whether the folder lies inside the source or outside it.
    const Case cases[] = {
        {"alias.jpg", r / "IMG_1.jpg", nullptr},
        {"relative.JPG", "../sub/IMG_2.jpg", nullptr},
        {"twice.jpg", r / "links/alias.jpg", nullptr},  // a link to the link: still one photo
        {"out.jpg", dir / "outside/IMG_9.jpg", "symlink_outside_source"},
        {"dangling.jpg", r / "gone.jpg", "symlink_dangling"},
        {"loop_a.jpg", r / "links/loop_b.jpg", "symlink_loop"},
        {"loop_b.jpg", r / "links/loop_a.jpg", "symlink_loop"},
        {"folder", r / "sub", "symlink_to_folder"},
        {"outer_folder", dir / "outside", "symlink_to_folder"},
        {"notes.jpg", r / "notes.txt", "symlink_not_a_photo"},
        {"excluded.jpg", r / "private/IMG_3.jpg", "symlink_into_excluded_folder"},
        {"to_fifo.jpg", r / "links/fifo.jpg", "symlink_to_special_file"},
    };
    // create_symlink stores the target as text and does not need it to exist. That lets the
    // dangling link be made, and loop_a before loop_b.
    for (const Case& c : cases) fs::create_symlink(c.target, r / "links" / c.link);

    const WalkOutcome w = walk_source_checked(r.string(), {"private"});
    EXPECT_EQ(paths_of(w), (std::set<std::string>{(r / "IMG_1.jpg").string(), (r / "sub/IMG_2.jpg").string()}));
    // Three links lead to the two photos. The set above would hide a photo listed once for itself
    // and again for a link, so the count is needed as well.
    EXPECT_EQ(w.files.size(), 2u);
    EXPECT_TRUE(w.unreadable.empty());

    std::vector<SkippedPath> want;
    for (const Case& c : cases)
        if (c.reason) want.push_back({(r / "links" / c.link).string(), c.reason});
    want.push_back({(r / "links/fifo.jpg").string(), "fifo"});
    if (device) want.push_back({(r / "links/null.jpg").string(), "device"});
    const auto by_path = [](const SkippedPath& a, const SkippedPath& b) { return a.path < b.path; };
    std::vector<SkippedPath> got = w.skipped;
    std::sort(got.begin(), got.end(), by_path);
    std::sort(want.begin(), want.end(), by_path);
    EXPECT_EQ(got, want);
}

// A linked photo whose own folder the walk could not read is listed once,
// through the link, under its real path.
TEST(FolderWalk, ALinkedPhotoInAnUnlistedFolderIsListedThroughTheLink) {
    // Refuses to list a folder named locked by returning an errno value and passes other folders
    // on. The folder stays readable on disk, so a link into it can still be resolved and its photo
    // statted.
    struct Fs : WalkFs {
        int list_dir(const std::string& path, std::vector<Entry>& out, const WantStat& want) override {
            if (path.ends_with("/locked")) return EACCES;
            return WalkFs::list_dir(path, out, want);
        }
    } fs_layer;
    quillo_test::TempDir dir;
    touch(dir / "locked/IMG_1.jpg", "12345");
    fs::create_symlink(dir / "locked/IMG_1.jpg", dir / "a.jpg");
    fs::create_symlink(dir / "locked/IMG_1.jpg", dir / "b.jpg");
    const WalkOutcome w = walk_source_checked(dir.path().string(), {}, {}, &fs_layer);
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].path, (dir / "locked/IMG_1.jpg").string());
    EXPECT_EQ(w.files[0].rel_dir, "locked");
    EXPECT_EQ(w.files[0].size, 5u);
    // Reaching one photo through a link does not make its folder readable: the failed listing is
    // still reported.
    EXPECT_EQ(w.unreadable.size(), 1u);
    EXPECT_TRUE(w.skipped.empty());
}

TEST(FolderWalk, RootGivenWithTrailingSlashKeepsSinglePathSeparators) {
    quillo_test::TempDir dir;
    touch(dir / "d/IMG_1.jpg");
    const WalkOutcome w = walk_source_checked(dir.path().string() + "/", {});
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].path, dir.path().string() + "/d/IMG_1.jpg");
    EXPECT_EQ(w.files[0].rel_dir, "d");
}

// Both walks give an empty file list, so only root_error tells them apart. A caller has to look at
// it before it takes an empty list for a folder without photos.
TEST(FolderWalk, MissingRootIsARootErrorNotAnEmptyFolder) {
    quillo_test::TempDir dir;
    const WalkOutcome missing = walk_source_checked((dir / "nope").string(), {});
    ASSERT_NE(missing.root_error(), nullptr);
    EXPECT_EQ(missing.root_error()->kind, quillo_core::source_health::IoClass::NotFound);
    EXPECT_EQ(missing.root_error()->path, (dir / "nope").string());
    EXPECT_TRUE(missing.files.empty());

    const WalkOutcome empty = walk_source_checked(dir.path().string(), {});
    EXPECT_EQ(empty.root_error(), nullptr);
    EXPECT_TRUE(empty.files.empty());
}

// Names that are not UTF-8 come out as text that reads back to their exact
// bytes, whether they lie below the root or in the root itself.
TEST(FolderWalk, NonUtf8NamesKeepTheirBytesInTheirTexts) {
    using quillo_core::path_text::path_bytes;
    using quillo_core::path_text::path_text;
    quillo_test::TempDir dir;
    // The byte 0xE9 starts a longer UTF-8 sequence, so with a slash or the end of the text behind
    // it the name cannot be valid UTF-8.
    const std::string root = dir.path().string() + "/r\xE9";
    touch(root + "/caf\xE9/b\xFF.jpg");
    touch(root + "/caf\xE9/b\xFF.xmp", "<xmp/>");
    const WalkOutcome w = walk_source_checked(path_text(root), {path_text("caf\xE9/gone")});
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].path, path_text(root + "/caf\xE9/b\xFF.jpg"));
    // Byte 0xE9 shows up in the text as the code point U+10FFE9, and path_bytes turns it back into
    // the single byte.
    EXPECT_NE(w.files[0].path.find("caf\U0010FFE9"), std::string::npos);
    EXPECT_EQ(path_bytes(w.files[0].path), root + "/caf\xE9/b\xFF.jpg");
    EXPECT_EQ(w.files[0].rel_dir, path_text("caf\xE9"));
    EXPECT_TRUE(w.files[0].sidecar.has_value());
    EXPECT_TRUE(file_stat(w.files[0].path).has_value());
    EXPECT_TRUE(w.unreadable.empty());
}

// Progress is reported after every 500th entry; the root counts, and so do
// directories and ignored files.
TEST(FolderWalk, ProgressEvery500Entries) {
    quillo_test::TempDir dir;
    for (int i = 0; i < 497; ++i) touch(dir / ("f" + std::to_string(i) + ".jpg"));
    touch(dir / "sub/readme.txt");  // root + 497 + sub + readme = 500 entries
    std::vector<std::string> labels;
    const WalkProgress progress = [&](const std::string& label, std::uint64_t at) {
        labels.push_back(label);
        EXPECT_GT(at, 1700000000u);
    };
    // The folder sub stays in place: root, 497 photos and sub make 499 entries, one short of a
    // report.
    fs::remove(dir / "sub/readme.txt");  // 499 entries
    walk_source_checked(dir.path().string(), {}, progress);
    EXPECT_TRUE(labels.empty());

    touch(dir / "sub/readme.txt");  // 500 entries
    walk_source_checked(dir.path().string(), {}, progress);
    // One entry more gives exactly one report. The number of photos in it is left open, because it
    // depends on the order in which the directory lists its entries.
    ASSERT_EQ(labels.size(), 1u);
    // The photo count is of the photos collected when the 500th entry came.
    EXPECT_TRUE(labels[0].starts_with("500 files scanned \u00B7 ")) << labels[0];
    EXPECT_TRUE(labels[0].ends_with(" photos found")) << labels[0];

    labels.clear();
    walk_source_checked(dir.path().string(), {"sub"}, progress);  // excluded: not counted
    EXPECT_TRUE(labels.empty());
}

// A file-system layer that refuses some paths, for the failures CI cannot
// produce as root.
struct RefusingFs : WalkFs {
    std::set<std::string> refuse_list, refuse_lstat;
    int err = EACCES;
    int lstat(const std::string& path, struct ::stat& out) override {
        return refuse_lstat.contains(path) ? err : WalkFs::lstat(path, out);
    }
    int list_dir(const std::string& path, std::vector<Entry>& out, const WantStat& want) override {
        if (refuse_list.contains(path)) return err;
        const int rc = WalkFs::list_dir(path, out, want);
        // A listing can bring the stat result of an entry along with its name. Refusing only in
        // lstat would miss such entries, so the same error is put into stat_err here.
        for (Entry& e : out)
            if (refuse_lstat.contains(path + "/" + e.name)) e.stat_err = err;
        return rc;
    }
};

// A tree of many folders is listed on several threads at once; the lists
// still come out in the order of one depth-first walk in listing order,
// which is the order `find` prints the same tree in, and every photo gets
// the sidecars of its own folder even where another folder holds the same
// names.
TEST(FolderWalk, ManyFoldersComeOutInDepthFirstListingOrderWithTheirOwnSidecars) {
    quillo_test::TempDir dir;
    const fs::path r = dir.path();
    std::map<std::string, std::uint64_t> xmp_size;  // photo path -> its sidecar's size
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            const fs::path d = r / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
            for (int f = 0; f < 12; ++f) {
                touch(d / ("IMG_" + std::to_string(f) + ".jpg"));
                touch(d / ("notes_" + std::to_string(f) + ".txt"));
            }
            // The same sidecar name in every folder, each of its own size.
            const std::string body(static_cast<std::size_t>(1 + a * 6 + b), 'x');
            // Sizes run from 1 to 36 and none repeats: a=2, b=4 gives 1 + 12 + 4 = 17. A sidecar
            // taken from another folder would show by its size.
            touch(d / "IMG_3.xmp", body);
            xmp_size[(d / "IMG_3.jpg").string()] = body.size();
        }
        touch(r / ("a" + std::to_string(a)) / "top.jpg");
    }
    touch(r / "root.jpg");
    fs::create_directories(r / "locked");

    RefusingFs fs_layer;
    fs_layer.refuse_list = {(r / "locked").string(), (r / "a2/b4").string()};
    const WalkOutcome w = walk_source_checked(r.string(), {}, {}, &fs_layer);

    std::vector<std::string> want;
    // find does not sort; it prints entries as the directory hands them out, which is the order
    // wanted. The path stands between single quotes, so a quote in the temporary folder's name
    // would break the command.
    FILE* p = ::popen(("find '" + r.string() + "' -name '*.jpg' -print").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        // find can read a2/b4, as the refusal exists only in fs_layer, so its photos are taken out
        // of the expectation here.
        if (!s.starts_with((r / "a2/b4").string() + "/")) want.push_back(s);
    }
    ASSERT_EQ(::pclose(p), 0);
    std::vector<std::string> got;
    for (const ScannedFile& f : w.files) got.push_back(f.path);
    // Vectors, not sets: this check notices threads whose folders come out in the wrong order.
    EXPECT_EQ(got, want);

    for (const ScannedFile& f : w.files) {
        const auto it = xmp_size.find(f.path);
        if (it == xmp_size.end()) {
            EXPECT_FALSE(f.sidecar.has_value()) << f.path;
            continue;
        }
        ASSERT_TRUE(f.sidecar.has_value()) << f.path;
        EXPECT_EQ(f.sidecar->size, it->second) << f.path;
    }
    std::set<std::string> bad;
    for (const UnreadablePath& u : w.unreadable) bad.insert(u.path);
    EXPECT_EQ(bad, (std::set<std::string>{(r / "locked").string(), (r / "a2/b4").string()}));
    EXPECT_EQ(w.root_error(), nullptr);
}

TEST(FolderWalk, UnreadablePathsAreRecordedAndTheWalkGoesOn) {
    quillo_test::TempDir dir;
    const std::string r = dir.path().string();
    touch(dir / "ok.jpg");
    touch(dir / "secret.jpg");
    touch(dir / "secret.xmp");
    touch(dir / "locked/inside.jpg");
    touch(dir / "open/fine.jpg");
    RefusingFs fs;
    fs.refuse_list = {r + "/locked"};
    fs.refuse_lstat = {r + "/secret.jpg", r + "/secret.xmp"};

    const WalkOutcome w = walk_source_checked(r, {}, {}, &fs);
    EXPECT_EQ(paths_of(w), (std::set<std::string>{r + "/ok.jpg", r + "/open/fine.jpg"}));
    EXPECT_EQ(w.root_error(), nullptr);
    ASSERT_EQ(w.unreadable.size(), 2u);  // the unreadable sidecar is left out silently
    std::set<std::string> bad;
    for (const UnreadablePath& u : w.unreadable) {
        bad.insert(u.path);
        EXPECT_FALSE(u.at_root);
        EXPECT_EQ(u.kind, quillo_core::source_health::IoClass::PermissionDenied);
        EXPECT_FALSE(u.message.empty());
    }
    EXPECT_EQ(bad, (std::set<std::string>{r + "/locked", r + "/secret.jpg"}));

    RefusingFs root_fs;
    root_fs.refuse_list = {r};
    const WalkOutcome at_root = walk_source_checked(r, {}, {}, &root_fs);
    ASSERT_NE(at_root.root_error(), nullptr);
    EXPECT_EQ(at_root.root_error()->kind, quillo_core::source_health::IoClass::PermissionDenied);
    EXPECT_TRUE(at_root.files.empty());
}

// The same failures on the real file system, in a child process that runs
// this test binary with the privileges of "nobody" (root reads everything).
TEST(FolderWalk, RealPermissionDeniedUnderDroppedPrivileges) {
    // The variable marks the child. It walks the folder the parent prepared and returns, so it
    // starts no child of its own.
    if (const char* child_dir = std::getenv("QUILLO_WALK_CHILD_DIR")) {
        const std::string r = child_dir;
        const WalkOutcome w = walk_source_checked(r, {});
        ASSERT_EQ(paths_of(w), (std::set<std::string>{r + "/open.jpg"}));
        ASSERT_EQ(w.unreadable.size(), 1u);
        EXPECT_EQ(w.unreadable[0].path, r + "/locked");
        EXPECT_EQ(w.unreadable[0].kind, quillo_core::source_health::IoClass::PermissionDenied);
        EXPECT_FALSE(w.unreadable[0].at_root);
        const WalkOutcome root = walk_source_checked(r + "/locked", {});
        ASSERT_NE(root.root_error(), nullptr);
        EXPECT_EQ(root.root_error()->kind, quillo_core::source_health::IoClass::PermissionDenied);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is missing";
    quillo_test::TempDir dir;
    touch(dir / "open.jpg");
    touch(dir / "locked/hidden.jpg");
    // Others may enter and read the top folder and read open.jpg, but have no rights on locked.
    // The owner stays root, so the child counts as one of the others.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "open.jpg", fs::perms::owner_all | fs::perms::others_read);
    fs::permissions(dir / "locked", fs::perms::owner_all);
    // Every folder above the temporary folder must be passable for "nobody".
    for (fs::path p = dir.path().parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << p << " is closed to other users";
    }
    // Read in the test process, because inside the shell command /proc/self would name another
    // program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // --clear-groups drops root's extra groups, which could otherwise still grant access. The
    // filter repeats the name of this test, so the two must be renamed together for the child to
    // run the right one.
    const std::string cmd = "QUILLO_WALK_CHILD_DIR='" + dir.path().string() +
                            "' setpriv --reuid=nobody --regid=nogroup --clear-groups '" + self +
                            "' --gtest_filter=FolderWalk.RealPermissionDeniedUnderDroppedPrivileges >/dev/null 2>&1";
    // system returns a wait status, not an exit code. Both macros are needed, so that a child
    // ended by a signal does not pass.
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "child walk failed: " << rc;
}

TEST(FileStat, ReadsTheLinkItselfAndClampsTimesBefore1970) {
    quillo_test::TempDir dir;
    touch(dir / "a.jpg", "12345");
    set_mtime(dir / "a.jpg", 1600000000);
    fs::create_symlink(dir / "a.jpg", dir / "l.jpg");
    const auto a = file_stat_quick((dir / "a.jpg").string());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->mtime, 1600000000u);
    EXPECT_EQ(a->size, 5u);
    const auto l = file_stat((dir / "l.jpg").string());
    ASSERT_TRUE(l.has_value());
    // The link has an inode of its own, and its size is the length of the target path it holds,
    // not the 5 bytes of the photo.
    EXPECT_NE(l->ino, a->ino);
    EXPECT_EQ(l->size, (dir / "a.jpg").string().size());
    EXPECT_FALSE(file_stat_quick((dir / "none.jpg").string()).has_value());

    // One day before 1970. Taken as unsigned, a negative time would turn into one in the far
    // future; the result is 0 instead.
    set_mtime(dir / "a.jpg", -86400);
    EXPECT_EQ(file_stat((dir / "a.jpg").string())->mtime, 0u);
}

TEST(WalkHelpers, RelDirOf) {
    struct Case {
        const char *root, *file, *want;
    };
    // The root must match as whole components: /Rx is not under /R. Dot components and a trailing
    // slash vanish on both sides, so /R/./ with /R/a/./b/x.jpg gives a/b. An empty result stands
    // both for a file directly in the root and for one outside it, so it does not prove where the
    // file lies.
    const Case cases[] = {
        {"/R", "/R/x.jpg", ""},          {"/R", "/R/a/b/x.jpg", "a/b"}, {"/R/", "/R/a/x.jpg", "a"},
        {"/R", "/S/a/x.jpg", ""},        {"/R", "/Rx/a/x.jpg", ""},     {"/R", "x.jpg", ""},
        {"/R/./", "/R/a/./b/x.jpg", "a/b"}, {"R", "R/a/x.jpg", "a"},     {"/R", "/R", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(rel_dir_of(c.root, c.file), c.want) << c.root << " " << c.file;
}

TEST(WalkHelpers, IsExcludedDir) {
    // Two of the entries name no folder and must match nothing, or every folder would be excluded.
    // The match starts at the root, so a/b catches its subfolder a/b/c but not x/a/b.
    const std::vector<std::string> list = {"/a/b/", "", "/", "Photos/Raw"};
    struct Case {
        const char* dir;
        bool want;
    };
    const Case cases[] = {
        {"a/b", true},  {"a/b/c", true},    {"/a/b/", true},       {"a/bc", false},
        {"a", false},   {"A/b", false},     {"Photos/Raw", true},  {"Photos", false},
        {"", false},    {"x/a/b", false},   {"Photos/Raw2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_excluded_dir(c.dir, list), c.want) << c.dir;
    EXPECT_FALSE(is_excluded_dir("a", {}));
}

TEST(WalkHelpers, NormalizeExcludedDir) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // Backslashes count as separators, and empty and dot components are dropped, so the first text
    // gives a/b/c. When nothing remains the result is nullopt. A component of two dots refuses the
    // whole text instead of stepping up, while ..b is an ordinary name.
    const Case cases[] = {
        {"a\\b/./c/", "a/b/c"}, {"a//b", "a/b"},      {"/", std::nullopt}, {"", std::nullopt},
        {"./.", std::nullopt},  {"a/../b", std::nullopt}, {"..", std::nullopt}, {"/x/", "x"},
        {"a/..b", "a/..b"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_excluded_dir(c.text), c.want) << c.text;
}

}  // namespace
