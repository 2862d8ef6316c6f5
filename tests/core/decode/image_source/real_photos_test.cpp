// Real photo files from Debian packages (tools/fetch-fixtures), checked
// against exiftool run on the same files at test time.
#include <gtest/gtest.h>

#include <cmath>

#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>

#include "core/decode/image_source/decoder_link.h"
#include "core/decode/image_source/photo_files.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/decode/raw_read.h"
#include "core/inference/decoder_install.h"
#include "support/test_support.h"

namespace img = quillo_core::image_source;
namespace rr = quillo_core::raw_read;
namespace pf = quillo_test::photo_files;
using nlohmann::json;

namespace {

// exiftool's numeric view of a file, tags keyed "Group:Name".
json exiftool(const std::filesystem::path& path) {
    // With -n values come as plain numbers, so an exposure is 0.0025 and not "1/400". -G1 puts the
    // group into each key, which keeps IFD0 apart from the other directories. Error output is
    // dropped because it would mix with the JSON if it were captured.
    std::string out = pf::run("exiftool -n -j -G1 " + pf::shell_quote(path.string()) + " 2>/dev/null");
    // The false turns off exceptions: broken output gives a discarded value, which is not an array
    // and ends up as an empty object below.
    json parsed = json::parse(out, nullptr, false);
    if (!parsed.is_array() || parsed.empty()) return json::object();
    // exiftool prints an array with one object per file, and one file was asked for.
    return parsed[0];
}

// The program's own decoder behind the decoder link, as start-up installs
// it, for one test; the link it replaced comes back afterwards.
class ScopedProgramDecoder {
public:
    // The current link is saved in the initializer list, which runs before the body installs the
    // new one. Saving it in the body after the install would keep the wrong link.
    ScopedProgramDecoder() : saved_(img::decoder_link()) { img::install_decoder(); }
    ~ScopedProgramDecoder() { img::set_decoder_link(saved_); }
    // A copy would restore the saved link a second time, possibly over one installed since.
    ScopedProgramDecoder(const ScopedProgramDecoder&) = delete;
    ScopedProgramDecoder& operator=(const ScopedProgramDecoder&) = delete;

private:
    img::DecoderLink saved_;
};

// The shell prints a path or name for a command it can find and nothing otherwise, so empty output
// means the tool is missing.
bool have_tool(const char* name) { return !pf::run(std::string("command -v ") + name).empty(); }

#define REQUIRE_TOOL(name)                                                                               \
    QUILLO_NEED_FIXTURES(have_tool(name) ? std::nullopt                                                  \
                                         : std::optional<std::string>(std::string(name) + " missing: run " \
                                                                                          "scripts/bootstrap"))

// Reads a tag as text even where exiftool's JSON shows a number, as it does for texts that look
// like one: an ISO of 640 comes back as "640". A missing key, an empty text or a number with a
// fraction gives nullopt.
std::optional<std::string> text_of(const json& j, const char* key) {
    if (!j.contains(key)) return std::nullopt;
    const json& v = j[key];
    if (v.is_string()) {
        // An empty text is an absent field.
        if (v.get<std::string>().empty()) return std::nullopt;
        return v.get<std::string>();
    }
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return std::nullopt;
}

// Does not convert texts: a tag that exiftool reports as a string counts as absent.
std::optional<double> number_of(const json& j, const char* key) {
    if (j.contains(key) && j[key].is_number()) return j[key].get<double>();
    return std::nullopt;
}

// What our record must say, derived from exiftool's reading of the file.
// `unlike` names facts where our rules knowingly part from exiftool's.
void expect_matches_exiftool(const img::PhotoMeta& m, const json& x, std::string_view unlike = "") {
    EXPECT_EQ(m.camera_make, text_of(x, "IFD0:Make"));
    EXPECT_EQ(m.camera_model, text_of(x, "IFD0:Model"));
    EXPECT_EQ(m.lens, text_of(x, "ExifIFD:LensModel"));
    EXPECT_EQ(m.iso, text_of(x, "ExifIFD:ISO"));
    std::optional<std::string> captured;
    // The branch is chosen by the presence of DateTimeOriginal, not by whether it parses. An
    // unreadable one leaves the date absent and ModifyDate unused, the same rule the reader
    // follows. Each date takes its own sub-second tag.
    if (auto dto = text_of(x, "ExifIFD:DateTimeOriginal")) {
        if (auto n = img::normalize_exif_datetime(*dto)) {
            auto sub = text_of(x, "ExifIFD:SubSecTimeOriginal");
            captured = img::with_subsec(*n, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
        }
    } else if (auto dt = text_of(x, "IFD0:ModifyDate")) {
        if (auto n = img::normalize_exif_datetime(*dt)) {
            auto sub = text_of(x, "ExifIFD:SubSecTime");
            captured = img::with_subsec(*n, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
        }
    }
    EXPECT_EQ(m.captured_at, captured);
    auto exposure = number_of(x, "ExifIFD:ExposureTime");
    if (exposure && *exposure <= 0) exposure.reset();  // no canonical form: the text is kept
    if (!exposure) {
        // Without a positive exposure there is no number to compare with. The record must then
        // hold no shutter text, or one that canonical_shutter leaves as it is, such as "1/0".
        EXPECT_EQ(m.shutter_speed ? img::canonical_shutter(*m.shutter_speed) : "", m.shutter_speed.value_or(""));
    } else {
        // Both sides are brought to the canonical form, because the record may hold the same time
        // in another notation.
        EXPECT_EQ(m.shutter_speed ? std::optional(img::canonical_shutter(*m.shutter_speed)) : std::nullopt,
                  std::optional(img::format_shutter_seconds(*exposure)));
    }
    auto fnumber = number_of(x, "ExifIFD:FNumber");
    EXPECT_EQ(m.aperture ? std::optional(img::canonical_aperture(*m.aperture)) : std::nullopt,
              fnumber ? std::optional(img::format_aperture_fnumber(*fnumber)) : std::nullopt);
    auto focal = number_of(x, "ExifIFD:FocalLength");
    EXPECT_EQ(m.focal_mm, focal ? img::normalize_focal_mm(*focal) : std::nullopt);
    // The composite tags are signed decimal degrees with the hemisphere already applied, so they
    // compare directly with the record.
    auto lat = number_of(x, "Composite:GPSLatitude"), lon = number_of(x, "Composite:GPSLongitude");
    // A listed fact is not skipped: its expected value becomes "absent", so the test fails if the
    // reader starts to accept it.
    if (unlike.find("gps") != std::string_view::npos) lat = lon = std::nullopt;
    ASSERT_EQ(m.lat.has_value(), lat.has_value());
    if (lat) {
        EXPECT_NEAR(*m.lat, *lat, 1e-4);
    }
    ASSERT_EQ(m.lon.has_value(), lon.has_value());
    if (lon) {
        EXPECT_NEAR(*m.lon, *lon, 1e-4);
    }
    auto orientation = number_of(x, "IFD0:Orientation");
    if (unlike.find("orientation") != std::string_view::npos) orientation.reset();
    EXPECT_EQ(m.orientation, orientation ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*orientation))
                                         : std::nullopt);
    auto rating = number_of(x, "IFD0:Rating");
    // Ratings are capped at five, so a stored 7 is expected as 5.
    EXPECT_EQ(m.rating, rating ? std::optional<std::uint32_t>(std::min(5u, static_cast<std::uint32_t>(*rating)))
                               : std::nullopt);
}

TEST(RealPhotos, ExifFactsMatchExiftool) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    REQUIRE_TOOL("exiftool");
    ScopedProgramDecoder decoder;
    struct File {
        const char* name;
        const char* unlike;  // facts exiftool reads that our type rules refuse
    } files[] = {
        {"IMG_5952.CR2", ""},
        {"Tigers.psd", ""},
        {"Tigers.tif", ""},
        {"Tigers.jpg", ""},
        {"has-lens-info.jpg", ""},
        {"geodegrees_as_string.jpg", "gps"},           // GPS stored as ASCII, not RATIONAL
        {"2012-12-21-11-15-19-sep-IMG_0001.jpg", ""},
        {"sample1.jpg", ""},
        {"bug725582-testrotate.jpg", "orientation"},   // Orientation stored as SLONG
        {"park.heic", ""},                             // truncated: its media box runs past the end
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        json x = exiftool(dir / f.name);
        // An empty object means exiftool gave nothing usable. Going on would turn every
        // expectation into "absent" and hide the real cause.
        ASSERT_FALSE(x.empty());
        img::PhotoMeta m = img::metadata_from_bytes(pf::read_file(dir / f.name), dir / f.name);
        expect_matches_exiftool(m, x, f.unlike);
        // States the refusal directly, so it is still tested if the name in the table no longer
        // matches what expect_matches_exiftool looks for.
        if (std::string_view(f.unlike) == "gps") {
            EXPECT_FALSE(m.lat || m.lon);
        }
        if (std::string_view(f.unlike) == "orientation") {
            EXPECT_FALSE(m.orientation);
        }
    }
}

// Fixed values that need no exiftool, so this test also runs where the tool is missing.
TEST(RealPhotos, KnownFactsOfTheCanonRawAndTheIphoneHeic) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    ScopedProgramDecoder decoder;
    auto cr2 = img::metadata_from_bytes(pf::read_file(dir / "IMG_5952.CR2"), dir / "IMG_5952.CR2");
    EXPECT_EQ(cr2.camera_model, "Canon EOS 30D");
    EXPECT_EQ(cr2.captured_at, "2009-07-21T13:03:20");
    // A missing value becomes an empty text, which shows up as a plain mismatch instead of an
    // access to an empty optional.
    EXPECT_EQ(img::canonical_shutter(cr2.shutter_speed.value_or("")), "1/400 s");
    EXPECT_EQ(img::canonical_aperture(cr2.aperture.value_or("")), "f/22");
    EXPECT_EQ(cr2.focal_mm, 22.0);
    EXPECT_EQ(cr2.iso, "640");
    auto heic = img::metadata_from_bytes(pf::read_file(dir / "park.heic"), dir / "park.heic");
    EXPECT_EQ(heic.camera_model, "iPhone 7");
    EXPECT_EQ(heic.captured_at, "2018-04-07T11:24:11.704");
    ASSERT_TRUE(heic.lat && heic.lon);
    // The expected coordinates have three decimals, hence the wider tolerance. West is negative.
    EXPECT_NEAR(*heic.lat, 47.636, 1e-3);
    EXPECT_NEAR(*heic.lon, -122.360, 1e-3);
    // The Photoshop file's EXIF resource has no capture date but a DateTime.
    auto psd = img::metadata_from_bytes(pf::read_file(dir / "Tigers.psd"), dir / "Tigers.psd");
    EXPECT_EQ(psd.captured_at, "2007-06-18T00:19:05");
}

TEST(RealPhotos, OrientationSamples) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    REQUIRE_TOOL("exiftool");
    for (int n = 1; n <= 8; ++n) {
        std::string name = "f" + std::to_string(n) + "-exif.jpg";
        SCOPED_TRACE(name);
        auto m = img::metadata_from_bytes(pf::read_file(dir / name), dir / name);
        EXPECT_EQ(m.orientation, n);
        // Confirms that the fixture itself carries the orientation in its name, so a failure can
        // be traced to either the reader or the file.
        EXPECT_EQ(number_of(exiftool(dir / name), "IFD0:Orientation"), n);
    }
}

TEST(RealPhotos, HeicMadeByTheEncoderKeepsItsExif) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    REQUIRE_TOOL("heif-enc");
    REQUIRE_TOOL("exiftool");
    ScopedProgramDecoder decoder;
    quillo_test::TempDir tmp;
    // Tigers.jpg is a real, decodable JPEG without EXIF: give it some.
    img::ensure_exif_reader_ready();
    // Works on a copy, because the EXIF is written into the file in place.
    std::filesystem::copy_file(dir / "Tigers.jpg", tmp / "in.jpg");
    {
        auto image = Exiv2::ImageFactory::open((tmp / "in.jpg").string());
        // The existing metadata is loaded first because writeMetadata writes back what the image
        // object holds. The surrounding block then destroys the object before the encoder opens
        // the file.
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.Make"] = "PENTAX";
        exif["Exif.Image.Model"] = "PENTAX K-5";
        exif["Exif.Photo.DateTimeOriginal"] = "2021:08:09 06:30:00";
        exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 800);
        exif["Exif.Photo.FNumber"] = Exiv2::URational(56, 10);
        exif["Exif.Photo.FocalLength"] = Exiv2::URational(300, 1);
        image->writeMetadata();
    }
    // Both output streams are captured so that the assertion below can show why the encoder
    // produced no file.
    std::string log = pf::run("heif-enc -q 40 -o " + pf::shell_quote((tmp / "out.heic").string()) + " " +
                              pf::shell_quote((tmp / "in.jpg").string()) + " 2>&1");
    ASSERT_TRUE(std::filesystem::exists(tmp / "out.heic")) << log;
    auto m = img::metadata_from_bytes(pf::read_file(tmp / "out.heic"), tmp / "out.heic");
    EXPECT_EQ(m.camera_model, "PENTAX K-5");
    EXPECT_EQ(m.captured_at, "2021-08-09T06:30:00");
    expect_matches_exiftool(m, exiftool(tmp / "out.heic"));
}

TEST(RealPhotos, CanonRawIsReadSparselyWithTheSameFacts) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    ScopedProgramDecoder decoder;
    const auto path = dir / "IMG_5952.CR2";
    const pf::Bytes whole = pf::read_file(path);
    // The result of open is dereferenced unchecked, which relies on the fixture being there.
    rr::DiskFile file = *rr::DiskFile::open(path);
    auto got = rr::read_for_analysis_from(file, path);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->sparse);
    // The 7.5 MB file's sensor data stays on disk.
    EXPECT_LT(got->bytes_read, whole.size() / 4) << got->bytes_read << " of " << whole.size();
    EXPECT_EQ(img::metadata_from_bytes(got->bytes, path), img::metadata_from_bytes(whole, path));
    // The preview analysis decodes is byte for byte the file's.
    auto chosen_sparse = img::link_analysis_range_among(got->bytes, img::link_embedded_jpeg_ranges(got->bytes));
    auto chosen_whole = img::link_analysis_range_among(whole, img::link_embedded_jpeg_ranges(whole));
    ASSERT_TRUE(chosen_sparse);
    EXPECT_EQ(chosen_sparse, chosen_whole);
    // Ranges are begin and end offsets, and the same offsets address both buffers. A sparse buffer
    // therefore has to keep its bytes at their positions in the file.
    EXPECT_TRUE(std::equal(got->bytes.begin() + chosen_sparse->first, got->bytes.begin() + chosen_sparse->second,
                           whole.begin() + chosen_sparse->first));
    auto shown = rr::display_preview(path, 1000);
    ASSERT_TRUE(shown);
    // The preview shown to the user, found from the path alone, is the same range that analysis
    // uses.
    EXPECT_EQ(shown->jpeg, chosen_whole);
}

TEST(RealPhotos, InvalidAndCorruptFilesAreHandled) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    ScopedProgramDecoder decoder;
    quillo_test::TempDir tmp;
    const char* files[] = {"huge_tag_exif.jpg", "infinite_loop_exif.jpg", "max_uint32_exif.jpg",
                           "CVE-2017-2862.jpg", "bug780269.tif",          "bug784903-overflow-dimensions.tiff",
                           "invalid.1.png",     "bug775697.jpg",          "valid.1.tiff",
                           "premature-end.jpg", "bug775218.jpg",          "rotate.heic"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        pf::Bytes bytes = pf::read_file(dir / name);
        img::PhotoMeta m = img::metadata_from_bytes(bytes, dir / name);
        EXPECT_TRUE(std::isfinite(m.lat.value_or(0.0f)));
        EXPECT_GT(m.focal_mm.value_or(1.0), 0);
        // The same bytes posing as camera RAW files.
        for (const char* ext : {".nef", ".cr3", ".raf"}) {
            // The extension is appended, giving names such as "rotate.heic.cr3". The last suffix
            // decides the type, and each copy gets its own name, which copy_file needs because it
            // fails on an existing target.
            auto as_raw = tmp / (std::string(name) + ext);
            std::filesystem::copy_file(dir / name, as_raw);
            auto got = rr::read_for_analysis(as_raw);
            // Damaged contents may not turn into a read error: the read has to succeed for all 36
            // combinations of file and extension.
            ASSERT_TRUE(got) << got.error().to_string();
            if (!got->sparse) {
                // If the reader does not go sparse, it must return the file unaltered, not a
                // partial buffer.
                EXPECT_EQ(got->bytes, bytes);
            }
            // The result is dropped on purpose, since reaching the next turn without a crash or an
            // exception is the whole check.
            img::metadata_from_bytes(got->bytes, as_raw);
        }
    }
}

}  // namespace
