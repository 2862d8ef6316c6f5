#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/images/staged_sweep.h"
#include "app/images/thumb_cache.h"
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

// A staged cache file is named so the launch sweep removes it when its
// process dies unpublished; publishing moves the bytes over the target,
// discarding or dropping it removes them and leaves the target alone.
TEST(StagedCacheFile, PublishReplacesDiscardAndDropLeaveTheTarget) {
    quillo_test::TempDir tmp;
    const fs::path target = tmp / "ab" / "cd" / "abcd.jpg";
    const std::vector<std::uint8_t> old_bytes{'o', 'l', 'd'}, new_bytes{'n', 'e', 'w'};
    ASSERT_TRUE(write_cache_file(target, old_bytes));
    auto read = [&] { return read_cache_file(target).value_or(Bytes{}); };

    auto staged = StagedCacheFile::write(target, new_bytes);
    ASSERT_TRUE(staged);
    EXPECT_TRUE(is_staged_cache_name(staged->staged().filename().string())) << staged->staged();
    EXPECT_EQ(read(), old_bytes);
    staged->discard();
    EXPECT_FALSE(fs::exists(staged->staged()));
    EXPECT_FALSE(staged->publish()) << "a discarded file published";
    EXPECT_EQ(read(), old_bytes);

    fs::path dropped_path;
    {
        auto dropped = StagedCacheFile::write(target, new_bytes);
        ASSERT_TRUE(dropped);
        dropped_path = dropped->staged();
        EXPECT_TRUE(fs::exists(dropped_path));
    }
    EXPECT_FALSE(fs::exists(dropped_path));
    EXPECT_EQ(read(), old_bytes);

    auto kept = StagedCacheFile::write(target, new_bytes);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->staged(), dropped_path);
    EXPECT_TRUE(kept->publish());
    EXPECT_EQ(read(), new_bytes);
    EXPECT_FALSE(fs::exists(kept->staged()));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// A process killed between a new photo's commit and its thumbnail taking
// its name leaves the row naming a file that is still staged: the sweep
// gives it its name. A staged file no stored photo names, or whose final
// name is taken, is removed as before.
TEST(StagedSweep, AStoredPhotoGetsTheThumbnailItsKilledRunHadStaged) {
    quillo_test::TempDir tmp;
    const fs::path root = tmp / "thumbnails";
    const fs::path owed = root / "ab" / "cd" / "owed.jpg";
    const fs::path taken = root / "ab" / "cd" / "taken.jpg";
    const fs::path unknown = root / "ab" / "cd" / "unknown.jpg";
    const fs::path staged_owed = root / "ab" / "cd" / ".owed.jpg.next-999999999-1";
    const fs::path staged_taken = root / "ab" / "cd" / ".taken.jpg.next-999999999-2";
    const fs::path staged_unknown = root / "ab" / "cd" / ".unknown.jpg.next-999999999-3";
    const fs::path tmp_owed = root / "ab" / "cd" / ".owed.jpg.tmp-999999999-4-ab";
    for (const auto& p : {staged_owed, staged_taken, staged_unknown, tmp_owed, taken}) touch(p);
    {
        std::ofstream(staged_owed, std::ios::binary | std::ios::trunc) << "staged bytes";
    }
    std::vector<fs::path> asked;
    auto stored = [&](const fs::path& p) {
        asked.push_back(p);
        return p == owed || p == taken;
    };
    std::size_t published = 0;
    EXPECT_EQ(sweep_staged_cache_files(root, stored, &published), 3u);
    EXPECT_EQ(published, 1u);
    ASSERT_TRUE(fs::exists(owed));
    std::ifstream in(owed, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "staged bytes");
    EXPECT_TRUE(fs::exists(taken));
    EXPECT_FALSE(fs::exists(unknown));
    for (const auto& p : {staged_owed, staged_taken, staged_unknown, tmp_owed}) EXPECT_FALSE(fs::exists(p)) << p;
    // Only a replacement with a free final name is worth asking about.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<fs::path>{owed, unknown}));
}
