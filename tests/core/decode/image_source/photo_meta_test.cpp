/*
 * Pins how exposure texts, dates and EXIF blocks turn into a PhotoMeta record. The CanonicalText
 * tests call the text functions directly; the rest assemble a file in memory, through Exiv2 or
 * byte by byte, and hand it with a file name to metadata_from_bytes. The name matters as much as
 * the bytes, because its extension steers where the EXIF is looked for. Tag lists go through
 * jpeg_of, and check compares the resulting record with an Expect field by field. The container
 * builders compute their own lengths and offsets, so a change to one field's width has to be
 * carried into the sums around it.
 */
#include "core/decode/image_source/photo_meta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <exiv2/exiv2.hpp>

#include "core/decode/image_source/decoder_fake.h"
#include "core/decode/image_source/photo_files.h"

#include <atomic>
#include <thread>

namespace img = quillo_core::image_source;
using quillo_test::ScopedDecoderFake;
using quillo_test::photo_files::Bytes;
using quillo_test::photo_files::jpeg_with_exif;

namespace {

// ------------------------------------------------------------ canonical texts

TEST(CanonicalText, Shutter) {
    // A text that gives a usable time is rewritten, and one that does not comes back unchanged, as
    // "bulb", "1/0", "-2" and "inf" show. Times are worked out before they are formatted: "0.004"
    // and "10/2500" both equal 1/250. A denominator is rounded to one decimal and loses a trailing
    // zero, so 1/9.96 becomes "1/10 s" while 1/3.2 keeps its decimal. Feeding in "1/250 s" gives
    // the same text back, so the canonical form is stable.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1/250", "1/250 s"}, {"1/250 sec", "1/250 s"}, {"1/250 sec.", "1/250 s"}, {"0.004", "1/250 s"},
        {"1/4", "1/4 s"},     {"1/3.2", "1/3.2 s"},     {"1/1", "1 s"},           {"30/1", "30 s"},
        {"2.5s", "2.5 s"},    {"bulb", "bulb"},         {"  1/200  ", "1/200 s"}, {"1/250 s", "1/250 s"},
        {"1/10", "1/10 s"},   {"1/9.96", "1/10 s"},     {"0,5", "1/2 s"},         {"1/0", "1/0"},
        {"15\"", "15 s"},     {"1/250 秒", "1/250 s"},  {"", ""},                 {"-2", "-2"},
        {"1/1.3", "1/1.3 s"}, {"10/2500", "1/250 s"},   {"inf", "inf"},           {"1e1", "10 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(img::canonical_shutter(c.in), c.out) << "input: '" << c.in << "'";
}

// One decimal is kept below f/10 and none from there on, and the choice is made after rounding:
// 9.94 gives "f/9.9", but 9.96 rounds to 10.0 and gives "f/10". A whole number below ten still
// gets its decimal, so "4" becomes "f/4.0". A zero or wordy value is returned as it came.
TEST(CanonicalText, Aperture) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"f/2.8", "f/2.8"}, {"F2.8", "f/2.8"},       {"ƒ/2.8", "f/2.8"}, {"2.8", "f/2.8"},
        {"28/10", "f/2.8"}, {"4", "f/4.0"},          {"9.96", "f/10"},   {"f/0", "f/0"},
        {"F22", "f/22"},    {"wide open", "wide open"}, {" f/ 5,6 ", "f/5.6"}, {"9.94", "f/9.9"},
    };
    for (const auto& c : cases) EXPECT_EQ(img::canonical_aperture(c.in), c.out) << "input: '" << c.in << "'";
}

// The field name selects the rule. A field without a canonical form gives nullopt instead of the
// input, so a caller can tell "no rule" from "unchanged".
TEST(CanonicalText, ExposureFieldDispatch) {
    EXPECT_EQ(img::canonical_exposure_text("shutter_speed", "1/250 sec"), "1/250 s");
    EXPECT_EQ(img::canonical_exposure_text("aperture", "F4"), "f/4.0");
    EXPECT_EQ(img::canonical_exposure_text("lens", "F4"), std::nullopt);
}

TEST(CanonicalText, FormatFunctions) {
    EXPECT_EQ(img::format_shutter_seconds(0.5), "1/2 s");
    // The reciprocal of 0.3 is 3.33, and the expected text is the plain third.
    EXPECT_EQ(img::format_shutter_seconds(0.3), "1/3 s");
    EXPECT_EQ(img::format_shutter_seconds(1), "1 s");
    // Seconds are rounded to one decimal and a zero decimal is dropped: 1.04 becomes 1.0 and
    // prints as "1 s", while 1.3 keeps its digit.
    EXPECT_EQ(img::format_shutter_seconds(1.04), "1 s");
    EXPECT_EQ(img::format_shutter_seconds(1.3), "1.3 s");
    EXPECT_EQ(img::format_aperture_fnumber(2.8), "f/2.8");
    // This is the boundary of the one-decimal form: 9.95 already counts as ten.
    EXPECT_EQ(img::format_aperture_fnumber(9.95), "f/10");
    EXPECT_EQ(img::format_focal_mm(400.02), "400 mm");
    // Rounding to one decimal comes first, then a zero decimal is dropped: 70.96 becomes 71.0 and
    // prints as "71 mm".
    EXPECT_EQ(img::format_focal_mm(70.96), "71 mm");
    EXPECT_EQ(img::format_focal_mm(18.5), "18.5 mm");
}

TEST(CanonicalText, FocalParsingAndRule) {
    // The first number in the text wins, so a zoom range yields its short end.
    EXPECT_EQ(img::parse_focal_mm("EF100-400mm"), 100.0);
    EXPECT_EQ(img::parse_focal_mm("18,5 mm"), 18.5);
    // Unlike parse_ratio, the focal parser does not divide: it stops at the slash and yields 1.
    EXPECT_EQ(img::parse_focal_mm("1/250"), 1.0);
    EXPECT_EQ(img::parse_focal_mm("24.mm"), 24.0);
    EXPECT_EQ(img::parse_focal_mm("no digits"), std::nullopt);
    // Parsing applies the same limits as normalize_focal_mm, and 0.04 rounds to 0.0, which is
    // refused.
    EXPECT_EQ(img::parse_focal_mm("0.04"), std::nullopt);
    EXPECT_EQ(img::normalize_focal_mm(0.04), std::nullopt);
    // The value is rounded to one decimal before the test for zero, so 0.05 becomes 0.1 and is the
    // smallest input here that survives. At the other end 99999.9 passes and 100000 does not.
    EXPECT_EQ(img::normalize_focal_mm(0.05), 0.1);
    EXPECT_EQ(img::normalize_focal_mm(99999.9), 99999.9);
    EXPECT_EQ(img::normalize_focal_mm(100000), std::nullopt);
    EXPECT_EQ(img::normalize_focal_mm(-1), std::nullopt);
    EXPECT_EQ(img::normalize_focal_mm(NAN), std::nullopt);
    EXPECT_EQ(img::normalize_focal_mm(INFINITY), std::nullopt);
}

TEST(CanonicalText, Dates) {
    EXPECT_EQ(img::normalize_exif_datetime("2023:05:17 14:03:22"), "2023-05-17T14:03:22");
    // Only the shape is checked here, not the calendar: an all-zero date of the right form passes,
    // and the blanks around it are trimmed.
    EXPECT_EQ(img::normalize_exif_datetime(" 0000:00:00 00:00:00 "), "0000-00-00T00:00:00");
    // Date and time must both be there, the year needs four digits, and the date parts are
    // separated by exactly two colons. Anything else gives nullopt, not a partial date.
    EXPECT_EQ(img::normalize_exif_datetime("2023:05:17"), std::nullopt);
    EXPECT_EQ(img::normalize_exif_datetime("23:05:17 14:03:22"), std::nullopt);
    EXPECT_EQ(img::normalize_exif_datetime("2023-05-17 14:03:22"), std::nullopt);
    EXPECT_EQ(img::normalize_exif_datetime("2023:05:17:01 14:03:22"), std::nullopt);
    EXPECT_EQ(img::with_subsec("2023-05-17T14:03:22", "45"), "2023-05-17T14:03:22.45");
    // The leading digits are taken as text, not as a number: "07" must stay ".07", since dropping
    // its zero would turn 70 milliseconds into 700.
    EXPECT_EQ(img::with_subsec("2023-05-17T14:03:22", " 07x "), "2023-05-17T14:03:22.07");
    EXPECT_EQ(img::with_subsec("2023-05-17T14:03:22", "x"), "2023-05-17T14:03:22");
    // A time that already has a fraction keeps it, so a second fraction is never appended.
    EXPECT_EQ(img::with_subsec("2023-05-17T14:03:22.1", "45"), "2023-05-17T14:03:22.1");
    EXPECT_EQ(img::with_subsec("2023-05-17T14:03:22", std::nullopt), "2023-05-17T14:03:22");
}

TEST(CanonicalText, ParseRatio) {
    EXPECT_EQ(img::parse_ratio("1/4"), 0.25);
    // A comma counts as a decimal point, and surrounding blanks are ignored.
    EXPECT_EQ(img::parse_ratio(" 2,5 "), 2.5);
    EXPECT_EQ(img::parse_ratio("+3e1"), 30.0);
    // A zero denominator, a NaN or a second slash gives nullopt, so callers never receive a
    // non-finite quotient from these inputs.
    EXPECT_EQ(img::parse_ratio("1/0"), std::nullopt);
    EXPECT_EQ(img::parse_ratio("nan"), std::nullopt);
    EXPECT_EQ(img::parse_ratio("1/2/3"), std::nullopt);
    EXPECT_EQ(img::parse_ratio("abc"), std::nullopt);
}

// ------------------------------------------------------------ EXIF written into JPEGs

// One tag to write: key, then a value text in the EXIF library's own form.
struct Tag {
    const char* key;
    Exiv2::TypeId type;
    const char* value;
};

// Writes the tags with the types given, even where a type is unusual for its tag, which lets a row
// test how the reader treats types. ExifData::add stores its own copy of the value, so v may go
// out of scope after each turn.
Bytes jpeg_of(std::initializer_list<Tag> tags) {
    Exiv2::ExifData exif;
    for (const Tag& t : tags) {
        auto v = Exiv2::Value::create(t.type);
        v->read(t.value);
        exif.add(Exiv2::ExifKey(t.key), v.get());
    }
    return jpeg_with_exif(exif);
}

// A field left out of the initializer means "must be absent", not "don't care", so a row has to
// name every fact its file yields. The designated initializers must follow the order of
// declaration.
struct Expect {
    std::optional<std::string> captured_at = {}, make = {}, model = {}, serial = {}, lens = {}, iso = {},
                               shutter = {}, aperture = {};
    std::optional<double> focal_mm = {};
    std::optional<float> lat = {}, lon = {};
    std::optional<std::uint16_t> orientation = {};
    std::optional<std::uint32_t> rating = {};
};

void check(const img::PhotoMeta& m, const Expect& e) {
    EXPECT_EQ(m.captured_at, e.captured_at);
    EXPECT_EQ(m.camera_make, e.make);
    EXPECT_EQ(m.camera_model, e.model);
    EXPECT_EQ(m.camera_serial, e.serial);
    EXPECT_EQ(m.lens, e.lens);
    EXPECT_EQ(m.iso, e.iso);
    // Shutter and aperture are compared in their canonical forms, which is
    // what ingest stores whatever the reader's display text was.
    EXPECT_EQ(m.shutter_speed ? std::optional(img::canonical_shutter(*m.shutter_speed)) : std::nullopt, e.shutter);
    EXPECT_EQ(m.aperture ? std::optional(img::canonical_aperture(*m.aperture)) : std::nullopt, e.aperture);
    EXPECT_EQ(m.focal_mm, e.focal_mm);
    // Presence is compared before the values are dereferenced. A failed ASSERT leaves check at
    // once, so the fields below it go uncompared for that row, but the loop over the rows carries
    // on.
    ASSERT_EQ(m.lat.has_value(), e.lat.has_value());
    if (e.lat) {
        // The tolerance of 1e-4 degrees is about 11 metres of latitude and absorbs the rounding
        // from degrees, minutes and seconds to float.
        EXPECT_NEAR(*m.lat, *e.lat, 1e-4);
    }
    ASSERT_EQ(m.lon.has_value(), e.lon.has_value());
    if (e.lon) {
        EXPECT_NEAR(*m.lon, *e.lon, 1e-4);
    }
    EXPECT_EQ(m.orientation, e.orientation);
    EXPECT_EQ(m.rating, e.rating);
}

TEST(PhotoMetaFromExif, TableOfWrittenFiles) {
    using enum Exiv2::TypeId;
    struct Row {
        const char* name;
        Bytes jpeg;
        Expect expect;
    };
    std::vector<Row> rows;
    // The original date wins over DateTime and takes its own sub-second tag, giving ".45".
    // Latitude is 48 + 51/60 + 29.55/3600 = 48.8582, focal length is 4000/10 = 400, and the rating
    // of 7 is capped at 5. Orientation is accepted here although it is stored as a LONG.
    rows.push_back({"full camera record",
                    jpeg_of({{"Exif.Image.Make", asciiString, "Canon"},
                             {"Exif.Image.Model", asciiString, "Canon EOS R5"},
                             {"Exif.Photo.BodySerialNumber", asciiString, "012345"},
                             {"Exif.Photo.LensModel", asciiString, "RF100-500mm F4.5-7.1 L IS USM"},
                             {"Exif.Photo.DateTimeOriginal", asciiString, "2023:05:17 14:03:22"},
                             {"Exif.Photo.SubSecTimeOriginal", asciiString, "45"},
                             {"Exif.Image.DateTime", asciiString, "2024:01:01 00:00:00"},
                             {"Exif.Photo.ExposureTime", unsignedRational, "1/250"},
                             {"Exif.Photo.FNumber", unsignedRational, "28/10"},
                             {"Exif.Photo.FocalLength", unsignedRational, "4000/10"},
                             {"Exif.Photo.ISOSpeedRatings", unsignedShort, "800"},
                             {"Exif.GPSInfo.GPSLatitudeRef", asciiString, "N"},
                             {"Exif.GPSInfo.GPSLatitude", unsignedRational, "48/1 51/1 2955/100"},
                             {"Exif.GPSInfo.GPSLongitudeRef", asciiString, "E"},
                             {"Exif.GPSInfo.GPSLongitude", unsignedRational, "2/1 17/1 4010/100"},
                             {"Exif.Image.Orientation", unsignedLong, "6"},
                             {"Exif.Image.Rating", unsignedShort, "7"}}),
                    {.captured_at = "2023-05-17T14:03:22.45", .make = "Canon", .model = "Canon EOS R5",
                     .serial = "012345", .lens = "RF100-500mm F4.5-7.1 L IS USM", .iso = "800",
                     .shutter = "1/250 s", .aperture = "f/2.8", .focal_mm = 400.0, .lat = 48.85820f,
                     .lon = 2.29447f, .orientation = 6, .rating = 5}});
    // Without DateTimeOriginal the date comes from DateTime, which pairs with SubSecTime. The S
    // and W references make the coordinates negative: 33 + 51/60 + 31.68/3600 becomes -33.8588,
    // and 70 + 40/60 becomes -70.6667. The serial number and ISO come from their second-choice
    // tags.
    rows.push_back({"south-west, long exposure, fallback tags",
                    jpeg_of({{"Exif.Image.DateTime", asciiString, "2020:01:02 03:04:05"},
                             {"Exif.Photo.SubSecTime", asciiString, "7"},
                             {"Exif.Image.CameraSerialNumber", asciiString, "SN-9"},
                             {"Exif.Photo.ISOSpeed", unsignedLong, "3200"},
                             {"Exif.Photo.ExposureTime", unsignedRational, "30/1"},
                             {"Exif.Photo.FNumber", unsignedRational, "11/1"},
                             {"Exif.Photo.FocalLength", signedRational, "185/10"},
                             {"Exif.GPSInfo.GPSLatitudeRef", asciiString, "S"},
                             {"Exif.GPSInfo.GPSLatitude", unsignedRational, "33/1 51/1 3168/100"},
                             {"Exif.GPSInfo.GPSLongitudeRef", asciiString, "W"},
                             {"Exif.GPSInfo.GPSLongitude", unsignedRational, "70/1 40/1 0/1"},
                             {"Exif.Image.Rating", unsignedByte, "3"}}),
                    {.captured_at = "2020-01-02T03:04:05.7", .serial = "SN-9", .iso = "3200", .shutter = "30 s",
                     .aperture = "f/11", .focal_mm = 18.5, .lat = -33.8588f, .lon = -70.6667f, .rating = 3}});
    // A text that is there but cannot be parsed still counts as the answer, so the date stays
    // absent and no other tag is tried. The next row shows the contrast: blanks count as nothing
    // written.
    rows.push_back({"unreadable DateTimeOriginal hides DateTime",
                    jpeg_of({{"Exif.Photo.DateTimeOriginal", asciiString, "yesterday"},
                             {"Exif.Image.DateTime", asciiString, "2020:01:02 03:04:05"}}),
                    {}});
    rows.push_back({"blank DateTimeOriginal falls through to DateTime",
                    jpeg_of({{"Exif.Photo.DateTimeOriginal", asciiString, "   "},
                             {"Exif.Image.DateTime", asciiString, "2020:01:02 03:04:05"}}),
                    {.captured_at = "2020-01-02T03:04:05"}});
    // Each tag fails on its own: 4/100 is 0.04 mm and rounds to zero, the latitude has a zero
    // denominator, the longitude has two parts instead of three, Orientation is a signed SHORT,
    // and the make is blank.
    rows.push_back({"unusable values are absent",
                    jpeg_of({{"Exif.Photo.FocalLength", unsignedRational, "4/100"},
                             {"Exif.GPSInfo.GPSLatitude", unsignedRational, "48/0 51/1 0/1"},
                             {"Exif.GPSInfo.GPSLongitude", unsignedRational, "2/1 17/1"},
                             {"Exif.Image.Orientation", signedShort, "6"},
                             {"Exif.Image.Make", asciiString, "   "}}),
                    {}});
    rows.push_back({"focal with zero denominator", jpeg_of({{"Exif.Photo.FocalLength", unsignedRational, "50/0"}}),
                    {}});
    for (const Row& row : rows) {
        // Adds the row's name to failure messages, which would otherwise all point at the same
        // lines in check.
        SCOPED_TRACE(row.name);
        check(img::metadata_from_bytes(row.jpeg, "photo.jpg"), row.expect);
    }
}

TEST(PhotoMetaFromExif, AsciiTakesFirstNonEmptyString) {
    Exiv2::ExifData exif;
    Exiv2::AsciiValue make;
    // The length of 14 is passed because the text holds NULs: two blanks, a NUL, "Nikon", a NUL,
    // "Other". Without it the string would end at the first NUL. The blank first part is skipped
    // and "Nikon" is taken.
    make.read(std::string("  \0Nikon\0Other", 14));
    exif.add(Exiv2::ExifKey("Exif.Image.Make"), &make);
    Exiv2::AsciiValue model;
    model.read(std::string("Caf\xC3\xA9 \xFF", 7));  // invalid UTF-8 is replaced, not dropped
    exif.add(Exiv2::ExifKey("Exif.Image.Model"), &model);
    auto m = img::metadata_from_bytes(jpeg_with_exif(exif), "a.jpg");
    EXPECT_EQ(m.camera_make, "Nikon");
    // The stray 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD, while the valid two-byte "é"
    // before it is kept.
    EXPECT_EQ(m.camera_model, "Caf\xC3\xA9 \xEF\xBF\xBD");
}

// Unrecognisable bytes, an empty buffer and a JPEG without tags all give a record equal to a
// default one, and none of them raises an error.
TEST(PhotoMetaFromExif, NoExifGivesEmptyRecord) {
    const Bytes garbage{1, 2, 3, 4, 5};
    EXPECT_EQ(img::metadata_from_bytes(garbage, "x.jpg"), img::PhotoMeta{});
    EXPECT_EQ(img::metadata_from_bytes({}, "x.jpg"), img::PhotoMeta{});
    EXPECT_EQ(img::metadata_from_bytes(jpeg_with_exif({}), "x.jpg"), img::PhotoMeta{});
}

// ------------------------------------------------------------ choosing the EXIF block

// A minimal TIFF-based RAW whose IFD0 carries Make "RawBody" and whose
// strip is the given JPEG preview.
Bytes tiff_raw_with_preview(const Bytes& preview) {
    // "II" and 42 mark a little-endian TIFF, and the 8 places the first directory right behind
    // this header.
    Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); };
    // The directory ends at 8 + 2 + 12 * 3 + 4 = 50. The make text takes bytes 50 to 57 and the
    // strip starts at 58. A further entry needs n raised, or these offsets point at the wrong
    // bytes.
    const std::uint32_t n = 3, dir_end = 8 + 2 + 12 * n + 4, make_off = dir_end, strip_off = make_off + 8;
    u16(n);
    // Make is eight bytes long and does not fit the four-byte value field, so the entry holds an
    // offset. The strip's offset and length below are single LONGs and sit in the entry itself.
    // Entries go in ascending tag order, as TIFF requires.
    u16(271); u16(2); u32(8); u32(make_off);
    u16(273); u16(4); u32(1); u32(strip_off);
    u16(279); u16(4); u32(1); u32(static_cast<std::uint32_t>(preview.size()));
    u32(0);
    // The length of 8 takes in the closing NUL, matching the count in the Make entry.
    for (char c : std::string("RawBody", 8)) b.push_back(static_cast<std::uint8_t>(c));
    b.insert(b.end(), preview.begin(), preview.end());
    return b;
}

TEST(PhotoMetaFromExif, RawReadsThePreviewFirstThenTheWholeFile) {
    ScopedDecoderFake fake;
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "PreviewBody";
    Bytes raw = tiff_raw_with_preview(jpeg_with_exif(exif));
    // The same bytes are read twice under different names, so the extension alone accounts for the
    // different make.
    EXPECT_EQ(img::metadata_from_bytes(raw, "shot.NEF").camera_make, "PreviewBody");
    // Not a RAW extension: the whole file's own EXIF.
    EXPECT_EQ(img::metadata_from_bytes(raw, "shot.tif").camera_make, "RawBody");
    // A preview without EXIF: the whole file.
    Bytes bare = tiff_raw_with_preview(quillo_test::photo_files::fake_jpeg(160, 120, 100));
    EXPECT_EQ(img::metadata_from_bytes(bare, "shot.dng").camera_make, "RawBody");
}

// Builds a one-pixel Photoshop file around the given image resources. Numbers are big-endian,
// unlike in the TIFF builders.
Bytes psd_with_resources(const std::vector<std::pair<std::uint16_t, Bytes>>& resources) {
    Bytes b{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 3};
    auto u32 = [](Bytes& out, std::uint32_t v) { for (int i = 3; i >= 0; --i) out.push_back((v >> (8 * i)) & 0xFF); };
    u32(b, 0);  // colour mode data
    Bytes res;
    for (const auto& [id, data] : resources) {
        // The two zeros after the id are an empty name, already padded to an even length.
        res.insert(res.end(), {'8', 'B', 'I', 'M', static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0});
        u32(res, static_cast<std::uint32_t>(data.size()));
        res.insert(res.end(), data.begin(), data.end());
        // Resource data is padded to an even length. The length field above holds the unpadded
        // size, while the section length written below counts the padding too.
        if (data.size() % 2) res.push_back(0);
    }
    u32(b, static_cast<std::uint32_t>(res.size()));
    b.insert(b.end(), res.begin(), res.end());
    u32(b, 0);  // layers
    return b;
}

TEST(PhotoMetaFromExif, PhotoshopUsesOnlyItsExifResource) {
    ScopedDecoderFake fake;
    Exiv2::ExifData exif;
    exif["Exif.Image.Model"] = "From resource";
    exif["Exif.Image.Orientation"] = uint16_t(3);
    Bytes jpeg = jpeg_with_exif(exif);
    // The resource holds the bare TIFF block, as Photoshop stores it.
    std::size_t tiff_at = 0;
    // Finds the TIFF block behind the six-byte "Exif" identifier, wherever the JPEG writer put
    // that segment.
    for (std::size_t i = 0; i + 6 < jpeg.size(); ++i) {
        if (std::memcmp(jpeg.data() + i, "Exif\0\0", 6) == 0) {
            tiff_at = i + 6;
            break;
        }
    }
    // The offsets below subtract 8 from tiff_at, which would wrap around if nothing had been
    // found.
    ASSERT_GT(tiff_at, 0u);
    std::size_t app1_len = (jpeg[tiff_at - 8] << 8) | jpeg[tiff_at - 7];
    Bytes tiff(jpeg.begin() + static_cast<std::ptrdiff_t>(tiff_at),
               jpeg.begin() + static_cast<std::ptrdiff_t>(tiff_at - 8 + 2 + app1_len));
    // The unrelated 1005 resource comes first, so the reader has to step over it by its length to
    // reach the EXIF in 1058.
    auto m = img::metadata_from_bytes(psd_with_resources({{1005, Bytes(16, 0)}, {1058, tiff}}), "art.psd");
    EXPECT_EQ(m.camera_model, "From resource");
    EXPECT_EQ(m.orientation, 3);
    // Other metadata (here an XMP resource) is not EXIF: empty record.
    Bytes xmp_only = psd_with_resources({{1060, Bytes{'<', 'x', '/', '>'}}});
    EXPECT_EQ(img::metadata_from_bytes(xmp_only, "art.PSB"), img::PhotoMeta{});
}

// ------------------------------------------------------------ hostile EXIF

// A little-endian TIFF block built entry by entry.
struct TiffBuilder {
    // The header already points to offset 8, so the first u16 a test writes is the entry count of
    // the first directory.
    Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
    void u16(unsigned v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); }
    void u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); }
    // The value always fills four bytes. In little-endian order a small SHORT then lands in the
    // first two, where a reader expects it: 6 is written as 06 00 00 00.
    void entry(unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(tag); u16(type); u32(count); u32(value);
    }
};

// Wraps a TIFF block as the EXIF segment of a JPEG. The length field has 16 bits, so the block may
// hold at most 65527 bytes.
Bytes in_app1(const Bytes& tiff) {
    Bytes j{0xFF, 0xD8, 0xFF, 0xE1};
    // The segment length counts its own two bytes and the six of the identifier, but not the
    // marker before it.
    std::size_t len = tiff.size() + 8;
    j.push_back(static_cast<std::uint8_t>(len >> 8));
    j.push_back(static_cast<std::uint8_t>(len));
    j.insert(j.end(), {'E', 'x', 'i', 'f', 0, 0});
    j.insert(j.end(), tiff.begin(), tiff.end());
    Bytes body = quillo_test::photo_files::fake_jpeg(8, 8, 64);
    // Skips the start-of-image marker of the fake picture, since one was already written above.
    j.insert(j.end(), body.begin() + 2, body.end());
    return j;
}

TEST(PhotoMetaFromExif, HostileBlocksTerminateWithoutInventingFacts) {
    struct Case {
        const char* name;
        Bytes tiff;
    };
    std::vector<Case> cases;
    {  // IFD0 whose next directory is itself, and an EXIF pointer back to IFD0.
        TiffBuilder t;
        // The count covers the three entries that follow. Both the EXIF pointer and the
        // next-directory offset are 8, this directory's own position, so a reader that does not
        // remember where it has been would never finish.
        t.u16(3);
        t.entry(271, 2, 4, 0x706F6F4C);  // "Loop" in place
        t.entry(274, 3, 1, 6);
        t.entry(34665, 4, 1, 8);
        t.u32(8);
        cases.push_back({"directory loop", t.b});
    }
    {  // Values and directories beyond the end of the block.
        TiffBuilder t;
        t.u16(4);
        t.entry(271, 2, 4, 0x706F6F4C);
        // Offset plus count overflows 32 bits: 0x7FFFFFF0 + 0xFFFFFFFF wraps to 0x7FFFFFEF, which
        // is less than the offset. A bounds check done in 32 bits could be misled by that.
        t.entry(272, 2, 0xFFFFFFFF, 0x7FFFFFF0);
        t.entry(34665, 4, 1, 0xFFFFFF00);
        t.entry(34853, 4, 1, 0x00100000);
        t.u32(0xFFFFFFF0);
        cases.push_back({"offsets past the end", t.b});
    }
    {  // An entry count far larger than the block.
        TiffBuilder t;
        // 65535 entries would need 786420 bytes, and a single one follows.
        t.u16(0xFFFF);
        t.entry(271, 2, 4, 0x706F6F4C);
        cases.push_back({"huge entry count", t.b});
    }
    {  // GPS rationals whose offset points into the header.
        TiffBuilder t;
        t.u16(2);
        t.entry(34853, 4, 1, 26);
        t.entry(271, 2, 4, 0x706F6F4C);
        t.u32(0);
        t.u16(1);
        t.entry(2, 5, 3, 0);
        t.u32(0);
        cases.push_back({"GPS values inside the header", t.b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each block is read bare and inside a JPEG, which covers two ways into the EXIF parser.
        // The first byte tells them apart: 'I' for the TIFF, 0xFF for the JPEG.
        for (const Bytes& bytes : {c.tiff, in_app1(c.tiff)}) {
            auto m = img::metadata_from_bytes(bytes, bytes[0] == 'I' ? "x.tif" : "x.jpg");
            // Whatever the reader salvages must be what the block says.
            EXPECT_EQ(m.camera_make.value_or("Loop"), "Loop");
            EXPECT_FALSE(m.camera_model.has_value());
            EXPECT_EQ(m.orientation.value_or(6), 6);
            EXPECT_TRUE(std::isfinite(m.lat.value_or(0.0f)));
        }
    }
}

// Eight threads with 50 reads each must give 400 correct results. The threads count successes in
// an atomic, and the join comes before both the final load and the end of the locals they hold by
// reference.
TEST(PhotoMetaFromExif, ManyThreadsReadAtOnce) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Threaded";
    Bytes jpeg = jpeg_with_exif(exif);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                if (img::metadata_from_bytes(jpeg, "t.jpg").camera_make == "Threaded") ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 400);
}

}  // namespace

// ------------------------------------------------------------ ISO media containers

namespace iso {

// Keeps the low 32 bits of v, so sizes and offsets passed in must fit in four bytes.
Bytes be32(std::uint64_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size field counts its own eight-byte header: a 12-byte payload gives a box of size 20. The
// type must have at least four characters, and exactly four are copied.
Bytes box(const char* type, const Bytes& payload) {
    return cat({be32(payload.size() + 8), Bytes(type, type + 4), payload});
}

// The bare TIFF block of a JPEG written with the given EXIF.
Bytes tiff_of(const Exiv2::ExifData& exif) {
    Bytes jpeg = jpeg_with_exif(exif);
    for (std::size_t i = 0; i + 6 < jpeg.size(); ++i) {
        if (std::memcmp(jpeg.data() + i, "Exif\0\0", 6) == 0) {
            // The two bytes before the identifier hold the segment length, which counts from those
            // bytes. The block therefore ends at i - 2 + len.
            std::size_t len = (jpeg[i - 2] << 8) | jpeg[i - 1];
            return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 6),
                         jpeg.begin() + static_cast<std::ptrdiff_t>(i - 2 + len));
        }
    }
    return {};
}

// A HEIF file whose "Exif" item starts straight at its TIFF header (4-byte
// offset 0), followed by a media box that claims far more than is there.
Bytes heif_with_exif_item(const Bytes& tiff) {
    Bytes ftyp = box("ftyp", Bytes{'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
    // Item number 7 is declared here with type "Exif" and an empty name. The iloc box must use the
    // same number, or the item has no location.
    Bytes infe = box("infe", cat({Bytes{2, 0, 0, 0}, Bytes{0, 7, 0, 0}, Bytes{'E', 'x', 'i', 'f'}, Bytes{0}}));
    Bytes iinf = box("iinf", cat({Bytes{0, 0, 0, 0, 0, 1}, infe}));
    Bytes hdlr = box("hdlr", cat({Bytes(8, 0), Bytes{'p', 'i', 'c', 't'}, Bytes(13, 0)}));
    Bytes item = cat({be32(0), tiff});
    // iloc v0: offset/length 4 bytes, no base offset, one item, one extent.
    auto iloc_for = [&](std::uint64_t at) {
        // 0x44 declares four-byte offsets and lengths, matching the two be32 fields at the end.
        return box("iloc", cat({Bytes{0, 0, 0, 0, 0x44, 0x00, 0, 1, 0, 7, 0, 0, 0, 1}, be32(at), be32(item.size())}));
    };
    // The item's position depends on the size of the meta box, which contains the position. A
    // trial iloc with offset 0 breaks the circle, because its size is the same for any offset.
    std::size_t meta_len = 8 + 4 + hdlr.size() + iinf.size() + iloc_for(0).size();
    // The item starts after ftyp, the whole meta box and the eight-byte header of the media box.
    std::uint64_t item_at = ftyp.size() + meta_len + 8;
    Bytes meta = box("meta", cat({Bytes{0, 0, 0, 0}, hdlr, iinf, iloc_for(item_at)}));
    return cat({ftyp, meta, be32(item.size() + 8 + 5000000), Bytes{'m', 'd', 'a', 't'}, item});
}

}  // namespace iso

// The item has no "Exif" identifier before its TIFF header, and the media box runs 5000000 bytes
// past the end of the data. Neither may cost the record its make or its date.
TEST(PhotoMetaFromExif, HeifItemWithoutExifPrefixAndCutShort) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Encoder";
    exif["Exif.Photo.DateTimeOriginal"] = "2022:02:02 10:00:00";
    Bytes heif = iso::heif_with_exif_item(iso::tiff_of(exif));
    auto m = img::metadata_from_bytes(heif, "x.heic");
    EXPECT_EQ(m.camera_make, "Encoder");
    EXPECT_EQ(m.captured_at, "2022-02-02T10:00:00");
}

TEST(PhotoMetaFromExif, SparseCr3CutAfterItsLastRangeKeepsItsFacts) {
    ScopedDecoderFake fake;
    Exiv2::ExifData ifd0;
    ifd0["Exif.Image.Make"] = "Canon";
    ifd0["Exif.Image.Model"] = "Canon EOS R7";
    // Canon keeps IFD0 in a "CMT1" box inside its own "uuid" box of "moov".
    const Bytes canon_uuid{0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                           0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
    Bytes ftyp = iso::box("ftyp", Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1, 'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'});
    Bytes moov = iso::box("moov", iso::box("uuid", iso::cat({canon_uuid, iso::box("CMT1", iso::tiff_of(ifd0))})));
    // The media box claims 40 MB; a sparse read kept only its first bytes.
    Bytes cut = iso::cat({ftyp, moov, iso::be32(40000000), Bytes{'m', 'd', 'a', 't'}, Bytes(4096, 0)});
    // The facts sit in moov, ahead of the cut, so a media box with 4096 of its claimed bytes must
    // not make the reader reject the file.
    auto m = img::metadata_from_bytes(cut, "IMG_0001.CR3");
    EXPECT_EQ(m.camera_make, "Canon");
    EXPECT_EQ(m.camera_model, "Canon EOS R7");
}
