/*
 * Checks the layer that reads and edits XMP packets as plain text: escaping, finding tags, reading
 * fields, bags and language alternatives, and the writers that change one property. Writers return
 * a new packet, which a test passes to the next writer or back to a reader. Many tests compare
 * whole strings, so a change to the text around the edited property fails them too. The exiftool
 * test runs several writers over one packet and reads the result with a separate program.
 */
#include "core/metadata/xmp/packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/metadata/xmp/packet.h"
#include "support/test_support.h"
#include "core/metadata/xmp/xmp_test_util.h"

namespace xmp = quillo_core::xmp;
using quillo_test::xmp_util::exiftool_json;
using quillo_test::xmp_util::write_text;

namespace {

// A packet whose one description carries rating and label as attributes
// and keywords, title and a longer-named property as elements.
const std::string kSample =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "   xmp:Rating=\"3\"\n"
    "   xmp:Label=\"Red\">\n"
    "   <dc:subjectX><rdf:Bag><rdf:li>X item</rdf:li></rdf:Bag></dc:subjectX>\n"
    "   <dc:subject>\n"
    "    <rdf:Bag>\n"
    "     <rdf:li>Bird</rdf:li>\n"
    "     <rdf:li>  </rdf:li>\n"
    "     <rdf:li> Fish &amp; Chips </rdf:li>\n"
    "    </rdf:Bag>\n"
    "   </dc:subject>\n"
    "   <dc:title>\n"
    "    <rdf:Alt>\n"
    "     <rdf:li xml:lang=\"x-default\">Morning</rdf:li>\n"
    "    </rdf:Alt>\n"
    "   </dc:title>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>";

// The attributes follow rdf:about directly, so callers begin them with a space or line break. No
// white space is added elsewhere, which lets a test state an expected packet as desc of the
// expected attributes and body.
std::string desc(std::string_view attrs, std::string_view body = "") {
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\">"
        "<rdf:Description rdf:about=\"\"{}>{}</rdf:Description></rdf:RDF></x:xmpmeta>",
        xmp::kNsRdf, attrs, body);
}

}  // namespace

TEST(XmpPacket, EscapingDecodesAmpersandLastAndIsNotIdempotent) {
    EXPECT_EQ(xmp::escape_xml("a<&>b"), "a&lt;&amp;&gt;b");
    EXPECT_EQ(xmp::unescape_xml("a&lt;&amp;&gt;b"), "a<&>b");
    // A second escape changes the text again, so a writer must escape a value exactly once.
    EXPECT_EQ(xmp::escape_xml("&lt;"), "&amp;lt;");
    // Decoding the ampersand first would turn this into the text of a reference and then into a
    // less-than sign; the result must stop at the reference.
    EXPECT_EQ(xmp::unescape_xml("&amp;lt;"), "&lt;");
    // Numeric references are characters like any other.
    EXPECT_EQ(xmp::unescape_xml("&quot;&apos;&#65;"), "\"'A");
}

// What other writers put in packets reads back as the characters they
// meant, and only those: "&amp;#39;" is the text "&#39;", and a reference
// to a character XML forbids, or a broken one, stays as written.
TEST(XmpPacket, CharacterReferencesDecodeInOnePass) {
    struct Case {
        const char* in;
        const char* want;
    } const cases[] = {
        {"Cory&#39;s Shearwater", "Cory's Shearwater"},
        {"Cory&#x27;s &#X27; &#x2019;", "Cory's &#X27; \u2019"},
        {"&#233;t&#xE9; &#128038; &#x1F426;", "\u00e9t\u00e9 \U0001F426 \U0001F426"},
        {"&amp;#39; &amp;amp; &amp;lt;", "&#39; &amp; &lt;"},
        {"&#0; &#1; &#xFFFE; &#xD800; &#x110000; &#; &#x; &#12a; &#x000000041;", "&#0; &#1; &#xFFFE; &#xD800; &#x110000; &#; &#x; &#12a; &#x000000041;"},
        {"&#9;&#10;&#13;", "\t\n\r"},
        {"a & b &nbsp; &lt &#39", "a & b &nbsp; &lt &#39"},
        {"&&#39;;&", "&';&"},
    };
    // A capital X does not start a hexadecimal reference, though the digits may be of either case.
    // Zero, U+FFFE, a surrogate and a number above 0x10FFFF stay as written, and so does the
    // nine-digit form of 41 hexadecimal. A reference without its semicolon is plain text. In the
    // last case the first ampersand stands alone, the reference after it is decoded, and the spare
    // semicolon is kept.
    for (const Case& c : cases) EXPECT_EQ(xmp::unescape_xml(c.in), c.want) << c.in;
}

// Characters XML 1.0 forbids never reach a packet, whichever writer the
// text goes through; tab, line feed and carriage return stay.
TEST(XmpPacket, ForbiddenCharactersAreDroppedOnTheWayIn) {
    // Built piece by piece: a hex escape in a literal swallows every hex
    // digit after it.
    std::string bad = "A";
    bad += '\x01';
    bad += "B";
    bad += '\x1F';
    bad += "\tC\nD\rE";
    // Added as a single character, since a zero inside a literal would end the string there.
    bad += '\0';
    // The three characters U+FFFE, U+FFFF and U+FFFD differ only in their last byte. The first two
    // are forbidden and go, the third is allowed and must stay.
    bad += "F\xEF\xBF\xBE" "G\xEF\xBF\xBF" "H\xEF\xBF\xBD" "I";
    const std::string clean = "AB\tC\nD\rEFGH\xEF\xBF\xBD" "I";
    EXPECT_EQ(xmp::drop_xml_forbidden(bad), clean);
    // escape_xml drops the characters itself, so a writer that escapes its text needs no separate
    // cleaning step.
    EXPECT_EQ(xmp::escape_xml(bad + "<"), clean + "&lt;");
    // A truncated sequence at the end is not mistaken for U+FFFE.
    EXPECT_EQ(xmp::drop_xml_forbidden("x\xEF\xBF"), "x\xEF\xBF");

    std::string p = xmp::empty_packet();
    const std::vector<std::string> kw{bad};
    // One writer of each kind: a bag, a language alternative and a text field.
    p = xmp::set_keywords_in_packet(p, kw);
    p = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "x-default", bad);
    p = xmp::set_text_field_in_packet(p, "photoshop:Headline", xmp::kDeclPhotoshop, bad);
    EXPECT_EQ(xmp::parse_keywords_in_packet(p), std::vector<std::string>{xmp::drop_xml_forbidden(bad)});
    EXPECT_EQ(xmp::read_lang_alt_in_packet(p, "dc:title", "x-default"), clean);
    // Searches the raw packet as well, because a reader that dropped such characters itself would
    // hide what was stored.
    EXPECT_EQ(p.find('\x01'), std::string::npos);
    EXPECT_EQ(p.find("\xEF\xBF\xBE"), std::string::npos);
}

TEST(XmpPacket, FindStartTagSkipsLongerNames) {
    const std::string p = "<dc:subjectX>x</dc:subjectX><dc:subject>";
    // The longer name comes first, so a search for the bare prefix would return 0; the right
    // answer is 28.
    EXPECT_EQ(xmp::find_start_tag(p, "dc:subject"), p.find("<dc:subject>"));
    EXPECT_EQ(xmp::find_start_tag("<dc:subject/>", "dc:subject"), 0u);
    // The bytes after the name are a no-break space, which counts as white space and ends the
    // name.
    EXPECT_EQ(xmp::find_start_tag("x <dc:subject\xC2\xA0", "dc:subject"), 2u);
    // With nothing after the name it cannot be told from the start of a longer one, so this is no
    // match.
    EXPECT_EQ(xmp::find_start_tag("<dc:subject", "dc:subject"), std::nullopt);
    EXPECT_EQ(xmp::find_start_tag("<dc:subjects>", "dc:subject"), std::nullopt);
}

TEST(XmpPacket, ParseFieldReadsAttributeThenElement) {
    struct Case {
        const char* name;
        std::string packet;
        std::optional<std::string> want;
        // Applies to the cases that do not name a property of their own.
        const char* property = "xmp:Rating";
    };
    const std::vector<Case> cases = {
        {"attribute", desc(" xmp:Rating=\"3\""), "3"},
        {"element with spaces", desc("", "<xmp:Rating> 3 </xmp:Rating>"), "3"},
        {"empty attribute falls to element", desc(" xmp:Rating=\"\"", "<xmp:Rating>3</xmp:Rating>"), "3"},
        {"unterminated attribute falls to element", "<xmp:Rating>4</xmp:Rating> xmp:Rating=\"5", "4"},
        {"entities decoded", desc(" xmp:Label=\" A &amp; B \""), "A & B", "xmp:Label"},
        {"element with attributes is not read", desc("", "<xmp:Rating a=\"1\">3</xmp:Rating>"), std::nullopt},
        {"single quotes are not read", desc(" xmp:Rating='3'"), std::nullopt},
        {"only white space", desc(" xmp:Label=\"\xC2\xA0 \""), std::nullopt, "xmp:Label"},
        {"absent", desc(""), std::nullopt},
        {"a later attribute is not read", desc(" xmp:Rating=\"\"", "<x xmp:Rating=\"2\"/>"), std::nullopt},
    };
    // The attribute is tried first, and only its first occurrence: when that is empty or lacks its
    // closing quote the element is read, never a later attribute. In the unterminated case the 5
    // is therefore passed over and the element gives 4. Values are trimmed, a no-break space
    // included, and one that ends up empty counts as absent. The reader takes only the
    // double-quoted form, while set_text_field_in_packet also edits attributes in apostrophes.
    for (const Case& c : cases) EXPECT_EQ(xmp::parse_field_str(c.packet, c.property), c.want) << c.name;
}

TEST(XmpPacket, BagItemsAreTrimmedUnescapedAndConfinedToTheProperty) {
    // The span starts at dc:subjectX and runs to the end of dc:subject, which brings in X item.
    // The item of two spaces is empty after trimming and is left out.
    EXPECT_EQ(xmp::bag_items(kSample, "dc:subject"), (std::vector<std::string>{"X item", "Bird", "Fish & Chips"}))
        << "the plain search also matches a longer name that starts with the property's";
    const std::string p = "<dc:subject><rdf:Bag><rdf:li>A</rdf:li><rdf:li>A</rdf:li></rdf:Bag></dc:subject>"
                          "<dc:other><rdf:Bag><rdf:li>B</rdf:li></rdf:Bag></dc:other>";
    // Duplicates are kept, and the reading stops at the end of the property, so B from dc:other
    // does not appear.
    EXPECT_EQ(xmp::bag_items(p, "dc:subject"), (std::vector<std::string>{"A", "A"}));
    EXPECT_TRUE(xmp::bag_items(p, "lr:hierarchicalSubject").empty());
    // Without an end tag for the property, complete items are still read; B has no end of its own
    // and is dropped.
    EXPECT_EQ(xmp::bag_items("<dc:subject><rdf:li>A</rdf:li><rdf:li>B", "dc:subject"),
              (std::vector<std::string>{"A"}));
    EXPECT_EQ(xmp::parse_keywords_in_packet(p), (std::vector<std::string>{"A", "A"}));
}

TEST(XmpPacket, LanguageAlternativesReadTheExactLanguage) {
    const std::string p =
        "<dc:title><rdf:Alt xmlns:a=\"b\">"
        "<rdf:li xml:lang=\"x-default\"> Hello &amp; bye </rdf:li>"
        "<rdf:li xml:lang = 'fr'>Bonjour</rdf:li>"
        "<rdf:li xml:lang=\"de\"/>"
        "<rdf:li>none</rdf:li>"
        "</rdf:Alt></dc:title>";
    EXPECT_EQ(xmp::read_lang_alt_in_packet(p, "dc:title", "x-default"), "Hello & bye");
    // This item has apostrophes and spaces around the equals sign, a form the language reader
    // accepts.
    EXPECT_EQ(xmp::read_lang_alt_in_packet(p, "dc:title", "fr"), "Bonjour");
    // The language is compared with case, so FR does not find fr.
    EXPECT_EQ(xmp::read_lang_alt_in_packet(p, "dc:title", "FR"), std::nullopt);
    // An item without text gives the same answer as a language that is not there at all.
    EXPECT_EQ(xmp::read_lang_alt_in_packet(p, "dc:title", "de"), std::nullopt);
    EXPECT_EQ(xmp::read_lang_alt_in_packet(p, "dc:title", "es"), std::nullopt);
    EXPECT_EQ(xmp::read_lang_alt_in_packet(kSample, "dc:title", "de"), std::nullopt);
    EXPECT_EQ(xmp::read_lang_alt_in_packet(kSample, "dc:title", "x-default"), "Morning");

    const auto span = xmp::alt_inner_span(p, "dc:title");
    ASSERT_TRUE(span);
    // The positions refer to the whole packet and must enclose exactly the returned text, so that
    // a caller can replace by position what it found in the inner text.
    EXPECT_EQ(p.substr(span->start, span->end - span->start), span->inner);
    const auto items = xmp::alt_items(span->inner);
    // Self-closing items and items without a language are listed too.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].lang, "de");
    // A self-closing item has an empty content range, so its length is 0 instead of undefined.
    EXPECT_EQ(items[2].content_start, items[2].content_end);
    EXPECT_EQ(items[3].lang, std::nullopt);
    EXPECT_EQ(xmp::alt_inner_span("<dc:title><rdf:Alt></dc:title>", "dc:title"), std::nullopt);
}

TEST(XmpPacket, AddingABagToTheEmptyPacketAppendsANewDescription) {
    const std::vector<std::string> items{"Bird", "Robin"};
    const std::string out = xmp::set_dc_subject_in_packet(xmp::empty_packet(), items);
    const std::string want =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Quillo\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        " <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "   <dc:subject>\n"
        "    <rdf:Bag>\n"
        "     <rdf:li>Bird</rdf:li>\n"
        "     <rdf:li>Robin</rdf:li>\n"
        "    </rdf:Bag>\n"
        "   </dc:subject>\n"
        "  </rdf:Description>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>";
    // The new description goes directly before the end tag of rdf:RDF. The single space that
    // indented that tag now stands before the description, which is why its first line has one
    // space and its last line two.
    EXPECT_EQ(out, want);
    // A size in bytes, in which the byte order mark counts as three.
    EXPECT_EQ(xmp::empty_packet().size(), 219u);
    EXPECT_TRUE(xmp::packet_carries_no_property(xmp::empty_packet()));
    EXPECT_FALSE(xmp::packet_carries_no_property(out));

    // Removing it again leaves the description and the indentation.
    const std::string removed = xmp::set_dc_subject_in_packet(out, {});
    // Only the element itself is cut out, so its indentation of three spaces stays on a line of
    // its own.
    EXPECT_NE(removed.find("xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n   \n  </rdf:Description>"),
              std::string::npos)
        << removed;
    // A description left with nothing but namespace declarations counts as carrying no property.
    EXPECT_TRUE(xmp::packet_carries_no_property(removed));
}

TEST(XmpPacket, BlockWriterReplacesRemovesOrLeavesAlone) {
    struct Case {
        const char* name;
        std::string packet, block, want;
    };
    const std::string rdf_end = "</rdf:RDF>";
    const std::vector<Case> cases = {
        {"replace whole element", "a <t:x k=\"1\">old</t:x> b", "<t:x>new</t:x>", "a <t:x>new</t:x> b"},
        {"remove keeps surroundings", "a\n   <t:x>old</t:x>\n b", "", "a\n   \n b"},
        {"self-closing", "a <t:x k=\"1\"/> b", "<t:x>n</t:x>", "a <t:x>n</t:x> b"},
        {"absent and empty block", "a " + rdf_end, "", "a " + rdf_end},
        {"no rdf:RDF end", "<t:y/>", "<t:x>n</t:x>", "<t:y/>"},
        {"start tag without end is absent", "<t:x> " + rdf_end, "<t:x>n</t:x>",
         "<t:x> <rdf:Description rdf:about=\"\" D>\n   <t:x>n</t:x>\n  </rdf:Description>\n " + rdf_end},
    };
    // D stands in for the declaration and is copied as it is. A replacement covers the old element
    // with its attributes, so k disappears. New elements are placed before the end of rdf:RDF;
    // where that is missing, the packet comes back unchanged. An opening tag that is never closed
    // is not replaced: it stays and a new description follows it.
    for (const Case& c : cases) EXPECT_EQ(xmp::set_tag_in_packet(c.packet, "t:x", "D", c.block), c.want) << c.name;
}

TEST(XmpPacket, TextFieldsAreEditedInPlaceAsAttributes) {
    const std::string p = desc(" xmp:Label=\"Red\" xmp:Rating=\"2\"");
    EXPECT_EQ(xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, "Green"),
              desc(" xmp:Label=\"Green\" xmp:Rating=\"2\""));
    // Removal takes the white space before the attribute with it, so the next one is not left
    // behind two spaces.
    EXPECT_EQ(xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, std::nullopt), desc(" xmp:Rating=\"2\""));
    // An empty text removes the property just as nullopt does, so no empty attribute is ever
    // written here.
    EXPECT_EQ(xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, ""), desc(" xmp:Rating=\"2\""));
    EXPECT_EQ(xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, "say \"hi\" & go"),
              desc(" xmp:Label=\"say &quot;hi&quot; &amp; go\" xmp:Rating=\"2\""));

    // Apostrophe-delimited, white space around "=", several lines.
    const std::string q = desc("\n   xmp:Label = 'Red'");
    // The attribute keeps its apostrophes as delimiters, so an apostrophe in the value has to be
    // escaped. The spaces around the equals sign are not kept.
    EXPECT_EQ(xmp::set_text_field_in_packet(q, "xmp:Label", xmp::kDeclXmp, "it's"),
              desc("\n   xmp:Label='it&apos;s'"));
    EXPECT_EQ(xmp::set_text_field_in_packet(q, "xmp:Label", xmp::kDeclXmp, std::nullopt), desc(""));

    // An attribute of another element is not this property: the value goes
    // into an element of a new description.
    const std::string other = desc("", "<foo:Bar xmp:Label=\"Red\"/>");
    const std::string added = xmp::set_text_field_in_packet(other, "xmp:Label", xmp::kDeclXmp, "Blue");
    EXPECT_NE(added.find("<foo:Bar xmp:Label=\"Red\"/>"), std::string::npos);
    EXPECT_NE(added.find(fmt::format("<rdf:Description rdf:about=\"\" {}>\n   <xmp:Label>Blue</xmp:Label>",
                                     xmp::kDeclXmp)),
              std::string::npos)
        << added;

    // Element form replaced, then removed.
    const std::string el = desc("", "<xmp:Label>Red</xmp:Label>");
    // A property stored as an element stays one; the writer does not turn it into an attribute.
    EXPECT_EQ(xmp::set_text_field_in_packet(el, "xmp:Label", xmp::kDeclXmp, "a<b"),
              desc("", "<xmp:Label>a&lt;b</xmp:Label>"));
    EXPECT_EQ(xmp::set_text_field_in_packet(el, "xmp:Label", xmp::kDeclXmp, std::nullopt), desc(""));
    // Removing what is not there must not add an empty description.
    EXPECT_EQ(xmp::set_text_field_in_packet(desc(""), "xmp:Label", xmp::kDeclXmp, std::nullopt), desc(""));
}

TEST(XmpPacket, LanguageAlternativeSetterInsertsFirstAndRemovesCleanly) {
    const std::string p =
        "<dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">Hi</rdf:li>\n    </rdf:Alt>\n   </dc:title>";
    // The new language goes right after the start of rdf:Alt, before the line break that leads to
    // the existing item, so the old items keep their layout.
    const std::string with_fr = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "fr", "Salut & co");
    EXPECT_EQ(with_fr,
              "<dc:title>\n    <rdf:Alt><rdf:li xml:lang=\"fr\">Salut &amp; co</rdf:li>\n"
              "     <rdf:li xml:lang=\"x-default\">Hi</rdf:li>\n    </rdf:Alt>\n   </dc:title>");
    // Removing an item also takes the line break and indentation before it, so no blank line stays
    // behind.
    const std::string no_default = xmp::set_lang_alt_in_packet(with_fr, "dc:title", xmp::kDeclDc, "x-default", std::nullopt);
    EXPECT_EQ(no_default,
              "<dc:title>\n    <rdf:Alt><rdf:li xml:lang=\"fr\">Salut &amp; co</rdf:li>\n    </rdf:Alt>\n   </dc:title>");
    // When the last language goes, the whole dc:title goes with it. The input held nothing else,
    // so the result is empty.
    EXPECT_EQ(xmp::set_lang_alt_in_packet(no_default, "dc:title", xmp::kDeclDc, "fr", std::nullopt), "");
    EXPECT_EQ(xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "x-default", "Bye"),
              "<dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">Bye</rdf:li>\n    </rdf:Alt>\n   </dc:title>");
    // Removing a language that the alternative lacks leaves every byte as it was.
    EXPECT_EQ(xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "de", std::nullopt), p);

    // A self-closing item is replaced without touching the next one.
    const std::string sc = "<dc:title><rdf:Alt><rdf:li xml:lang=\"en\"/><rdf:li xml:lang=\"de\">X</rdf:li></rdf:Alt></dc:title>";
    // The item must end at its own slash: a search for the next end tag would run on into the
    // German item and swallow it.
    EXPECT_EQ(xmp::set_lang_alt_in_packet(sc, "dc:title", xmp::kDeclDc, "en", "E"),
              "<dc:title><rdf:Alt><rdf:li xml:lang=\"en\">E</rdf:li><rdf:li xml:lang=\"de\">X</rdf:li></rdf:Alt></dc:title>");

    // No alternative yet: a new block holding the one language.
    const std::string added = xmp::set_lang_alt_in_packet(xmp::empty_packet(), "dc:description", xmp::kDeclDc, "x-default", "D");
    EXPECT_NE(added.find(xmp::lang_alt_block("dc:description", "x-default", "D")), std::string::npos);
    EXPECT_EQ(xmp::read_lang_alt_in_packet(added, "dc:description", "x-default"), "D");
    // An element without a complete rdf:Alt is replaced by a new alternative.
    EXPECT_EQ(xmp::set_lang_alt_in_packet("<dc:title>junk</dc:title>", "dc:title", xmp::kDeclDc, "en", "E"),
              xmp::lang_alt_block("dc:title", "en", "E"));
}

TEST(XmpPacket, NoPropertyTest) {
    struct Case {
        const char* name;
        std::string packet;
        bool want;
    };
    // The test leans towards answering that a property exists: a stray opening bracket, an
    // unfinished description or an empty element name all give false, so a damaged packet is not
    // taken for an empty one. Any value counts, a rating of 0 included. Declarations are passed
    // over in either kind of quotes and across line breaks.
    const std::vector<Case> cases = {
        {"empty packet", xmp::empty_packet(), true},
        {"declarations only", desc(" xmlns:a=\"u\" xmlns='v'\n xmlns:b = \"w\" /"), true},
        {"comment and end tags", "<!-- c --><x:xmpmeta><rdf:RDF></rdf:RDF></x:xmpmeta>", true},
        {"rating zero as attribute", desc(" xmp:Rating=\"0\""), false},
        {"property element", desc("", "<dc:subject/>"), false},
        {"trailing <", "<x:xmpmeta><", false},
        {"unterminated description", "<rdf:Description rdf:about=\"\"", false},
        {"empty element name", "< x:xmpmeta>", false},
        {"text outside tags is fine", "hello <rdf:RDF>", true},
    };
    for (const Case& c : cases) EXPECT_EQ(xmp::packet_carries_no_property(c.packet), c.want) << c.name;
}

TEST(XmpPacket, StampOnlyWhenChangedWithLocalOffset) {
    const std::string p = xmp::empty_packet();
    // Equal text before and after means no change, so no date is written.
    EXPECT_EQ(xmp::stamp_if_changed(p, p), p);
    // nullopt stands for no earlier packet, and any packet counts as a change from that.
    const std::string stamped = xmp::stamp_if_changed(std::nullopt, p);
    const auto date = xmp::parse_field_str(stamped, "xmp:MetadataDate");
    ASSERT_TRUE(date) << stamped;
    // The date has whole seconds and a numeric offset with a colon; a Z in place of the offset
    // would fail.
    EXPECT_TRUE(std::regex_match(*date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << *date;
    EXPECT_NE(stamped.find(xmp::kDeclXmp), std::string::npos);
    // Stamping again edits the one element in place.
    const std::string again = xmp::stamp_if_changed(std::nullopt, stamped);
    // Dates in this form have equal length, so the same position and the same size show that the
    // element was replaced and no second one added.
    EXPECT_EQ(again.find("xmp:MetadataDate>"), stamped.find("xmp:MetadataDate>"));
    EXPECT_EQ(again.size(), stamped.size());

    {
        // In this notation the sign is reversed: XYZ-1 lies one hour east of UTC, so second 0 is
        // 01:00 with offset +01:00.
        quillo_test::ScopedEnv tz("TZ", "XYZ-1");
        // Changing the variable is not enough on its own; the C library takes over the new zone
        // with this call.
        tzset();
        EXPECT_EQ(xmp::local_datetime_text(0), "1970-01-01T01:00:00+01:00");
    }
    {
        quillo_test::ScopedEnv tz("TZ", "XYZ+5:30");
        tzset();
        // Five and a half hours west of UTC, second 0 falls on 18:30 of the day before, so both
        // the date and the half hour of the offset are tested.
        EXPECT_EQ(xmp::local_datetime_text(0), "1969-12-31T18:30:00-05:30");
    }
    // Runs after both scopes have ended, so the zone set for the test does not stay in effect in
    // the C library.
    tzset();
    // The text is an @, a whole number without leading zeros and a Z, not a calendar date. It is
    // the form the record tests use for written_at.
    EXPECT_TRUE(std::regex_match(xmp::now_iso8601(), std::regex(R"(@[1-9]\d*Z)")));
}

TEST(XmpPacket, OwnPrefixFollowsThePacketsDeclaration) {
    const std::string ns1 = desc(fmt::format(" xmlns:ns1=\"{}\"", xmp::kNsQuillo));
    EXPECT_EQ(xmp::quillo_prefix(ns1), "ns1");
    // With no declaration in the packet the default prefix is returned.
    EXPECT_EQ(xmp::quillo_prefix(desc("")), "quillo");
    // Only a declaration with double quotes and no space before the equals sign is recognised. The
    // other spellings, and an empty prefix, fall back to the default.
    EXPECT_EQ(xmp::quillo_prefix(fmt::format("xmlns:ns1 =\"{}\"", xmp::kNsQuillo)), "quillo");
    EXPECT_EQ(xmp::quillo_prefix(fmt::format("xmlns:ns1='{}'", xmp::kNsQuillo)), "quillo");
    EXPECT_EQ(xmp::quillo_prefix(fmt::format("xmlns:=\"{}\"", xmp::kNsQuillo)), "quillo");
    EXPECT_EQ(xmp::quillo_decl("ns1"), fmt::format("xmlns:ns1=\"{}\"", xmp::kNsQuillo));
}

// The packets we build must read back the same in an independent reader.
TEST(XmpPacket, ExiftoolReadsWhatTheWritersProduce) {
    quillo_test::TempDir dir;
    std::string p = xmp::empty_packet();
    const std::vector<std::string> kw{"Bird", "Fish & <Chips>"};
    // Each writer works on the result of the one before, so exiftool sees all of them in one
    // packet and would notice if one had damaged the work of another.
    p = xmp::set_keywords_in_packet(p, kw);
    p = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "x-default", "Title \"1\" <b>");
    // The title already exists, so this adds a second item to its rdf:Alt instead of a new
    // element.
    p = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "fr", "Titre");
    p = xmp::set_text_field_in_packet(p, "photoshop:Headline", xmp::kDeclPhotoshop, "A & B");
    p = xmp::set_text_field_in_packet(p, "photoshop:Country", xmp::kDeclPhotoshop, "France");
    const std::vector<std::string> paths{"Root|Aves|Robin"};
    p = xmp::set_tag_in_packet(p, "lr:hierarchicalSubject", xmp::kDeclLr, xmp::hierarchical_subject_block(paths));
    p = xmp::stamp_if_changed(std::nullopt, p);
    // Then one attribute edited in place on exiftool's own output.
    const auto path = dir / "ours.xmp";
    write_text(path, p);
    const auto j = exiftool_json(path);
    ASSERT_FALSE(j.is_null()) << p;
    EXPECT_EQ(j.value("XMP-dc:Subject", nlohmann::json()), nlohmann::json(kw));
    EXPECT_EQ(j.value("XMP-dc:Title", ""), "Title \"1\" <b>");
    // exiftool gives the default language under the plain name and the others with the language
    // added.
    EXPECT_EQ(j.value("XMP-dc:Title-fr", ""), "Titre");
    EXPECT_EQ(j.value("XMP-photoshop:Headline", ""), "A & B");
    EXPECT_EQ(j.value("XMP-photoshop:Country", ""), "France");
    // A bag of one item comes back here as a plain string, while the two keywords above come back
    // as an array.
    EXPECT_EQ(j.value("XMP-lr:HierarchicalSubject", ""), "Root|Aves|Robin");
    EXPECT_TRUE(j.contains("XMP-xmp:MetadataDate"));
}

// A packet crowded with occurrences that are not the attribute: the scan
// passes every one of them and still finds the real one at the end.
TEST(XmpPacket, AttributeScanPassesManyFalseOccurrences) {
    std::string crowd;
    // Two false forms alternate, 50,000 of each: the bare name with no value, and a real attribute
    // that belongs to another element. A search that went back to the start after each one would
    // take time quadratic in the length.
    for (int i = 0; i < 100000; ++i) crowd += i % 2 ? " xmp:Label" : "<x xmp:Label=\"a\"/>";
    const std::string p = crowd + desc(" xmp:Label=\"Red\"");
    const std::string out = xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, "Green");
    EXPECT_EQ(out, crowd + desc(" xmp:Label=\"Green\""));
    // Without any quote after the names nothing is edited in place.
    std::string bare;
    for (int i = 0; i < 100000; ++i) bare += "<rdf:Description xmp:Label=";
    // There is no end of rdf:RDF either, so no new description can be added and the text comes
    // back as it was.
    EXPECT_EQ(xmp::set_text_field_in_packet(bare, "xmp:Label", xmp::kDeclXmp, "Green"), bare);
}
