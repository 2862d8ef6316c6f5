/*
 * Pins down the XML element that render() builds from an analysis record, the way compact()
 * shrinks such a record to fit a size limit, the four-decimal text of format_f32() and the JSON
 * form of a taxon. Sample records come from robin() and detection(), which the tests then alter.
 * The first tests compare render()'s output as literal text, so a changed space or line break
 * fails them. The compaction test measures its room with render() itself and so follows changes of
 * layout. The oracle test passes float bits to a Python script through temporary files and
 * compares its answers line by line.
 */
#include "core/metadata/analysis_block/analysis_block.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace ab = quillo_core::analysis_block;

namespace {

// Leaves family, order, phylum and infraspecificEpithet unset on purpose: the XML test expects no
// line for them, while the JSON test expects them as null. Filling one in changes both
// expectations.
ab::TaxonRecord robin() {
    ab::TaxonRecord t;
    t.scientificName = "Erithacus rubecula";
    t.rank = "species";
    t.vernacular = ab::Vernacular{"fr", "Rougegorge familier"};
    t.kingdom = "Animalia";
    t.class_ = "Aves";
    t.genus = "Erithacus";
    t.specificEpithet = "rubecula";
    t.taxonId = "42";
    t.externalIds = {"gbif:2492462", "inat:13094"};
    t.confidence = 0.95f;
    return t;
}

// The box uses sums of powers of two, which a float holds exactly, so its four printed decimals
// (0.2500, 0.5000, 0.1250, 1.0000) do not depend on rounding. An absent confidence and an empty
// taxon list are valid input and lead to missing lines in the output.
ab::DetectionRecord detection(std::string id, ab::DetectionStatus status, std::optional<float> conf,
                              std::vector<ab::TaxonRecord> taxa = {}) {
    ab::DetectionRecord d;
    d.detection_id = std::move(id);
    d.status = status;
    d.area = {0.25f, 0.5f, 0.125f, 1.0f};
    d.detection_confidence = conf;
    d.taxa = std::move(taxa);
    return d;
}

}  // namespace

// The whole element, byte for byte, for a record that uses every line kind.
TEST(AnalysisBlock, RenderIsByteExact) {
    ab::AnalysisDoc doc;
    doc.photo_id = "IMG_1 <a&b>";
    doc.app_version = "1.2.0";
    doc.detector_model = "det-v3";
    // Set to 3 although two detections are attached below. DetectionCount must repeat this number
    // as given, while WrittenCount is taken from the length of the list, here 2.
    doc.detection_count = 3;
    doc.species_summary = "Erithacus rubecula";
    ab::DetectionRecord d = detection("d1", ab::DetectionStatus::Validated, 0.5f, {robin()});
    // The nearest float to 0.12345 lies slightly above it, so this is no tie and the fourth
    // decimal goes up to 0.1235.
    d.focus_score = 0.12345f;
    // Quotes need no escaping in element text and must come out as they are, unlike the angle
    // brackets and ampersand in the photo id.
    d.focus_label = "sharp \"ish\"";
    ab::TaxonRecord bare;
    bare.scientificName = "Aves";
    bare.rank = "class";
    // A name already tagged x-default yields a single rdf:li. The "fr" name of robin() yields two,
    // because the same text is first repeated under x-default, the entry that readers of an
    // rdf:Alt fall back to.
    bare.vernacular = ab::Vernacular{"x-default", "Birds"};
    d.taxa.push_back(bare);
    // The second detection has neither confidence nor taxa, so its entry goes straight from the
    // Area line to the closing tag.
    doc.detections = {d, detection("d2", ab::DetectionStatus::Rejected, std::nullopt)};

    const std::string want =
        "<ns1:Analysis rdf:parseType=\"Resource\" xmlns:dwc=\"http://rs.tdwg.org/dwc/terms/\">\n"
        "    <ns1:SchemaVersion>1.0</ns1:SchemaVersion>\n"
        "    <ns1:PhotoId>IMG_1 &lt;a&amp;b&gt;</ns1:PhotoId>\n"
        "    <ns1:AppVersion>1.2.0</ns1:AppVersion>\n"
        "    <ns1:DetectorModel>det-v3</ns1:DetectorModel>\n"
        "    <ns1:AreaFrame>oriented</ns1:AreaFrame>\n"
        "    <ns1:DetectionCount>3</ns1:DetectionCount>\n"
        "    <ns1:WrittenCount>2</ns1:WrittenCount>\n"
        "    <ns1:SpeciesSummary>Erithacus rubecula</ns1:SpeciesSummary>\n"
        "    <ns1:Detections>\n"
        "      <rdf:Bag>\n"
        "        <rdf:li rdf:parseType=\"Resource\">\n"
        "        <ns1:DetectionId>d1</ns1:DetectionId>\n"
        "        <ns1:Status>validated</ns1:Status>\n"
        "        <ns1:Area rdf:parseType=\"Resource\"><ns1:X>0.2500</ns1:X><ns1:Y>0.5000</ns1:Y>"
        "<ns1:W>0.1250</ns1:W><ns1:H>1.0000</ns1:H></ns1:Area>\n"
        "        <ns1:DetectionConfidence>0.5000</ns1:DetectionConfidence>\n"
        "        <ns1:FocusScore>0.1235</ns1:FocusScore>\n"
        "        <ns1:FocusLabel>sharp \"ish\"</ns1:FocusLabel>\n"
        "        <ns1:Taxa>\n"
        "          <rdf:Bag>\n"
        "            <rdf:li rdf:parseType=\"Resource\">\n"
        "              <dwc:scientificName>Erithacus rubecula</dwc:scientificName>\n"
        "              <dwc:taxonRank>species</dwc:taxonRank>\n"
        "              <dwc:vernacularName><rdf:Alt><rdf:li xml:lang=\"x-default\">Rougegorge familier</rdf:li>"
        "<rdf:li xml:lang=\"fr\">Rougegorge familier</rdf:li></rdf:Alt></dwc:vernacularName>\n"
        "              <dwc:kingdom>Animalia</dwc:kingdom>\n"
        "              <dwc:class>Aves</dwc:class>\n"
        "              <dwc:genus>Erithacus</dwc:genus>\n"
        "              <dwc:specificEpithet>rubecula</dwc:specificEpithet>\n"
        "              <ns1:TaxonId>42</ns1:TaxonId>\n"
        "              <ns1:ExternalIds><rdf:Bag><rdf:li>gbif:2492462</rdf:li><rdf:li>inat:13094</rdf:li>"
        "</rdf:Bag></ns1:ExternalIds>\n"
        "              <ns1:Confidence>0.9500</ns1:Confidence>\n"
        "            </rdf:li>\n"
        "            <rdf:li rdf:parseType=\"Resource\">\n"
        "              <dwc:scientificName>Aves</dwc:scientificName>\n"
        "              <dwc:taxonRank>class</dwc:taxonRank>\n"
        "              <dwc:vernacularName><rdf:Alt><rdf:li xml:lang=\"x-default\">Birds</rdf:li>"
        "</rdf:Alt></dwc:vernacularName>\n"
        "            </rdf:li>\n"
        "          </rdf:Bag>\n"
        "        </ns1:Taxa>\n"
        "        </rdf:li>\n"
        "        <rdf:li rdf:parseType=\"Resource\">\n"
        "        <ns1:DetectionId>d2</ns1:DetectionId>\n"
        "        <ns1:Status>rejected</ns1:Status>\n"
        "        <ns1:Area rdf:parseType=\"Resource\"><ns1:X>0.2500</ns1:X><ns1:Y>0.5000</ns1:Y>"
        "<ns1:W>0.1250</ns1:W><ns1:H>1.0000</ns1:H></ns1:Area>\n"
        "        </rdf:li>\n"
        "      </rdf:Bag>\n"
        "    </ns1:Detections>\n"
        "   </ns1:Analysis>";
    // The prefix is passed without a colon, and the result ends at the closing tag with no newline
    // after it.
    EXPECT_EQ(ab::render(doc, "ns1"), want);
}

// The lines that come and go with the record's content.
TEST(AnalysisBlock, OptionalLines) {
    // Text fields left empty give no line at all rather than an empty element, and the Detections
    // bag disappears with the last detection. The two counts are still written as 0, and the area
    // frame falls back to "oriented".
    ab::AnalysisDoc empty;
    empty.app_version = "1";
    const std::string none = ab::render(empty, "quillo");
    EXPECT_EQ(none,
              "<quillo:Analysis rdf:parseType=\"Resource\" xmlns:dwc=\"http://rs.tdwg.org/dwc/terms/\">\n"
              "    <quillo:SchemaVersion>1.0</quillo:SchemaVersion>\n"
              "    <quillo:AppVersion>1</quillo:AppVersion>\n"
              "    <quillo:AreaFrame>oriented</quillo:AreaFrame>\n"
              "    <quillo:DetectionCount>0</quillo:DetectionCount>\n"
              "    <quillo:WrittenCount>0</quillo:WrittenCount>\n"
              "   </quillo:Analysis>");

    struct Case {
        const char* name;
        std::function<void(ab::AnalysisDoc&)> edit;
        // Both lists hold plain substrings searched for in the whole output. A string in absent
        // must therefore not occur in any other element, or the case fails for the wrong reason.
        std::vector<std::string> present, absent;
    } const cases[] = {
        {"frame given", [](ab::AnalysisDoc& d) { d.area_frame = "raw"; },
         {"<quillo:AreaFrame>raw</quillo:AreaFrame>"}, {"oriented"}},
        {"detection without taxa", [](ab::AnalysisDoc& d) { d.detections.push_back(detection("a", ab::DetectionStatus::BestMatch, {})); },
         {"<quillo:Status>bestMatch</quillo:Status>", "<quillo:WrittenCount>1</quillo:WrittenCount>"},
         {"Taxa", "DetectionConfidence"}},
        {"taxon without ids or vernacular",
         [](ab::AnalysisDoc& d) {
             // The string expected for this case spans a line break: the closing rdf:li must
             // follow the rank directly, which shows that nothing at all was written in between.
             ab::TaxonRecord t;
             t.scientificName = "X";
             t.rank = "genus";
             d.detections.push_back(detection("a", ab::DetectionStatus::Validated, {}, {t}));
         },
         {"<dwc:taxonRank>genus</dwc:taxonRank>\n            </rdf:li>"}, {"ExternalIds", "vernacularName", "Confidence"}},
        {"vernacular with an empty language",
         [](ab::AnalysisDoc& d) {
             ab::TaxonRecord t = robin();
             // An empty language would give an xml:lang="" entry. The name is filed under
             // x-default alone instead, not written twice.
             t.vernacular = ab::Vernacular{"", "Robin"};
             d.detections.push_back(detection("a", ab::DetectionStatus::Validated, {}, {t}));
         },
         {"<rdf:Alt><rdf:li xml:lang=\"x-default\">Robin</rdf:li></rdf:Alt>"}, {"xml:lang=\"\""}},
        {"texts escaped, quotes kept, forbidden characters dropped",
         [](ab::AnalysisDoc& d) {
             // The explicit length of 7 counts the letter, the control byte 0x01, both quotes and
             // the three markup characters. XML 1.0 does not permit 0x01 even as a character
             // reference, so it can only be dropped, not escaped.
             d.install_id = std::string("i\x01\"'&<>", 7);
             d.common_name_summary = "2 \xC3\x97 Robin";
         },
         {"<quillo:InstallId>i\"'&amp;&lt;&gt;</quillo:InstallId>",
          "<quillo:CommonNameSummary>2 \xC3\x97 Robin</quillo:CommonNameSummary>"},
         {"\x01"}},
    };
    for (const Case& c : cases) {
        // Works on a fresh copy, so the edit of one case cannot leak into the next.
        ab::AnalysisDoc d = empty;
        c.edit(d);
        const std::string text = ab::render(d, "quillo");
        for (const std::string& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
        for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
    }
}

TEST(AnalysisBlock, FloatsRoundTheExactValueWithTiesToEven) {
    struct Case {
        float v;
        const char* want;
    } const cases[] = {
        {0.95f, "0.9500"},    {1.0f, "1.0000"},     {0.12345f, "0.1235"}, {0.99995f, "0.9999"},
        {0.03125f, "0.0312"}, {0.09375f, "0.0938"}, {-0.03125f, "-0.0312"}, {0.5f, "0.5000"},
        {0.0f, "0.0000"},     {1234.5f, "1234.5000"}, {1e-5f, "0.0000"},   {0.00015f, "0.0002"},
    };
    for (const Case& c : cases) EXPECT_EQ(ab::format_f32(c.v), c.want) << c.v;
}

// Python's decimal module on the exact 32-bit values decides every case:
// random floats of every magnitude a score or box can have and beyond,
// every exact tie k/32 (k odd) in range, and the floats on either side of
// each tie and of each rounding boundary.
TEST(AnalysisBlock, FloatsAgreeWithDecimalOracle) {
    // The probe runs the same interpreter path as the real call further down. A non-zero exit
    // turns into a reason text for the macro, and nullopt means that nothing is lacking.
    QUILLO_NEED_FIXTURES(std::system("/usr/bin/python3 -c 'import decimal' >/dev/null 2>&1") != 0
                             ? std::optional<std::string>("python3 is not installed (scripts/bootstrap)")
                             : std::nullopt);
    std::vector<float> values;
    // The fixed seed repeats the same values on each run with the same standard library, so a
    // reported mismatch can be reproduced.
    std::mt19937 rng(20261219);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) values.push_back(unit(rng));
    std::uniform_int_distribution<std::uint32_t> bits(0, 0x7F7FFFFF);  // every finite positive float
    for (int i = 0; i < 5000; ++i) {
        const float f = std::bit_cast<float>(bits(rng));
        values.push_back(f);
        values.push_back(-f);
    }
    // An odd k makes k/32 a tie at four decimals, since 10000/32 is 312.5: k = 3 gives 937.5
    // ten-thousandths. The division is exact in a float because k stays far below 2^24.
    for (int k = 1; k < 64000; k += 2) {
        const float tie = static_cast<float>(k) / 32.0f;
        values.push_back(tie);
        values.push_back(-tie);
        // One float step off the tie must already decide the direction, so ties-to-even may not be
        // applied to values that are merely close.
        values.push_back(std::nextafter(tie, 0.0f));
        values.push_back(std::nextafter(tie, 1e9f));
    }
    for (int n = 0; n < 20000; ++n) {
        // The boundary is computed in double and then narrowed to the nearest float. For n = 0
        // that is the float closest to 0.00005, where the text changes from 0.0000 to 0.0001.
        const float edge = static_cast<float>((n + 0.5) / 10000.0);
        values.push_back(edge);
        values.push_back(std::nextafter(edge, 0.0f));
        values.push_back(std::nextafter(edge, 1.0f));
    }

    quillo_test::TempDir dir;
    {
        // The inner scope closes the stream, so all lines are flushed to disk before the script
        // opens the file.
        std::ofstream in(dir / "bits.txt");
        // Raw bits in hex carry the value across exactly, for example 3f000000 for 0.5; decimal
        // text could itself introduce a rounding.
        for (float v : values) in << fmt::format("{:08x}\n", std::bit_cast<std::uint32_t>(v));
    }
    const std::string cmd = fmt::format("/usr/bin/python3 '{}/tools/f32_decimal_oracle.py' < '{}' > '{}'",
                                        QUILLO_SOURCE_DIR, (dir / "bits.txt").string(), (dir / "texts.txt").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "texts.txt");
    std::size_t i = 0, wrong = 0;
    // Line i of the output answers value i of the input, so the script has to print one line per
    // value in the same order. The bound is asserted before the value is used as an index.
    for (std::string line; std::getline(out, line); ++i) {
        ASSERT_LT(i, values.size());
        // Each mismatch is counted but just the first ten are printed, so a broken formatter does
        // not flood the log. The final check on wrong catches the rest.
        if (ab::format_f32(values[i]) != line && ++wrong <= 10)
            ADD_FAILURE() << fmt::format("{:08x}: {} != {}", std::bit_cast<std::uint32_t>(values[i]),
                                         ab::format_f32(values[i]), line);
    }
    // Output that stops early would leave the remaining values uncompared without this check.
    EXPECT_EQ(i, values.size());
    EXPECT_EQ(wrong, 0u);
}

// Other content of 64,000 bytes leaves about 1,000 for the block: first
// one taxon per detection, then rejected detections in list order, then
// best matches from the lowest confidence; validated ones always stay.
TEST(AnalysisBlock, CompactionDropsInItsOrder) {
    ab::AnalysisDoc doc;
    doc.app_version = "1";
    doc.detection_count = 6;
    const auto two_taxa = std::vector<ab::TaxonRecord>{robin(), robin()};
    // The statuses are interleaved and the confidences unsorted, so dropping by position alone or
    // by confidence alone would give a different sequence from the one expected below.
    doc.detections = {
        detection("v1", ab::DetectionStatus::Validated, 0.1f, two_taxa),
        detection("b-high", ab::DetectionStatus::BestMatch, 0.9f, two_taxa),
        detection("r1", ab::DetectionStatus::Rejected, 0.99f, two_taxa),
        detection("b-none", ab::DetectionStatus::BestMatch, std::nullopt, two_taxa),
        detection("r2", ab::DetectionStatus::Rejected, 0.98f, two_taxa),
        detection("b-zero", ab::DetectionStatus::BestMatch, 0.0f, two_taxa),
    };
    const auto ids = [](const ab::AnalysisDoc& d) {
        std::vector<std::string> out;
        for (const auto& x : d.detections) out.push_back(x.detection_id);
        return out;
    };
    const auto size_of = [&](const ab::AnalysisDoc& d) { return ab::render(d, "quillo").size(); };

    // Room for everything: the record comes back as it is.
    EXPECT_EQ(ab::compact(doc, "quillo", 0), doc);

    // Each step in turn: the room is set just large enough for the record
    // as the step leaves it, so the step before must not have sufficed.
    ab::AnalysisDoc expect = doc;
    // Cutting to one taxon keeps the first in the list and leaves its external ids in place.
    for (auto& d : expect.detections) d.taxa.resize(1);
    // The first row drops no detection and stands for the taxon cut alone; each later row loses
    // one more. r1 goes before r2 by list position, although its confidence of 0.99 is higher than
    // 0.98.
    std::vector<std::vector<std::string>> order = {
        {"v1", "b-high", "r1", "b-none", "r2", "b-zero"},
        {"v1", "b-high", "b-none", "r2", "b-zero"},
        {"v1", "b-high", "b-none", "b-zero"},
        {"v1", "b-high", "b-zero"},  // absent confidence counts as 0 and came first
        {"v1", "b-high"},
        {"v1"},
    };
    for (const auto& want : order) {
        ab::AnalysisDoc shaped = expect;
        std::erase_if(shaped.detections, [&](const ab::DetectionRecord& d) {
            return std::find(want.begin(), want.end(), d.detection_id) == want.end();
        });
        // If the shaped record renders to S bytes, the other content gets the limit minus S, so
        // both together hit the limit exactly. That total must still count as fitting; were it
        // refused, compact() would go one step further and the ids would differ.
        const std::size_t other = ab::kCompactLimit - size_of(shaped);
        const ab::AnalysisDoc got = ab::compact(doc, "quillo", other);
        EXPECT_EQ(ids(got), want) << "room " << size_of(shaped);
        EXPECT_EQ(got, shaped);
        // The count reports what was detected, not what was kept, so it stays 6 while detections
        // are dropped.
        EXPECT_NE(ab::render(got, "quillo").find("<quillo:DetectionCount>6</quillo:DetectionCount>"), std::string::npos);
    }

    // No room at all: the validated detection stays, with one taxon and no ids.
    const ab::AnalysisDoc last = ab::compact(doc, "quillo", 64'990);
    ASSERT_EQ(ids(last), std::vector<std::string>{"v1"});
    ASSERT_EQ(last.detections[0].taxa.size(), 1u);
    EXPECT_TRUE(last.detections[0].taxa[0].externalIds.empty());
    EXPECT_EQ(last.detection_count, 6u);
}

TEST(AnalysisBlock, TaxonJsonCarriesEveryMemberInOrder) {
    const nlohmann::json full = robin();
    // nlohmann::json keeps object keys sorted, hence the alphabetical order whatever order the
    // conversion assigns them in. The confidence shows as 0.949999988079071 because the float is
    // widened to double before printing. Unset members appear as null instead of being left out.
    EXPECT_EQ(full.dump(),
              "{\"class\":\"Aves\",\"confidence\":0.949999988079071,\"externalIds\":[\"gbif:2492462\",\"inat:13094\"],"
              "\"family\":null,\"genus\":\"Erithacus\",\"infraspecificEpithet\":null,\"kingdom\":\"Animalia\","
              "\"order\":null,\"phylum\":null,\"rank\":\"species\",\"scientificName\":\"Erithacus rubecula\","
              "\"specificEpithet\":\"rubecula\",\"taxonId\":\"42\",\"vernacular\":{\"lang\":\"fr\",\"name\":"
              "\"Rougegorge familier\"}}");
    ab::TaxonRecord bare;
    // JSON has no NaN. The conversion has to store a real null, since is_null() is false for a
    // number that holds NaN and merely prints as null.
    bare.confidence = std::nanf("");
    const nlohmann::json j = bare;
    // The number of keys is the same as for a full record. j is const, so the lookups below
    // require that their keys exist.
    EXPECT_EQ(j.size(), 14u);
    EXPECT_TRUE(j["confidence"].is_null());
    EXPECT_TRUE(j["vernacular"].is_null());
    EXPECT_EQ(j["externalIds"], nlohmann::json::array());
}
