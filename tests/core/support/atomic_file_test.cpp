#include "core/support/atomic_file.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

using namespace quillo_core;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quillo-atomic-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string contents(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : "<unreadable>";
}

// While a deferral is open, each atomic write is in place at once and its
// folder is listed (once, however many files it holds; a link's folder is
// the one of the file it names); writes outside it, or on another thread,
// flush their folders themselves. flush() empties the list.
TEST(AtomicFile, FolderFlushesPutOffWhileDeferredAreListedOncePerFolder) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(t.path / sub);
    ASSERT_TRUE(write_file_atomic(t.path / "c" / "real.txt", "old"));
    fs::create_symlink(t.path / "c" / "real.txt", t.path / "b" / "link.txt");
    ASSERT_TRUE(write_file_atomic(t.path / "a" / "kept.txt", "old"));
    ::chmod((t.path / "a" / "kept.txt").c_str(), 0600);

    struct Case {
        const char* name;
        fs::path target;
        bool replace;
        fs::path written;  // the file holding the bytes
    };
    const std::vector<Case> cases{
        {"a new file", t.path / "a" / "one.txt", false, t.path / "a" / "one.txt"},
        {"a second file of the same folder", t.path / "a" / "two.txt", false, t.path / "a" / "two.txt"},
        {"a replaced file", t.path / "a" / "kept.txt", true, t.path / "a" / "kept.txt"},
        {"through a link", t.path / "b" / "link.txt", true, t.path / "c" / "real.txt"},
    };
    PendingFolderFlushes pending;
    {
        DeferFolderFlushes defer(pending);
        for (const Case& c : cases) {
            auto r = c.replace ? replace_file_atomic(c.target, c.name) : write_file_atomic(c.target, c.name);
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(contents(c.written), c.name) << c.name;
        }
        // Another thread's write is not this thread's to put off.
        std::thread([&] { ASSERT_TRUE(write_file_atomic(t.path / "d" / "other.txt", "x")); }).join();
    }
    ASSERT_TRUE(write_file_atomic(t.path / "d" / "after.txt", "x"));
    EXPECT_EQ(pending.folders(), (std::vector<fs::path>{t.path / "a", t.path / "c"}));
    struct ::stat st {};
    ASSERT_EQ(::lstat((t.path / "a" / "kept.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((t.path / "b" / "link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_TRUE(pending.flush());
    EXPECT_TRUE(pending.folders().empty());

    // Nested deferrals: the inner one collects, the outer one again after it.
    PendingFolderFlushes outer, inner;
    {
        DeferFolderFlushes o(outer);
        {
            DeferFolderFlushes i(inner);
            ASSERT_TRUE(write_file_atomic(t.path / "b" / "inner.txt", "x"));
        }
        ASSERT_TRUE(write_file_atomic(t.path / "d" / "outer.txt", "x"));
    }
    EXPECT_EQ(inner.folders(), std::vector<fs::path>{t.path / "b"});
    EXPECT_EQ(outer.folders(), std::vector<fs::path>{t.path / "d"});
}

// A listed folder that cannot be flushed any more is an error naming it;
// the list is emptied all the same.
TEST(AtomicFile, AFolderThatCannotBeFlushedIsAnError) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    fs::create_directories(t.path / "gone");
    fs::create_directories(t.path / "here");
    PendingFolderFlushes pending;
    {
        DeferFolderFlushes defer(pending);
        ASSERT_TRUE(write_file_atomic(t.path / "gone" / "f.txt", "x"));
        ASSERT_TRUE(write_file_atomic(t.path / "here" / "f.txt", "x"));
    }
    fs::rename(t.path / "gone", t.path / "moved");
    auto r = pending.flush();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find((t.path / "gone").string()), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(pending.folders().empty());
    EXPECT_TRUE(pending.flush());
}

}  // namespace
