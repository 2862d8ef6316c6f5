// One photo's metadata applied to its packet: which of the photographer's
// values survive each write mode, which keywords the program owns, the
// place properties, the analysis block's size limit, and that a second run
// over unchanged facts changes nothing.
#include "core/metadata/metadata_sync/packet_rewrite.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/metadata/metadata_sync/written_keywords.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"

namespace {

namespace ms = quillo_core::metadata_sync;
namespace xmp = quillo_core::xmp;
namespace ab = quillo_core::analysis_block;
using V = std::vector<std::string>;

ms::Subject species(const std::string& common) {
    ms::Subject s;
    s.common_name = common;
    s.scientific_name = common + " sci";
    return s;
}

// Starts from the field's defaults, so the missing and multi policies stay Fallback and All unless
// a test changes them. enabled has to be set by hand, since title, description and headline are
// off by default.
ms::MetaField field(const std::string& name, const std::string& tpl, const std::string& mode) {
    ms::FieldConfig c = ms::FieldConfig::defaults(name);
    c.template_text = tpl;
    c.mode = xmp::WriteMode::known_from_text(mode);
    c.enabled = true;
    return {name, c};
}

// Gives one subject per name and a fixed time and run. The run id differs from the one packet_with
// puts in its record, and so a test can tell which run wrote a record.
ms::PacketRewriteInput input(std::vector<ms::MetaField> fields, const V& names) {
    ms::PacketRewriteInput in;
    in.lr_id = "fp:1";
    in.fields = std::move(fields);
    for (const auto& n : names) in.facts.subjects.push_back(species(n));
    in.written_at = "@1700000000Z";
    in.run_id = "r1700000000";
    return in;
}

// A packet with the photographer's keywords and the program's earlier
// record of the ones it owns.
std::string packet_with(const V& bag, const std::optional<V>& owned) {
    // With owned unset the packet has no record at all, while an empty list gives a record that
    // owns nothing. The value is a JSON array of texts, the form lr_written_keywords reads back
    // whole even when a keyword holds a comma.
    std::string p = xmp::set_keywords_in_packet(xmp::empty_packet(), bag);
    if (owned) {
        xmp::WrittenField r;
        r.field = "dc:subject";
        r.value = nlohmann::json(*owned).dump();
        r.mode = xmp::WriteMode::append();
        r.written_at = "@1600000000Z";
        r.run_id = "r1600000000";
        p = xmp::set_written_in_packet(p, std::vector<xmp::WrittenField>{r});
    }
    return p;
}

// The marker text keeps a missing record apart from a record that owns nothing, which comes back
// as an empty list.
V owned_in(const std::string& packet) {
    for (const auto& r : xmp::parse_written(packet))
        if (r.field == "dc:subject") return ms::lr_written_keywords(r.value);
    return {"<no record>"};
}

std::optional<std::string> title_of(const std::string& p) {
    return xmp::read_lang_alt_in_packet(p, "dc:title", "x-default");
}

}  // namespace

TEST(PacketRewrite, KeywordOwnership) {
    struct Case {
        const char* name;
        const char* mode;
        V bag;
        std::optional<V> owned;
        V fresh;
        V want_bag;
        V want_owned;      // the record the file holds after a write; {"<no record>"}: none
        bool left_intact;  // the list is the photographer's: one note, the record not refreshed
    };
    // Ownership decides what a mode may remove. In the first case Heron is in the record and no
    // longer given, so it goes, while Sunset is not in the record and stays. In the second Heron
    // was in the bag before the program gave it, so the record stays empty and a later run will
    // not remove it. fillIfEmpty treats a list made up wholly of owned keywords as empty, but one
    // foreign keyword beside them protects the whole list.
    const Case cases[] = {
        {"append keeps the photographer's and drops what the template no longer gives", "append",
         {"Sunset", "Heron"}, V{"Heron"}, {"Egret"}, {"Sunset", "Egret"}, {"Egret"}, false},
        {"append: a keyword the photographer typed is not taken as the program's", "append", {"Heron"}, V{},
         {"Heron"}, {"Heron"}, {}, false},
        {"append keeps an owned keyword the template still gives", "append", {"Heron", "Sunset"}, V{"Heron"},
         {"Heron", "Egret"}, {"Heron", "Sunset", "Egret"}, {"Egret", "Heron"}, false},
        {"replace gives exactly the new list", "replace", {"Sunset", "Heron"}, V{"Heron"}, {"Egret"}, {"Egret"},
         {"Egret"}, false},
        {"fill if empty leaves the photographer's list and its record", "fillIfEmpty", {"Sunset"}, std::nullopt,
         {"Egret"}, {"Sunset"}, {"<no record>"}, true},
        {"fill if empty leaves a list with one foreign keyword", "fillIfEmpty", {"Heron", "Sunset"}, V{"Heron"},
         {"Egret"}, {"Heron", "Sunset"}, {"Heron"}, true},
        {"fill if empty rewrites a list that is all its own", "fillIfEmpty", {"Heron"}, V{"Heron"}, {"Egret"},
         {"Egret"}, {"Egret"}, false},
        {"fill if empty fills an empty list", "fillIfEmpty", {}, std::nullopt, {"Egret"}, {"Egret"}, {"Egret"},
         false},
    };
    const auto subject_record = [](const std::string& packet) -> std::optional<xmp::WrittenField> {
        for (const auto& r : xmp::parse_written(packet))
            if (r.field == "dc:subject") return r;
        return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = packet_with(c.bag, c.owned);
        const auto out = ms::rewrite_packet(before, input({field("keywords", "{common-name}", c.mode)}, c.fresh));
        EXPECT_EQ(xmp::parse_keywords_in_packet(out.packet), c.want_bag);
        // Keywords are the only field in this run, so the packet is dirty exactly when the list
        // changes. A record that would merely get a newer time is no reason to write, and the
        // packet must come back byte for byte.
        EXPECT_EQ(out.dirty, c.want_bag != c.bag);
        EXPECT_EQ(out.notes.size(), c.left_intact ? 1u : 0u);
        if (!out.dirty) {
            EXPECT_EQ(out.packet, before) << "an unchanged list is not written, its record neither";
        }

        // With a title written beside it the packet is always written, and
        // with it the keywords' record as the file keeps it.
        const auto with_title = ms::rewrite_packet(
            before, input({field("title", "{common-name}", "replace"), field("keywords", "{common-name}", c.mode)},
                          c.fresh));
        // The packet has no title before the run, so replace is certain to change it. This brings
        // out the records that the first run withheld when the list did not change.
        ASSERT_TRUE(with_title.dirty);
        EXPECT_EQ(xmp::parse_keywords_in_packet(with_title.packet), c.want_bag);
        EXPECT_EQ(owned_in(with_title.packet), c.want_owned);
        const auto record = subject_record(with_title.packet);
        // Without a record there is no run to compare; owned_in has already checked that its
        // absence is expected. A record that owns nothing still gets the new run id, as in the
        // second case.
        if (record) {
            EXPECT_EQ(record->run_id, c.left_intact ? "r1600000000" : "r1700000000")
                << "a list left intact keeps its earlier record; any other gets this run's";
        }
    }
}

TEST(PacketRewrite, TextFieldsFollowTheirModesAcrossRuns) {
    // The photographer typed a title and a description.
    std::string p = xmp::set_lang_alt_in_packet(xmp::empty_packet(), "dc:title", xmp::kDeclDc, "x-default",
                                                std::string("My heron"));
    p = xmp::set_lang_alt_in_packet(p, "dc:description", xmp::kDeclDc, "x-default", std::string("A"));
    // The lambda takes p by reference, so a call works on whatever p holds at that moment.
    // Assigning p between calls plays the part of the file changing between runs.
    auto run = [&](const std::string& name) {
        auto in = input({field("title", "{common-name}", "fillIfEmpty"),
                         field("description", "{common-name}", "append")},
                        {name});
        return ms::rewrite_packet(p, in);
    };
    auto first = run("B");
    EXPECT_EQ(title_of(first.packet), "My heron");
    // The one note is for the title, which fillIfEmpty found occupied by a text with no record.
    // Appending to the description is no conflict and gives none.
    ASSERT_EQ(first.notes.size(), 1u);
    EXPECT_NE(first.notes[0].find("ForeignContent"), std::string::npos) << first.notes[0];
    EXPECT_EQ(xmp::read_lang_alt_in_packet(first.packet, "dc:description", "x-default"), "A \u00B7 B");

    p = first.packet;
    auto second = run("C");
    // The second run finds B in the record of the first, cuts it from "A · B" and appends C.
    // Without the record the text would grow to "A · B · C".
    EXPECT_EQ(xmp::read_lang_alt_in_packet(second.packet, "dc:description", "x-default"), "A \u00B7 C")
        << "the earlier appended value is taken out";

    // The photographer deleted the appended value meanwhile.
    p = xmp::set_lang_alt_in_packet(first.packet, "dc:description", xmp::kDeclDc, "x-default", std::string("A"));
    // The packet still has the record of B, but the text no longer ends with it. The run must
    // append C to what is there and cut nothing from the photographer's A.
    EXPECT_EQ(xmp::read_lang_alt_in_packet(run("C").packet, "dc:description", "x-default"), "A \u00B7 C");

    // An empty title that the program filled is replaced on the next run.
    p = xmp::empty_packet();
    p = run("B").packet;
    EXPECT_EQ(title_of(p), "B");
    // B is both the title and the recorded value, so the title counts as the program's and
    // fillIfEmpty may replace it. In the first part "My heron" had no record and stayed.
    EXPECT_EQ(title_of(run("C").packet), "C");
}

TEST(PacketRewrite, SkipFieldLeavesTheFieldAlone) {
    auto in = input({field("title", "{common-name} at {location}", "replace")}, {"Heron"});
    // The input has no place, so {location} has no value. SkipField then gives up the whole field,
    // even though the mode is replace and {common-name} could be filled.
    in.fields[0].config.missing = ms::MissingPolicy::SkipField;
    const std::string p = xmp::set_lang_alt_in_packet(xmp::empty_packet(), "dc:title", xmp::kDeclDc, "x-default",
                                                      std::string("Mine"));
    const auto out = ms::rewrite_packet(p, in);
    EXPECT_FALSE(out.dirty);
    EXPECT_EQ(title_of(out.packet), "Mine");
}

TEST(PacketRewrite, PlaceIsReplacedAndOnlyItsOwnValuesRemoved) {
    ms::LocationFacts here;
    here.lat = 48.8566;
    here.lon = -2.5;
    here.country = "France";
    here.country_code = "fr";
    here.manual = true;
    auto in = input({}, {});
    in.location = here;
    // The photographer's country is replaced: the place is the program's.
    std::string p = xmp::set_text_field_in_packet(xmp::empty_packet(), "photoshop:Country", xmp::kDeclPhotoshop,
                                                  std::string("Spain"));
    auto out = ms::rewrite_packet(p, in);
    EXPECT_TRUE(out.dirty);
    // XMP writes coordinates as degrees and decimal minutes with a letter for the side: 0.8566 *
    // 60 = 51.396 gives 48,51.396000N, and -2.5 becomes 2,30.000000W, without a sign.
    EXPECT_EQ(xmp::parse_field_str(out.packet, "exif:GPSLatitude"), "48,51.396000N");
    EXPECT_EQ(xmp::parse_field_str(out.packet, "exif:GPSLongitude"), "2,30.000000W");
    EXPECT_EQ(xmp::parse_field_str(out.packet, "photoshop:Country"), "France");
    EXPECT_EQ(xmp::parse_field_str(out.packet, "Iptc4xmpCore:CountryCode"), "FR");
    EXPECT_FALSE(ms::rewrite_packet(out.packet, in).dirty) << "a second run changes nothing";

    // The place goes; the photographer meanwhile changed the longitude.
    p = xmp::set_text_field_in_packet(out.packet, "exif:GPSLongitude", xmp::kDeclExif, std::string("3,0.000000E"));
    // This is a place that is present but empty. Values still equal to their records are removed;
    // the longitude now reads 3,0.000000E where 2,30.000000W was recorded, so it is the
    // photographer's and stays. The earlier Spain is not brought back.
    in.location = ms::LocationFacts{};
    out = ms::rewrite_packet(p, in);
    EXPECT_TRUE(out.dirty);
    EXPECT_EQ(xmp::parse_field_str(out.packet, "exif:GPSLatitude"), std::nullopt);
    EXPECT_EQ(xmp::parse_field_str(out.packet, "exif:GPSLongitude"), "3,0.000000E");
    EXPECT_EQ(xmp::parse_field_str(out.packet, "photoshop:Country"), std::nullopt);
    EXPECT_TRUE(xmp::parse_written(out.packet).empty()) << "every place record dropped";
    EXPECT_FALSE(ms::rewrite_packet(out.packet, in).dirty);
}

// The IIM block takes from the packet only the text fields a run sets or
// takes out; every other text the block holds is the photographer's.
TEST(PacketRewrite, TheIimBlockKeepsTheTextsTheRunDidNotSet) {
    using K = quillo_core::iptc::IimKeep;
    const std::string typed_title = xmp::set_lang_alt_in_packet(xmp::empty_packet(), "dc:title", xmp::kDeclDc,
                                                                "x-default", std::string("My heron"));
    ms::LocationFacts france;
    france.country = "France";
    france.manual = true;  // a place the user set, which the program writes
    struct Case {
        const char* name;
        std::string packet;
        std::vector<ms::MetaField> fields;
        std::optional<ms::LocationFacts> location;
        // The flags stand for title, description, headline and country, in that order. False means
        // that the run set or took out this text, so the block's own copy is not kept.
        K want;
    };
    const Case cases[] = {
        {"keywords only", xmp::empty_packet(), {field("keywords", "{common-name}", "append")}, std::nullopt,
         K::texts()},
        {"a title written", xmp::empty_packet(), {field("title", "{common-name}", "fillIfEmpty")}, std::nullopt,
         K{false, true, true, true}},
        {"the photographer's title left intact", typed_title, {field("title", "{common-name}", "fillIfEmpty")},
         std::nullopt, K::texts()},
        {"description and headline written", xmp::empty_packet(),
         {field("description", "{common-name}", "replace"), field("headline", "{common-name}", "replace")},
         std::nullopt, K{true, false, false, true}},
        {"the country written with the place", xmp::empty_packet(), {}, france, K{true, true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = input(c.fields, {"Heron"});
        in.location = c.location;
        EXPECT_EQ(ms::rewrite_packet(c.packet, in).iim_keep, c.want);
    }
    // A country the program wrote and no longer has is taken out of the
    // block too.
    auto in = input({}, {});
    // Two runs are needed, because the country can be taken out only after an earlier run has
    // written and recorded it.
    in.location = france;
    const std::string placed = ms::rewrite_packet(xmp::empty_packet(), in).packet;
    in.location = ms::LocationFacts{};
    EXPECT_EQ(ms::rewrite_packet(placed, in).iim_keep, (K{true, true, true, false}));
}

TEST(PacketRewrite, JpegAnalysisBlockFitsOneSegmentOrIsLeftOut) {
    ab::AnalysisDoc doc;
    doc.app_version = "1.0";
    doc.detection_count = 400;
    // 400 detections with five taxa each make a block well over the limit. The sidecar check
    // further down proves this, and without it the JPEG check could pass with nothing compacted.
    for (int i = 0; i < 400; ++i) {
        ab::DetectionRecord d;
        d.detection_id = std::to_string(i);
        for (int t = 0; t < 5; ++t) {
            ab::TaxonRecord taxon;
            taxon.scientificName = "Ardea cinerea " + std::to_string(t);
            taxon.rank = "species";
            d.taxa.push_back(taxon);
        }
        doc.detections.push_back(d);
    }
    auto in = input({}, {});
    in.analysis = doc;
    in.target = ms::MetaTarget::Kind::Jpeg;
    auto out = ms::rewrite_packet(xmp::empty_packet(), in);
    ASSERT_TRUE(xmp::analysis_block_in_packet(out.packet));
    // The overhead of the segment counts against the limit along with the packet, so a packet that
    // just fits by its own size is still too large.
    EXPECT_LE(out.packet.size() + ms::kJpegSegmentOverhead, ab::kCompactLimit) << "compacted to fit";
    // The input holds the whole document and the packet the compacted one. The run has to compare
    // what it would write, not what it was given, or the file would be rewritten each time.
    EXPECT_FALSE(ms::rewrite_packet(out.packet, in).dirty);
    in.target = ms::MetaTarget::Kind::Sidecar;
    EXPECT_GT(ms::rewrite_packet(xmp::empty_packet(), in).packet.size(), ab::kCompactLimit)
        << "a sidecar keeps the whole block";

    // The photographer's own text leaves no room for any block.
    const std::string big = xmp::set_lang_alt_in_packet(out.packet, "dc:description", xmp::kDeclDc, "x-default",
                                                        std::string(ab::kCompactLimit, 'a'));
    // big was built from the earlier JPEG result, so it holds a compacted block beside a
    // description that alone uses up the limit. The run cannot shorten the photographer's text, so
    // it removes the block, which makes the packet dirty, and leaves a note.
    in.target = ms::MetaTarget::Kind::Jpeg;
    out = ms::rewrite_packet(big, in);
    EXPECT_TRUE(out.dirty);
    EXPECT_FALSE(xmp::analysis_block_in_packet(out.packet)) << "the earlier block goes too";
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_NE(out.notes[0].find("analysis block"), std::string::npos);
}

TEST(PacketRewrite, DeferredLineagesAloneAreNotDirty) {
    auto in = input({}, {});
    in.deferred = {{"/x.jpg", {"Quillo", "Birds", "Heron"}, "", true}};
    auto out = ms::rewrite_packet(xmp::empty_packet(), in);
    EXPECT_TRUE(out.lineage_changed);
    // The packet has changed although dirty is false, so a caller has to look at lineage_changed
    // as well before it decides that there is nothing to write.
    EXPECT_FALSE(out.dirty);
    EXPECT_EQ(xmp::bag_items(out.packet, "lr:hierarchicalSubject"), V{"Quillo|Birds|Heron"});
    // The removal names the leaf and the root, not the whole path: Quillo|Birds|Heron goes because
    // it starts with Quillo and ends in Heron.
    in.deferred = {{"/x.jpg", {"Heron"}, "Quillo", false}};
    out = ms::rewrite_packet(out.packet, in);
    EXPECT_TRUE(out.lineage_changed);
    EXPECT_TRUE(xmp::bag_items(out.packet, "lr:hierarchicalSubject").empty());
}

TEST(PacketRewrite, ADeferredRemovalIsNotUndoneByTheIimMirror) {
    // The file's IIM block still mirrors the packet before this run: it
    // holds the leaf the deferred removal takes out, and the
    // photographer's own keyword.
    auto in = input({}, {});
    in.target = ms::MetaTarget::Kind::Jpeg;
    in.deferred = {{"/x.jpg", {"Quillo", "Birds", "Heron"}, "", true}};
    // Adding the lineage also puts its leaf among the flat keywords, behind Sunset. That is why
    // the removal below has to clear both lists.
    const auto added = ms::rewrite_packet(xmp::set_keywords_in_packet(xmp::empty_packet(), V{"Sunset"}), in);
    ASSERT_EQ(xmp::parse_keywords_in_packet(added.packet), (V{"Sunset", "Heron"}));
    in.iim = quillo_core::iptc::IimFields{{"Sunset", "Heron"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    in.deferred = {{"/x.jpg", {"Quillo", "Birds", "Heron"}, "Quillo", false}};
    // The block still lists Heron. Merging it as it stands would bring the leaf back as a keyword
    // of the photographer's, while Sunset, found in both places, must survive.
    const auto removed = ms::rewrite_packet(added.packet, in);
    EXPECT_TRUE(removed.lineage_changed);
    EXPECT_EQ(xmp::parse_keywords_in_packet(removed.packet), V{"Sunset"});
    EXPECT_TRUE(xmp::bag_items(removed.packet, "lr:hierarchicalSubject").empty());
}

TEST(PacketRewrite, EverythingTwiceWritesOnce) {
    auto in = input({field("title", "{common-name}", "fillIfEmpty"), field("description", "{common-name}", "append"),
                     field("headline", "{common-name-summary}", "replace"),
                     field("keywords", "{common-name}", "append")},
                    {"Heron", "Egret"});
    ms::LocationFacts here;
    here.lat = -12.5;
    here.lon = 130.25;
    here.manual = true;
    in.location = here;
    ab::AnalysisDoc doc;
    doc.app_version = "1.0";
    in.analysis = doc;
    // The packet starts empty, so these values can come only from the block. Typed is taken over
    // as the photographer's title, and fillIfEmpty then leaves it; Sunset comes before the
    // keywords the run appends.
    in.iim = quillo_core::iptc::IimFields{{"Sunset"}, std::string("Typed"), std::nullopt, std::nullopt, std::nullopt};
    in.target = ms::MetaTarget::Kind::Jpeg;
    const auto first = ms::rewrite_packet(xmp::empty_packet(), in);
    ASSERT_TRUE(first.dirty);
    EXPECT_EQ(title_of(first.packet), "Typed") << "the IIM title is the photographer's";
    EXPECT_EQ(xmp::parse_keywords_in_packet(first.packet), (V{"Sunset", "Egret", "Heron"}));
    // The input is the same as before, block included, so the block still lacks Egret and Heron.
    // That difference must not count as a change by the photographer, or the two keywords would be
    // lost or written again.
    const auto second = ms::rewrite_packet(first.packet, in);
    EXPECT_FALSE(second.dirty);
    EXPECT_EQ(second.packet, first.packet);
}

// Reads both forms of a record. An array keeps the comma inside "a, b", where a comma list would
// cut it. In a list, pieces are trimmed, empty ones dropped and repeats found without regard to
// letter case, accented letters included; the first spelling stays.
TEST(WrittenKeywords, JsonArrayOrCommaList) {
    EXPECT_EQ(ms::lr_written_keywords(R"(["a, b","C"])"), (V{"a, b", "C"}));
    EXPECT_EQ(ms::lr_written_keywords(" Heron, ,heron,Égret , ÉGRET"), (V{"Heron", "Égret"}));
    EXPECT_EQ(ms::lr_written_keywords(""), V{});
    EXPECT_EQ(ms::lr_written_keywords("[1, 2]"), (V{"[1", "2]"})) << "not an array of texts: a comma list";
}
