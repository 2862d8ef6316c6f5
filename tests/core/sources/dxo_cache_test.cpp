/*
 * Checks how PhotoLab cache folders are located, how a photo's rendering is picked from them, and
 * how a picture is decoded in the right orientation. The root tests use literal paths and folders
 * made under a temporary directory, while the preview and orientation tests start external
 * programs to produce real images. A rendering's file time is weighed against the sidecar's edit
 * time, so the times stamped by the helpers decide which results are expected to be current or
 * stale. Tests that need ImageMagick skip themselves when `convert` cannot be run.
 */
#include "core/sources/dxo_cache.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

// POSIX leaves it to the program to declare this array; run() passes it on so that the child gets
// the same environment as the test.
extern char** environ;

namespace dxo_cache = quillo_core::dxo_cache;
namespace dop = quillo_core::dop;
namespace fs = std::filesystem;
using quillo_test::TempDir;

namespace {

// Runs a command from its argument vector; true when it exits 0.
bool run(std::vector<std::string> args) {
    // posix_spawnp wants a null-terminated array of mutable char pointers. They point into the
    // strings of `args`, which is taken by value and outlives the child's start.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the child's standard output is discarded. Its standard error is inherited, so a message
    // from a failing command still reaches the test log.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself, and after a failure there is no child to wait
    // for.
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A child ended by a signal has no exit code, so WIFEXITED has to hold before WEXITSTATUS
    // means anything; such an end counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_imagemagick() { return run({"convert", "-version"}); }

void touch(const fs::path& p, const std::string& when) { ASSERT_TRUE(run({"touch", "-d", when, p.string()})); }

// A real JPEG rendering of w x h at `file`, stamped `when` (UTC).
void rendering(const fs::path& file, const std::string& when, int w = 8, int h = 6) {
    fs::create_directories(file.parent_path());
    // The `jpg:` prefix fixes the output format, which ImageMagick would otherwise derive from the
    // file extension; .OPENTRY names no picture format.
    ASSERT_TRUE(run({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:tomato", "jpg:" + file.string()}));
    // Stamping comes last because writing the file sets its modification time anew.
    touch(file, when);
}

dop::DopVariant variant(std::string uuid, std::string modified) {
    dop::DopVariant v;
    v.uuid = std::move(uuid);
    v.modification_date = std::move(modified);
    return v;
}

// Keeps the given order, which the search tests rely on, and takes each major from the folder's
// own name.
std::vector<dxo_cache::CacheRoot> roots_of(const std::vector<fs::path>& dirs) {
    std::vector<dxo_cache::CacheRoot> out;
    for (const auto& d : dirs) out.push_back({d, dxo_cache::major_of_name(d)});
    return out;
}

}  // namespace

TEST(DxoCacheRoots, MajorOfName) {
    // The major is the number ending the folder name. A last component `Cache`, in any letter
    // case, is passed over for its parent, so "DxO PhotoLab 8/cACHE" gives 8, and a trailing slash
    // changes nothing. A name without digits, or with a number too large for 32 bits such as
    // 99999999999, gives no major.
    const struct {
        const char* path;
        std::optional<std::uint32_t> major;
    } cases[] = {
        {"/c/com.dxo.PhotoLab7", 7u},          {"/c/DxO PhotoLab 8", 8u},
        {"/c/DxO PhotoLab 8/Cache", 8u},       {"/c/DxO PhotoLab 8/cACHE", 8u},
        {"/c/com.dxo.PhotoLab", std::nullopt}, {"/c/PhotoLab99999999999", std::nullopt},
        {"Cache", std::nullopt},               {"/c/com.dxo.PhotoLab12/", 12u},
    };
    for (const auto& c : cases) EXPECT_EQ(dxo_cache::major_of_name(c.path), c.major) << c.path;
}

TEST(DxoCacheRoots, OverrideHomeAndLocalAppData) {
    TempDir t;
    // The override is taken as written: missing folders stay, order stays.
    const auto over = dxo_cache::roots_in("/nowhere/com.dxo.PhotoLab5:/x/com.dxo.PhotoLab9", t.path(), std::nullopt);
    // The colon splits the override into two roots, each with the major read from its own name.
    ASSERT_EQ(over.size(), 2u);
    EXPECT_EQ(over[0], (dxo_cache::CacheRoot{"/nowhere/com.dxo.PhotoLab5", 5u}));
    EXPECT_EQ(over[1], (dxo_cache::CacheRoot{"/x/com.dxo.PhotoLab9", 9u}));

    const fs::path caches = t.path() / "home/Library/Caches";
    // "com.dxo.photolab9" differs in letter case and "other" is unrelated, so neither may turn up
    // among the roots found.
    for (const char* d : {"com.dxo.PhotoLab", "com.dxo.PhotoLab6", "com.dxo.PhotoLab7", "com.dxo.photolab9", "other"})
        fs::create_directories(caches / d);
    // A regular file is no root even when its name fits, so the expected list has no major 8.
    std::ofstream(caches / "com.dxo.PhotoLab8") << "a file";
    const fs::path local = t.path() / "local";
    fs::create_directories(local / "DxO/DxO PhotoLab 6/Cache");  // its Cache folder does not exist for 5
    // Under local-app-data the lower-case spelling is accepted, unlike under Library/Caches.
    // Version 6 yields two roots, its Cache folder and the folder above; this one yields only
    // itself.
    fs::create_directories(local / "DxO/dxo photolab 5");

    // An empty override counts as unset.
    const auto found = dxo_cache::roots_in(std::string(), t.path() / "home", local);
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> got;
    // Paths are compared relative to the temporary folder, whose own name differs between runs.
    for (const auto& r : found) got.emplace_back(r.path.lexically_relative(t.path()).string(), r.major);
    // The highest major comes first and a root without a number last. Major 6 occurs three times
    // and keeps the order home, Cache folder, folder above it.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> want = {
        {"home/Library/Caches/com.dxo.PhotoLab7", 7u},
        {"home/Library/Caches/com.dxo.PhotoLab6", 6u},
        {"local/DxO/DxO PhotoLab 6/Cache", 6u},
        {"local/DxO/DxO PhotoLab 6", 6u},
        {"local/DxO/dxo photolab 5", 5u},
        {"home/Library/Caches/com.dxo.PhotoLab", std::nullopt},
    };
    // Listing order decides between the two home roots of major 6 and 7 only
    // through the sort; equal majors keep home before local-app-data.
    EXPECT_EQ(got, want);
}

TEST(DxoCachePreview, Signature) {
    dxo_cache::CachedPreview p;
    p.path = "/cache/previews/A/1/A1-B.opentry";
    p.size = 2048;
    p.modified = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // The signature joins the bare file name, the size and the whole seconds since the epoch, so
    // moving the cache folder would leave it unchanged.
    EXPECT_EQ(p.sig(), "A1-B.opentry|2048|1700000000");
    // A time before the epoch is written as 0, not as a negative number.
    p.modified = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(p.sig(), "A1-B.opentry|2048|0");
}

// A generated PhotoLab cache in the real layout: two versioned roots, real
// JPEGs under <UUID>-*.OPENTRY names, times set with touch.
TEST(DxoCachePreview, FindsCurrentStaleAndThumbnailRenderings) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    TempDir t;
    const fs::path r6 = t.path() / "com.dxo.PhotoLab6", r7 = t.path() / "com.dxo.PhotoLab7";
    // The root for 7 is listed first, so a result from the 6 root shows that something other than
    // list order decided.
    const auto roots = roots_of({r7, r6});
    // The half second matters for the tolerance: a file stamped 09:59:59.6 is 0.9 seconds older
    // than this and still current, while one stamped 09:59:57 is 3.5 seconds older and stale.
    const std::string edit = "2024-05-01T10:00:00.500Z";

    struct File {
        fs::path path;
        const char* when;
    };
    // All cases share one temporary folder and run in order, so files pile up. A case with an
    // empty `files` list searches what earlier cases wrote: the second u6 case needs both
    // renderings made by the first. Reordering or removing cases can therefore break later ones.
    struct Case {
        const char* name;
        std::string uuid;
        std::vector<File> files;
        std::optional<std::uint32_t> major;
        std::string modified;
        std::optional<std::string> want_file;  // relative to the temp folder
        bool stale = false;
        bool thumbnail = false;
    };
    // Files are spread over two folder levels named after the first and second characters of the
    // uuid, so "A1B2..." goes to `previews/A/1`.
    auto p = [&](const fs::path& root, const char* kind, const std::string& uuid, const std::string& name) {
        return root / kind / uuid.substr(0, 1) / uuid.substr(1, 1) / name;
    };
    const std::string u1 = "A1B2C3D4-0000-4000-8000-000000000001";
    const std::string u2 = "B2B2C3D4-0000-4000-8000-000000000002";
    const std::string u3 = "C3B2C3D4-0000-4000-8000-000000000003";
    const std::string u4 = "D4B2C3D4-0000-4000-8000-000000000004";
    const std::string u5 = "e5b2c3d4-0000-4000-8000-000000000005";
    const std::string u6 = "F6B2C3D4-0000-4000-8000-000000000006";
    // Being current outranks the kind of rendering, and the kind outranks age and root order: with
    // both files stale, the preview of 08:00 in the second root beats the thumbnail of 09:00 in
    // the first. With an edit date that carries an offset there is nothing to compare with, so the
    // 09:59:57 file of u2, stale in the second case, is current later on.
    const std::vector<Case> cases = {
        {"one second before the edit is current",
         u1,
         {{p(r7, "previews", u1, u1 + "-1.OPENTRY"), "2024-05-01 09:59:59.6 UTC"}},
         std::nullopt,
         edit,
         "com.dxo.PhotoLab7/previews/A/1/" + u1 + "-1.OPENTRY"},
        {"three seconds before is stale",
         u2,
         {{p(r7, "previews", u2, u2 + "-1.OPENTRY"), "2024-05-01 09:59:57 UTC"}},
         std::nullopt,
         edit,
         "com.dxo.PhotoLab7/previews/B/2/" + u2 + "-1.OPENTRY",
         true},
        {"a current thumbnail wins over a stale preview",
         u3,
         {{p(r7, "previews", u3, u3 + "-p.OPENTRY"), "2024-05-01 09:00:00 UTC"},
          {p(r6, "Thumbnails", u3, u3 + "-t.OPENTRY"), "2024-05-01 10:00:01 UTC"}},
         std::nullopt,
         edit,
         "com.dxo.PhotoLab6/Thumbnails/C/3/" + u3 + "-t.OPENTRY",
         false,
         true},
        {"a stale preview wins over a newer stale thumbnail",
         u4,
         {{p(r6, "previews", u4, u4 + "-p.OPENTRY"), "2024-05-01 08:00:00 UTC"},
          {p(r7, "thumbnails", u4, u4 + "-t.OPENTRY"), "2024-05-01 09:00:00 UTC"}},
         std::nullopt,
         edit,
         "com.dxo.PhotoLab6/previews/D/4/" + u4 + "-p.OPENTRY",
         true},
        {"lower-case names match the uuid in any case",
         u5,
         {{p(r7, "Previews", u5, u5 + "-x.opentry"), "2024-05-01 10:00:00 UTC"}},
         std::nullopt,
         edit,
         "com.dxo.PhotoLab7/Previews/e/5/" + u5 + "-x.opentry"},
        {"the sidecar's own PhotoLab root is searched first",
         u6,
         {{p(r7, "previews", u6, u6 + "-7.OPENTRY"), "2024-05-01 11:00:00 UTC"},
          {p(r6, "previews", u6, u6 + "-6.OPENTRY"), "2024-05-01 11:00:00 UTC"}},
         6u,
         edit,
         "com.dxo.PhotoLab6/previews/F/6/" + u6 + "-6.OPENTRY"},
        {"without the sidecar's major the given order stands",
         u6,
         {},
         std::nullopt,
         edit,
         "com.dxo.PhotoLab7/previews/F/6/" + u6 + "-7.OPENTRY"},
        {"a time-zone offset means no edit time: the first found is current",
         u2,
         {},
         std::nullopt,
         "2024-05-01T10:00:00+02:00",
         "com.dxo.PhotoLab7/previews/B/2/" + u2 + "-1.OPENTRY"},
        {"other names and extensions do not match",
         "99999999-0000-4000-8000-000000000009",
         {{p(r7, "previews", "99", "99999999-0000-4000-8000-000000000009.jpg"), "2024-05-01 10:00:00 UTC"},
          {p(r7, "previews", "99", "99999999-0000-4000-8000-00000000000-1.OPENTRY"), "2024-05-01 10:00:00 UTC"}},
         std::nullopt,
         edit,
         std::nullopt},
        {"a one-character uuid finds nothing", "A", {}, std::nullopt, edit, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : c.files) rendering(f.path, f.when);
        const auto found = dxo_cache::find_preview(variant(c.uuid, c.modified), c.major, roots);
        // The names that must not match fail in different ways: one is the uuid followed directly
        // by .jpg, the other has a last group one digit short.
        if (!c.want_file) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->preview.path.lexically_relative(t.path()).string(), *c.want_file);
        EXPECT_EQ(found->stale, c.stale);
        EXPECT_EQ(found->preview.thumbnail, c.thumbnail);
        EXPECT_EQ(found->preview.size, fs::file_size(found->preview.path));
        // Four steps up lead from the file over the second-character, first-character and kind
        // folders to the root, as in `root/previews/A/1/file`.
        EXPECT_EQ(found->preview.root_major, dxo_cache::major_of_name(found->preview.path.parent_path()
                                                                          .parent_path()
                                                                          .parent_path()
                                                                          .parent_path()));
    }
}

// Every orientation code against ImageMagick's matching transform.
TEST(DxoCacheOrient, MatchesImageMagickForEveryCode) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    TempDir t;
    const fs::path src = t / "src.png";
    // An asymmetric picture, so every transform gives other pixels.
    ASSERT_TRUE(run({"convert", "-size", "7x4", "gradient:red-blue", "-fill", "lime", "-draw", "point 0,0",
                     "-draw", "point 6,1", src.string()}));
    // Codes 1 to 8 are the EXIF orientations. Code 6 needs a quarter turn clockwise, so the 7x4
    // source comes out as 4x7. Codes 0 and 9 lie outside the range and must leave the picture as
    // it is, hence their empty operation lists.
    const struct {
        std::uint16_t code;
        std::vector<std::string> op;
    } cases[] = {
        {0, {}},
        {1, {}},
        {2, {"-flop"}},
        {3, {"-rotate", "180"}},
        {4, {"-flip"}},
        {5, {"-transpose"}},
        {6, {"-rotate", "90"}},
        {7, {"-transverse"}},
        {8, {"-rotate", "270"}},
        {9, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const fs::path want_file = t / ("want" + std::to_string(c.code) + ".png");
        std::vector<std::string> args = {"convert", src.string()};
        args.insert(args.end(), c.op.begin(), c.op.end());
        args.push_back(want_file.string());
        ASSERT_TRUE(run(args));
        const auto got = dxo_cache::load_oriented(src, c.code);
        // The expected file already has the transform in its pixels, so it is loaded with code 1,
        // which changes nothing. Both pictures thus pass through the same decoder.
        const auto want = dxo_cache::load_oriented(want_file, 1);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(got->width, want->width);
        EXPECT_EQ(got->height, want->height);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole pixel buffers.
        EXPECT_TRUE(got->rgba == want->rgba);
    }
}

TEST(DxoCacheOrient, UnreadableOrUndecodableGivesNothing) {
    TempDir t;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is loaded.
    std::ofstream(t / "junk.OPENTRY") << "not a picture";
    EXPECT_FALSE(dxo_cache::load_oriented(t / "junk.OPENTRY", 1));
    EXPECT_FALSE(dxo_cache::load_oriented(t / "missing.OPENTRY", 1));
}
