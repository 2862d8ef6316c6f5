/*
 * Checks how an application's icon is found and drawn on a Linux desktop, using data folders built
 * for each test. The search runs from an identifier to a desktop entry, from the entry's Icon
 * value to an image file, and from that file to PNG bytes of the wanted size. Each step has its
 * own test, and the last one runs them together. The folders are found through XDG_DATA_HOME and
 * XDG_DATA_DIRS, so a Desktop must be alive while the functions are called.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/system_icon.h"
#include "core/decode/image_source.h"
#include "core/decode/png_encode.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::platform::system_icon {
namespace {

namespace fs = std::filesystem;

void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The return type has to be void because ASSERT_TRUE returns from the function it stands in. A
// failure here therefore ends this helper, not the calling test.
void png(const fs::path& p, std::uint32_t side) {
    // The cast comes first so that the product is computed as size_t and not in 32 bits.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4, 200);
    auto bytes = quillo_core::png_encode::encode_rgba(rgba, side, side);
    ASSERT_TRUE(bytes.has_value());
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                             static_cast<std::streamsize>(bytes->size()));
}

// A home data folder and two system ones, as the desktop lays them out.
struct Desktop {
    // Members are built in this order and later ones read earlier ones: the paths need dir, and
    // each ScopedEnv takes the c_str() of a string that must already exist.
    quillo_test::TempDir dir;
    fs::path home = dir / "home-data", sys1 = dir / "sys1", sys2 = dir / "sys2";
    quillo_test::ScopedEnv data_home{"XDG_DATA_HOME", home.c_str()};
    std::string dirs = sys1.string() + ":" + sys2.string();
    quillo_test::ScopedEnv data_dirs{"XDG_DATA_DIRS", dirs.c_str()};
};

TEST(PathForBundleId, FindsTheDesktopEntryHomeFirst) {
    Desktop d;
    // This entry lies in the last folder searched, so finding it shows that the search goes on
    // past the others.
    spit(d.sys2 / "applications/org.example.Viewer.desktop", "[Desktop Entry]\nName=Viewer\nIcon=viewer\n");
    spit(d.sys1 / "applications/org.example.Both.desktop", "[Desktop Entry]\nIcon=both\n");
    spit(d.home / "applications/org.example.Both.desktop", "[Desktop Entry]\nIcon=both-home\n");
    // Hidden=true makes an entry count as absent although its file is there.
    spit(d.sys1 / "applications/org.example.Gone.desktop", "[Desktop Entry]\nIcon=gone\nHidden=true\n");
    // The file lies one level above "applications", just where "../x" would lead if the identifier
    // were joined to the path unchecked.
    spit(d.sys1 / "x.desktop", "[Desktop Entry]\n");
    struct Case {
        const char* id;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"org.example.Viewer", d.sys2 / "applications/org.example.Viewer.desktop"},
        {"org.example.Both", d.home / "applications/org.example.Both.desktop"},
        {"org.example.Gone", std::nullopt},
        {"org.example.Missing", std::nullopt},
        {"../x", std::nullopt},
        {"sub/x", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = path_for_bundle_id(c.id);
        EXPECT_EQ(got ? std::optional<fs::path>(*got) : std::nullopt, c.want) << c.id;
    }
}

TEST(AppIconFile, TheIconTheEntryNamesAtTheNearestSize) {
    Desktop d;
    png(d.sys1 / "icons/hicolor/64x64/apps/viewer.png", 64);
    png(d.sys2 / "icons/hicolor/256x256/apps/viewer.png", 256);
    png(d.sys2 / "icons/hicolor/scalable/apps/viewer.png", 8);  // not a size folder
    png(d.sys2 / "pixmaps/old.png", 32);
    png(d.dir / "abs/icon.png", 16);
    const fs::path themed = d.dir / "themed.desktop";
    // The value wanted is "viewer". An Icon in an earlier group, a translated Icon[fr] and blanks
    // around the equals sign must not mislead the reader.
    spit(themed, "[Desktop Action x]\nIcon=other\n[Desktop Entry]\nIcon[fr]=autre\nIcon = viewer\n");
    spit(d.dir / "pixmap.desktop", "[Desktop Entry]\nIcon=old\n");
    spit(d.dir / "absolute.desktop", "[Desktop Entry]\nIcon=" + (d.dir / "abs/icon.png").string() + "\n");
    spit(d.dir / "none.desktop", "[Desktop Entry]\nName=x\n");
    // A value with folder parts that is not an absolute path names no icon.
    spit(d.dir / "relative.desktop", "[Desktop Entry]\nIcon=../abs/icon\n");
    struct Case {
        fs::path entry;
        std::uint32_t size;
        std::optional<fs::path> want;
    };
    // The smallest size that is large enough wins, otherwise the largest there is: 48 and 64 take
    // the 64 icon, 65 already takes 256, and 1024 has to make do with 256.
    const Case cases[] = {
        {themed, 48, d.sys1 / "icons/hicolor/64x64/apps/viewer.png"},
        {themed, 64, d.sys1 / "icons/hicolor/64x64/apps/viewer.png"},
        {themed, 65, d.sys2 / "icons/hicolor/256x256/apps/viewer.png"},
        {themed, 1024, d.sys2 / "icons/hicolor/256x256/apps/viewer.png"},
        {d.dir / "pixmap.desktop", 64, d.sys2 / "pixmaps/old.png"},
        {d.dir / "absolute.desktop", 64, d.dir / "abs/icon.png"},
        {d.dir / "none.desktop", 64, std::nullopt},
        {d.dir / "relative.desktop", 64, std::nullopt},
        {d.dir / "missing.desktop", 64, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_icon_file(c.entry, c.size), c.want) << c.entry << " " << c.size;
}

TEST(PngFor, AnInstalledApplicationShowsItsIconFitted) {
    Desktop d;
    // Nothing is installed yet, so neither kind has an image.
    EXPECT_FALSE(png_for(32, IconKind::Photos).has_value());
    EXPECT_FALSE(png_for(32, IconKind::LightroomClassic).has_value());
    spit(d.sys1 / "applications/com.apple.Photos.desktop", "[Desktop Entry]\nIcon=photos\n");
    png(d.sys1 / "icons/hicolor/128x128/apps/photos.png", 128);
    // The second of the Lightroom identifiers, when the first is absent.
    spit(d.sys1 / "applications/com.adobe.LightroomClassicCC.desktop", "[Desktop Entry]\nIcon=lr\n");
    // This icon is smaller than the 32 asked for and lies in pixmaps, outside the theme.
    png(d.sys1 / "pixmaps/lr.png", 24);
    // Icons are shrunk to fit but not enlarged: 128 comes back as 32, while 24 stays 24.
    for (const auto& [kind, side] : {std::pair{IconKind::Photos, 32u}, std::pair{IconKind::LightroomClassic, 24u}}) {
        auto bytes = png_for(32, kind);
        ASSERT_TRUE(bytes.has_value());
        // Decoding the bytes gives the real dimensions and shows that they are a readable image.
        auto image = quillo_core::image_source::decode_content_full(*bytes, true);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, side);
        EXPECT_EQ(image->height, side);
    }
}

}  // namespace
}  // namespace quillo_tauri::platform::system_icon
