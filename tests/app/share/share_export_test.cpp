// Image export: the edge parameter, the refusals and their order, renditions
// of real JPEG files read back by exiftool, and the temporary folders each
// export leaves behind (none).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app/share/share_export.h"
#include "support/test_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/decode/image_source/cjpeg_quadrants.h"

namespace se = quillo_tauri::server::share_export;

namespace {

// Checks image export from the inside out: first the parsing of the edge text alone, then the HTTP
// route on real files. The route test points TMPDIR at an empty folder before the server starts,
// sends refusals, single exports and parallel ones, and last looks whether that folder is empty
// again. Sizes are read from the returned bytes with exiftool, so the long edge header is checked
// against the picture itself.
TEST(ExportEdge, Texts) {
    // Numbers that parse are clamped to 1600 through 4096: 100 becomes 1600 and 99999 becomes
    // 4096. Blanks around the number and one leading plus are accepted. The largest 32-bit value,
    // 4294967295, is still clamped, but 4294967296 no longer fits and gives no edge at all, like
    // text that is no number.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> cases = {
        {"100", 1600},        {"99999", 4096}, {"+2000", 2000}, {" 2000 ", 2000}, {"4096", 4096},
        {"4294967295", 4096}, {"-5", {}},      {"abc", {}},     {"4294967296", {}}, {"", {}},
        {"  ", {}},           {"+", {}},       {"-", {}},       {"++5", {}},      {"20 00", {}},
        {std::nullopt, {}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text.value_or("(absent)"));
        EXPECT_EQ(se::export_edge(text ? std::optional<std::string_view>(*text) : std::nullopt), want);
    }
}

// Width and height as exiftool reads them from JPEG bytes.
std::pair<int, int> exif_size(const quillo_test::TempDir& tmp, const std::string& bytes) {
    const auto path = tmp / "read_back.jpg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before exiftool opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    const auto out = quillo_test::command_output({"exiftool", "-s3", "-ImageWidth", "-ImageHeight", path.string()});
    if (!out) return {0, 0};
    int w = 0, h = 0;
    // With -s3 exiftool prints bare values, one per line; %d skips the line break between them.
    std::sscanf(out->c_str(), "%d %d", &w, &h);
    return {w, h};
}

using ShareExportRoute = quillo_test::batch::BatchFixture;

TEST_F(ShareExportRoute, RefusalsRenditionsAndNoLeftovers) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    quillo_test::TempDir tmp;
    // Only temporary files belong in here. The test's own pictures and read_back.jpg sit one level
    // up, so they don't disturb the final emptiness check.
    const auto scratch = tmp / "scratch";
    std::filesystem::create_directories(scratch);
    quillo_test::ScopedEnv tmpdir("TMPDIR", scratch.c_str());
    ASSERT_TRUE(cjpeg_quadrants::write(tmp / "big.jpg", 3000, 2000));
    ASSERT_TRUE(cjpeg_quadrants::write(tmp / "small.jpg", 800, 600));
    // "gone" has a row but its file is never written, which sets it apart from an id with no row.
    exec(fmt::format("INSERT INTO images (lr_id, lr_path) VALUES ('big', '{}'), ('small', '{}'), ('gone', '{}')",
                     (tmp / "big.jpg").string(), (tmp / "small.jpg").string(), (tmp / "none.jpg").string()));

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    struct Refusal {
        const char* path;
        unsigned status;
        const char* error;
    };
    // The order shows in the pairs: a bad edge wins over an unknown image, and ids starting with
    // ap:, gp: or lc: (%3A is the colon) answer no_larger_source although no such row exists,
    // where a plain unknown id answers no_image.
    for (const Refusal& k : std::vector<Refusal>{{"/export-image/unknown?edge=abc", 400, "edge"},
                                                 {"/export-image/unknown", 400, "edge"},
                                                 {"/export-image/ap%3A?edge=2000", 404, "no_larger_source"},
                                                 {"/export-image/gp%3Ax?edge=2000", 404, "no_larger_source"},
                                                 {"/export-image/lc%3Ay?edge=2000", 404, "no_larger_source"},
                                                 {"/export-image/unknown?edge=2000", 404, "no_image"},
                                                 {"/export-image/gone?edge=2000", 404, "no_larger_source"}}) {
        SCOPED_TRACE(k.path);
        auto r = client.get(k.path);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, nlohmann::json({{"error", k.error}}).dump());
    }

    auto big = client.get("/export-image/big?edge=%2B2000");
    ASSERT_EQ(big.status, 200) << big.body;
    EXPECT_EQ(big.header("content-type"), "image/jpeg");
    EXPECT_EQ(big.header("cache-control"), "no-store");
    EXPECT_EQ(big.header("x-quillo-long-edge"), "2000");
    // The source is 3000 by 2000, so its width is the long edge and shrinks to 2000.
    EXPECT_EQ(exif_size(tmp, big.body).first, 2000);

    // A photo smaller than the edge asked for is answered as it is.
    auto small = client.get("/export-image/small?edge=100");
    ASSERT_EQ(small.status, 200) << small.body;
    const auto [w, h] = exif_size(tmp, small.body);
    // Edge 100 is raised to 1600, which the 800 by 600 source doesn't reach; the header must give
    // the size really sent, not the edge used.
    EXPECT_EQ(small.header("x-quillo-long-edge"), std::to_string(std::max(w, h)));
    EXPECT_LE(std::max(w, h), 1600);

    // Concurrent exports, each in a folder of its own, leave nothing behind.
    std::vector<std::thread> threads;
    // The threads only count successes; the expectation is made on the main thread after the
    // joins.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            quillo_test::Client c(served.port);
            if (c.get("/export-image/big?edge=1600").status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    // Must follow the joins, since a running export may still hold its folder. It covers the
    // earlier single exports too.
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

}  // namespace
