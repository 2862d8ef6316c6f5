// Rewriting the system's keyword lineages after a naming change: in packet
// text, and in real files through the library's writers, read back by
// exiftool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
namespace kr = quillo_core::keyword_rewrite;
namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::xmp_util::exiftool_json;
using quillo_test::xmp_util::exiftool_write;
using Strings = std::vector<std::string>;

namespace {

constexpr std::string_view kHier = "lr:hierarchicalSubject";
const std::string kRoot = "Quillo Tree Of Life";

std::string packet_of(const Strings& hier, const Strings& subjects = {}, const Strings& leaves = {}) {
    std::string p = xmp::empty_packet();
    if (!hier.empty()) p = xmp::set_tag_in_packet(p, kHier, xmp::kDeclLr, xmp::hierarchical_subject_block(hier));
    if (!subjects.empty()) p = xmp::set_dc_subject_in_packet(p, subjects);
    if (!leaves.empty())
        p = xmp::set_tag_in_packet(p, "quillo:LineageLeaves", xmp::quillo_decl("quillo"),
                                   xmp::list_block("quillo:LineageLeaves", leaves));
    return p;
}

// A blackbird written earlier in English, full detail, under the root "Old".
kr::QuilloShapes blackbird() {
    kr::QuilloShapes s;
    s.push_chain({"Animalia", "Chordata", "Aves", "Turdidae", "Turdus"});
    s.push_chain({"Animalia", "Chordata", "Aves", "Turdidae", "Turdus", "Turdus merula"});
    s.push_group({"Birds", "Passeriformes", "Turdidae"});
    for (const char* leaf : {"Blackbird", "Merle noir", "Turdus merula"}) s.push_unique(leaf);
    return s;
}

const std::string kOldPath = "Old|Animalia|Chordata|Aves|Turdidae|Turdus|Turdus merula|Blackbird";
// Now French, simple detail, under the default root.
const std::vector<xmp::Lineage> kNew{{kRoot, "Oiseaux", "Passériformes", "Turdidés", "Merle noir"}};
const std::string kNewPath = "Quillo Tree Of Life|Oiseaux|Passériformes|Turdidés|Merle noir";
const Strings kRoots{kRoot, "Old"};

struct State {
    Strings hier, subjects, leaves;
    bool operator==(const State&) const = default;
};

State state_of(std::string_view p) {
    return {xmp::bag_items(p, kHier), xmp::bag_items(p, "dc:subject"),
            xmp::bag_items(p, xmp::quillo_prefix(p) + ":LineageLeaves")};
}

void PrintTo(const State& s, std::ostream* os) {
    *os << "hier [" << fmt::format("{}", fmt::join(s.hier, ", ")) << "] subjects ["
        << fmt::format("{}", fmt::join(s.subjects, ", ")) << "] leaves [" << fmt::format("{}", fmt::join(s.leaves, ", "))
        << "]";
}

TEST(RewriteLineages, InPacket) {
    struct Case {
        const char* name;
        State before;
        std::vector<xmp::Lineage> lineages;
        State after;
    };
    const Case cases[] = {
        {"old form replaced, the photographer's keywords stay",
         {{"Trips|Spain", kOldPath, "Old|Animalia|Chordata"}, {"Spain", "Blackbird"}, {"Blackbird"}},
         kNew,
         {{"Trips|Spain", kNewPath}, {"Spain", "Merle noir"}, {"Merle noir"}}},
        // The photographer typed "Blackbird" before the system wrote it, so
        // it was never recorded and stays; the new leaf is recorded.
        {"an unrecorded flat keyword stays",
         {{kOldPath}, {"Blackbird"}, {}},
         kNew,
         {{kNewPath}, {"Blackbird", "Merle noir"}, {"Merle noir"}}},
        {"a leaf the photographer holds is not recorded",
         {{kOldPath}, {"Merle noir", "Blackbird"}, {"Blackbird"}},
         kNew,
         {{kNewPath}, {"Merle noir"}, {}}},
        {"no lineage left: the system's paths and leaves go",
         {{kOldPath, "Birds|Passeriformes"}, {"Blackbird"}, {"Blackbird"}},
         {},
         {{"Birds|Passeriformes"}, {}, {}}},
        // Without a blank root ever in force, a root-less tree that looks
        // like a lineage is the photographer's.
        {"a root-less look-alike stays",
         {{"Animalia|Chordata|Aves|Turdidae|Turdus|Blackbird"}, {}, {}},
         kNew,
         {{"Animalia|Chordata|Aves|Turdidae|Turdus|Blackbird", kNewPath}, {"Merle noir"}, {"Merle noir"}}},
    };
    for (const Case& c : cases) {
        const std::string before = packet_of(c.before.hier, c.before.subjects, c.before.leaves);
        const std::string after = xmp::rewrite_lineages_in_packet(before, c.lineages, kRoots, blackbird());
        EXPECT_EQ(state_of(after), c.after) << c.name;
        // A packet already in the new form comes out byte for byte.
        EXPECT_EQ(xmp::rewrite_lineages_in_packet(after, c.lineages, kRoots, blackbird()), after) << c.name;
    }
}

TEST(RewriteLineages, RootlessPathsGoAfterABlankRoot) {
    const std::string before = packet_of({"Animalia|Chordata|Aves|Turdidae|Turdus|Turdus merula|Blackbird", "Mine"},
                                         {"Blackbird"}, {"Blackbird"});
    const Strings roots = kr::roots_to_sweep(std::string(kRoot), Strings{""});
    const std::string after = xmp::rewrite_lineages_in_packet(before, kNew, roots, blackbird());
    EXPECT_EQ(state_of(after), (State{{"Mine", kNewPath}, {"Merle noir"}, {"Merle noir"}}));
}

TEST(RewriteLineages, UnchangedPathsStillReconcileLeaves) {
    // The paths are already right, in another application's layout, but the
    // new leaf never reached the flat keywords: it is added and recorded,
    // and the list itself is left as it was laid out.
    const std::string hier = fmt::format("<lr:hierarchicalSubject><rdf:Bag><rdf:li>Mine</rdf:li><rdf:li>{}</rdf:li>"
                                         "</rdf:Bag></lr:hierarchicalSubject>",
                                         kNewPath);
    const std::string before = xmp::set_tag_in_packet(xmp::empty_packet(), kHier, xmp::kDeclLr, hier);
    ASSERT_EQ(xmp::bag_items(before, kHier), (Strings{"Mine", kNewPath}));
    const std::string after = xmp::rewrite_lineages_in_packet(before, kNew, kRoots, blackbird());
    EXPECT_EQ(state_of(after), (State{{"Mine", kNewPath}, {"Merle noir"}, {"Merle noir"}}));
    EXPECT_NE(after.find(hier), std::string::npos) << after;
}

// Files the photographer's other tools wrote, rewritten through the
// library's writers and read back by exiftool.
TEST(RewriteLineages, FilesReadBackByExiftool) {
    const fs::path eagle = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, "/usr/bin/exiftool"}));
    quillo_test::TempDir dir;
    const auto rewrite = [](const std::optional<std::string>& p) -> std::optional<std::string> {
        return xmp::rewrite_lineages_in_packet(p ? *p : xmp::empty_packet(), kNew, kRoots, blackbird());
    };
    const std::vector<std::string> prepare{
        "-XMP-lr:HierarchicalSubject=Trips|Cory's Bay", "-XMP-lr:HierarchicalSubject=" + kOldPath,
        "-XMP-lr:HierarchicalSubject=Old|Animalia|Chordata|Aves", "-XMP-dc:Subject=Cory's Shearwater",
        "-XMP-dc:Subject=Blackbird", "-XMP-xmp:Rating=3"};

    const fs::path sidecar = dir / "photo.xmp";
    const fs::path jpeg = dir / "eagle.jpg";
    fs::copy_file(eagle, jpeg);
    for (const fs::path& target : {sidecar, jpeg}) {
        ASSERT_TRUE(exiftool_write(target, prepare)) << target;
        const auto written = target == sidecar ? xmp::edit_sidecar_packet(target, rewrite)
                                               : xmp::edit_jpeg_packet(target, rewrite);
        ASSERT_TRUE(written) << written.error().to_string();

        const json j = exiftool_json(target);
        ASSERT_FALSE(j.is_null()) << target;
        EXPECT_EQ(j.value("XMP-lr:HierarchicalSubject", json()), (json{"Trips|Cory's Bay", kNewPath})) << target;
        // "Blackbird" was typed by the photographer (never recorded): it stays.
        EXPECT_EQ(j.value("XMP-dc:Subject", json()), (json{"Cory's Shearwater", "Blackbird", "Merle noir"})) << target;
        EXPECT_EQ(j.value("XMP-xmp:Rating", json()), json(3)) << target;

        // Once in the new form, a second rewrite leaves the file's bytes alone.
        const auto bytes = quillo_test::xmp_util::read_bytes(target);
        ASSERT_TRUE(target == sidecar ? xmp::edit_sidecar_packet(target, rewrite) : xmp::edit_jpeg_packet(target, rewrite));
        EXPECT_EQ(quillo_test::xmp_util::read_bytes(target), bytes) << target;
    }
}

}  // namespace
