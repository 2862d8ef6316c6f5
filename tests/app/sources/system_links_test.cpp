// GET /system-icon and POST /open-external over HTTP, and the choice of the
// folder icon file.
#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/images/images_state.h"
#include "app/platform/system_icon.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/test_support.h"


namespace fs = std::filesystem;
namespace icon = quillo_tauri::platform::system_icon;
using quillo_tauri::platform::RecordingLauncher;

namespace {

using quillo_test::command_output;

// The fixture keeps its own reference to the launcher it puts in the server state, so a test can
// read back which links a request started and can make the next start fail.
struct SystemLinks : quillo_test::batch::BatchFixture {
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    void SetUp() override {
        // The base set-up runs first, so nothing it does to the state can replace the recording
        // launcher afterwards.
        BatchFixture::SetUp();
        state.images->launcher = launcher;
    }
};

}  // namespace

TEST(SystemIcon, NearestLargerSizeElseLargest) {
    quillo_test::TempDir t;
    // 32x64 is a trap for the size match. Read as 32 it would win the request for 17, and read as
    // 64 it would win the request for 64, yet both go to a square directory.
    for (const char* s : {"16x16", "48x48", "256x256", "32x64"}) {
        fs::create_directories(t / "Adwaita" / s / "places");
        std::ofstream(t / "Adwaita" / s / "places" / "folder.png") << "png";
    }
    fs::create_directories(t / "Adwaita/512x512/places");  // no folder icon there
    const std::vector<fs::path> roots = {t / "Adwaita"};
    EXPECT_EQ(icon::folder_icon_file(roots, 16), t / "Adwaita/16x16/places/folder.png");
    // 17 is one above 16, so the nearest smaller icon is passed over for the next larger one, 48.
    EXPECT_EQ(icon::folder_icon_file(roots, 17), t / "Adwaita/48x48/places/folder.png");
    EXPECT_EQ(icon::folder_icon_file(roots, 64), t / "Adwaita/256x256/places/folder.png");
    // The 512x512 directory exists but holds no folder.png, so the choice rests on the file and
    // falls back to the largest size that has one.
    EXPECT_EQ(icon::folder_icon_file(roots, 512), t / "Adwaita/256x256/places/folder.png");
    EXPECT_FALSE(icon::folder_icon_file({t / "none"}, 64));
}

TEST_F(SystemLinks, SystemIconRoute) {
    const bool have_theme = fs::exists("/usr/share/icons/Adwaita/48x48/places/folder.png");
    const bool have_tools = command_output({"pngcheck", "-h"}).has_value() || command_output({"identify", "-version"}).has_value();
    auto server = quillo_test::serve_routes(state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);

    // Kinds match by exact case, and a missing kind gets the same 400 as an unknown one. A known
    // kind without an icon is a 404 instead.
    const struct {
        const char* query;
        long status;
        const char* text;
    } refusals[] = {
        {"kind=Apple", 400, "kind must be apple|lightroom|folder"},
        {"", 400, "kind must be apple|lightroom|folder"},
        {"kind=apple", 404, "no system icon"},
        {"kind=lightroom&size=128", 404, "no system icon"},
    };
    for (const auto& c : refusals) {
        auto r = client.request("GET", std::string("/system-icon?") + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.text) << c.query;
    }
    // A negative size is refused, while a small positive one such as 8 is raised to the minimum
    // below.
    EXPECT_EQ(client.request("GET", "/system-icon?kind=folder&size=-3").status, 400);

    // The skip comes after the refusals, so those are checked even on a machine without the theme.
    if (!have_theme || !have_tools) GTEST_SKIP() << "adwaita-icon-theme, pngcheck or ImageMagick missing";
    quillo_test::TempDir t;
    // The bound is the size after clamping to 16..512: 8 becomes 16, 4096 becomes 512, 48 and 100
    // pass unchanged, and no size means 64.
    const struct {
        const char* size;
        unsigned bound;
    } sizes[] = {{"", 64}, {"&size=8", 16}, {"&size=100", 100}, {"&size=4096", 512}, {"&size=48", 48}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.size);
        auto r = client.request("GET", std::string("/system-icon?kind=folder") + c.size);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "image/png");
        EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
        const fs::path f = t / "icon.png";
        // The unnamed stream closes at the end of the statement, so the whole file is on disk
        // before the tools read it.
        std::ofstream(f, std::ios::binary) << r.body;
        EXPECT_TRUE(command_output({"pngcheck", "-q", f.string()})) << "pngcheck refused the icon";
        const auto dims = command_output({"identify", "-format", "%w %h", f.string()});
        ASSERT_TRUE(dims);
        unsigned w = 0, h = 0;
        ASSERT_EQ(std::sscanf(dims->c_str(), "%u %u", &w, &h), 2);
        EXPECT_LE(w, c.bound);
        EXPECT_LE(h, c.bound);
        EXPECT_EQ(std::max(w, h), c.bound);  // the theme has a larger size to fit down
    }
}

TEST_F(SystemLinks, OpenExternalRoute) {
    auto server = quillo_test::serve_routes(state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    auto post = [&](const std::string& body) {
        return client.request("POST", "/open-external", {"Content-Type: application/json"}, body);
    };
    // The refused links have another scheme, no host, or a dash before the scheme. None of them
    // may show up in the launcher's list checked after the loop.
    const struct {
        const char* body;
        long status;
        const char* reply;
    } cases[] = {
        {R"({"url":"  https://example.org/a b  "})", 200, R"({"ok":true})"},
        {R"({"url":"file:///etc/passwd"})", 400, R"({"error":"only http(s) URLs allowed","ok":false})"},
        {R"({"url":"https://"})", 400, R"({"error":"only http(s) URLs allowed","ok":false})"},
        {R"({"url":"-https://example.org"})", 400, R"({"error":"only http(s) URLs allowed","ok":false})"},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // Only the accepted link was started, trimmed and normalised.
    EXPECT_EQ(launcher->urls(), (std::vector<std::string>{"https://example.org/a%20b"}));
    // A body without a url is a 422, apart from the 400 for a url that is present but not allowed.
    EXPECT_EQ(post(R"({})").status, 422);

    // The link is valid this time, so the 500 comes from the launch itself, and the launcher's
    // message is passed on as the error.
    launcher->fail_urls("No such file or directory");
    auto r = post(R"({"url":"http://example.org"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"No such file or directory","ok":false})");
}
