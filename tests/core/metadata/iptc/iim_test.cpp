/*
 * Exercises the IPTC-IIM code from the inside out: datasets within a block, Photoshop resources
 * around the block, then the JPEG segment or PSD section that holds those resources. Small
 * builders assemble the bytes by hand, so each test controls lengths, order and padding. Updates
 * are checked by parsing the result again. Two rules run through the tests: an update replaces its
 * own fields and leaves other data alone, and a file without an IIM block is not given one. A
 * rewritten block also gets a matching MD5 in a digest resource.
 */
#include "core/metadata/iptc/iim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decode/image_source/fixtures.h"

namespace iptc = quillo_core::iptc;
using fixtures::Bytes;

namespace {

// A plain literal ends at its first NUL when it becomes a string_view. Values that contain a NUL
// must be passed with an explicit length, as the 2:0 dataset below does.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

iptc::Dataset ds(std::uint8_t rec, std::uint8_t num, std::string_view value) { return {rec, num, b(value)}; }

Bytes iim_of(const std::vector<iptc::Dataset>& d) { return iptc::serialize_iim(d); }

// An APP13 payload: the Photoshop identifier and the resources.
Bytes app13_payload(const Bytes& resources) {
    // The length of 14 takes in the terminating NUL, which belongs to the identifier; without it
    // the first resource would start one byte early.
    Bytes p = b(std::string_view("Photoshop 3.0\0", 14));
    p.insert(p.end(), resources.begin(), resources.end());
    return p;
}

// Builds just enough of a JPEG for a walk over its markers; it holds no decodable picture. The
// big-endian segment length counts its own two bytes, so a four-byte payload is stored as 00 06,
// and a payload may have at most 65,533 bytes.
Bytes jpeg_with(const std::vector<std::pair<std::uint8_t, Bytes>>& segments) {
    Bytes out{0xFF, 0xD8};
    for (const auto& [marker, payload] : segments) {
        out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                               static_cast<std::uint8_t>(payload.size() + 2)});
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // A start-of-scan header with no content, two bytes of scan data and the end marker: eight
    // bytes that an update has to carry over unchanged.
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x02, 0xAB, 0xCD, 0xFF, 0xD9});
    return out;
}

// Takes the first resource with the IIM id and does not look at its signature, so it suits results
// that hold a single such resource. An empty list means that none was found.
std::vector<iptc::Dataset> datasets_of_update(const Bytes& resources) {
    const auto parsed = iptc::parse_resources(resources);
    EXPECT_TRUE(parsed);
    for (const auto& r : *parsed)
        if (r.id == iptc::kIimResourceId) return *iptc::parse_iim(r.data);
    return {};
}

// Reduces datasets to record and number, so that presence, repetition and order can be compared in
// one go.
std::vector<std::pair<int, int>> numbers(const std::vector<iptc::Dataset>& d) {
    std::vector<std::pair<int, int>> out;
    for (const auto& x : d) out.emplace_back(x.record, x.dataset);
    return out;
}

}  // namespace

TEST(IimParse, DatasetsWithExtendedLengthsAndTrailingZeros) {
    // 2:120 with a four-byte extended length, then padding zeros.
    Bytes block{0x1C, 2, 5, 0, 3, 'a', 'b', 'c', 0x1C, 2, 120, 0x80, 0x04, 0, 0, 0, 2, 'h', 'i', 0, 0, 0};
    // In the second dataset, 80 04 has the top bit set and so means that four length bytes follow;
    // these read 00 00 00 02, and the data is "hi".
    const auto d = iptc::parse_iim(block);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ((*d)[1].dataset, 120);
    EXPECT_EQ((*d)[1].data, b("hi"));

    struct Bad {
        const char* name;
        Bytes block;
    };
    // A fault anywhere refuses the whole block. In the last two cases a valid dataset comes first,
    // yet it is not returned on its own, so an update cannot write back a block of which it
    // understood only a part.
    for (const Bad& c : std::vector<Bad>{
             {"zero length bytes", {0x1C, 2, 5, 0x80, 0x00, 'x'}},
             {"five length bytes", {0x1C, 2, 5, 0x80, 0x05, 0, 0, 0, 0, 1, 'x'}},
             {"data past the end", {0x1C, 2, 5, 0, 9, 'x'}},
             {"extended length past the end", {0x1C, 2, 5, 0x80, 0x04, 0, 0}},
             {"short header", {0x1C, 2, 5}},
             {"stray byte", {0x1C, 2, 5, 0, 1, 'x', 0x1D}},
             {"zero then garbage", {0x1C, 2, 5, 0, 1, 'x', 0, 7}},
         })
        EXPECT_FALSE(iptc::parse_iim(c.block)) << c.name;

    // Lengths of 0x8000 and more go out in the extended form and read back.
    const std::vector<iptc::Dataset> big{{2, 120, Bytes(0x8000, 'x')}};
    // Bytes 3 and 4 are the length field, after the tag, record and dataset bytes. Its top bit
    // marks the extended form, so the short form ends at 0x7FFF and 0x8000 is the first size that
    // needs the longer one.
    const Bytes ser = iptc::serialize_iim(big);
    EXPECT_EQ(ser[3], 0x80);
    EXPECT_EQ(ser[4], 0x04);
    EXPECT_EQ(iptc::parse_iim(ser)->front().data.size(), 0x8000u);
}

TEST(IimParse, ResourcesAcceptOnlyKnownSignaturesAndZeroTails) {
    Bytes block = fixtures::resource(0x0404, b("abc"), "nm");
    const Bytes mesa = fixtures::resource(7, b("x"), "", "MeSa");
    block.insert(block.end(), mesa.begin(), mesa.end());
    Bytes with_zeros = block;
    with_zeros.insert(with_zeros.end(), 6, 0);
    const auto r = iptc::parse_resources(with_zeros);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    // The name is kept as stored, with its length byte and the zero that pads it to an even size:
    // 1 + 2 bytes become 4. Keeping it raw is what lets serialization reproduce the input.
    EXPECT_EQ((*r)[0].name, (Bytes{2, 'n', 'm', 0}));
    EXPECT_EQ((*r)[0].data, b("abc"));
    // Written back, the zero tail is gone and everything else is as read.
    EXPECT_EQ(iptc::serialize_resources(*r), block);

    Bytes unknown = block;
    const Bytes junk = fixtures::resource(7, b("x"), "", "ABCD");
    unknown.insert(unknown.end(), junk.begin(), junk.end());
    // An unknown signature fails the parse instead of being skipped, even though both resources
    // before it are well formed.
    EXPECT_FALSE(iptc::parse_resources(unknown));
    Bytes truncated(block.begin(), block.end() - 3);
    EXPECT_FALSE(iptc::parse_resources(truncated));
}

TEST(IimRead, FieldsDecodedAndTrimmed) {
    struct Case {
        const char* name;
        std::vector<iptc::Dataset> datasets;
        iptc::IimFields want;
    };
    // The charset is settled value by value when there is no UTF-8 mark: E9 is not valid UTF-8 and
    // is read as Latin-1, becoming C3 A9, while C3 B1 already is valid and stays. With the mark,
    // the same E9 turns into the replacement character EF BF BD. The split literals end a hex
    // escape before a letter such as "a", which would otherwise be read as part of it.
    const std::vector<Case> cases{
        {"latin-1 without mark",
         {ds(2, 5, "Caf\xE9"), ds(2, 25, " Heron "), ds(2, 25, "  "), ds(2, 25, "Gr\xFC" "nfink"),
          ds(2, 101, "Espa\xC3\xB1" "a")},
         {{"Heron", "Gr\xC3\xBCnfink"}, "Caf\xC3\xA9", std::nullopt, std::nullopt, "Espa\xC3\xB1" "a"}},
        {"utf-8 mark replaces ill-formed bytes",
         {ds(1, 90, "\x1B%G"), ds(2, 5, "Caf\xE9")},
         {{}, "Caf\xEF\xBF\xBD", std::nullopt, std::nullopt, std::nullopt}},
        {"a blank first title hides the next",
         {ds(2, 5, "   "), ds(2, 5, "Second"), ds(2, 105, "Head"), ds(2, 120, "Cap")},
         {{}, std::nullopt, "Cap", "Head", std::nullopt}},
        {"record 1 datasets are not fields", {ds(1, 5, "no")}, {}},
    };
    for (const Case& c : cases) {
        const Bytes res = fixtures::resource(0x0404, iim_of(c.datasets));
        // The comparison needs a result that is present. A block with none of the known fields
        // gives empty fields, which is not the same as the missing result checked below.
        EXPECT_EQ(iptc::read_resources(res), c.want) << c.name;
    }
    // No IIM resource, or one that cannot be parsed: nothing.
    EXPECT_FALSE(iptc::read_resources(fixtures::resource(0x0425, Bytes(16, 1))));
    EXPECT_FALSE(iptc::read_resources(fixtures::resource(0x0404, Bytes{0x1C, 2})));
}

TEST(IimUpdate, OwnedDatasetsReplacedOthersKeptAndSorted) {
    // Out of order on purpose, with three keywords scattered among datasets that the update does
    // not own, so the test can tell sorting, replacing and keeping apart.
    const std::vector<iptc::Dataset> before{ds(2, 0, std::string_view("\x00\x04", 2)), ds(2, 116, "(c) Someone"),
                                            ds(2, 25, "Old1"), ds(2, 5, "Old title"), ds(2, 25, "Old2"),
                                            ds(2, 80, "By Line"), ds(2, 25, "Old3")};
    const Bytes res = fixtures::resource(0x0404, iim_of(before));
    iptc::IimFields f;
    f.title = "New title";
    f.keywords = {"Zebra", "Apple", "  "};
    const auto up = iptc::update_resources(res, f);
    ASSERT_TRUE(up);
    const auto after = datasets_of_update(up->first);
    // The charset mark 1:90 is added, three old keywords give way to two new ones, and 2:0, 2:80
    // and 2:116 survive. Fields that were not set, such as the headline, produce no empty dataset.
    EXPECT_EQ(numbers(after), (std::vector<std::pair<int, int>>{
                                  {1, 90}, {2, 0}, {2, 5}, {2, 25}, {2, 25}, {2, 80}, {2, 116}}));
    EXPECT_EQ(after[2].data, b("New title"));
    // Keywords keep their order through the sort; the blank one is skipped.
    EXPECT_EQ(after[3].data, b("Zebra"));
    EXPECT_EQ(after[4].data, b("Apple"));
    EXPECT_EQ(after[5].data, b("By Line"));
    EXPECT_EQ(after[6].data, b("(c) Someone"));

    // The digest is the MD5 of the block, stored in an appended 0x0425.
    const auto parsed = *iptc::parse_resources(up->first);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(up->second, iptc::md5(parsed[0].data));
    EXPECT_EQ(parsed[1].id, iptc::kIimDigestResourceId);
    // An empty name is a zero length byte plus one padding byte.
    EXPECT_EQ(parsed[1].name, (Bytes{0, 0}));
    EXPECT_EQ(parsed[1].data, Bytes(up->second.begin(), up->second.end()));
}

TEST(IimUpdate, LatinOneReencodedOnceAndMarked) {
    // Mixes a charset mark other than UTF-8, one Latin-1 text, one text that is UTF-8 already and
    // one binary value. Converting the whole block blindly would encode the third twice and
    // corrupt the fourth.
    const std::vector<iptc::Dataset> before{ds(1, 90, "\x1B.A"), ds(2, 90, "Z\xFCrich"), ds(2, 92, "M\xC3\xBCnchen"),
                                            ds(2, 202, "\xFF\xD8\xE9")};
    const auto up = iptc::update_resources(fixtures::resource(0x0404, iim_of(before)), {});
    ASSERT_TRUE(up);
    const auto after = datasets_of_update(up->first);
    ASSERT_EQ(numbers(after), (std::vector<std::pair<int, int>>{{1, 90}, {2, 90}, {2, 92}, {2, 202}}));
    EXPECT_EQ(after[0].data, b("\x1B%G"));
    EXPECT_EQ(after[1].data, b("Z\xC3\xBCrich"));
    EXPECT_EQ(after[2].data, b("M\xC3\xBCnchen"));  // already UTF-8: byte for byte
    EXPECT_EQ(after[3].data, b("\xFF\xD8\xE9"));    // binary preview data untouched
    // A second update changes nothing more.
    const auto again = iptc::update_resources(up->first, {});
    // The compared bytes include the digest resource, so this also shows that the digest is
    // replaced and not appended a second time.
    EXPECT_EQ(again->first, up->first);
}

TEST(IimUpdate, ValuesCutAtCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string title;
        std::string want;
    };
    const std::string e = "\xC3\xA9";  // two bytes
    // The title limit is 64 bytes, not characters. In the second case the two-byte character fills
    // bytes 64 and 65, so cutting at 64 would split it and the cut moves back to 63. In the last
    // case trimming first turns 68 bytes into 64, and no letter is lost.
    const std::vector<Case> cases{
        {"ascii 70 to 64", std::string(70, 'a'), std::string(64, 'a')},
        {"64th byte inside a character", std::string(63, 'a') + e + "b", std::string(63, 'a')},
        {"exactly 64 with a character at the end", std::string(62, 'a') + e, std::string(62, 'a') + e},
        {"trimmed before cutting", "  " + std::string(64, 'a') + "  ", std::string(64, 'a')},
    };
    for (const Case& c : cases) {
        iptc::IimFields f;
        f.title = c.title;
        const auto up = iptc::update_resources(fixtures::resource(0x0404, iim_of({ds(1, 90, "\x1B%G")})), f);
        const auto after = datasets_of_update(up->first);
        // Two datasets: the charset mark, which sorts first, and the title.
        ASSERT_EQ(after.size(), 2u) << c.name;
        EXPECT_EQ(after[1].data, b(c.want)) << c.name;
    }
    iptc::IimFields f;
    f.description = std::string(2100, 'd');
    f.headline = std::string(300, 'h');
    // A resource with no data still counts as an IIM block and may be filled, unlike a missing
    // resource.
    const auto up = iptc::update_resources(fixtures::resource(0x0404, Bytes{}), f);
    const auto after = datasets_of_update(up->first);
    // Index 0 is the charset mark. Sorting puts the headline (2:105) before the description
    // (2:120), although the description was set first.
    EXPECT_EQ(after[1].data.size(), 256u);
    EXPECT_EQ(after[2].data.size(), 2000u);
}

TEST(IimUpdate, DigestResourceUpdatedInPlaceAndNothingWithoutBlock) {
    // The digest resource comes before the block and holds a stale value. The update has to find
    // it by id, keep its position and its name, and change nothing but the data.
    Bytes res = fixtures::resource(0x0425, Bytes(16, 0xAA), "d");
    const Bytes iim = fixtures::resource(0x0404, iim_of({ds(2, 5, "T")}));
    res.insert(res.end(), iim.begin(), iim.end());
    res.insert(res.end(), 4, 0);  // zero tail: gone after the rewrite
    const auto up = iptc::update_resources(res, {});
    ASSERT_TRUE(up);
    const auto parsed = *iptc::parse_resources(up->first);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].id, iptc::kIimDigestResourceId);
    EXPECT_EQ(parsed[0].name, (Bytes{1, 'd'}));
    EXPECT_EQ(parsed[0].data, Bytes(up->second.begin(), up->second.end()));
    EXPECT_EQ(iptc::serialize_resources(parsed), up->first);

    // Covers empty input, a digest without a block, a block that does not parse and bytes that are
    // no resources at all. All four give no result, so the caller has nothing to write.
    for (const Bytes& none : {Bytes{}, fixtures::resource(0x0425, Bytes(16, 1)),
                              fixtures::resource(0x0404, Bytes{0x1C, 9}), Bytes{'x', 'y', 'z', 'w', 1}})
        EXPECT_FALSE(iptc::update_resources(none, {}));
}

TEST(IimJpeg, UpdateRoundTripsAndLeavesOtherJpegsAlone) {
    // Dataset 2:80 is not among the fields that can be read, so it does not disturb the comparison
    // with f after the update.
    const Bytes res = fixtures::resource(0x0404, iim_of({ds(2, 5, "Old"), ds(2, 80, "Me")}));
    const Bytes app1{'E', 'x', 'i', 'f', 0, 0, 1, 2};
    const Bytes jpeg = jpeg_with({{0xE0, b("JFIF")}, {0xED, app13_payload(res)}, {0xE1, app1}});
    iptc::IimFields f;
    f.title = "T\xC3\xADtulo";
    f.keywords = {"Bird", "Heron"};
    f.country = "Peru";
    const auto up = iptc::update_jpeg(jpeg, f);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->digest);
    EXPECT_EQ(iptc::read_jpeg(up->bytes), f);
    // The bytes around the segment are as they were.
    const auto segs = *iptc::app13_segments(up->bytes);
    ASSERT_EQ(segs.size(), 1u);
    // The ten bytes are the two of the start marker and the eight of the JFIF segment: marker 2,
    // length 2, payload 4.
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.begin() + 10, up->bytes.begin()));
    // The last twenty bytes are the Exif segment, 4 + 8, and the eight bytes of scan and end
    // marker. They are compared from the end because the APP13 segment before them changes size.
    EXPECT_TRUE(std::equal(jpeg.end() - 20, jpeg.end(), up->bytes.end() - 20));

    struct Same {
        const char* name;
        Bytes jpeg;
    };
    // This dataset just fits: with its headers and the identifier it leaves fewer than 20 of the
    // 65,533 bytes that a segment can hold. The digest resource alone takes 28 more, so the update
    // cannot be stored and the file stays as it is.
    const Bytes huge = fixtures::resource(0x0404, iim_of({{2, 202, Bytes(65'480, 'p')}}));
    for (const Same& c : std::vector<Same>{
             {"no APP13", jpeg_with({{0xE0, b("JFIF")}})},
             {"two APP13", jpeg_with({{0xED, app13_payload(res)}, {0xED, app13_payload(res)}})},
             {"SOI only", Bytes{0xFF, 0xD8, 0x00}},
             {"APP13 without IIM", jpeg_with({{0xED, app13_payload(fixtures::resource(0x03ED, Bytes(16, 0)))}})},
             {"block would outgrow the segment", jpeg_with({{0xED, app13_payload(huge)}})},
         }) {
        // These inputs are no errors. The call succeeds, returns the same bytes and leaves the
        // digest empty, which tells the caller that nothing was rewritten.
        const auto r = iptc::update_jpeg(c.jpeg, f);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->bytes, c.jpeg) << c.name;
        EXPECT_FALSE(r->digest) << c.name;
    }
    // With two candidate segments it is not clear which one counts, so reading gives nothing, just
    // as updating changes nothing.
    EXPECT_FALSE(iptc::read_jpeg(jpeg_with({{0xED, app13_payload(res)}, {0xED, app13_payload(res)}})));

    struct Bad {
        Bytes jpeg;
        const char* message;
    };
    // Damage to the marker structure is an error, unlike the cases above. A length of 1 cannot
    // even cover its own two bytes, a length of 9 runs past the end, and 0x12 stands at offset 2
    // where a marker must begin with FF.
    for (const Bad& c : std::vector<Bad>{{{0x00, 0xD8, 0xFF, 0xD9}, "not a JPEG (missing SOI)"},
                                         {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0}, "bad segment length"},
                                         {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09, 0, 0}, "bad segment length"},
                                         {{0xFF, 0xD8, 0x12, 0xE0, 0x00, 0x09, 0, 0}, "bad marker at 2"}}) {
        const auto r = iptc::update_jpeg(c.jpeg, f);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(IimPsd, UpdateRewritesTheResourceSection) {
    fixtures::PsdSpec spec;
    spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {10, 20, 30, 255}));
    spec.resources = fixtures::resource(0x0404, iim_of({ds(2, 25, "Old")}));
    const Bytes psd = fixtures::build_psd(spec);
    iptc::IimFields f;
    f.keywords = {"New"};
    f.headline = "Head";
    const auto up = iptc::update_psd(psd, f);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->digest);
    // Equality also shows that the old keyword was replaced, not joined by the new one.
    EXPECT_EQ(iptc::read_psd(up->bytes), f);

    // The same specification is built again with a digest resource but no IIM block. The PSD path
    // must then return its input unchanged and without a digest, as the JPEG path does.
    spec.resources = fixtures::resource(0x0425, Bytes(16, 0));
    const Bytes no_iim = fixtures::build_psd(spec);
    const auto same = iptc::update_psd(no_iim, f);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->bytes, no_iim);
    EXPECT_FALSE(same->digest);
}

TEST(IimDigest, Md5AndHex) {
    // RFC 1321 test vectors.
    EXPECT_EQ(iptc::digest_hex(iptc::md5(b(""))), "D41D8CD98F00B204E9800998ECF8427E");
    // Besides the hash itself, the literals fix the form of digest_hex(): upper-case letters with
    // no separators.
    EXPECT_EQ(iptc::digest_hex(iptc::md5(b("abc"))), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(IimUpdate, OnlyThePhotoshopSignatureNamesTheBlock) {
    // Another application's resource may reuse the id under its own signature.
    Bytes res = fixtures::resource(0x0404, iim_of({ds(2, 5, "Other")}), "", "PHUT");
    const Bytes ours = fixtures::resource(0x0404, iim_of({ds(2, 5, "Ours")}));
    res.insert(res.end(), ours.begin(), ours.end());
    // The foreign block comes first and has the same id, so picking by id alone would return
    // "Other".
    EXPECT_EQ(iptc::read_resources(res)->title, "Ours");
    iptc::IimFields f;
    f.title = "New";
    const auto up = iptc::update_resources(res, f);
    ASSERT_TRUE(up);
    const auto parsed = *iptc::parse_resources(up->first);
    // The three are the foreign resource, the rewritten block and the appended digest. The foreign
    // one keeps its place and its bytes, and the digest is computed from the second resource, not
    // from the first with a matching id.
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].data, iim_of({ds(2, 5, "Other")}));
    EXPECT_EQ(iptc::md5(parsed[1].data), up->second);
    EXPECT_EQ(iptc::read_resources(up->first)->title, "New");
}
