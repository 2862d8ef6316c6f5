#include "app/images/export_render.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/images/thumb_cache.h"
#include "core/decode/image_source.h"
#include "tests/app/images/image_fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace quillo_tauri::server;
using quillo_test::images::make_jpeg;

namespace {

class ExportRender : public ::testing::Test {
protected:
    // The scratch folder stands for the system's temporary folder, so the
    // tests can see that an export leaves nothing there.
    bool scratch_empty() const { return fs::is_empty(scratch); }

    quillo_test::TempDir dir;
    fs::path tmp = dir.path();
    fs::path scratch = make_scratch(tmp);
    quillo_test::ScopedEnv tmpdir{"TMPDIR", scratch.c_str()};

private:
    static fs::path make_scratch(const fs::path& root) {
        fs::create_directories(root / "tmpdir");
        return root / "tmpdir";
    }
};

TEST_F(ExportRender, DrawsTheOriginalAtTheAskedSideAndLeavesNothingBehind) {
    const fs::path photo = tmp / "photo.jpg";
    ASSERT_TRUE(images::write_cache_file(photo, make_jpeg(3000, 2000)));
    ExportPhotoFacts facts;
    facts.lr_path = photo.string();
    auto got = render_export_image("fp:1", facts, {}, 1600);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, 1600u);
    const auto decoded = quillo_core::image_source::decode_content_full(got->first);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::max(decoded->width, decoded->height), 1600u);
    EXPECT_TRUE(scratch_empty());
}

TEST_F(ExportRender, GivesNothingWithoutASource) {
    const fs::path photo = tmp / "photo.jpg";
    ASSERT_TRUE(images::write_cache_file(photo, make_jpeg(800, 600)));
    // A PhotoLab frame whose rendering is gone: the unedited file is not a
    // stand-in for it.
    ExportPhotoFacts dxo;
    dxo.lr_path = photo.string();
    dxo.dxo_sig = "photo.jpg|1|1";
    EXPECT_FALSE(render_export_image("fp:2", dxo, {}, 2048));
    // No file and no preview.
    EXPECT_FALSE(render_export_image("fp:3", ExportPhotoFacts{}, {}, 2048));
    ExportPhotoFacts missing;
    missing.lr_path = (tmp / "gone.jpg").string();
    EXPECT_FALSE(render_export_image("fp:4", missing, {}, 2048));
    EXPECT_TRUE(scratch_empty());
}

}  // namespace
