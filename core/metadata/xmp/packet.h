// XMP packets edited as text, never parsed into a tree.
//
// A packet is a UTF-8 string; properties are found by exact, case-sensitive
// searches for fixed tag texts, and an edit replaces, removes or inserts one
// whole element (or one attribute) while every other byte stays as it was.
// That keeps packets written by other applications intact: their layout,
// namespaces and every property this program does not handle.
//
// Every function here is pure, accepts any text (well-formed or not) and
// never fails: where an anchor is missing an edit does nothing and a reader
// finds no value. Offsets are byte offsets into the UTF-8 text.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quillo_core::xmp {

// Namespace URIs of the schemas the library touches.
inline constexpr std::string_view kNsDc = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kNsXmp = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kNsPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr std::string_view kNsExif = "http://ns.adobe.com/exif/1.0/";
inline constexpr std::string_view kNsLr = "http://ns.adobe.com/lightroom/1.0/";
inline constexpr std::string_view kNsIptcCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
inline constexpr std::string_view kNsRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kNsX = "adobe:ns:meta/";
// This program's own schema, preferred prefix "quillo".
inline constexpr std::string_view kNsQuillo = "http://ns.quillo.app/xmp/1.0/";
inline constexpr std::string_view kQuilloPrefix = "quillo";

// The declarations placed on a new rdf:Description when a property of that
// schema has to be added.
inline constexpr std::string_view kDeclDc = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
inline constexpr std::string_view kDeclXmp = "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
inline constexpr std::string_view kDeclPhotoshop = "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"";
inline constexpr std::string_view kDeclExif = "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"";
inline constexpr std::string_view kDeclLr = "xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"";
inline constexpr std::string_view kDeclIptcCore =
    "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"";

// --- White space (the Unicode White_Space set) -----------------------------

// Byte length of the white-space character starting at `pos`, 0 when none.
std::size_t ws_len_at(std::string_view s, std::size_t pos);
// Byte length of the white-space character ending just before `pos`, 0 when none.
std::size_t ws_len_before(std::string_view s, std::size_t pos);

// --- Escaping ---------------------------------------------------------------

// The text without the characters XML 1.0 forbids (C0 controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF): every text passes
// through here before it enters a packet, so no edit can make a packet
// that XML readers reject.
std::string drop_xml_forbidden(std::string_view s);
// "&", "<", ">" as entities (element content), forbidden characters dropped.
std::string escape_xml(std::string_view s);
// The five predefined entities and numeric character references ("&#39;",
// "&#x27;") decoded in one pass; a reference that names no character XML
// allows, and any other "&", stays as it is.
std::string unescape_xml(std::string_view s);

// --- Readers ----------------------------------------------------------------

// Offset of the "<" of the first start tag of `name` ("<name" followed by
// white space, "/" or ">").
std::optional<std::size_t> find_start_tag(std::string_view packet, std::string_view name);

// A simple property's value, from its first attribute form (name="…") or
// else its first element form (<name>…</name>): trimmed, unescaped and
// non-empty, or none.
std::optional<std::string> parse_field_str(std::string_view packet, std::string_view name);

// The rdf:li items of a bag (or seq) property, trimmed and unescaped, empty
// items skipped, in packet order.
std::vector<std::string> bag_items(std::string_view packet, std::string_view name);

struct AltSpan {
    std::string_view inner;  // text between <rdf:Alt …> and </rdf:Alt>
    std::size_t start = 0;   // absolute offsets of `inner` in the packet
    std::size_t end = 0;
};
std::optional<AltSpan> alt_inner_span(std::string_view packet, std::string_view name);

struct AltItem {
    std::size_t content_start = 0;  // relative to the inner text
    std::size_t content_end = 0;
    std::optional<std::string> lang;
};
std::vector<AltItem> alt_items(std::string_view inner);

// The item of `lang` (exact match, no fallback), trimmed, unescaped, non-empty.
std::optional<std::string> read_lang_alt_in_packet(std::string_view packet, std::string_view name,
                                                   std::string_view lang);

// --- Writers ----------------------------------------------------------------

// Replaces the whole element `tag` by `block`; an empty block removes it; an
// absent element is added in a new rdf:Description (carrying `decl`) just
// before "</rdf:RDF>". Every element-form change goes through here.
std::string set_tag_in_packet(std::string_view packet, std::string_view tag, std::string_view decl,
                              std::string_view block);

// Sets (or, with no or an empty value, removes) a simple text property:
// edited in place when held as an attribute of an rdf:Description, as an
// element otherwise.
std::string set_text_field_in_packet(std::string_view packet, std::string_view name, std::string_view decl,
                                     const std::optional<std::string>& value);

// Sets (or, with no or an empty value, removes) the `lang` item of a
// language alternative.
std::string set_lang_alt_in_packet(std::string_view packet, std::string_view name, std::string_view decl,
                                   std::string_view lang, const std::optional<std::string>& value);

// The element text of a bag property with the given items (at least one).
std::string list_block(std::string_view tag, std::span<const std::string> items);
std::string dc_subject_block(std::span<const std::string> items);
std::string hierarchical_subject_block(std::span<const std::string> items);
// The element text of a new language alternative holding one item.
std::string lang_alt_block(std::string_view tag, std::string_view lang, std::string_view value);

// dc:subject replaced by the items (removed when there are none).
std::string set_dc_subject_in_packet(std::string_view packet, std::span<const std::string> items);
std::string set_keywords_in_packet(std::string_view packet, std::span<const std::string> items);
std::vector<std::string> parse_keywords_in_packet(std::string_view packet);

// True when the packet holds structure only (xmpmeta, RDF and descriptions
// that carry nothing but rdf:about and namespace declarations).
bool packet_carries_no_property(std::string_view packet);

// The packet written where a file has none.
std::string empty_packet();

// The new packet, with xmp:MetadataDate set to the current local time
// unless it equals the previous packet byte for byte.
std::string stamp_if_changed(const std::optional<std::string>& previous, std::string_view packet);
// Local date and time as "%Y-%m-%dT%H:%M:%S" plus the offset "+01:00".
std::string local_datetime_text(std::time_t t);

// "@<seconds since the Unix epoch>Z", the write time of the own records.
std::string now_iso8601();

// The prefix the packet binds to the own namespace URI, default "quillo".
std::string quillo_prefix(std::string_view packet);
// xmlns:<prefix>="<own namespace URI>".
std::string quillo_decl(std::string_view prefix);

}  // namespace quillo_core::xmp
