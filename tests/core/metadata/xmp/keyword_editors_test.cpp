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

const std::vector<std::string> kRobin{"Root", "Aves", "Turdidae", "Robin"};
const std::string kRobinPath = "Root|Aves|Turdidae|Robin";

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
    spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {1, 2, 3, 255}));
    const Bytes psd = fixtures::build_psd(spec);
    write_text(dir / "a.psd", std::string(psd.begin(), psd.end()));
    struct Case {
        const char* name;
        fs::path path;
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
        EXPECT_FALSE(c.read(c.path)) << c.name;
        ASSERT_TRUE(c.edit(c.path, false)) << c.name;
        const auto added = c.read(c.path);
        ASSERT_TRUE(added) << c.name;
        EXPECT_EQ(xmp::bag_items(*added, "lr:hierarchicalSubject"), std::vector<std::string>{kRobinPath}) << c.name;
        EXPECT_EQ(xmp::bag_items(*added, "dc:subject"), std::vector<std::string>{"Robin"}) << c.name;
        EXPECT_TRUE(xmp::parse_field_str(*added, "xmp:MetadataDate")) << c.name;
        ASSERT_TRUE(c.edit(c.path, true)) << c.name;
    }
    // The emptied sidecar is gone; the JPEG edit left its IIM block alone.
    EXPECT_FALSE(fs::exists(dir / "a.xmp"));
    EXPECT_EQ(iptc::read_jpeg(read_bytes(dir / "a.jpg"))->keywords, std::vector<std::string>{"Old"});
    EXPECT_TRUE(xmp::bag_items(*xmp::read_packet_jpeg(dir / "a.jpg"), "dc:subject").empty());
}

TEST(XmpKeywordEditors, PhotographersPathsSurviveARemoval) {
    quillo_test::TempDir dir;
    const fs::path side = dir / "b.xmp";
    std::string p = xmp::set_tag_in_packet(xmp::empty_packet(), "lr:hierarchicalSubject", xmp::kDeclLr,
                                           xmp::hierarchical_subject_block(std::vector<std::string>{"Trips|Robin"}));
    p = xmp::set_dc_subject_in_packet(p, std::vector<std::string>{"Robin"});
    write_text(side, p);
    ASSERT_TRUE(xmp::add_keywords(side, kRobin));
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
    const Bytes b = iim_jpeg({"Old", "Robin"});
    write_text(jpg, std::string(b.begin(), b.end()));
    ASSERT_TRUE(xmp::add_keywords_jpeg(jpg, kRobin));
    EXPECT_EQ(iptc::read_jpeg(read_bytes(jpg))->keywords, (std::vector<std::string>{"Old", "Robin"}))
        << "an addition leaves the block alone";
    ASSERT_TRUE(xmp::remove_keywords_jpeg(jpg, kRobin, "Root"));
    const auto bytes = read_bytes(jpg);
    EXPECT_EQ(iptc::read_jpeg(bytes)->keywords, std::vector<std::string>{"Old"});
    EXPECT_TRUE(xmp::bag_items(*xmp::read_packet_jpeg(jpg), "dc:subject").empty());
    EXPECT_TRUE(xmp::jpeg_walk(bytes)) << "the segments still walk";
}
