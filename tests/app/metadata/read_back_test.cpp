// The metadata read-back workers over real files: a photo whose file is
// gone has no entry, the sidecar's GPS wins over the file's EXIF position,
// and the sidecar's rating and label win over the file's. The EXIF GPS is
// written by exiftool, an independent writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/metadata/read_back.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quillo_tauri::server::read_back_photos;
using quillo_tauri::server::ReadBackItem;

TEST(ReadBack, EachReadableFileGivesItsFactsSidecarFirst) {
    const fs::path eagle = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
    quillo_test::TempDir tmp;
    for (const char* name : {"a.jpg", "b.jpg"}) fs::copy_file(eagle, tmp / name);
    const std::string cmd = "exiftool -q -overwrite_original -GPSLatitude=10.5 -GPSLatitudeRef=N -GPSLongitude=20.25 "
                            "-GPSLongitudeRef=E -Rating=2 " +
                            (tmp / "a.jpg").string() + " " + (tmp / "b.jpg").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // b's sidecar moves it and rates it; a has no sidecar.
    std::ofstream(tmp / "b.xmp")
        << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmp:Rating=\"5\" xmp:Label=\"Green\" "
           "exif:GPSLatitude=\"48,51.396000N\" exif:GPSLongitude=\"2,21.132000E\"/></rdf:RDF></x:xmpmeta>";

    const std::vector<ReadBackItem> items = {
        {"a", (tmp / "a.jpg").string()}, {"gone", (tmp / "gone.jpg").string()}, {"b", (tmp / "b.jpg").string()}};
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(workers);
        const auto found = read_back_photos(items, workers);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_FALSE(found.contains("gone"));

        const auto& a = found.at("a");
        ASSERT_TRUE(a.meta.lat && a.meta.lon);
        EXPECT_NEAR(*a.meta.lat, 10.5, 1e-4);
        EXPECT_NEAR(*a.meta.lon, 20.25, 1e-4);
        EXPECT_EQ(a.meta.rating, 2u);
        EXPECT_EQ(a.meta.camera_make, "PENTAX");
        EXPECT_EQ(a.color_label, std::nullopt);

        const auto& b = found.at("b");
        ASSERT_TRUE(b.meta.lat && b.meta.lon);
        EXPECT_NEAR(*b.meta.lat, 48.8566, 1e-4);
        EXPECT_NEAR(*b.meta.lon, 2.3522, 1e-4);
        EXPECT_EQ(b.meta.rating, 5u);
        EXPECT_EQ(b.color_label, "green");
    }
}

// A camera RAW with a sidecar exiftool wrote (element form, as other
// programs write it): the sidecar's rating, label and GPS, the RAW's camera.
TEST(ReadBack, RawWithSidecarWrittenByExiftool) {
    const fs::path cr2 = quillo_test::fixtures_dir() / "files" / "IMG_5952.CR2";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({cr2}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
    quillo_test::TempDir tmp;
    fs::copy_file(cr2, tmp / "IMG_5952.CR2");
    const std::string cmd = "cd " + tmp.path().string() +
                            " && exiftool -q -o IMG_5952.xmp -XMP-xmp:Rating=3 -XMP-xmp:Label=Purple "
                            "-XMP-exif:GPSLatitude=48.8566 -XMP-exif:GPSLongitude=2.3522 IMG_5952.CR2";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<ReadBackItem> items = {{"raw", (tmp / "IMG_5952.CR2").string()}};
    const auto found = read_back_photos(items, 2);
    ASSERT_EQ(found.size(), 1u);
    const auto& raw = found.at("raw");
    EXPECT_EQ(raw.meta.camera_make, "Canon");
    EXPECT_EQ(raw.meta.rating, 3u);
    EXPECT_EQ(raw.color_label, "purple");
    ASSERT_TRUE(raw.meta.lat && raw.meta.lon);
    EXPECT_NEAR(*raw.meta.lat, 48.8566, 1e-4);
    EXPECT_NEAR(*raw.meta.lon, 2.3522, 1e-4);
}

}  // namespace
