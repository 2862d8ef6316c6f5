/*
 * Reads and edits XMP packets by searching their text for tags and splicing byte ranges, so an
 * edit returns a new string and leaves its input alone. Readers find an element or attribute, cut
 * out the content, trim it and then decode references. Writers go the other way: they escape the
 * value, build the element text and hand it to set_tag_in_packet, which replaces, removes or
 * appends the element, while attributes and single language items are spliced directly. Offsets
 * and views from the finders belong to the packet they were computed on and no longer fit after a
 * splice. Calls share no state; the clock and the local time zone are the sole outside input.
 */
#include "core/metadata/xmp/packet.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::xmp {

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::string start_tag(std::string_view name) { return fmt::format("<{}>", name); }
std::string end_tag(std::string_view name) { return fmt::format("</{}>", name); }

// Builds the result in a second string, so inserted text is never searched again. `from` must not
// be empty: an empty one would match at the same place forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit = s.find(from); hit != npos; hit = s.find(from, at)) {
        out.append(s, at, hit - at);
        out.append(to);
        at = hit + from.size();
    }
    // A hit moves `at` past a non-empty `from`, so zero means there was none and the string can
    // stay as it is.
    if (at == 0) return;
    out.append(s, at, npos);
    s = std::move(out);
}

// escape_xml runs first; the other way round it would turn the new "&quot;" into "&amp;quot;".
// Only the delimiting quote is replaced: a"b&c between double quotes becomes a&quot;b&amp;c, while
// between single quotes its double quote stays.
std::string escape_attr(std::string_view s, char quote) {
    std::string out = escape_xml(s);
    replace_all(out, std::string_view(&quote, 1), quote == '"' ? "&quot;" : "&apos;");
    return out;
}

// Requires from <= to <= packet.size(). Equal offsets insert without removing anything, and an
// empty `with` just deletes the range.
std::string splice(std::string_view packet, std::size_t from, std::size_t to, std::string_view with) {
    std::string out;
    out.reserve(packet.size() - (to - from) + with.size());
    out.append(packet.substr(0, from));
    out.append(with);
    out.append(packet.substr(to));
    return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// First position at or after `from` holding one of `chars`, answered from
// the previous result while the queries move forward, so that a scan over
// many occurrences stays linear in the packet size.
class ForwardFind {
public:
    ForwardFind(std::string_view s, std::string_view chars) : s_(s), chars_(chars) {}
    std::size_t operator()(std::size_t from) {
        // A search begun at last_from_ proved that nothing lies before last_hit_, so any start
        // between the two has the same answer. After a search from 10 that hit 50, a query from 30
        // returns 50 at once, while 51 or 5 searches again. A result of npos holds for all later
        // starts.
        if (searched_ && from >= last_from_ && (last_hit_ == npos || from <= last_hit_)) return last_hit_;
        searched_ = true;
        last_from_ = from;
        last_hit_ = s_.find_first_of(chars_, from);
        return last_hit_;
    }

private:
    std::string_view s_, chars_;
    std::size_t last_from_ = 0, last_hit_ = npos;
    // Needed because last_hit_ starts as npos, which would otherwise read as a finished search
    // that found nothing.
    bool searched_ = false;
};

// Whether the attribute occurrence of `name` at `at` belongs to an
// rdf:Description start tag and carries a quoted value: the span from the
// name through the closing quote, and the quote character.
struct AttrHit {
    std::size_t start = 0, end = 0;  // end is one past the closing quote
    char quote = '"';
};

// Takes the first occurrence of the name that has white space before it, an "=" after it (white
// space allowed between) and a start tag of rdf:Description as its nearest "<". The returned
// offsets are absolute, ready for splice.
std::optional<AttrHit> find_description_attr(std::string_view p, std::string_view name) {
    // An empty name would be found at the same offset again and again, and the loop below would
    // not end.
    if (name.empty()) return std::nullopt;
    ForwardFind open_quote(p, "\"'");
    ForwardFind dq(p, "\"");
    ForwardFind sq(p, "'");
    std::size_t last_lt = npos;            // the nearest '<' before the occurrence
    std::size_t next_lt = p.find('<');     // the first '<' not yet passed
    for (std::size_t at = p.find(name); at != npos; at = p.find(name, at + name.size())) {
        // Moves both markers forward with the occurrences instead of searching backwards for each
        // one. When no "<" is left, next_lt is npos, the largest value, and the loop stops by
        // itself.
        while (next_lt < at) {
            last_lt = next_lt;
            next_lt = p.find('<', next_lt + 1);
        }
        // The white space in front keeps the name from matching the tail of a longer one. An
        // attribute name cannot stand at offset 0 either, as a tag has to open before it.
        if (at == 0 || ws_len_before(p, at) == 0) continue;
        std::size_t i = at + name.size();
        bool ended = false;
        while (true) {
            if (i >= p.size()) {
                ended = true;
                break;
            }
            const std::size_t w = ws_len_at(p, i);
            if (w == 0) break;
            i += w;
        }
        // `ended` is tested first because p[i] would lie past the end of the text.
        if (ended || p[i] != '=') continue;
        if (last_lt == npos || !p.substr(last_lt).starts_with("<rdf:Description")) continue;
        const std::size_t q = open_quote(i + 1);
        if (q == npos) return std::nullopt;  // no later occurrence can have a value either
        const std::size_t close = p[q] == '"' ? dq(q + 1) : sq(q + 1);
        // This kind of quote never closes, but a later occurrence may use the other kind, so the
        // search goes on.
        if (close == npos) continue;
        return AttrHit{at, close + 1, p[q]};
    }
    return std::nullopt;
}

}  // namespace

// --- White space ----------------------------------------------------------

std::size_t ws_len_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 0;
    const auto c0 = static_cast<unsigned char>(s[pos]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    // Bytes past the end read as 0, which fits none of the patterns below, so a character cut off
    // at the end of the text is not white space.
    auto at = [&](std::size_t k) { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0u; };
    // These are U+0085 and U+00A0. They count only together with their lead byte, so a lone
    // continuation byte 0x85 or 0xA0 inside another character is not taken for white space.
    if (c0 == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (c0 == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
    if (c0 == 0xE2) {
        const unsigned c1 = at(1), c2 = at(2);
        // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        return 0;
    }
    if (c0 == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// Tries starts one to three bytes back and accepts one only if the character there ends exactly at
// `pos`. Behind U+00A0 (C2 A0), length 1 sees the lone A0 and fails, then length 2 sees the whole
// character and returns 2.
std::size_t ws_len_before(std::string_view s, std::size_t pos) {
    if (pos > s.size()) return 0;
    for (std::size_t len = 1; len <= 3 && len <= pos; ++len)
        if (ws_len_at(s, pos - len) == len) return len;
    return 0;
}

// --- Escaping ---------------------------------------------------------------

std::string drop_xml_forbidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) | 1) == 0xBF) {
            // Two bytes are skipped here and the loop's own increment skips the third. OR-ing the
            // last byte with 1 in the test above maps BE to BF, so one comparison covers both
            // characters.
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Expects plain text: an entity already present is escaped again, so "&lt;" becomes "&amp;lt;".
// Quotes stay as they are, which element content allows; attribute values need escape_attr.
std::string escape_xml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : drop_xml_forbidden(s)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The code point of a numeric character reference "#39" or "#x27" (the
// text between "&" and ";"), when it names a character XML allows.
std::optional<char32_t> numeric_reference(std::string_view ref) {
    if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
    // Only a lower-case x marks a hexadecimal reference, as in XML. "#X27" is read as decimal and
    // fails at the X.
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    // With at most eight digits the value cannot overflow 32 bits: the largest are FFFFFFFF in
    // hexadecimal and 99999999 in decimal.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        v = v * (hex ? 16 : 10) + d;
    }
    // Leaves out zero, the other control codes, the surrogates D800 to DFFF, FFFE, FFFF and
    // anything above 10FFFF. Such a reference is then kept as literal text by unescape_xml.
    const bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
    if (!allowed) return std::nullopt;
    return static_cast<char32_t>(v);
}


}  // namespace

std::string unescape_xml(std::string_view s) {
    if (s.find('&') == npos) return std::string(s);
    // One pass, each reference decoded where it stands: the text a decoded
    // reference yields is never read again, so "&amp;lt;" gives "&lt;" and
    // "&amp;#39;" gives "&#39;".
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"amp", '&'}};
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t amp = s.find('&', at);
        if (amp == npos) break;
        out.append(s, at, amp - at);
        at = amp + 1;
        // The longest reference that decodes is "#x10FFFF" or "#01114111".
        const std::size_t semi = s.substr(0, std::min(s.size(), amp + 12)).find(';', amp + 1);
        // With no semicolon close by, the "&" is plain text and scanning resumes right behind it.
        // The bounded window also keeps a text full of bare ampersands from being searched to its
        // end for each of them.
        if (semi == npos) {
            out += '&';
            continue;
        }
        const std::string_view ref = s.substr(amp + 1, semi - amp - 1);
        bool decoded = false;
        for (const auto& [name, ch] : kNamed)
            if (ref == name) {
                out += ch;
                decoded = true;
                break;
            }
        if (!decoded)
            if (const auto cp = numeric_reference(ref)) {
                taxonomy::append_utf8(out, *cp);
                decoded = true;
            }
        // After a failure `at` stays just behind the "&", so a real reference inside the rejected
        // span is still found. In "a & b &lt;" the first "&" pairs with the semicolon, " b &lt"
        // does not decode, and the next round decodes "&lt;", giving "a & b <".
        if (decoded)
            at = semi + 1;
        else
            out += '&';
    }
    out.append(s.substr(std::min(at, s.size())));
    return out;
}

// --- Readers ----------------------------------------------------------------

std::optional<std::size_t> find_start_tag(std::string_view packet, std::string_view name) {
    const std::string needle = fmt::format("<{}", name);
    std::size_t from = 0;
    while (true) {
        const std::size_t hit = packet.find(needle, from);
        if (hit == npos) return std::nullopt;
        const std::size_t after = hit + needle.size();
        if (after >= packet.size()) return std::nullopt;
        const char c = packet[after];
        // The character behind the name tells the tag from one with a longer name: a search for
        // dc:title passes over <dc:titleX> and continues after the matched part.
        if (c == '/' || c == '>' || ws_len_at(packet, after) > 0) return hit;
        from = after;
    }
}

// An attribute that is blank or lacks its closing quote does not settle the answer: the element
// form is tried next. Trimming comes before decoding, so white space written as a reference such
// as "&#32;" remains part of the value.
std::optional<std::string> parse_field_str(std::string_view packet, std::string_view name) {
    // Attribute form: name="value".
    const std::string attr = fmt::format("{}=\"", name);
    if (const std::size_t a = packet.find(attr); a != npos) {
        const std::size_t v = a + attr.size();
        if (const std::size_t close = packet.find('"', v); close != npos) {
            std::string value = unescape_xml(taxonomy::trim_unicode(packet.substr(v, close - v)));
            if (!value.empty()) return value;
        }
    }
    // Element form: <name>value</name>.
    const std::string open = start_tag(name);
    if (const std::size_t s = packet.find(open); s != npos) {
        const std::size_t v = s + open.size();
        if (const std::size_t e = packet.find(end_tag(name), v); e != npos) {
            std::string value = unescape_xml(taxonomy::trim_unicode(packet.substr(v, e - v)));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> bag_items(std::string_view packet, std::string_view name) {
    std::vector<std::string> items;
    const std::size_t s = packet.find(fmt::format("<{}", name));
    if (s == npos) return items;
    const std::size_t e = packet.find(end_tag(name), s);
    // The region ends at the property's own end tag, so items of later properties are not
    // collected. Without an end tag it runs to the end of the packet.
    const std::string_view region = packet.substr(s, e == npos ? npos : e - s);
    std::size_t at = 0;
    while (true) {
        const std::size_t li = region.find("<rdf:li", at);
        if (li == npos) break;
        const std::size_t gt = region.find('>', li);
        if (gt == npos) break;
        const std::size_t close = region.find("</rdf:li>", gt);
        if (close == npos) break;
        std::string item = unescape_xml(taxonomy::trim_unicode(region.substr(gt + 1, close - gt - 1)));
        if (!item.empty()) items.push_back(std::move(item));
        // 9 is the length of "</rdf:li>".
        at = close + 9;
    }
    return items;
}

std::optional<AltSpan> alt_inner_span(std::string_view packet, std::string_view name) {
    const auto s = find_start_tag(packet, name);
    if (!s) return std::nullopt;
    const std::size_t e = packet.find(end_tag(name), *s);
    if (e == npos) return std::nullopt;
    // Cutting the region at the property's end tag keeps an rdf:Alt of a later property from being
    // taken for this one's.
    const std::string_view region = packet.substr(*s, e - *s);
    const std::size_t alt = region.find("<rdf:Alt");
    if (alt == npos) return std::nullopt;
    const std::size_t gt = region.find('>', alt);
    const std::size_t close = region.find("</rdf:Alt>");
    if (gt == npos || close == npos || close < gt) return std::nullopt;
    // gt and close count from the region's start, so *s is added back. For
    // <dc:title><rdf:Alt>X</rdf:Alt></dc:title> at offset 100, gt is 18 and close is 20, which
    // gives start 119, end 120 and the inner text X.
    const std::size_t start = *s + gt + 1, end = *s + close;
    return AltSpan{packet.substr(start, end - start), start, end};
}

// Returns items in text order, including those with no language or no content, because
// set_lang_alt_in_packet relies on the count to recognise the last one. An item whose tag or
// element never closes ends the scan, and the items before it are still returned.
std::vector<AltItem> alt_items(std::string_view inner) {
    std::vector<AltItem> items;
    std::size_t at = 0;
    while (true) {
        const std::size_t li = inner.find("<rdf:li", at);
        if (li == npos) break;
        const std::size_t gt = inner.find('>', li);
        if (gt == npos) break;
        const std::string_view tag = inner.substr(li, gt - li);
        AltItem item;
        // 8 is the length of "xml:lang". White space may follow the name, and either kind of quote
        // is accepted; if the attribute is incomplete, `lang` stays unset and the item is kept.
        if (const std::size_t k = tag.find("xml:lang"); k != npos && k + 8 < tag.size()) {
            std::size_t i = k + 8;
            while (i < tag.size()) {
                const std::size_t w = ws_len_at(tag, i);
                if (w == 0) break;
                i += w;
            }
            if (i < tag.size() && tag[i] == '=') {
                const std::size_t q = tag.find_first_of("\"'", i + 1);
                if (q != npos) {
                    const std::size_t qe = tag.find(tag[q], q + 1);
                    if (qe != npos) item.lang = std::string(tag.substr(q + 1, qe - q - 1));
                }
            }
        }
        if (gt > 0 && inner[gt - 1] == '/') {
            // A self-closing item has no content, so both offsets point just behind its ">".
            // set_lang_alt_in_packet recognises this form by the missing end tag at that point.
            item.content_start = item.content_end = gt + 1;
            at = gt + 1;
        } else {
            const std::size_t close = inner.find("</rdf:li>", gt + 1);
            if (close == npos) break;
            item.content_start = gt + 1;
            item.content_end = close;
            at = close + 9;
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::string> read_lang_alt_in_packet(std::string_view packet, std::string_view name,
                                                   std::string_view lang) {
    const auto span = alt_inner_span(packet, name);
    if (!span) return std::nullopt;
    for (const AltItem& it : alt_items(span->inner)) {
        // An item without a language compares unequal to any requested one, so it is never
        // returned as a fallback.
        if (it.lang != lang) continue;
        std::string v = unescape_xml(
            taxonomy::trim_unicode(span->inner.substr(it.content_start, it.content_end - it.content_start)));
        // The first item of the language decides: when it is blank the result is none, even if a
        // later item has the same language.
        if (v.empty()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// --- Writers ----------------------------------------------------------------

std::string set_tag_in_packet(std::string_view packet, std::string_view tag, std::string_view decl,
                              std::string_view block) {
    if (const auto s = find_start_tag(packet, tag)) {
        const std::string close = end_tag(tag);
        // The range covers both tags, so a non-empty block has to bring its own start and end
        // tags.
        if (const std::size_t e = packet.find(close, *s); e != npos) return splice(packet, *s, e + close.size(), block);
        // With no end tag, the extent is known only if the element closes itself. Otherwise
        // control falls through to the append below.
        const std::size_t gt = packet.find('>', *s);
        if (gt != npos && gt > 0 && packet[gt - 1] == '/') return splice(packet, *s, gt + 1, block);
    }
    // There is nothing to remove, and going on would add a description with no content.
    if (block.empty()) return std::string(packet);
    const std::size_t rdf_end = packet.find("</rdf:RDF>");
    if (rdf_end == npos) return std::string(packet);
    // The property gets a description of its own, so `decl` binds its prefix even when the packet
    // declares it nowhere else.
    const std::string desc =
        fmt::format("<rdf:Description rdf:about=\"\" {}>\n   {}\n  </rdf:Description>\n ", decl, block);
    return splice(packet, rdf_end, rdf_end, desc);
}

std::string set_text_field_in_packet(std::string_view packet, std::string_view name, std::string_view decl,
                                     const std::optional<std::string>& value) {
    const bool present = value && !value->empty();
    // An attribute hit settles where the edit happens; an element of the same name is then left
    // alone. The quote kind already in use is kept, so setting dc:format='a' to b"c gives
    // dc:format='b"c'.
    if (const auto hit = find_description_attr(packet, name)) {
        if (present) {
            const std::string attr =
                fmt::format("{}={}{}{}", name, hit->quote, escape_attr(*value, hit->quote), hit->quote);
            return splice(packet, hit->start, hit->end, attr);
        }
        // Takes the white space in front of the attribute along, so that no gap or blank line
        // stays inside the start tag.
        std::size_t from = hit->start;
        while (const std::size_t w = ws_len_before(packet, from)) from -= w;
        return splice(packet, from, hit->end, "");
    }
    if (present) return set_tag_in_packet(packet, name, decl, fmt::format("<{0}>{1}</{0}>", name, escape_xml(*value)));
    return set_tag_in_packet(packet, name, decl, "");
}

// Only the value is escaped. `tag` and `lang` go into the markup as given and must already be fit
// for it.
std::string lang_alt_block(std::string_view tag, std::string_view lang, std::string_view value) {
    return fmt::format("<{0}>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"{1}\">{2}</rdf:li>\n    </rdf:Alt>\n   </{0}>",
                       tag, lang, escape_xml(value));
}

// Three cases: no alternative yet, so the whole property is written; an alternative lacking this
// language, so an item is inserted; the language is present, so that one item is replaced or
// removed and the other languages keep their bytes.
std::string set_lang_alt_in_packet(std::string_view packet, std::string_view name, std::string_view decl,
                                   std::string_view lang, const std::optional<std::string>& value) {
    const bool present = value && !value->empty();
    const auto span = alt_inner_span(packet, name);
    if (!span) {
        if (!present) return std::string(packet);
        // set_tag_in_packet also replaces an existing element of this name, so a property held
        // without an rdf:Alt gives way to the new alternative as a whole.
        return set_tag_in_packet(packet, name, decl, lang_alt_block(name, lang, *value));
    }
    const std::vector<AltItem> items = alt_items(span->inner);
    const AltItem* found = nullptr;
    for (const AltItem& it : items)
        if (it.lang == lang) {
            found = &it;
            break;
        }
    // Dereferences the value, so it may be called only where `present` is true.
    const auto item_text = [&] {
        return fmt::format("<rdf:li xml:lang=\"{}\">{}</rdf:li>", lang, escape_xml(*value));
    };
    if (!found) {
        if (!present) return std::string(packet);
        // Equal offsets make this a pure insertion, which puts the new item ahead of the other
        // languages.
        return splice(packet, span->start, span->start, item_text());
    }
    const std::string_view inner = span->inner;
    // AltItem records just the content offsets. The content starts right behind the item's own
    // tag, so the last "<rdf:li" before it is that tag.
    const std::size_t li = inner.substr(0, found->content_start).rfind("<rdf:li");
    const std::size_t el_start = li == npos ? found->content_start : li;
    std::size_t el_end;
    const bool followed_by_close = inner.substr(found->content_start).starts_with("</rdf:li>");
    // An empty <rdf:li></rdf:li> and a self-closing item both have equal content offsets; an end
    // tag standing right there tells them apart. Without this test the search below would run on
    // to the end tag of the next item and take that item along.
    if (found->content_start == found->content_end && !followed_by_close) {
        el_end = found->content_start;  // self-closing <rdf:li …/>
    } else {
        const std::size_t close = inner.find("</rdf:li>", found->content_end);
        el_end = close == npos ? found->content_end : close + 9;
    }
    // The item offsets count from the inner text and need the span's start added before they fit
    // the packet.
    const std::size_t abs_start = span->start + el_start, abs_end = span->start + el_end;
    if (present) return splice(packet, abs_start, abs_end, item_text());
    // Removing the sole item would leave an empty rdf:Alt behind, so the whole property goes
    // instead. Items without a language count too and keep the property alive.
    if (items.size() == 1) return set_tag_in_packet(packet, name, decl, "");
    std::size_t from = abs_start;
    while (from > 0 && is_ascii_space(packet[from - 1])) --from;
    return splice(packet, from, abs_end, "");
}

// Items are plain text and are escaped one by one. An empty list would give an empty rdf:Bag, so
// callers test for that first.
std::string list_block(std::string_view tag, std::span<const std::string> items) {
    std::string out = fmt::format("<{}>\n    <rdf:Bag>\n", tag);
    for (const std::string& item : items) out += fmt::format("     <rdf:li>{}</rdf:li>\n", escape_xml(item));
    out += fmt::format("    </rdf:Bag>\n   </{}>", tag);
    return out;
}

std::string dc_subject_block(std::span<const std::string> items) { return list_block("dc:subject", items); }

std::string hierarchical_subject_block(std::span<const std::string> items) {
    return list_block("lr:hierarchicalSubject", items);
}

std::string set_dc_subject_in_packet(std::string_view packet, std::span<const std::string> items) {
    // An empty block means removal to set_tag_in_packet, so an empty list takes the property out
    // instead of leaving an empty bag.
    return set_tag_in_packet(packet, "dc:subject", kDeclDc, items.empty() ? std::string() : dc_subject_block(items));
}

std::string set_keywords_in_packet(std::string_view packet, std::span<const std::string> items) {
    return set_dc_subject_in_packet(packet, items);
}

std::vector<std::string> parse_keywords_in_packet(std::string_view packet) { return bag_items(packet, "dc:subject"); }

// Works in two passes: the first rejects any element beyond the structural ones, the second
// rejects description attributes that could hold a property. Text it cannot read to the end, such
// as a lone final "<" or an unclosed description tag, counts as carrying something.
bool packet_carries_no_property(std::string_view p) {
    // Every element must be one of the three structural ones.
    for (std::size_t lt = p.find('<'); lt != npos; lt = p.find('<', lt + 1)) {
        if (lt + 1 >= p.size()) return false;
        const char next = p[lt + 1];
        // Comments, end tags and processing instructions are not elements that could hold a
        // property.
        if (next == '!' || next == '/' || next == '?') continue;
        std::size_t end = lt + 1;
        // The longest allowed name has 15 bytes: stop looking after that.
        while (end < p.size() && end - lt <= 16 && p[end] != '/' && p[end] != '>' && ws_len_at(p, end) == 0) ++end;
        // A name that is too long is cut at 16 bytes and therefore equals none of the three.
        const std::string_view el = p.substr(lt + 1, end - lt - 1);
        if (el != "x:xmpmeta" && el != "rdf:RDF" && el != "rdf:Description") return false;
    }
    // Descriptions may carry only rdf:about and namespace declarations.
    constexpr std::string_view kDesc = "<rdf:Description";
    // Attributes of the other two elements are not examined, so the x:xmptk that empty_packet
    // writes on x:xmpmeta does not count as a property.
    for (std::size_t d = p.find(kDesc); d != npos; d = p.find(kDesc, d + kDesc.size())) {
        const std::size_t gt = p.find('>', d);
        if (gt == npos) return false;
        const std::string_view tag = p.substr(d + kDesc.size(), gt - d - kDesc.size());
        std::size_t i = 0;
        const auto skip_ws = [&] {
            while (i < tag.size()) {
                const std::size_t w = ws_len_at(tag, i);
                if (w == 0) break;
                i += w;
            }
        };
        // Each round skips separators, reads one name and then its value. It always moves on or
        // returns: an "=" with no name before it gives an empty name, which is rejected.
        while (true) {
            while (i < tag.size() && (tag[i] == '/' || ws_len_at(tag, i) > 0)) i += tag[i] == '/' ? 1 : ws_len_at(tag, i);
            if (i >= tag.size()) break;
            const std::size_t n0 = i;
            while (i < tag.size() && tag[i] != '=' && ws_len_at(tag, i) == 0) ++i;
            const std::string_view attr = tag.substr(n0, i - n0);
            if (attr != "xmlns" && attr != "rdf:about" && !attr.starts_with("xmlns:")) return false;
            skip_ws();
            if (i < tag.size() && tag[i] == '=') {
                ++i;
                skip_ws();
                // An unquoted value is not skipped, so the next round reads it as a name:
                // rdf:about=x fails on the x.
                if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                    const std::size_t close = tag.find(tag[i], i + 1);
                    // A quote without a partner takes the rest of the tag as its value, which ends
                    // the loop.
                    i = close == npos ? tag.size() : close + 1;
                }
            }
        }
    }
    return true;
}

// rdf:RDF is written with a separate end tag, not self-closed, because set_tag_in_packet needs the
// text "</rdf:RDF>" as the place to insert the first property. The escaped bytes in `begin` are
// U+FEFF in UTF-8.
std::string empty_packet() {
    return fmt::format(
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"{}\" x:xmptk=\"Quillo\">\n"
        " <rdf:RDF xmlns:rdf=\"{}\">\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>",
        kNsX, kNsRdf);
}

std::string local_datetime_text(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    const long off = tm.tm_gmtoff;
    // The sign is printed separately, so hours and minutes come from the absolute offset: -12600
    // seconds are 210 minutes and print as -03:30. An offset of zero prints as +00:00.
    const long mins = std::labs(off) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', mins / 60, mins % 60);
}

// Call this after all other edits, since it compares the finished packet with the previous one. An
// edit that changed nothing thus keeps its old date and its bytes; with no previous packet the
// date is always set.
std::string stamp_if_changed(const std::optional<std::string>& previous, std::string_view packet) {
    if (previous && *previous == packet) return std::string(packet);
    return set_text_field_in_packet(packet, "xmp:MetadataDate", kDeclXmp, local_datetime_text(std::time(nullptr)));
}

std::string now_iso8601() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before the epoch gives "@0Z" rather than a negative number.
    return fmt::format("@{}Z", secs < 0 ? 0 : secs);
}

// Finds the URI as a double-quoted value, then goes back to the nearest "xmlns:" and takes the
// text between as the prefix: xmlns:q= followed by the URI gives q. The default is returned
// whenever that text is no usable prefix.
std::string quillo_prefix(std::string_view packet) {
    const std::string decl_value = fmt::format("=\"{}\"", kNsQuillo);
    const std::size_t eq = packet.find(decl_value);
    if (eq == npos) return std::string(kQuilloPrefix);
    const std::size_t x = packet.substr(0, eq).rfind("xmlns:");
    if (x == npos) return std::string(kQuilloPrefix);
    const std::string_view cand = packet.substr(x + 6, eq - x - 6);
    if (cand.empty()) return std::string(kQuilloPrefix);
    // White space in the candidate means that the "xmlns:" found belongs to an earlier attribute
    // and the URI is the value of a different one.
    for (std::size_t i = 0; i < cand.size(); ++i)
        if (ws_len_at(cand, i) > 0) return std::string(kQuilloPrefix);
    return std::string(cand);
}

// The prefix has to be the one used in the tags this declaration accompanies, or those tags would
// be unbound.
std::string quillo_decl(std::string_view prefix) { return fmt::format("xmlns:{}=\"{}\"", prefix, kNsQuillo); }

}  // namespace quillo_core::xmp
