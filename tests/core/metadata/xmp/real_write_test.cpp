// Writes into real photos and sidecars, read back by exiftool, exiv2 and
// xmllint as independent readers: the fields written, the IIM mirror and
// its digest, the untouched scan data and every tag the write does not own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/decode/psd.h"
#include "core/metadata/iptc/iim.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
namespace iptc = quillo_core::iptc;
namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::xmp_util::exiftool_json;
using quillo_test::xmp_util::exiftool_write;
using quillo_test::xmp_util::quote;
using quillo_test::xmp_util::read_bytes;
using quillo_test::xmp_util::run;
using quillo_test::xmp_util::write_text;

namespace {

// Selects the reader and the writer through the switches in packet_of and write, and which of the
// checks at the end of the test apply.
enum class Kind { sidecar, jpeg, psd };

// The last segment of this path is the same text as kLeaf. The path is looked for among the
// hierarchical subjects and the leaf among the flat keywords.
const std::string kPath = "Quillo Tree Of Life|Aves|Accipitridae|Haliaeetus leucocephalus";
const std::string kLeaf = "Haliaeetus leucocephalus";

// The fields the write-back composes, on top of whatever the file holds.
std::string composed(const std::optional<std::string>& current) {
    // Without a packet the edits start from an empty one. Otherwise each call takes the text the
    // previous one returned, so properties not named here are carried along from the file.
    std::string p = current ? *current : xmp::empty_packet();
    // The existing items are read first and handed back with the new one at the end, so the file's
    // own keywords stay in the list.
    auto subjects = xmp::bag_items(p, "dc:subject");
    subjects.push_back(kLeaf);
    p = xmp::set_dc_subject_in_packet(p, subjects);
    auto paths = xmp::bag_items(p, "lr:hierarchicalSubject");
    paths.push_back(kPath);
    p = xmp::set_tag_in_packet(p, "lr:hierarchicalSubject", xmp::kDeclLr, xmp::hierarchical_subject_block(paths));
    p = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "x-default", std::string("Bald eagle"));
    p = xmp::set_lang_alt_in_packet(p, "dc:description", xmp::kDeclDc, "x-default",
                                    std::string("Juvenile on the shore"));
    p = xmp::set_text_field_in_packet(p, "photoshop:Headline", xmp::kDeclPhotoshop, std::string("Eagle"));
    p = xmp::set_text_field_in_packet(p, "photoshop:Country", xmp::kDeclPhotoshop, std::string("United States"));
    p = xmp::set_text_field_in_packet(p, "Iptc4xmpCore:CountryCode", xmp::kDeclIptcCore, std::string("US"));
    // XMP keeps a coordinate as degrees, a comma, decimal minutes and a hemisphere letter. The
    // test expects the same position in seconds: 0.396 minutes times 60 is 23.76, hence 48 deg 51'
    // 23.76" N, and 21.600 minutes west becomes 21' 36.00".
    p = xmp::set_text_field_in_packet(p, "exif:GPSLatitude", xmp::kDeclExif, std::string("48,51.396N"));
    p = xmp::set_text_field_in_packet(p, "exif:GPSLongitude", xmp::kDeclExif, std::string("122,21.600W"));
    return p;
}

// Flattens a tag's JSON value to a list of strings, because exiftool prints a list tag with one
// entry as a plain value. "US" gives {"US"}, the number 3 gives {"3"}, and null gives an empty
// list, so a missing tag fails a comparison with an expected value.
std::vector<std::string> texts(const json& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    } else if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (!v.is_null()) {
        out.push_back(v.dump());
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The tags a write owns or that change with any write.
bool owned(const std::string& key) {
    // Keys carry their group name and are matched whole, so a tag is exempt only under the groups
    // listed. The Composite entries are there because exiftool derives them from other tags, such
    // as the position from latitude and longitude.
    static const std::set<std::string> keys{
        "XMP-dc:Subject", "XMP-lr:HierarchicalSubject", "XMP-dc:Title", "XMP-dc:Description",
        "XMP-photoshop:Headline", "XMP-photoshop:Country", "XMP-xmp:MetadataDate", "XMP-iptcCore:CountryCode",
        "XMP-exif:GPSLatitude", "XMP-exif:GPSLongitude", "Composite:GPSLatitude", "Composite:GPSLongitude",
        "Composite:GPSPosition", "XMP-photoshop:LegacyIPTCDigest",
        "IPTC:Keywords", "IPTC:ObjectName", "IPTC:Caption-Abstract", "IPTC:Headline",
        "IPTC:Country-PrimaryLocationName", "IPTC:CodedCharacterSet", "Photoshop:IPTCDigest", "File:CurrentIPTCDigest",
        "File:FileSize", "System:FileSize", "System:FileModifyDate", "System:FileAccessDate",
        "System:FileInodeChangeDate", "SourceFile", "System:FileName", "System:Directory", "Composite:Keywords",
        "Composite:Description",
        // exiftool's own remarks; new complaints are caught by its validation below.
        "ExifTool:Warning"};
    return keys.contains(key);
}

// Gathers the distinct warning lines so that the sets from before and after a write can be
// compared. Being a set, it does not count repeats: a second copy of a warning that was already
// there does not show as new.
std::set<std::string> warnings(const fs::path& p) {
    std::set<std::string> out;
    const std::string text = run("exiftool -validate -warning -a " + quote(p.string()) + " 2>&1");
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        // A last line without a newline is still taken: substr then runs to the end of the text,
        // and the break below ends the loop.
        const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (line.rfind("Warning", 0) == 0) out.insert(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Offset of the start of scan, where the entropy-coded data begins.
std::size_t sos_offset(const std::vector<std::uint8_t>& b) {
    // Skips the two-byte start-of-image marker, which has no length field.
    std::size_t i = 2;
    // Four bytes must remain, two for the marker and two for its length. The walk also stops at a
    // byte that is not 0xFF, and then npos is returned.
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        const std::uint8_t m = b[i + 1];
        if (m == 0xDA) return i;
        // Extra 0xFF bytes may pad the space before a marker, so it moves on by one byte instead
        // of reading a length.
        if (m == 0xFF) {
            ++i;
            continue;
        }
        // The big-endian length counts its own two bytes but not the marker, hence the extra 2.
        // For FF E1 00 10 the step is 2 + 16 = 18 bytes, which lands on the next marker.
        i += 2 + ((std::size_t{b[i + 2]} << 8) | b[i + 3]);
    }
    return std::string::npos;
}

// An empty result makes composed start from an empty packet.
std::optional<std::string> packet_of(Kind kind, const fs::path& p) {
    switch (kind) {
        case Kind::sidecar: return xmp::read_sidecar_text(p);
        case Kind::jpeg: return xmp::read_packet_jpeg(p);
        case Kind::psd: return xmp::psd_packet(p);
    }
    return std::nullopt;
}

quillo_core::Result<> write(Kind kind, const fs::path& p, const std::string& packet) {
    switch (kind) {
        case Kind::sidecar: return xmp::write_packet_sidecar(p, packet);
        case Kind::jpeg: return xmp::write_packet_jpeg(p, packet);
        case Kind::psd: return xmp::write_packet_psd(p, packet);
    }
    return {};
}

// A sidecar has no IIM block, so it gives nullopt. The test uses the result from before the write
// to choose between checking the mirror and checking that no IIM keywords appeared.
std::optional<iptc::IimFields> iim_of(Kind kind, const fs::path& p) {
    const auto b = read_bytes(p);
    if (kind == Kind::jpeg) return iptc::read_jpeg(b);
    if (kind == Kind::psd) return iptc::read_psd(b);
    return std::nullopt;
}

struct Case {
    // Shown with each failure through SCOPED_TRACE.
    std::string name;
    Kind kind;
    fs::path source;                       // copied to the work folder ("" for a new sidecar)
    // Passed on in order, and the order matters where an option takes the next string as its
    // value, as "-charset" does with "iptc=Latin".
    std::vector<std::string> prepare;      // exiftool assignments made on the copy first
    // composed takes keywords from the packet's dc:subject alone, so these reach the final
    // subjects only if the library brings them over from the IIM block.
    std::vector<std::string> only_in_iim;  // keywords that must survive from IIM
    bool second_segment = false;           // splice a second standard XMP segment in
};

}  // namespace

TEST(XmpRealWrite, FieldsMirrorAndUntouchedTagsReadBackByIndependentTools) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path eagle = fx / "darknet" / "eagle.jpg", kite = fx / "darknet" / "kite.jpg";
    const fs::path tigers = fx / "files" / "Tigers.psd", cr2 = fx / "files" / "IMG_5952.CR2";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, kite, tigers, cr2, "/usr/bin/exiftool", "/usr/bin/exiv2",
                                                       "/usr/bin/xmllint"}));
    // In the Latin-1 case the bytes C3 BC are the UTF-8 form of u with an umlaut. exiftool is told
    // to store IIM as Latin and the character set tag is removed. The keyword must still come back
    // as UTF-8, and the city, which owned does not list, must read as it did before.
    const std::vector<Case> cases{
        {"new sidecar of a CR2", Kind::sidecar, "", {}, {}},
        {"existing sidecar of a CR2", Kind::sidecar, cr2, {"-XMP-dc:Subject=Existing", "-XMP-xmp:Rating=3"}, {}},
        {"eagle.jpg, camera XMP", Kind::jpeg, eagle, {}, {}},
        {"kite.jpg, XMP and IIM keywords", Kind::jpeg, kite, {}, {}},
        {"IIM only", Kind::jpeg, eagle,
         {"-XMP:all=", "-IPTC:Keywords=Heron", "-IPTC:Caption-Abstract=Only in IIM", "-IPTC:ObjectName=IIM title"},
         {"Heron"}},
        {"Latin-1 IIM", Kind::jpeg, eagle,
         {"-charset", "iptc=Latin", "-IPTC:CodedCharacterSet=", "-IPTC:City=Z\xC3\xBCrich",
          "-IPTC:Keywords=Gr\xC3\xBCnfink"},
         {"Gr\xC3\xBCnfink"}},
        {"apostrophes in IIM and XMP", Kind::jpeg, eagle,
         {"-IPTC:Keywords=Cory's Shearwater", "-IPTC:Headline=Sea's edge"}, {"Cory's Shearwater"}},
        {"two standard XMP segments", Kind::jpeg, eagle, {}, {}, true},
        {"Tigers.psd, XMP and digest without IIM", Kind::psd, tigers, {}, {}},
        {"Tigers.psd given IIM", Kind::psd, tigers, {"-IPTC:Keywords=Tiger", "-IPTC:ObjectName=Three tigers"},
         {"Tiger"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir dir;
        fs::path target;
        if (c.kind == Kind::sidecar) {
            // The photo itself is never created here; its path only serves to derive the name of
            // the sidecar.
            const fs::path photo = dir / "IMG_5952.CR2";
            target = xmp::sidecar_path(photo);
            // With an empty source the target does not exist yet, so the write has to create it.
            if (!c.source.empty()) {
                // exiftool builds the sidecar from the raw's own metadata.
                ASSERT_EQ(std::system(("exiftool -q -o " + quote(target.string()) + " " + quote(c.source.string()) +
                                       " >/dev/null 2>&1")
                                          .c_str()),
                          0);
            }
        } else {
            target = dir / c.source.filename();
            fs::copy_file(c.source, target);
        }
        // Preparation comes before the snapshots below, so changes made by exiftool are part of
        // the starting state and are not blamed on the write.
        if (!c.prepare.empty()) {
            ASSERT_TRUE(exiftool_write(target, c.prepare));
        }
        if (c.second_segment) {
            auto b = read_bytes(target);
            const auto first = xmp::find_jpeg_xmp(b);
            ASSERT_TRUE(first);
            std::string copy = *xmp::jpeg_packet_of(b);
            // The distinct keyword marks this copy, so its bytes can be searched for after the
            // write.
            copy = xmp::set_dc_subject_in_packet(copy, std::vector<std::string>{"Second copy"});
            // The segment length covers its own 2 bytes, the 29-byte XMP identifier and the
            // packet, hence 31. A packet of 3000 bytes gives 3031, or 0x0BD7, stored as 0B D7. Two
            // bytes hold at most 65535, so the packet may not exceed 65504 bytes.
            std::vector<std::uint8_t> seg{0xFF, 0xE1, static_cast<std::uint8_t>((copy.size() + 31) >> 8),
                                          static_cast<std::uint8_t>(copy.size() + 31)};
            seg.insert(seg.end(), xmp::kJpegXmpId.begin(), xmp::kJpegXmpId.end());
            seg.insert(seg.end(), copy.begin(), copy.end());
            // Inserting at the end of the range that was found puts the copy behind the original
            // segment, which stays the first one.
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(first->second), seg.begin(), seg.end());
            write_text(target, std::string(b.begin(), b.end()));
        }

        // All the snapshots must be taken before the write. A new sidecar gets an empty object, so
        // the later loop over untouched tags has nothing to compare.
        const json before = fs::exists(target) ? exiftool_json(target, "-a") : json::object();
        const std::set<std::string> warned_before = fs::exists(target) ? warnings(target) : std::set<std::string>{};
        const auto bytes_before = fs::exists(target) ? read_bytes(target) : std::vector<std::uint8_t>{};
        const auto iim_before = iim_of(c.kind, target);

        ASSERT_TRUE(write(c.kind, target, composed(packet_of(c.kind, target))));

        json after = exiftool_json(target, "-a");
        ASSERT_FALSE(after.is_null());
        if (c.second_segment) {
            // Readers disagree on which of two copies wins (exiftool takes
            // the last); the writer edits the first, the one this library
            // and exiv2 read, so the fields are checked on that one alone.
            const auto b = read_bytes(target);
            const auto seg = xmp::find_jpeg_xmp(b);
            ASSERT_TRUE(seg);
            // The first packet goes into a file of its own so that exiftool reads it without the
            // second copy.
            const fs::path first_only = dir / "first.xmp";
            write_text(first_only, *xmp::jpeg_packet_of(b));
            const json fields = exiftool_json(first_only, "-a");
            // A key missing from the first packet becomes null here rather than keeping the second
            // copy's value, so the checks below fail on it. These keys are all listed in owned, so
            // the comparison of untouched tags is not affected.
            for (const char* key : {"XMP-dc:Subject", "XMP-lr:HierarchicalSubject", "XMP-dc:Title",
                                    "XMP-dc:Description", "XMP-photoshop:Headline", "XMP-photoshop:Country",
                                    "XMP-iptcCore:CountryCode", "XMP-exif:GPSLatitude", "XMP-exif:GPSLongitude"})
                after[key] = fields.value(key, json());
        }
        const auto subjects = texts(after["XMP-dc:Subject"]);
        EXPECT_TRUE(contains(subjects, kLeaf));
        for (const std::string& k : c.only_in_iim) {
            EXPECT_TRUE(contains(subjects, k)) << k;
        }
        EXPECT_TRUE(contains(texts(after["XMP-lr:HierarchicalSubject"]), kPath));
        EXPECT_EQ(texts(after["XMP-dc:Title"]), std::vector<std::string>{"Bald eagle"});
        EXPECT_EQ(texts(after["XMP-dc:Description"]), std::vector<std::string>{"Juvenile on the shore"});
        // Here only a single value is required; when there is an IIM block, its headline is also
        // compared with this one below.
        EXPECT_EQ(texts(after["XMP-photoshop:Headline"]).size(), 1u);
        EXPECT_EQ(texts(after["XMP-photoshop:Country"]), std::vector<std::string>{"United States"});
        EXPECT_EQ(texts(after["XMP-iptcCore:CountryCode"]), std::vector<std::string>{"US"});
        EXPECT_EQ(texts(after["XMP-exif:GPSLatitude"]), std::vector<std::string>{"48 deg 51' 23.76\" N"});
        EXPECT_EQ(texts(after["XMP-exif:GPSLongitude"]), std::vector<std::string>{"122 deg 21' 36.00\" W"});

        if (iim_before) {
            // The IIM block follows the packet, and its digest is current.
            EXPECT_EQ(texts(after["IPTC:Keywords"]), subjects);
            EXPECT_EQ(texts(after["IPTC:ObjectName"]), std::vector<std::string>{"Bald eagle"});
            EXPECT_EQ(texts(after["IPTC:Caption-Abstract"]), std::vector<std::string>{"Juvenile on the shore"});
            EXPECT_EQ(texts(after["IPTC:Country-PrimaryLocationName"]), std::vector<std::string>{"United States"});
            EXPECT_EQ(texts(after["IPTC:Headline"]), texts(after["XMP-photoshop:Headline"]));
            EXPECT_EQ(after["File:CurrentIPTCDigest"], after["Photoshop:IPTCDigest"]);
            // This property is optional and is checked only if present. contains works because the
            // key has not been read with [] before, which would have inserted a null.
            if (after.contains("XMP-photoshop:LegacyIPTCDigest")) {
                std::string digest = after["File:CurrentIPTCDigest"].get<std::string>();
                // exiftool prints its digest in lower-case hex, while this property holds upper
                // case. The cast to unsigned char is needed because toupper is undefined for
                // negative values.
                for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                EXPECT_EQ(after["XMP-photoshop:LegacyIPTCDigest"], digest);
            }
        } else if (c.kind != Kind::sidecar) {
            EXPECT_FALSE(after.contains("IPTC:Keywords")) << "no IIM block is created";
        }

        // Every tag the write does not own reads as it did.
        for (const auto& [key, value] : before.items()) {
            if (!owned(key)) {
                // The null default makes a tag that has disappeared fail as well as one whose
                // value changed. Tags that are new after the write are not looked at here.
                EXPECT_EQ(after.value(key, json()), value) << key;
            }
        }
        // No new complaint from exiftool's validation.
        for (const std::string& w : warnings(target)) {
            // A warning that has gone away is accepted; only one that was absent before fails.
            EXPECT_TRUE(warned_before.contains(w)) << w;
        }

        // exiv2 reads the file and the packet, and xmllint accepts the packet.
        const std::string exiv2 = run("exiv2 -pa " + quote(target.string()) + " 2>/dev/null");
        EXPECT_NE(exiv2.find("Xmp.dc.subject"), std::string::npos);
        EXPECT_NE(exiv2.find(kLeaf), std::string::npos);
        if (iim_before) {
            EXPECT_NE(exiv2.find("Iptc.Application2.Keywords"), std::string::npos);
        }
        const fs::path packet_file = dir / "packet.xml";
        // Kept for the last step too, which writes this same text back.
        const auto stored = packet_of(c.kind, target);
        ASSERT_TRUE(stored);
        write_text(packet_file, *stored);
        // xmllint exits with 0 only if the packet parses as well-formed XML.
        EXPECT_EQ(std::system(("xmllint --noout " + quote(packet_file.string()) + " 2>/dev/null").c_str()), 0);
        if (c.kind == Kind::jpeg) {
            EXPECT_NE(run("exiv2 -px " + quote(target.string()) + " 2>/dev/null").find(kPath), std::string::npos);
        }

        const auto bytes_after = read_bytes(target);
        if (c.kind == Kind::jpeg) {
            // The metadata ahead of the scan may change size, so the start of scan is located
            // separately in each version.
            const std::size_t s0 = sos_offset(bytes_before), s1 = sos_offset(bytes_after);
            ASSERT_NE(s0, std::string::npos);
            ASSERT_NE(s1, std::string::npos);
            // With both end iterators given, std::equal also returns false when the lengths
            // differ, so a truncated or extended tail fails.
            EXPECT_TRUE(std::equal(bytes_before.begin() + static_cast<std::ptrdiff_t>(s0), bytes_before.end(),
                                   bytes_after.begin() + static_cast<std::ptrdiff_t>(s1), bytes_after.end()));
        }
        // For a PSD the decoded pixels are compared rather than the raw bytes.
        if (c.kind == Kind::psd) {
            const auto img0 = quillo_core::psd::decode_psd(bytes_before);
            const auto img1 = quillo_core::psd::decode_psd(bytes_after);
            ASSERT_TRUE(img0 && img1);
            EXPECT_EQ(img0->rgba, img1->rgba);
        }
        if (c.second_segment) {
            const std::string all(bytes_after.begin(), bytes_after.end());
            EXPECT_NE(all.find("Second copy"), std::string::npos) << "the other copy stays";
        }
        // The write is stable: the same packet again leaves the bytes alone.
        ASSERT_TRUE(write(c.kind, target, *stored));
        // Byte equality also rules out a fresh time stamp: a write that changes nothing must not
        // touch the metadata date.
        EXPECT_EQ(read_bytes(target), bytes_after);
    }
}
