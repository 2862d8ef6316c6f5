// Thumbnails of real photos, checked by ImageMagick's `identify`. Runs when
// the sample photos are present: the Debian darknet pictures in the
// fixtures cache, and the eight EXIF orientation samples of Debian's
// golang-github-rwcarlsen-goexif-dev, fetched by tools/fetch-fixtures.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/decode/image_source/photo_files.h"

#include "app/images/thumb_cache.h"
#include "core/decode/image_source.h"
#include "tests/support/test_support.h"

extern char** environ;

using namespace quillo_tauri::server::images;

namespace {

// Standard output of a command run with an argument vector.
std::optional<std::string> run(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::optional<Frame> thumbnail_frame(const fs::path& photo, const fs::path& out) {
    auto bytes = read_cache_file(photo);
    if (!bytes) return std::nullopt;
    auto frame = quillo_core::image_source::decode_image_bytes(*bytes, photo.string());
    if (!frame) return std::nullopt;
    auto jpeg = encode_thumb_from_rgba(frame->rgba, frame->width, frame->height, 800);
    if (!jpeg || !write_cache_file(out, *jpeg)) return std::nullopt;
    return decode_jpeg_rgba(*jpeg);
}

TEST(RealPhotos, DarknetThumbnailsOpenInIdentify) {
    const fs::path dir = quillo_test::fixtures_dir() / "darknet";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({dir / "eagle.jpg"}, "run tools/fetch_detector_data"));
    QUILLO_NEED_FIXTURES(run({"identify", "-version"}) ? std::nullopt
                                                      : std::optional<std::string>("identify missing: run scripts/bootstrap"));
    quillo_test::TempDir tmp;
    int seen = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".jpg") continue;
        const fs::path out = tmp / e.path().filename().string();
        auto t = thumbnail_frame(e.path(), out);
        ASSERT_TRUE(t) << e.path();
        auto dims = run({"identify", "-format", "%w %h %m", out.string()});
        ASSERT_TRUE(dims) << out;
        EXPECT_EQ(*dims, fmt::format("{} {} JPEG", t->width, t->height)) << e.path();
        EXPECT_LE(std::min(t->width, t->height), 800u);
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// The eight orientation samples show the same upright picture once turned.
TEST(RealPhotos, OrientationSamplesComeOutUpright) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    quillo_test::TempDir tmp;
    auto ref = thumbnail_frame(fs::path(dir) / "f1-exif.jpg", tmp / "f1.jpg");
    ASSERT_TRUE(ref);
    for (int i = 2; i <= 8; ++i) {
        const std::string name = fmt::format("f{}-exif.jpg", i);
        auto t = thumbnail_frame(fs::path(dir) / name, tmp / name);
        ASSERT_TRUE(t) << name;
        ASSERT_EQ(t->width, ref->width) << name;
        ASSERT_EQ(t->height, ref->height) << name;
        double diff = 0;
        for (std::size_t k = 0; k < t->rgba.size(); ++k) diff += std::abs(int(t->rgba[k]) - int(ref->rgba[k]));
        EXPECT_LT(diff / static_cast<double>(t->rgba.size()), 12.0) << name;
    }
}

}  // namespace
