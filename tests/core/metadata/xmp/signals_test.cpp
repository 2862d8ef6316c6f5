/*
 * Checks how ratings, labels, reject marks and GPS positions come out of XMP text: from bare
 * packets, sidecar files, JPEG segments and raw byte scans. Most inputs are built by
 * `packet_attrs`, wrapped in a small JPEG by `jpeg_with_packet` where an embedded packet is
 * needed, and compared as a whole with what `rlr` builds. The cull test then joins the sources and
 * pins which one wins. Tests that write files use a temporary folder, and two of them need a
 * working exiftool, as they stop when its write fails. The last test looks at no results, just
 * that the readers and packet editors survive odd input.
 */
#include "core/metadata/xmp/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/decode/image_source/fixtures.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
using fixtures::Bytes;
using quillo_test::xmp_util::exiftool_write;
using quillo_test::xmp_util::read_bytes;
using quillo_test::xmp_util::write_text;

namespace {

// Puts `attrs` into the Description tag as written, without escaping, so callers pass complete
// name="value" pairs. The tag declares `xmp:` but not `exif:`; the GPS tests that expect a
// position from such a packet therefore count on readers that go by the prefix as spelled.
std::string packet_attrs(std::string_view attrs) {
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\"><rdf:Description rdf:about=\"\" "
        "xmlns:xmp=\"{}\" {}/></rdf:RDF></x:xmpmeta>",
        xmp::kNsRdf, xmp::kNsXmp, attrs);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A JPEG whose standard XMP segment holds `packet`.
Bytes jpeg_with_packet(std::string_view packet) {
    // The identifier has to come before the packet: 0xE1 segments also carry Exif, and these
    // leading bytes are what marks the segment as XMP.
    Bytes payload(xmp::kJpegXmpId.begin(), xmp::kJpegXmpId.end());
    payload.insert(payload.end(), packet.begin(), packet.end());
    return fixtures::with_segment(fixtures::encode_jpeg_solid(8, 8), 0xE1, payload);
}

xmp::RatingLabelReject rlr(std::optional<std::string> label, std::optional<int> rating, bool reject) {
    return {std::move(label), rating, reject};
}

}  // namespace

// Pins the step from text to result. A negative number is a reject and leaves no rating, while a
// number above 5 is cut to 5, so "7" gives 5. Spaces around the number and one leading sign are
// accepted, but the rest must be a whole number: "3.0" and "4 stars" give neither rating nor
// reject. 2147483648 is one past the largest 32-bit int and gives nothing, whereas -2147483648
// still fits and rejects.
TEST(XmpSignals, RatingTextsAndTheirResult) {
    struct Case {
        const char* rating;
        std::optional<int> want_rating;
        bool want_reject;
    };
    const std::vector<Case> cases = {
        {"-1", std::nullopt, true},  {"0", 0, false},           {"7", 5, false},
        {"+4", 4, false},            {" 2 ", 2, false},         {"3.0", std::nullopt, false},
        {"+", std::nullopt, false},  {"-", std::nullopt, false}, {"+-1", std::nullopt, false},
        {"2147483648", std::nullopt, false}, {"-2147483648", std::nullopt, true}, {"4 stars", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto r = xmp::rating_label_reject_of_packet(packet_attrs(fmt::format("xmp:Rating=\"{}\"", c.rating)));
        EXPECT_EQ(r.rating, c.want_rating) << c.rating;
        EXPECT_EQ(r.reject, c.want_reject) << c.rating;
    }
    // The plain parser stops one step earlier: -5 comes back as it stands, neither cut to the
    // range nor turned into a reject. The label is trimmed already here.
    const auto rl = xmp::parse_rating_label(packet_attrs("xmp:Rating=\"-5\" xmp:Label=\" Second \""));
    EXPECT_EQ(rl.rating, -5);
    EXPECT_EQ(rl.label, "Second");
}

TEST(XmpSignals, SidecarAttributeAndElementFormsReadAlike) {
    quillo_test::TempDir dir;
    write_text(dir / "attr.xmp", packet_attrs("xmp:Rating=\"4\" xmp:Label=\"Green\""));
    // The element form has line breaks around the 4 and declares no namespaces, so it covers
    // trimming of element text and reading without declarations.
    write_text(dir / "elem.xmp",
               "<x:xmpmeta><rdf:RDF><rdf:Description>\n <xmp:Rating>\n  4\n </xmp:Rating>\n"
               " <xmp:Label>Green</xmp:Label>\n</rdf:Description></rdf:RDF></x:xmpmeta>");
    EXPECT_EQ(xmp::read_rating_label_reject(dir / "attr.xmp"), rlr("Green", 4, false));
    EXPECT_EQ(xmp::read_rating_label_reject(dir / "elem.xmp"), rlr("Green", 4, false));
    EXPECT_EQ(xmp::read_rating_label_reject(dir / "missing.xmp"), rlr(std::nullopt, std::nullopt, false));
    // 0xFC is a letter in Latin-1 but cannot occur in UTF-8. The whole sidecar then counts as
    // empty, so even its well-formed rating of 4 must not come through.
    write_text(dir / "latin1.xmp", packet_attrs("xmp:Rating=\"4\" xmp:Label=\"Gr\xFCn\""));
    EXPECT_EQ(xmp::read_rating_label_reject(dir / "latin1.xmp"), rlr(std::nullopt, std::nullopt, false));

    // A sidecar exiftool wrote from scratch.
    const auto made = dir / "made.xmp";
    ASSERT_TRUE(exiftool_write(made, {"-XMP-xmp:Rating=-1", "-XMP-xmp:Label=Purple"}));
    EXPECT_EQ(xmp::read_rating_label_reject(made), rlr("Purple", std::nullopt, true));
}

TEST(XmpSignals, EmbeddedPacketsOfJpegAndOtherBytes) {
    EXPECT_EQ(xmp::read_rating_label_reject_jpeg_bytes(jpeg_with_packet(packet_attrs("xmp:Rating=\"9\""))),
              rlr(std::nullopt, 5, false));
    EXPECT_EQ(xmp::read_rating_label_reject_jpeg_bytes(bytes_of(packet_attrs("xmp:Rating=\"2\""))),
              rlr(std::nullopt, std::nullopt, false))
        << "outside a JPEG segment the JPEG reader finds nothing";

    const std::string none = packet_attrs("xmp:Nickname=\"x\"");
    const std::string four = packet_attrs("xmp:Rating=\"4\"");
    const std::string label = packet_attrs("xmp:Label=\"Red\"");
    // The byte 0xFF never occurs in UTF-8. The span still has its closing tag, so the scan can
    // step over it to the next packet; if it were read after all, its rating of 1 would show up in
    // place of 4.
    const std::string bad = "<x:xmpmeta xmp:Rating=\"1\" \xFF</x:xmpmeta>";
    struct Case {
        const char* name;
        std::string bytes;
        xmp::RatingLabelReject want;
    };
    // The length is needed because the text starts with a zero byte: built from the pointer alone,
    // the string would be empty.
    const std::string junk("\x00\x01II*\x00", 6);
    // The scan goes on past packets with neither rating nor label and stops at the first that has
    // one of them. In the label case the 4 that follows is therefore not merged in. The
    // unterminated case cuts 12 characters, exactly the length of the closing `</x:xmpmeta>`, so
    // its rating is still in the bytes but must not count.
    const std::vector<Case> cases = {
        {"second packet has the rating", junk + none + junk + four, rlr(std::nullopt, 4, false)},
        {"a label alone stops the scan", junk + label + four, rlr("Red", std::nullopt, false)},
        {"invalid UTF-8 span skipped", bad + four, rlr(std::nullopt, 4, false)},
        {"unterminated packet ends the scan", none + four.substr(0, four.size() - 12), rlr(std::nullopt, std::nullopt, false)},
        {"rejected", junk + packet_attrs("xmp:Rating=\"-1\" xmp:Label=\"Blue\""), rlr("Blue", std::nullopt, true)},
        {"nothing", junk + none, rlr(std::nullopt, std::nullopt, false)},
        {"empty", "", rlr(std::nullopt, std::nullopt, false)},
    };
    for (const Case& c : cases) EXPECT_EQ(xmp::read_rating_label_reject_any_bytes(bytes_of(c.bytes)), c.want) << c.name;

    // The JPEG segment answers first; a JPEG whose segment says nothing
    // falls back to the byte scan.
    const Bytes jpeg_label = jpeg_with_packet(label);
    EXPECT_EQ(xmp::read_rating_label_reject_any_bytes(jpeg_label), rlr("Red", std::nullopt, false));
    // The segment's packet holds neither rating nor label, so the answer of 4 can come just from
    // the packet appended behind the image.
    Bytes jpeg_then_raw = jpeg_with_packet(none);
    const Bytes tail = bytes_of(four);
    jpeg_then_raw.insert(jpeg_then_raw.end(), tail.begin(), tail.end());
    EXPECT_EQ(xmp::read_rating_label_reject_any_bytes(jpeg_then_raw), rlr(std::nullopt, 4, false));
}

// Case and outer spaces do not matter, inner spaces do: " Green " gives green, "re d" gives
// nothing. A label that names none of the known colours, such as "Second", gives no colour instead
// of being passed on.
TEST(XmpSignals, ColourLabels) {
    struct Case {
        std::optional<std::string> label;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {" Green ", "green"}, {"YELLOW", "yellow"}, {"red", "red"},  {"Orange", "orange"}, {"Blue", "blue"},
        {"Purple", "purple"}, {"PIN\xE2\x84\xAA", "pink"},  // KELVIN SIGN lower-cases to k
        {"Rouge", std::nullopt}, {"Second", std::nullopt}, {"Approved", std::nullopt}, {"", std::nullopt},
        {std::nullopt, std::nullopt}, {"re d", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(xmp::color_label_of(c.label), c.want) << c.label.value_or("(none)");
}

// Label and rating are settled separately, so one result can mix sources. Rating and reject go
// together: the sidecar decides if it has either, then the embedded packet. A rating still missing
// comes from `fallback`, then from the DxO file.
TEST(XmpSignals, CullSignalsTakeTheSidecarFirst) {
    struct Case {
        const char* name;
        std::optional<std::string> sidecar;  // attributes of the sidecar packet
        std::string embedded;                // attributes of the JPEG packet
        std::optional<std::int32_t> fallback;
        std::optional<int> dxo;              // rating in a DxO PhotoLab sidecar
        xmp::CullSignals want;
    };
    // In the fourth case the sidecar's -1 shuts out the embedded 3, yet the fallback still fills
    // in 2, so a rejected photo can carry a rating. The other way round, a sidecar rating of 1
    // cancels an embedded reject while the embedded blue label is kept.
    const std::vector<Case> cases = {
        {"embedded label only, fallback rating", std::nullopt, "xmp:Label=\"Red\"", 3, 1, {"red", 3, false}},
        {"embedded label only, DxO rating", std::nullopt, "xmp:Label=\"Red\"", std::nullopt, 1, {"red", 1, false}},
        {"embedded label only, nothing else", std::nullopt, "xmp:Label=\"Red\"", std::nullopt, std::nullopt,
         {"red", std::nullopt, false}},
        {"sidecar rejects: embedded rating unused", "xmp:Rating=\"-1\"", "xmp:Rating=\"3\"", 2, 4, {std::nullopt, 2, true}},
        {"sidecar rejects, DxO rating", "xmp:Rating=\"-1\"", "xmp:Rating=\"3\"", std::nullopt, 4, {std::nullopt, 4, true}},
        {"sidecar rating wins over embedded reject", "xmp:Rating=\"1\"", "xmp:Rating=\"-1\" xmp:Label=\"Blue\"", 4,
         std::nullopt, {"blue", 1, false}},
        {"sidecar label wins", "xmp:Label=\"Green\"", "xmp:Rating=\"2\" xmp:Label=\"Blue\"", std::nullopt, 5,
         {"green", 2, false}},
        {"embedded reject", "xmp:Label=\"Second\"", "xmp:Rating=\"-1\"", 5, std::nullopt, {std::nullopt, 5, true}},
        {"embedded rating beats fallback", std::nullopt, "xmp:Rating=\"0\"", 4, 3, {std::nullopt, 0, false}},
        {"nothing anywhere", std::nullopt, "", std::nullopt, std::nullopt, {std::nullopt, std::nullopt, false}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that no sidecar of an earlier case is found by a later
        // one.
        quillo_test::TempDir dir;
        const auto photo = dir / "IMG_1.JPG";
        // The XMP sidecar replaces the photo's extension, while the DxO one is added after it.
        // Nothing is written at `photo` itself: the embedded packet comes from the bytes passed
        // in.
        if (c.sidecar) write_text(dir / "IMG_1.xmp", packet_attrs(*c.sidecar));
        if (c.dxo) write_text(dir / "IMG_1.JPG.dop", fmt::format("Sidecar = {{\n\tRating = {},\n}}\n", *c.dxo));
        const Bytes jpeg = jpeg_with_packet(packet_attrs(c.embedded));
        EXPECT_EQ(xmp::read_cull_signals(photo, jpeg, c.fallback), c.want) << c.name;
    }
}

// Degrees, minutes and optional seconds are summed as d + m/60 + s/3600, and S or W turns the sum
// negative: "33,52.5S" is -(33 + 0.875). The closing letter may be lower case but must be there,
// with two or three numbers before it.
TEST(XmpSignals, GpsCoordinateTexts) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Hand-worked: 51.396' = 0.8566 deg; 17'40.2" = 0.283333 + 0.011167 deg.
    const std::vector<Case> cases = {
        {"48,51.396N", 48.8566},
        {"2,17,40.2E", 2.0 + 17.0 / 60 + 40.2 / 3600},
        {"33,52.5S", -33.875},
        {"122,25,9.72W", -(122.0 + 25.0 / 60 + 9.72 / 3600)},
        {"  0,30.0s ", -0.5},
        {"10 , 15 e", 10.25},
        {"-1,30N", -1.0 + 0.5},  // the sign of the degrees is taken as written
        {"151.2093", std::nullopt},
        {"48,51.396", std::nullopt},
        {"48N", std::nullopt},
        {"1,2,3,4N", std::nullopt},
        {"a,1N", std::nullopt},
        {"1,,2N", std::nullopt},
        {"N", std::nullopt},
        {"", std::nullopt},
        {"48,51.396X", std::nullopt},
        {"48,51.396\xC3\x91", std::nullopt},  // N with tilde
        {"1e1,0N", 10.0},
    };
    for (const Case& c : cases) {
        const auto got = xmp::parse_xmp_gps_coord(c.text);
        // Ends the test on a mismatch, since `c.want` is dereferenced below after a check of `got`
        // alone.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-12) << c.text;
        }
    }
}

TEST(XmpSignals, GpsFromSidecars) {
    quillo_test::TempDir dir;
    // exiftool writes the XMP GPS text form from signed decimal degrees.
    const auto made = dir / "made.xmp";
    ASSERT_TRUE(exiftool_write(made, {"-XMP-exif:GPSLatitude=-33.875", "-XMP-exif:GPSLongitude=151.2093"}));
    const auto pos = xmp::read_gps(made);
    ASSERT_TRUE(pos);
    EXPECT_NEAR(pos->first, -33.875, 1e-6);
    EXPECT_NEAR(pos->second, 151.2093, 1e-6);

    // One coordinate without the other is no position.
    write_text(dir / "lat_only.xmp", packet_attrs("exif:GPSLatitude=\"48,51.396N\""));
    EXPECT_EQ(xmp::read_gps(dir / "lat_only.xmp"), std::nullopt);
    write_text(dir / "both.xmp",
               "<exif:GPSLatitude>48,51.396N</exif:GPSLatitude><exif:GPSLongitude>2,17,40.2E</exif:GPSLongitude>");
    const auto both = xmp::read_gps(dir / "both.xmp");
    ASSERT_TRUE(both);
    EXPECT_NEAR(both->first, 48.8566, 1e-12);
    EXPECT_NEAR(both->second, 2.2945, 1e-12);
    // "inf" can pass as a number in C++ parsing, so the result has to be checked for being finite
    // or in range.
    write_text(dir / "inf.xmp", packet_attrs("exif:GPSLatitude=\"inf,0N\" exif:GPSLongitude=\"2,0E\""));
    EXPECT_EQ(xmp::read_gps(dir / "inf.xmp"), std::nullopt);
    // Off the globe: no position, while the edges themselves are places.
    write_text(dir / "far.xmp", packet_attrs("exif:GPSLatitude=\"95,0N\" exif:GPSLongitude=\"2,0W\""));
    EXPECT_EQ(xmp::read_gps(dir / "far.xmp"), std::nullopt);
    // 0.06 minutes are 0.001 degrees, which puts this at -180.001, just past the edge.
    write_text(dir / "far_lon.xmp", packet_attrs("exif:GPSLatitude=\"45,0N\" exif:GPSLongitude=\"180,0.06W\""));
    EXPECT_EQ(xmp::read_gps(dir / "far_lon.xmp"), std::nullopt);
    write_text(dir / "edge.xmp", packet_attrs("exif:GPSLatitude=\"90,0S\" exif:GPSLongitude=\"180,0E\""));
    // Exact comparison works here because the minutes are zero and nothing is rounded.
    EXPECT_EQ(xmp::read_gps(dir / "edge.xmp"), (std::pair{-90.0, 180.0}));
    EXPECT_EQ(xmp::read_gps(dir / "missing.xmp"), std::nullopt);
}

// Inputs that once crashed a fuzz target go through the XMP readers too.
TEST(XmpSignals, FuzzRegressionsReadWithoutHarm) {
    const std::filesystem::path dir = std::filesystem::path(QUILLO_SOURCE_DIR) / "fuzz" / "regressions";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const Bytes b = read_bytes(e.path());
        // A view into `b`, valid for this turn of the loop. The size is passed along because these
        // files may contain zero bytes.
        const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
        (void)xmp::read_rating_label_reject_any_bytes(b);
        (void)xmp::parse_rating_label(text);
        (void)xmp::bag_items(text, "dc:subject");
        (void)xmp::packet_carries_no_property(text);
        (void)xmp::set_lang_alt_in_packet(text, "dc:title", xmp::kDeclDc, "fr", "x");
        (void)xmp::set_text_field_in_packet(text, "xmp:Label", xmp::kDeclXmp, "x");
    }
}
