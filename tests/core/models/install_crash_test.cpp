// A process killed while it installs a model leaves the models folder with
// the old or the new version whole, and a revision record that parses.
#include <gtest/gtest.h>

#include <random>

#include "core/models/install.h"
#include "support/kill_child.h"
#include "support/test_support.h"
#include "tests/core/models/archive_fixture.h"

using namespace quillo_core::models;
using namespace models_test;
namespace fs = std::filesystem;

namespace {

constexpr int kKills = 10;

// Two versions of a folder model and of a file model, of a few megabytes so
// that a kill lands inside the unpacking as often as between steps.
struct Versions {
    fs::path folder_zip[2], pak[2];
    Tree folder_tree[2];
    std::string pak_digest[2];
    ResourceSpec folder_spec[2], pak_spec[2];
};

Versions make_versions(const fs::path& dir) {
    Versions v;
    for (int i = 0; i < 2; ++i) {
        const fs::path src = dir / fmt::format("src{}", i);
        const std::string root = "enc.mlmodelc";
        for (int f = 0; f < 3 + i; ++f)
            write_file(src / root / fmt::format("w{}-{}.bin", i, f), noise(1'500'000, 10 * i + f));
        write_file(src / root / "meta/config.json", fmt::format("{{\"v\":{}}}", i));
        v.folder_zip[i] = dir / fmt::format("enc{}.zip", i);
        zip_entries(src, v.folder_zip[i], root);
        v.folder_tree[i] = tree_of(src / root);
        v.folder_spec[i] = resource_for(v.folder_zip[i], "encoder-coreml", "BioCLIP2ImageEncoder.mlmodelc",
                                        std::to_string(i + 1));
        v.pak[i] = dir / fmt::format("det{}.pak", i);
        write_file(v.pak[i], noise(3'000'000, 100 + i));
        v.pak_digest[i] = sha256sum(v.pak[i]);
        v.pak_spec[i] = resource_for(v.pak[i], "detector-onnx", "01ef96.pak", std::to_string(i + 1), Role::Detector);
    }
    return v;
}

// The model is one version whole, and the record parses.
void expect_whole(const Versions& v, const fs::path& models, bool with_folder) {
    if (with_folder) {
        const Tree t = tree_of(models / "BioCLIP2ImageEncoder.mlmodelc");
        EXPECT_TRUE(t == v.folder_tree[0] || t == v.folder_tree[1]) << t.size() << " entries";
    }
    const std::string pak = sha256sum(models / "01ef96.pak");
    EXPECT_TRUE(pak == v.pak_digest[0] || pak == v.pak_digest[1]) << pak;
    auto st = InstalledState::read(models);
    ASSERT_TRUE(st) << st.error().to_string();
}

TEST(InstallCrash, AKilledInstallLeavesTheOldOrTheNewVersionWhole) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const Versions v = make_versions(dir.path());
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(500, 60'000);

    struct Case {
        const char* name;
        std::function<bool(const fs::path& models, bool to_b)> step;
        bool with_folder;
    };
    const Case cases[] = {
        {"install_zip",
         [&](const fs::path& models, bool b) {
             return install_zip(v.folder_zip[b], v.folder_spec[b], models) && install_zip(v.pak[b], v.pak_spec[b], models);
         },
         true},
        {"place",
         [&](const fs::path& models, bool b) {
             // The staged copies are made whole first, as the installer does.
             const fs::path staged = models / ".staging-encoder-coreml", staged_pak = models / ".staging-detector-onnx";
             std::error_code ec;
             fs::remove_all(staged, ec);
             fs::remove_all(staged_pak, ec);
             fs::copy(dir / fmt::format("src{}", int(b)) / "enc.mlmodelc", staged, fs::copy_options::recursive, ec);
             if (ec) return false;
             fs::copy_file(v.pak[b], staged_pak, ec);
             return !ec && place(staged, models / "BioCLIP2ImageEncoder.mlmodelc") &&
                    place(staged_pak, models / "01ef96.pak");
         },
         true},
        {"apply_pending",
         [&](const fs::path& models, bool b) {
             // A deferred version lands under the pending name in one rename.
             std::error_code ec;
             fs::copy_file(v.pak[b], models / ".staging-detector-onnx", fs::copy_options::overwrite_existing, ec);
             if (ec) return false;
             fs::rename(models / ".staging-detector-onnx", pending_path(models / "01ef96.pak"), ec);
             return !ec && apply_pending(models) == 1;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path models = dir / fmt::format("models-{}", c.name);
        ASSERT_TRUE(install_zip(v.folder_zip[0], v.folder_spec[0], models));
        ASSERT_TRUE(install_zip(v.pak[0], v.pak_spec[0], models));
        for (int k = 0; k < kKills; ++k) {
            const int us = delay_us(rng);
            SCOPED_TRACE(fmt::format("kill {} after {} µs", k, us));
            auto killed = quillo_test::kill_while_running(
                    std::chrono::microseconds(us), [] { return true; },
                    [&](bool to_b) { return c.step(models, to_b); });
            ASSERT_TRUE(killed.started);
            ASSERT_TRUE(WIFSIGNALED(killed.status)) << "the child stopped on its own: " << killed.status;
            expect_whole(v, models, c.with_folder);
            // A pending file left behind is whole too: the next start puts it in place.
            if (fs::exists(pending_path(models / "01ef96.pak"))) {
                const std::string p = sha256sum(pending_path(models / "01ef96.pak"));
                EXPECT_TRUE(p == v.pak_digest[0] || p == v.pak_digest[1]);
            }
        }
        // The next install goes through and clears what the kills left.
        ASSERT_TRUE(install_zip(v.folder_zip[1], v.folder_spec[1], models));
        ASSERT_TRUE(install_zip(v.pak[1], v.pak_spec[1], models));
        apply_pending(models);
        EXPECT_EQ(tree_of(models / "BioCLIP2ImageEncoder.mlmodelc"), v.folder_tree[1]);
        EXPECT_EQ(sha256sum(models / "01ef96.pak"), v.pak_digest[1]);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"01ef96.pak", "BioCLIP2ImageEncoder.mlmodelc", "installed.json"}));
    }
}

}  // namespace
