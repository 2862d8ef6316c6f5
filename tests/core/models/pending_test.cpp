// Staged model files put in place once the file they replace is free.
#include <fstream>

#include <gtest/gtest.h>

#include "core/models/install.h"
#include "support/test_support.h"

using namespace quillo_core::models;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(PendingInstall, PendingFilesArePutInPlace) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path m = dir.path();
    EXPECT_EQ(pending_path(m / "01ef96.pak"), m / "01ef96.pak.pending");
    write(m / "a.usearch", "old");
    write(m / "a.usearch.pending", "new");
    write(m / "b.onnx.pending", "fresh");  // nothing to replace
    fs::create_directories(m / "dir.pending");  // a folder is not a pending file
    fs::create_directories(m / "c.mlmodelc");
    write(m / "c.mlmodelc" / "x", "old");
    write(m / "c.mlmodelc.pending", "file now");  // a folder target is replaced whole

    EXPECT_EQ(pending_in(m), (std::vector<fs::path>{m / "a.usearch.pending", m / "b.onnx.pending",
                                                    m / "c.mlmodelc.pending"}));
    EXPECT_EQ(apply_pending(m), 3u);
    EXPECT_EQ(read(m / "a.usearch"), "new");
    EXPECT_EQ(read(m / "b.onnx"), "fresh");
    EXPECT_EQ(read(m / "c.mlmodelc"), "file now");
    EXPECT_TRUE(fs::is_directory(m / "dir.pending"));
    EXPECT_TRUE(pending_in(m).empty());
    EXPECT_EQ(apply_pending(m), 0u);
    EXPECT_EQ(apply_pending(m / "missing"), 0u);
}

TEST(PendingInstall, AFailedRenameKeepsTheInstalledModel) {
    struct Case {
        const char* name;
        bool folder;  // the installed model is a folder
    };
    for (const Case c : {Case{"file", false}, Case{"folder", true}}) {
        SCOPED_TRACE(c.name);
        quillo_test::IsolatedHome home;
        quillo_test::TempDir dir;
        const fs::path m = dir.path();
        const fs::path installed = m / "a.onnx";
        const fs::path probe_file = c.folder ? installed / "x" : installed;
        if (c.folder) fs::create_directories(installed);
        write(probe_file, "old");
        write(m / "a.onnx.pending", "new");
        // The pending file is gone when its turn comes (another run took it):
        // the rename fails, and the installed model must still be there.
        detail::set_apply_pending_probe([](const fs::path& pending) { fs::remove(pending); });
        EXPECT_EQ(apply_pending(m), 0u);
        detail::set_apply_pending_probe({});
        EXPECT_EQ(read(probe_file), "old");
        // Nothing is left beside it.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(m)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"a.onnx"});
    }
}
