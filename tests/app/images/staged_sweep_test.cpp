#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "app/images/staged_sweep.h"
#include "support/test_support.h"

using namespace quillo_tauri::server::images;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

}  // namespace

TEST(StagedSweep, RecognisesOnlyOurStagingNames) {
    struct Row {
        const char* name;
        bool staged;
    };
    const Row rows[] = {
        {".abcd.jpg.next-4242-0", true},
        {".abcd.jpg.next-1-17", true},
        {".abcd.jpg.tmp-4242-3-9f0a", true},
        {"abcd.jpg", false},
        {"abcd.jpg.next-4242-0", false},       // not hidden
        {".abcd.png.next-4242-0", false},      // not a cache JPEG
        {".abcd.jpg.next-4242", false},        // no counter
        {".abcd.jpg.next-42x-0", false},
        {".abcd.jpg.next-4242-0~", false},
        {".abcd.jpg.tmp-4242-3", false},       // no random tail
        {".abcd.jpg.tmp-4242-3-XYZ", false},
        {".jpg.next-1-1", false},              // no key
        {".abcd.jpg", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_staged_cache_name(r.name), r.staged) << r.name;
}

TEST(StagedSweep, RemovesStagedFilesOfEarlierRunsAndNothingElse) {
    quillo_test::TempDir tmp;
    const fs::path root = tmp / "thumbnails";
    const std::string own = std::to_string(::getpid());
    const fs::path gone[] = {
        root / "ab" / "cd" / ".abcd.jpg.next-999999999-3",
        root / "display" / "ab" / "cd" / ".abcd.jpg.tmp-999999999-0-1f",
        root / "xs" / "ab" / "cd" / ".abcd.jpg.next-999999999-0",
    };
    const fs::path kept[] = {
        root / "ab" / "cd" / "abcd.jpg",
        root / "display" / "ab" / "cd" / "abcd.jpg",
        root / "ab" / "cd" / (".abcd.jpg.next-" + own + "-1"),  // a live write of this process
        root / "ab" / "cd" / "notes.next-1-2",
        root / "a" / "b" / "c" / "d" / ".x.jpg.next-999999999-1",  // deeper than the cache lays files
        tmp / "elsewhere" / ".abcd.jpg.next-999999999-3",             // outside the thumbnail folder
    };
    for (const auto& p : gone) touch(p);
    for (const auto& p : kept) touch(p);
    // A link named like a staged file: the link may go, its target stays.
    const fs::path target = tmp / "elsewhere" / "precious.jpg";
    touch(target);
    fs::create_symlink(target, root / "ab" / "cd" / ".link.jpg.next-999999999-5");
    fs::create_directories(root / "ab" / "cd" / ".dir.jpg.next-999999999-6");

    EXPECT_EQ(sweep_staged_cache_files(root), std::size(gone));
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_directory(root / "ab" / "cd" / ".dir.jpg.next-999999999-6"));
    EXPECT_EQ(sweep_staged_cache_files(tmp / "missing"), 0u);
}
