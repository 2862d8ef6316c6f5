/*
 * Runs the keyword editors against real files in a temporary directory, with the same lineage
 * going into a sidecar, a JPEG and a PSD. An addition stores the full path in
 * lr:hierarchicalSubject and the leaf in dc:subject; a removal takes them out again. Tables of
 * cases pair a path with its edit function, so one loop holds the containers to the same rules.
 * Results are read back through the library's own readers, or through exiftool where an outside
 * reading matters. The edits build on what is already in the file, so their order within a test is
 * significant.
 */
#include "core/metadata/xmp/keyword_editors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decode/image_source/fixtures.h"
#include "core/metadata/iptc/iim.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/jpeg_walk.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
namespace iptc = quillo_core::iptc;
namespace fs = std::filesystem;
using fixtures::Bytes;
using quillo_test::xmp_util::read_bytes;
using quillo_test::xmp_util::write_text;

namespace {

// The lineage runs from root to leaf. Joined with "|" it must equal kRobinPath, and its last
// element is the flat keyword, so these two constants have to change together.
const std::vector<std::string> kRobin{"Root", "Aves", "Turdidae", "Robin"};
const std::string kRobinPath = "Root|Aves|Turdidae|Robin";

// Builds a JPEG whose keywords sit in an IPTC block and not in XMP. Each keyword becomes one
// dataset 2:25, the datasets are wrapped in a Photoshop image resource, and that goes into an
// APP13 segment. The closing 0 in the payload belongs to the "Photoshop 3.0" signature.
Bytes iim_jpeg(const std::vector<std::string>& keywords = {"Old"}) {
    std::vector<iptc::Dataset> datasets;
    for (const auto& k : keywords) datasets.push_back({2, 25, Bytes(k.begin(), k.end())});
    const Bytes iim = iptc::serialize_iim(datasets);
    Bytes payload{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
    const Bytes res = fixtures::resource(iptc::kIimResourceId, iim);
    payload.insert(payload.end(), res.begin(), res.end());
    return fixtures::with_segment(fixtures::encode_jpeg_solid(16, 16), 0xED, payload);
}

}  // namespace

TEST(XmpKeywordEditors, AddAndRemoveALineageInEachContainer) {
    quillo_test::TempDir dir;
    write_text(dir / "a.jpg", [] {
        const Bytes b = iim_jpeg();
        return std::string(b.begin(), b.end());
    }());
    fixtures::PsdSpec spec;
    // No image resources are set, so this PSD starts without an XMP packet, as the first removal
    // below expects.
    spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {1, 2, 3, 255}));
    const Bytes psd = fixtures::build_psd(spec);
    write_text(dir / "a.psd", std::string(psd.begin(), psd.end()));
    struct Case {
        const char* name;
        fs::path path;
        // The flag is true for a removal and false for an addition, which lets a single callable
        // serve both directions.
        std::function<quillo_core::Result<>(const fs::path&, bool)> edit;
        std::function<std::optional<std::string>(const fs::path&)> read;
    };
    const std::vector<Case> cases{
        {"sidecar", dir / "a.xmp",
         [](const fs::path& p, bool remove) {
             return remove ? xmp::remove_keywords(p, kRobin, "Root") : xmp::add_keywords(p, kRobin);
         },
         xmp::read_sidecar_text},
        {"jpeg", dir / "a.jpg",
         [](const fs::path& p, bool remove) {
             return remove ? xmp::remove_keywords_jpeg(p, kRobin, "Root") : xmp::add_keywords_jpeg(p, kRobin);
         },
         xmp::read_packet_jpeg},
        {"psd", dir / "a.psd",
         [](const fs::path& p, bool remove) {
             return remove ? xmp::remove_keywords_psd(p, kRobin, "Root") : xmp::add_keywords_psd(p, kRobin);
         },
         xmp::psd_packet},
    };
    for (const Case& c : cases) {
        // Removing from a file without a packet creates none.
        ASSERT_TRUE(c.edit(c.path, true)) << c.name;
        // For the sidecar this also covers a file that does not exist yet: the removal succeeds
        // and there is still nothing to read.
        EXPECT_FALSE(c.read(c.path)) << c.name;
        ASSERT_TRUE(c.edit(c.path, false)) << c.name;
        const auto added = c.read(c.path);
        ASSERT_TRUE(added) << c.name;
        EXPECT_EQ(xmp::bag_items(*added, "lr:hierarchicalSubject"), std::vector<std::string>{kRobinPath}) << c.name;
        // An exact match on one item. The JPEG's IPTC keyword "Old" is therefore not pulled into
        // its packet by an addition.
        EXPECT_EQ(xmp::bag_items(*added, "dc:subject"), std::vector<std::string>{"Robin"}) << c.name;
        EXPECT_TRUE(xmp::parse_field_str(*added, "xmp:MetadataDate")) << c.name;
        ASSERT_TRUE(c.edit(c.path, true)) << c.name;
    }
    // The emptied sidecar is gone; the JPEG edit left its IIM block alone.
    EXPECT_FALSE(fs::exists(dir / "a.xmp"));
    // "Old" alone is left, since the addition did not copy "Robin" into the block.
    EXPECT_EQ(iptc::read_jpeg(read_bytes(dir / "a.jpg"))->keywords, std::vector<std::string>{"Old"});
    // Unlike the sidecar, the JPEG keeps its packet after the last keyword is gone. The packet is
    // still readable and just has no dc:subject items.
    EXPECT_TRUE(xmp::bag_items(*xmp::read_packet_jpeg(dir / "a.jpg"), "dc:subject").empty());
}

TEST(XmpKeywordEditors, PhotographersPathsSurviveARemoval) {
    quillo_test::TempDir dir;
    const fs::path side = dir / "b.xmp";
    // The setters return the edited packet as a new string, so each result has to be fed into the
    // next call. The namespace declaration is passed along because the empty packet may not have
    // the lr prefix bound.
    std::string p = xmp::set_tag_in_packet(xmp::empty_packet(), "lr:hierarchicalSubject", xmp::kDeclLr,
                                           xmp::hierarchical_subject_block(std::vector<std::string>{"Trips|Robin"}));
    p = xmp::set_dc_subject_in_packet(p, std::vector<std::string>{"Robin"});
    write_text(side, p);
    ASSERT_TRUE(xmp::add_keywords(side, kRobin));
    // Before this call the sidecar holds both Trips|Robin and Root|Aves|Turdidae|Robin. The second
    // path goes, but the flat "Robin" has to stay because the photographer's own path ends in it
    // too.
    ASSERT_TRUE(xmp::remove_keywords(side, kRobin, "Root"));
    const auto after = xmp::read_sidecar_text(side);
    ASSERT_TRUE(after);
    EXPECT_EQ(xmp::bag_items(*after, "lr:hierarchicalSubject"), std::vector<std::string>{"Trips|Robin"});
    EXPECT_EQ(xmp::bag_items(*after, "dc:subject"), std::vector<std::string>{"Robin"});
}

TEST(XmpKeywordEditors, AJpegRemovalTakesTheKeywordOutOfTheIimMirrorToo) {
    // The block mirrors the packet (a whole-packet write put the leaf
    // there); the photographer's own IIM keyword stays.
    quillo_test::TempDir dir;
    const fs::path jpg = dir / "m.jpg";
    // "Robin" is in the IPTC block before any edit, standing in for an earlier mirror write, while
    // the file has no XMP packet yet.
    const Bytes b = iim_jpeg({"Old", "Robin"});
    write_text(jpg, std::string(b.begin(), b.end()));
    ASSERT_TRUE(xmp::add_keywords_jpeg(jpg, kRobin));
    EXPECT_EQ(iptc::read_jpeg(read_bytes(jpg))->keywords, (std::vector<std::string>{"Old", "Robin"}))
        << "an addition leaves the block alone";
    ASSERT_TRUE(xmp::remove_keywords_jpeg(jpg, kRobin, "Root"));
    const auto bytes = read_bytes(jpg);
    // Matching is by the leaf: "Robin" leaves the block and "Old" survives. Compare the first
    // test, where the block never held the leaf and came through unchanged.
    EXPECT_EQ(iptc::read_jpeg(bytes)->keywords, std::vector<std::string>{"Old"});
    EXPECT_TRUE(xmp::bag_items(*xmp::read_packet_jpeg(jpg), "dc:subject").empty());
    EXPECT_TRUE(xmp::jpeg_walk(bytes)) << "the segments still walk";
}

// A container holding nothing but white space has nothing to keep: adding a
// lineage gives it a fresh packet, and exiftool reads the path and the leaf
// from it.
TEST(XmpKeywordEditors, ABlankContainerGetsAFreshPacket) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    quillo_test::TempDir dir;
    const auto jpeg_with = [](std::string_view packet) {
        const std::string payload = std::string(xmp::kJpegXmpId).append(packet);
        // The payload is a named string because both iterators must come from the same object.
        // With an empty packet the segment still carries the identifier, so it counts as an XMP
        // segment with nothing in it.
        const Bytes b = fixtures::with_segment(fixtures::encode_jpeg_solid(16, 16), 0xE1,
                                               Bytes(payload.begin(), payload.end()));
        return std::string(b.begin(), b.end());
    };
    const auto psd_with = [](std::string_view packet) {
        fixtures::PsdSpec spec;
        spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {1, 2, 3, 255}));
        // Resource 1060 is where a PSD keeps its XMP packet.
        spec.resources = fixtures::resource(1060, Bytes(packet.begin(), packet.end()));
        const Bytes b = fixtures::build_psd(spec);
        return std::string(b.begin(), b.end());
    };
    struct Case {
        const char* name;
        fs::path path;      // the file the lineage goes into
        std::string bytes;  // what it holds before
        fs::path read;      // the file exiftool reads
        std::function<quillo_core::Result<>(const fs::path&)> add;
    };
    const auto sidecar_add = [](const fs::path& p) { return xmp::add_keywords(p, kRobin); };
    const auto jpeg_add = [](const fs::path& p) { return xmp::add_keywords_jpeg(p, kRobin); };
    const auto psd_add = [](const fs::path& p) { return xmp::add_keywords_psd(p, kRobin); };
    // The empty sidecar exists with zero bytes, which is a different case from the missing sidecar
    // in the first test. The white space includes tabs and carriage returns as well as spaces and
    // newlines.
    const std::vector<Case> cases{
        {"empty sidecar", dir / "e.xmp", "", dir / "e.xmp", sidecar_add},
        {"sidecar of white space", dir / "w.xmp", " \n\t\r\n", dir / "w.xmp", sidecar_add},
        {"jpeg with an empty packet", dir / "e.jpg", jpeg_with(""), dir / "e.jpg", jpeg_add},
        {"jpeg with a packet of white space", dir / "w.jpg", jpeg_with("\n   \n"), dir / "w.jpg", jpeg_add},
        {"psd with a packet of white space", dir / "w.psd", psd_with("  \n"), dir / "w.psd", psd_add},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(c.path, c.bytes);
        ASSERT_TRUE(c.add(c.path));
        const auto tags =
            quillo_test::xmp_util::exiftool_json(c.read, "-XMP-lr:HierarchicalSubject -XMP-dc:Subject");
        // Needed before the lookups, because value() on a JSON value that is not an object throws.
        ASSERT_TRUE(tags.is_object());
        // exiftool prints a list of one item as a plain string and a longer list as an array, so
        // this comparison also fails on a duplicate. A missing tag falls back to null and shows up
        // as a mismatch.
        EXPECT_EQ(tags.value("XMP-lr:HierarchicalSubject", nlohmann::json()), kRobinPath) << tags.dump();
        EXPECT_EQ(tags.value("XMP-dc:Subject", nlohmann::json()), "Robin") << tags.dump();
    }
}

// An addition the edited packet does not hold is never reported as done:
// here the photographer's tool put the paths inside the dc:subject element,
// so the flat list written after the path takes the path out again.
TEST(XmpKeywordEditors, AnAdditionThePacketDoesNotTakeFailsAndWritesNothing) {
    quillo_test::TempDir dir;
    const std::string packet = std::string(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\">\n"
        "   <dc:subject>\n"
        "    <rdf:Bag>\n"
        "     <rdf:li>Kenya 2026</rdf:li>\n"
        "    </rdf:Bag>\n"
        "    <lr:hierarchicalSubject><rdf:Bag><rdf:li>Trips|Kenya 2026</rdf:li></rdf:Bag></lr:hierarchicalSubject>\n"
        "   </dc:subject>\n"
        "  </rdf:Description>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>");
    // The JPEG and the PSD embed the same packet text that the sidecar holds bare, so the three
    // editors meet identical XMP.
    Bytes jpeg = fixtures::with_segment(fixtures::encode_jpeg_solid(16, 16), 0xE1,
                                        [&] {
                                            const std::string payload = std::string(xmp::kJpegXmpId) + packet;
                                            return Bytes(payload.begin(), payload.end());
                                        }());
    fixtures::PsdSpec spec;
    spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {1, 2, 3, 255}));
    spec.resources = fixtures::resource(1060, Bytes(packet.begin(), packet.end()));
    const Bytes psd = fixtures::build_psd(spec);
    struct Case {
        const char* name;
        fs::path path;
        Bytes bytes;
        std::function<quillo_core::Result<>(const fs::path&)> add;
    };
    const std::vector<Case> cases{
        {"sidecar", dir / "p.xmp", Bytes(packet.begin(), packet.end()),
         [](const fs::path& p) { return xmp::add_keywords(p, kRobin); }},
        {"jpeg", dir / "p.jpg", jpeg, [](const fs::path& p) { return xmp::add_keywords_jpeg(p, kRobin); }},
        {"psd", dir / "p.psd", psd, [](const fs::path& p) { return xmp::add_keywords_psd(p, kRobin); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(c.path, std::string(c.bytes.begin(), c.bytes.end()));
        const auto r = c.add(c.path);
        ASSERT_FALSE(r);
        // Only the key phrase is checked, which leaves the rest of the message free to change.
        EXPECT_NE(r.error().to_string().find("cannot be added"), std::string::npos) << r.error().to_string();
        // The whole file is compared, not just the packet, so a failed addition may not leave a
        // partial write or a changed date behind.
        EXPECT_EQ(read_bytes(c.path), c.bytes);
    }
}
