/*
 * Checks the functions that keep this program's own XMP elements (written records, recorded
 * lineage leaves and the analysis block) and the keyword edits that rely on those leaves. Each
 * edit takes a packet as text and returns a new one, so a test builds a packet, passes it through
 * one or more edits and compares the parsed lists or the exact text. packet_of and state_of are
 * the two ends of that path, which lets a table case give only the lists before and after. The
 * last three tests hand packets to exiftool, xmllint and exiv2, so the result does not rest on the
 * project's own parser alone. They ask tool_missing first whether the program is installed.
 */
#include "core/metadata/xmp/own_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
namespace ab = quillo_core::analysis_block;
using quillo_test::xmp_util::exiftool_json;
using quillo_test::xmp_util::exiftool_write;
using quillo_test::xmp_util::quote;
using quillo_test::xmp_util::write_text;
using Strings = std::vector<std::string>;

namespace {

// Used for both writing and reading, so packet_of and state_of cannot drift apart on the element
// name.
constexpr std::string_view kHier = "lr:hierarchicalSubject";

// A packet holding the given hierarchical items, flat keywords and
// recorded leaves (each list only when non-empty).
std::string packet_of(const Strings& hier, const Strings& subjects = {}, const Strings& leaves = {}) {
    // An empty list leaves its element out altogether rather than writing an empty bag, so a case
    // with an empty list starts from a packet that never had the property.
    std::string p = xmp::empty_packet();
    if (!hier.empty()) p = xmp::set_tag_in_packet(p, kHier, xmp::kDeclLr, xmp::hierarchical_subject_block(hier));
    if (!subjects.empty()) p = xmp::set_dc_subject_in_packet(p, subjects);
    // The fixed prefix is right here because the empty packet does not declare the own namespace,
    // and quillo is the prefix used in that case.
    if (!leaves.empty())
        p = xmp::set_tag_in_packet(p, "quillo:LineageLeaves", xmp::quillo_decl("quillo"),
                                   xmp::list_block("quillo:LineageLeaves", leaves));
    return p;
}

// The three lists a lineage edit can change. The defaulted comparison takes in order and
// duplicates, so an edit that merely reorders the keywords fails a case.
struct State {
    Strings hier, subjects, leaves;
    bool operator==(const State&) const = default;
};

State state_of(std::string_view p) {
    // The prefix has to come from the packet: where ns1 is bound to the own namespace, the leaves
    // are in ns1:LineageLeaves and a fixed prefix would read them as empty.
    const std::string prefix = xmp::quillo_prefix(p);
    return {xmp::bag_items(p, kHier), xmp::bag_items(p, "dc:subject"), xmp::bag_items(p, prefix + ":LineageLeaves")};
}

// Gives failure messages a readable form, since State has no stream operator for the test
// framework to use.
std::string show(const State& s) {
    return fmt::format("hier [{}] subjects [{}] leaves [{}]", fmt::join(s.hier, ", "), fmt::join(s.subjects, ", "),
                       fmt::join(s.leaves, ", "));
}

// The names run from the root to the leaf. Lineage edits take this list, while packets hold the
// names joined by "|", as in kRobinPath, so the two constants must be changed together. The last
// name, Robin, is the one that also becomes a flat keyword and a recorded leaf.
const xmp::Lineage kRobin{"Root", "Animalia", "Chordata", "Aves", "Turdidae", "Robin"};
const std::string kRobinPath = "Root|Animalia|Chordata|Aves|Turdidae|Robin";

// Time and run id are fixed so that whole packets can be compared as text. lang and template_id
// stay unset, and a test that needs them fills them in afterwards.
xmp::WrittenField record(std::string field, std::string value, std::string_view mode) {
    xmp::WrittenField r;
    r.field = std::move(field);
    r.value = std::move(value);
    r.mode = xmp::WriteMode::from_text(mode);
    r.written_at = "@1773476813Z";
    r.run_id = "run-1";
    return r;
}

// The sense is inverted: a value means the tool is absent and carries the message, nullopt means
// that the shell found it. The output is thrown away, as only the exit status counts.
std::optional<std::string> tool_missing(const std::string& tool) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0) return std::nullopt;
    return tool + " is not installed (scripts/bootstrap)";
}

std::string read_text(const std::filesystem::path& p) {
    const auto bytes = quillo_test::xmp_util::read_bytes(p);
    return {bytes.begin(), bytes.end()};
}

// xmllint's verdict on a packet: empty when it is well-formed.
std::string xmllint_errors(const quillo_test::TempDir& dir, std::string_view packet, int n) {
    // The number goes into the file name, so a caller that counts up gets a separate file for each
    // packet.
    const auto path = dir / fmt::format("p{}.xmp", n);
    write_text(path, packet);
    // The error stream joins the output, because xmllint reports there and popen reads only the
    // standard output.
    const std::string cmd = fmt::format("xmllint --noout {} 2>&1", quote(path.string()));
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t k = std::fread(buf, 1, sizeof buf, f)) out.append(buf, k);
    // The pipe is read to its end before this call, so a long report cannot leave the child
    // blocked on a full pipe while we wait for it to exit.
    const int rc = ::pclose(f);
    // The exit status decides, not the text: a warning with status 0 still counts as well-formed.
    // A failure that printed nothing gets a fixed text, since an empty result would read as
    // success.
    return rc == 0 ? std::string() : out.empty() ? "xmllint failed" : out;
}

}  // namespace

TEST(OwnRecords, WrittenRecordsRoundTripInTheirLayout) {
    xmp::WrittenField title = record("title", "Robin & <Wren>", "replace");
    title.lang = "x-default";
    title.template_id = "tpl-1";
    // Two edges in one record: an empty value, which still gets its element, and a mode outside
    // the known ones. The unset language and template id get no element at all.
    const xmp::WrittenField odd = record("headline", "", "someFutureMode");
    std::vector<xmp::WrittenField> list{title, odd};

    const std::string p = xmp::set_written_in_packet(xmp::empty_packet(), list);
    const std::string block =
        "<quillo:Written>\n"
        "    <rdf:Bag>\n"
        "     <rdf:li rdf:parseType=\"Resource\">\n"
        "      <quillo:Field>title</quillo:Field>\n"
        "      <quillo:Value>Robin &amp; &lt;Wren&gt;</quillo:Value>\n"
        "      <quillo:Lang>x-default</quillo:Lang>\n"
        "      <quillo:Mode>replace</quillo:Mode>\n"
        "      <quillo:TemplateId>tpl-1</quillo:TemplateId>\n"
        "      <quillo:WrittenAt>@1773476813Z</quillo:WrittenAt>\n"
        "      <quillo:RunId>run-1</quillo:RunId>\n"
        "     </rdf:li>\n"
        "     <rdf:li rdf:parseType=\"Resource\">\n"
        "      <quillo:Field>headline</quillo:Field>\n"
        "      <quillo:Value></quillo:Value>\n"
        "      <quillo:Mode>someFutureMode</quillo:Mode>\n"
        "      <quillo:WrittenAt>@1773476813Z</quillo:WrittenAt>\n"
        "      <quillo:RunId>run-1</quillo:RunId>\n"
        "     </rdf:li>\n"
        "    </rdf:Bag>\n"
        "   </quillo:Written>";
    // The element lands in a new description that carries the namespace declaration. The block's
    // first line is indented by the description's text and its last line by the block itself, so
    // both must agree on three spaces.
    EXPECT_NE(p.find(fmt::format("<rdf:Description rdf:about=\"\" {}>\n   {}\n  </rdf:Description>",
                                 xmp::quillo_decl("quillo"), block)),
              std::string::npos)
        << p;
    // The unknown mode comes back as it was, and is written back unchanged.
    const auto back = xmp::parse_written(p);
    EXPECT_EQ(back, list);
    EXPECT_EQ(back[1].mode.text(), "someFutureMode");
    // Writing back what was parsed gives the same text byte for byte, so a load and save without
    // changes does not alter a packet.
    EXPECT_EQ(xmp::set_written_in_packet(p, back), p);

    // Upsert replaces in place and appends the new.
    xmp::upsert_written(list, record("title", "Wren", "append"));
    xmp::upsert_written(list, record("keywords", "Robin", "fillIfEmpty"));
    // Records are matched by field: title keeps the first place, and keywords, not yet in the
    // list, becomes the third. This is an ASSERT because list[2] below would read past the end of
    // a shorter list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].value, "Wren");
    // The new record replaces the old one whole. It has no language, so the earlier x-default is
    // not carried over.
    EXPECT_FALSE(list[0].lang);
    EXPECT_EQ(list[2].field, "keywords");
    EXPECT_EQ(xmp::parse_written(xmp::set_written_in_packet(p, list)), list);

    // An empty list removes the element and nothing else.
    const std::string gone = xmp::set_written_in_packet(p, {});
    // Searching for the bare name also catches an end tag left behind.
    EXPECT_EQ(gone.find("Written"), std::string::npos);
    EXPECT_TRUE(xmp::parse_written(gone).empty());
}

// Records another version wrote as attributes, one without a Field, one
// without a Mode: read like the element form.
TEST(OwnRecords, WrittenRecordsInAttributeForm) {
    const std::string p = fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\">"
        "<rdf:Description rdf:about=\"\" xmlns:ns1=\"{}\"><ns1:Written><rdf:Bag>"
        "<rdf:li ns1:Field=\"title\" ns1:Value=\"A &quot;b&quot; &#39;c&#39;\" ns1:Mode=\"append\" ns1:RunId=\"r\"/>"
        "<rdf:li ns1:Value=\"orphan\" ns1:Mode=\"replace\"/>"
        "<rdf:li rdf:parseType=\"Resource\"><ns1:Field>description</ns1:Field><ns1:Lang>fr</ns1:Lang></rdf:li>"
        "</rdf:Bag></ns1:Written></rdf:Description></rdf:RDF></x:xmpmeta>",
        xmp::kNsRdf, xmp::kNsQuillo);
    const auto got = xmp::parse_written(p);
    // Three items give two records: the orphan has no Field and is passed over. The ASSERT guards
    // the indexing below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].field, "title");
    // Attribute values are decoded like element text, both the named reference for the quotation
    // mark and the numeric one for the apostrophe.
    EXPECT_EQ(got[0].value, "A \"b\" 'c'");
    EXPECT_EQ(got[0].mode, xmp::WriteMode::append());
    EXPECT_EQ(got[0].run_id, "r");
    EXPECT_EQ(got[0].written_at, "");
    EXPECT_EQ(got[1].field, "description");
    EXPECT_EQ(got[1].lang, "fr");
    EXPECT_EQ(got[1].value, "");
    // A missing mode reads as empty text and not as a default such as replace, so writing the
    // record back does not invent one. Missing text members are empty strings, while a missing
    // template id stays unset.
    EXPECT_EQ(got[1].mode.text(), "");
    EXPECT_FALSE(got[1].template_id);
    // Written back under the packet's own prefix, with no second declaration.
    const std::string out = xmp::set_written_in_packet(p, got);
    EXPECT_NE(out.find("<ns1:Written>\n"), std::string::npos);
    // The first and the last position agree only if the quoted namespace occurs once, so the
    // writer added no second declaration for it.
    EXPECT_EQ(out.find(fmt::format("\"{}\"", xmp::kNsQuillo)), out.rfind(fmt::format("\"{}\"", xmp::kNsQuillo)));
    EXPECT_EQ(xmp::parse_written(out), got);
}

TEST(OwnRecords, AddingALineage) {
    // Each State gives the hierarchical paths, the flat keywords and the recorded leaves, in that
    // order.
    struct Case {
        const char* name;
        State before;
        State after;
    } const cases[] = {
        {"ancestors and case variants give way to the path at the end",
         {{"Root|Animalia|Chordata", "Trips|Spain", "root|animalia|chordata|aves|turdidae|robin"}, {}, {}},
         {{"Trips|Spain", kRobinPath}, {"Robin"}, {"Robin"}}},
        {"a leaf the photographer typed is neither added nor recorded",
         {{}, {"Robin", "Garden"}, {}},
         {{kRobinPath}, {"Robin", "Garden"}, {}}},
        {"a longer path is no ancestor and stays",
         {{"Root|Animalia|Chordata|Aves|Turdidae|Robin|Juvenile", "Root|Anim"}, {}, {}},
         {{"Root|Animalia|Chordata|Aves|Turdidae|Robin|Juvenile", "Root|Anim", kRobinPath}, {"Robin"}, {"Robin"}}},
        {"adding twice changes nothing more",
         {{kRobinPath}, {"Robin"}, {"Robin"}},
         {{kRobinPath}, {"Robin"}, {"Robin"}}},
    };
    // In the first case Root|Animalia|Chordata is an ancestor and the lower-case path equals the
    // new one but for case, so both go and the new path is appended after Trips|Spain. Robin was
    // not yet a flat keyword, so it is added and recorded. In the third case Root|Anim begins the
    // new path's text but is no ancestor, because whole names are compared.
    for (const Case& c : cases) {
        const std::string p = packet_of(c.before.hier, c.before.subjects, c.before.leaves);
        // The flag means remove, so false adds.
        const State got = state_of(xmp::edit_lineage_in_packet(p, false, kRobin, "Root"));
        EXPECT_EQ(got, c.after) << c.name << "\n got " << show(got);
    }
    // Case-insensitive beyond ASCII.
    const std::string p = packet_of({"ROOT|ÉTÉ"});
    // The old path counts as an ancestor of the new one only if É and é compare equal; folding
    // ASCII letters alone would leave both paths in the result.
    EXPECT_EQ(state_of(xmp::edit_lineage_in_packet(p, false, {"Root", "été", "x"}, "Root")).hier,
              Strings{"Root|été|x"});
}

// Two things mark what an edit may take away: the root, which bounds the hierarchical paths, and
// the recorded leaves, which tell a keyword the program added from one the photographer typed.
TEST(OwnRecords, RemovingALineageTouchesOnlyTheProgramsPaths) {
    struct Case {
        const char* name;
        std::string root;
        State before;
        State after;
    } const cases[] = {
        {"under the root, flat items and needed ancestors go; others' paths stay",
         "Root",
         {{"Trips|Robin", "Robin", "Root|Animalia|Chordata", kRobinPath, "Root|Animalia|Chordata|Aves|Paridae|Tit"},
          {"Robin", "Tit"},
          {"Robin", "Tit"}},
         // The recorded Robin stays: the photographer's path still ends in it.
         {{"Trips|Robin", "Root|Animalia|Chordata|Aves|Paridae|Tit"}, {"Robin", "Tit"}, {"Robin", "Tit"}}},
        {"the root is trimmed; the root test is exact",
         "  Root ",
         {{"root|x|Robin", kRobinPath}, {}, {}},
         {{"root|x|Robin"}, {}, {}}},
        {"with no root, removal stays under the lineage's first name",
         "",
         {{"Trips|Robin", "Robin", kRobinPath, "Other|Aves"}, {}, {}},
         {{"Trips|Robin", "Other|Aves"}, {}, {}}},
        {"a removed leaf goes from every place it was added, and the record with it",
         "Root",
         {{kRobinPath}, {"Robin", "Garden", "Robin"}, {"Robin"}},
         {{}, {"Garden"}, {}}},
        {"the photographer's own flat keyword stays",
         "Root",
         {{kRobinPath}, {"Robin"}, {}},
         {{}, {"Robin"}, {}}},
    };
    // In the first case Root|Animalia|Chordata goes as an ancestor of the removed path, although
    // the Tit path still passes through it. In the second, root|x|Robin stays because removal
    // compares the root with case, unlike the ancestor test when adding. In the third the empty
    // root falls back to Root, the first name of the lineage, so Other|Aves and Trips|Robin are
    // outside it.
    for (const Case& c : cases) {
        const std::string p = packet_of(c.before.hier, c.before.subjects, c.before.leaves);
        const State got = state_of(xmp::edit_lineage_in_packet(p, true, kRobin, c.root));
        EXPECT_EQ(got, c.after) << c.name << "\n got " << show(got);
    }
}

// Another application flattened the hierarchy into dc:subject: every rank
// of the removed path goes unless a remaining path still uses it.
TEST(OwnRecords, RemovalCleansFlattenedRanks) {
    // The Tit path still uses Root, Animalia, Chordata and Aves, so only Turdidae and Robin leave
    // the list. Holiday is no rank of the path and stays. No leaf is recorded here, so the result
    // does not depend on the record.
    const Strings flat{"Root", "Animalia", "Chordata", "Aves", "Turdidae", "Robin", "Holiday"};
    const std::string tit = "Root|Animalia|Chordata|Aves|Paridae|Tit";
    const std::string p = packet_of({kRobinPath, tit}, flat);
    EXPECT_EQ(state_of(xmp::edit_lineage_in_packet(p, true, kRobin, "Root")),
              (State{{tit}, {"Root", "Animalia", "Chordata", "Aves", "Holiday"}, {}}));
    // Nothing removed under the lineage's first name: the flat ranks stay.
    const std::string other = packet_of({"Trips|Robin"}, flat);
    // Trips|Robin ends in the same leaf but lies under another first name. Since no path is
    // removed, even the flat Robin stays.
    EXPECT_EQ(state_of(xmp::edit_lineage_in_packet(other, true, kRobin, "Root")).subjects, flat);
}

TEST(OwnRecords, ReplacingAllLineages) {
    const xmp::Lineage tit{"Root", "Aves", "Tit"};
    // The empty lineage in the middle is skipped and adds neither a path nor a leaf.
    const std::vector<xmp::Lineage> lineages{kRobin, {}, tit};
    const std::string p = packet_of({"Root|Aves|Wren", "Trips|Spain", "Root", "Root|Animalia", "ROOTS|x", "Mine|Aves"},
                                    {"Wren", "Mine"}, {"Wren"});
    // With the root given, Root itself and both paths below it go, while ROOTS|x stays, since the
    // first name must match as a whole. Wren was recorded and leaves the flat keywords with its
    // path; Mine was not recorded and stays. The new paths follow in the order of the input.
    EXPECT_EQ(state_of(xmp::set_lineages_in_packet(p, lineages, "Root")),
              (State{{"Trips|Spain", "ROOTS|x", "Mine|Aves", kRobinPath, "Root|Aves|Tit"},
                     {"Mine", "Robin", "Tit"},
                     {"Robin", "Tit"}}));
    // With no root only ancestors of the new paths give way.
    EXPECT_EQ(state_of(xmp::set_lineages_in_packet(p, lineages, "")).hier,
              (Strings{"Root|Aves|Wren", "Trips|Spain", "ROOTS|x", "Mine|Aves", kRobinPath, "Root|Aves|Tit"}));
}

TEST(OwnRecords, FreshPacketsAndTheOptionalPacketVariant) {
    const std::string fresh = xmp::fresh_lineage_packet(kRobin);
    const std::size_t h = fresh.find("<lr:hierarchicalSubject>"), s = fresh.find("<dc:subject>"),
                      l = fresh.find("<quillo:LineageLeaves>");
    // npos is the largest value, so the order checks below cannot prove by themselves that a tag
    // was found: a missing last tag would pass them. Hence the separate check on it afterwards.
    ASSERT_NE(h, std::string::npos);
    EXPECT_LT(h, s);
    EXPECT_LT(s, l);
    EXPECT_NE(l, std::string::npos);
    EXPECT_EQ(state_of(fresh), (State{{kRobinPath}, {"Robin"}, {"Robin"}}));

    struct Case {
        const char* name;
        std::optional<std::string> packet;
        bool add;
        xmp::Lineage lineage;
        // nullopt means that no packet comes back at all; an empty State means a packet that holds
        // none of the three lists.
        std::optional<State> want;
    } const cases[] = {
        {"no packet, adding", std::nullopt, true, kRobin, State{{kRobinPath}, {"Robin"}, {"Robin"}}},
        {"no packet, removing", std::nullopt, false, kRobin, std::nullopt},
        {"no packet, nothing to add", std::nullopt, true, {}, std::nullopt},
        {"a packet, removing", packet_of({kRobinPath}, {"Robin"}, {"Robin"}), false, kRobin, State{}},
        {"a packet, adding", packet_of({"Trips|Spain"}), true, kRobin, State{{"Trips|Spain", kRobinPath}, {"Robin"}, {"Robin"}}},
    };
    for (const Case& c : cases) {
        // Here true adds, the opposite of the flag of edit_lineage_in_packet, where true removes.
        const auto got = xmp::edit_lineage_packet_jpeg(c.packet, c.add, c.lineage, "Root");
        // An ASSERT, because the expected state is dereferenced below whenever a packet came back.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(state_of(*got), *c.want) << c.name;
        }
    }
}

// A packet that binds the own namespace to another prefix keeps it for
// every own element, and gains no second declaration once they exist.
TEST(OwnRecords, ForeignOwnPrefixIsKept) {
    std::string p = fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\">"
        "<rdf:Description rdf:about=\"\" xmlns:ns1=\"{}\"/>\n </rdf:RDF></x:xmpmeta>",
        xmp::kNsRdf, xmp::kNsQuillo);
    ab::AnalysisDoc doc;
    doc.app_version = "1";
    p = xmp::edit_lineage_in_packet(p, false, kRobin, "Root");
    p = xmp::set_written_in_packet(p, std::vector{record("title", "t", "replace")});
    p = xmp::set_analysis_in_packet(p, doc);
    // The analysis tag is searched with a space after its name because it carries attributes,
    // unlike the other two.
    for (const char* tag : {"<ns1:LineageLeaves>", "<ns1:Written>", "<ns1:Analysis "})
        EXPECT_NE(p.find(tag), std::string::npos) << tag;
    EXPECT_EQ(p.find("quillo:"), std::string::npos) << p;
    const std::string decls = fmt::format("\"{}\"", xmp::kNsQuillo);
    // Counts the quoted namespace under whatever prefix it is bound to, so a second declaration
    // under a new name would show up too.
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(decls); at != std::string::npos; at = text.find(decls, at + 1)) ++n;
        return n;
    };
    // Taken after the first round of edits, since creating an element may bring a description with
    // its own declaration. The second round finds all three elements and must replace them without
    // adding one.
    const std::size_t before = count(p);
    p = xmp::edit_lineage_in_packet(p, false, {"Root", "Tit"}, "Root");
    p = xmp::set_written_in_packet(p, std::vector{record("title", "u", "replace")});
    p = xmp::set_analysis_in_packet(p, doc);
    EXPECT_EQ(count(p), before);
    // The second lineage adds its leaf to the record instead of starting a new one.
    EXPECT_EQ(state_of(p).leaves, (Strings{"Robin", "Tit"}));
}

TEST(OwnRecords, AnalysisBlockPlacement) {
    ab::AnalysisDoc doc;
    doc.app_version = "1";
    doc.detection_count = 2;
    const std::string base = packet_of({kRobinPath});
    EXPECT_EQ(xmp::analysis_block_in_packet(base), std::nullopt);
    // Removing a block that is not there returns the packet unchanged.
    EXPECT_EQ(xmp::set_analysis_in_packet(base, std::nullopt), base);

    const std::string with = xmp::set_analysis_in_packet(base, doc);
    EXPECT_EQ(xmp::analysis_block_in_packet(with), ab::render(doc, "quillo"));
    // The block lines up in its new description, first and last line alike.
    EXPECT_NE(with.find(fmt::format("{}>\n   <quillo:Analysis ", xmp::quillo_decl("quillo"))), std::string::npos);
    EXPECT_NE(with.find("\n   </quillo:Analysis>\n  </rdf:Description>"), std::string::npos);

    doc.detection_count = 5;
    const std::string replaced = xmp::set_analysis_in_packet(with, doc);
    EXPECT_EQ(xmp::analysis_block_in_packet(replaced), ab::render(doc, "quillo"));
    // The count goes from 2 to 5, one digit for another, so an equal size shows that the old block
    // was replaced and left nothing behind.
    EXPECT_EQ(replaced.size(), with.size());
    const std::string removed = xmp::set_analysis_in_packet(replaced, std::nullopt);
    EXPECT_EQ(xmp::analysis_block_in_packet(removed), std::nullopt);
    // Compares the keyword lists and not the text, so a description left over from the removed
    // block does not count as a difference.
    EXPECT_EQ(state_of(removed), state_of(base));
}

// The keyword "Cory's Shearwater" as exiftool writes it (the apostrophe as
// "&#39;") survives a lineage edit in exiftool's own reading.
TEST(OwnRecords, ExiftoolKeywordsSurviveLineageEdits) {
    QUILLO_NEED_FIXTURES(tool_missing("exiftool"));
    quillo_test::TempDir dir;
    const auto path = dir / "cory.xmp";
    ASSERT_TRUE(exiftool_write(path, {"-XMP-dc:Subject=Cory's Shearwater", "-XMP-dc:Subject=Fish & Chips <x>",
                                      "-XMP-lr:HierarchicalSubject=Trips|Cory's Bay"}));
    const std::string original = read_text(path);
    // The test depends on this spelling. Should exiftool write the apostrophe plainly one day, the
    // test fails here instead of passing without having tried a numeric reference.
    ASSERT_NE(original.find("Cory&#39;s"), std::string::npos) << "exiftool no longer writes the reference";

    // Adding, removing and replacing run in turn over the same keywords. If one of them read the
    // reference without decoding it, writing would escape its ampersand again and exiftool would
    // show the reference as literal text.
    std::string p = xmp::edit_lineage_in_packet(original, false, kRobin, "Root");
    p = xmp::edit_lineage_in_packet(p, true, kRobin, "Root");
    p = xmp::set_lineages_in_packet(p, std::vector<xmp::Lineage>{kRobin}, "Root");
    write_text(path, p);
    const auto j = exiftool_json(path);
    ASSERT_FALSE(j.is_null()) << p;
    EXPECT_EQ(j.value("XMP-dc:Subject", nlohmann::json()),
              (nlohmann::json{"Cory's Shearwater", "Fish & Chips <x>", "Robin"}));
    EXPECT_EQ(j.value("XMP-lr:HierarchicalSubject", nlohmann::json()),
              (nlohmann::json{"Trips|Cory's Bay", kRobinPath}));
}

// Every packet these writers produce is well-formed XML, whatever the
// texts held: on the empty packet, on exiftool's output and on a packet
// with a foreign prefix.
TEST(OwnRecords, XmllintAcceptsEveryPacketWritten) {
    QUILLO_NEED_FIXTURES(tool_missing("xmllint"));
    quillo_test::TempDir dir;
    std::string nasty = "A&B <c> \"d\" 'e'";
    nasty += '\x01';
    nasty += '\x1F';
    // These bytes are U+FFFF and U+FFFE, which XML 1.0 forbids although they are valid UTF-8. The
    // "|" between them puts the path separator inside a single name.
    nasty += "\xEF\xBF\xBF|\xEF\xBF\xBE z";
    // The length of 5 takes in the control character after the four letters.
    const xmp::Lineage odd{"Root", nasty, std::string("Leaf\x02", 5)};

    xmp::WrittenField w = record("title", nasty, nasty);
    w.lang = nasty;
    w.template_id = nasty;
    ab::AnalysisDoc doc;
    doc.app_version = nasty;
    doc.photo_id = nasty;
    ab::DetectionRecord d;
    d.detection_id = nasty;
    d.focus_label = nasty;
    // Floats with awkward text forms: not a number, a very large value and a negative zero, next
    // to an ordinary one.
    d.area = {std::nanf(""), 1e30f, -0.0f, 0.5f};
    ab::TaxonRecord t;
    t.scientificName = nasty;
    t.rank = nasty;
    t.vernacular = ab::Vernacular{"fr", nasty};
    t.externalIds = {nasty};
    d.taxa = {t};
    doc.detections = {d};

    // exiftool's output is one of the bases: without it the test checks less
    // than it says.
    QUILLO_NEED_FIXTURES(tool_missing("exiftool"));
    const auto made = dir / "made.xmp";
    ASSERT_TRUE(exiftool_write(made, {"-XMP-dc:Subject=Cory's Shearwater", "-XMP-xmp:Rating=3"}));
    const std::string exif_made = read_text(made);
    ASSERT_FALSE(exif_made.empty());
    const std::string foreign = fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\">"
        "<rdf:Description rdf:about=\"\" xmlns:ns1=\"{}\"/>\n </rdf:RDF></x:xmpmeta>",
        xmp::kNsRdf, xmp::kNsQuillo);

    int n = 0;
    for (const std::string& base : {xmp::empty_packet(), exif_made, foreign}) {
        // Each step edits the result of the one before, so the elements pile up in one packet. All
        // stages are kept, because a later replacement could hide a fault in an earlier one.
        std::vector<std::string> written;
        std::string p = xmp::edit_lineage_in_packet(base, false, odd, "Root");
        written.push_back(p);
        written.push_back(p = xmp::edit_lineage_in_packet(p, false, kRobin, "Root"));
        written.push_back(p = xmp::set_written_in_packet(p, std::vector{w}));
        written.push_back(p = xmp::set_analysis_in_packet(p, doc));
        written.push_back(p = xmp::set_analysis_in_packet(p, ab::compact(doc, "quillo", 64'999)));
        written.push_back(p = xmp::set_lineages_in_packet(p, std::vector<xmp::Lineage>{odd}, "Root"));
        // The empty root makes the lineage's own first name, Root, the bound for removal.
        written.push_back(p = xmp::edit_lineage_in_packet(p, true, odd, ""));
        written.push_back(p = xmp::set_analysis_in_packet(p, std::nullopt));
        written.push_back(xmp::fresh_lineage_packet(odd));
        for (const std::string& packet : written) {
            EXPECT_EQ(xmllint_errors(dir, packet, n), "") << packet;
            ++n;
        }
    }
    // Names reach the packet as they read back, so the edits find them again.
    const std::string added = xmp::fresh_lineage_packet(odd);
    // The raw lineage still holds characters that were dropped on writing: its leaf is five
    // characters long but is stored as Leaf. Removal has to clean the names the same way, or the
    // path and its leaf would stay.
    EXPECT_EQ(state_of(xmp::edit_lineage_in_packet(added, true, odd, "Root")), State{});
}

// Both independent readers take the own records and the analysis block as
// the structures they are: bag of records, nested detections and taxa,
// the vernacular as a language alternative.
TEST(OwnRecords, IndependentReadersParseTheOwnStructures) {
    QUILLO_NEED_FIXTURES(tool_missing("exiftool"));
    quillo_test::TempDir dir;
    ab::AnalysisDoc doc;
    doc.app_version = "2.1";
    doc.detection_count = 4;
    ab::DetectionRecord d;
    d.detection_id = "d7";
    d.status = ab::DetectionStatus::Validated;
    d.area = {0.1f, 0.2f, 0.3f, 0.4f};
    ab::TaxonRecord t;
    t.scientificName = "Puffinus & Calonectris";
    t.rank = "species";
    t.vernacular = ab::Vernacular{"fr", "Puffin de Scopoli"};
    t.externalIds = {"gbif:1", "inat:2"};
    t.confidence = 0.87f;
    d.taxa = {t};
    doc.detections = {d};
    std::string p = xmp::fresh_lineage_packet(kRobin);
    p = xmp::set_analysis_in_packet(p, doc);
    p = xmp::set_written_in_packet(p, std::vector{record("title", "Cory's <b>", "replace")});
    const auto path = dir / "own.xmp";
    write_text(path, p);

    // With this option exiftool returns nested objects and arrays, which the lookups below depend
    // on.
    const auto j = exiftool_json(path, "-struct");
    ASSERT_FALSE(j.is_null()) << p;
    const auto& a = j["XMP-quillo:Analysis"];
    EXPECT_EQ(a["DetectionCount"], 4);
    // The document never sets this count, yet it reads 1 once the packet holds one written record.
    // The records are written after the block.
    EXPECT_EQ(a["WrittenCount"], 1);
    const auto& det = a["Detections"][0];
    EXPECT_EQ(det["Status"], "validated");
    // 0.3f widened to double is about 0.3000000119, so equality with 0.3 shows that the packet
    // holds a rounded decimal and not the full digits of the float.
    EXPECT_DOUBLE_EQ(det["Area"]["W"].get<double>(), 0.3);
    const auto& taxon = det["Taxa"][0];
    EXPECT_EQ(taxon["ScientificName"], "Puffinus & Calonectris");
    // exiftool adds the language to the name of an entry that is not the default one.
    EXPECT_EQ(taxon["VernacularName-fr"], "Puffin de Scopoli");
    EXPECT_EQ(taxon["ExternalIds"], (nlohmann::json{"gbif:1", "inat:2"}));
    EXPECT_EQ(j["XMP-quillo:Written"][0]["Value"], "Cory's <b>");
    // The braces make an array of one, so the leaf must come back as a list and not as a plain
    // string.
    EXPECT_EQ(j["XMP-quillo:LineageLeaves"], nlohmann::json{"Robin"});

    // The second reader.
    QUILLO_NEED_FIXTURES(tool_missing("exiv2"));
    // exiv2 pads its columns; runs of spaces compare as one.
    std::string out;
    // A space is kept only when the last character kept was not one, so columns padded to
    // different widths match the fixed text below.
    for (char c : quillo_test::xmp_util::run("exiv2 -pa " + quote(path.string()) + " 2>/dev/null"))
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    // exiv2 prints key, type, length and value, and counts items from 1 where the JSON above
    // counts from 0. The 6 is the length of 0.8700, so the confidence is written with four
    // decimals.
    EXPECT_NE(out.find("Xmp.quillo.Analysis/quillo:Detections[1]/quillo:Taxa[1]/quillo:Confidence XmpText 6 0.8700"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Xmp.quillo.Written[1]/quillo:Field XmpText 5 title"), std::string::npos) << out;
}
