/*
 * Writes XMP packets into sidecars, JPEG files and Photoshop files without losing what is already
 * there. Each write or edit takes the file's lock, loads the current packet, refuses if that
 * packet is unreadable, builds the new content in memory and replaces the file only if something
 * changed. Whole-packet writes to photos also sync the older IIM block both ways: values only the
 * block holds enter the packet, then the block is rebuilt from the packet. Packet edits run a
 * caller's function on the current packet under that same lock.
 */
#include "core/metadata/xmp/file_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <cstring>

#include "core/decode/psd.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/jpeg_walk.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/support/atomic_file.h"
#include "core/text/text.h"

namespace quillo_core::xmp {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view text_of(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

PacketRead present(std::string packet) { return {PacketRead::State::present, std::move(packet), {}}; }
PacketRead unreadable(std::string reason) { return {PacketRead::State::unreadable, {}, std::move(reason)}; }

// A container's text as the editors may take it. A blank one holds nothing
// to keep, so a fresh packet takes its place; one the editor cannot edit
// without losing or garbling part of it is kept away from every writer.
PacketRead judged(std::string text) {
    if (taxonomy::trim_unicode(text).empty()) return {};
    if (auto flaw = keyword_lists_flaw(text)) return unreadable(fmt::format("no XMP the editor can keep: {}", *flaw));
    return present(std::move(text));
}

// None stands for a container with no packet; callers run refuse_unreadable first, so an
// unreadable one does not pass for an empty one.
std::optional<std::string> packet_of(const PacketRead& r) {
    if (r.state == PacketRead::State::present) return r.packet;
    return std::nullopt;
}

// Whitespace-only text counts as no value, so a blank field can be filled from the other side.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t(taxonomy::trim_unicode(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

bool holds(std::string_view packet, std::string_view simple_name) {
    return trimmed_nonempty(parse_field_str(packet, simple_name)).has_value();
}
bool holds_alt(std::string_view packet, std::string_view name) {
    return trimmed_nonempty(read_lang_alt_in_packet(packet, name, "x-default")).has_value();
}

// The fields of the IIM block that the file's packet does not hold: what a
// title, caption or keyword written only by an IIM-only tool would lose if
// the block were rewritten from the packet alone. A value the packet held
// and the new packet dropped is a removal, and is not brought back.
iptc::IimFields held_only_in_iim(const iptc::IimFields& iim, const std::optional<std::string>& previous) {
    // With no earlier packet nothing can have been removed from it, so the whole block counts.
    if (!previous) return iim;
    iptc::IimFields out;
    // Earlier packet {sky, sea} and block {sea, dog} give only dog: if the new packet lacks sea,
    // that was a removal. The comparison is exact, so Sea and sea differ.
    const auto subjects = bag_items(*previous, "dc:subject");
    for (const std::string& k : iim.keywords)
        if (std::find(subjects.begin(), subjects.end(), k) == subjects.end()) out.keywords.push_back(k);
    // The test is on the earlier packet, not the new one: a title the earlier one held and the new
    // one lacks counts as removed.
    if (!holds_alt(*previous, "dc:title")) out.title = iim.title;
    if (!holds_alt(*previous, "dc:description")) out.description = iim.description;
    if (!holds(*previous, "photoshop:Headline")) out.headline = iim.headline;
    if (!holds(*previous, "photoshop:Country")) out.country = iim.country;
    return out;
}

// The prefix a packet binds to a namespace URI, when it declares one.
std::optional<std::string> prefix_bound_to(std::string_view packet, std::string_view uri) {
    const std::string value = fmt::format("=\"{}\"", uri);
    // For a packet with xmlns:xap="URI" the search lands on the equals sign, and the name is what
    // lies between it and the nearest xmlns: before.
    for (std::size_t eq = packet.find(value); eq != std::string_view::npos; eq = packet.find(value, eq + 1)) {
        const std::size_t x = packet.substr(0, eq).rfind("xmlns:");
        if (x == std::string_view::npos) continue;
        const std::string_view cand = packet.substr(x + 6, eq - x - 6);
        // rfind may land on an earlier declaration when the match is some other attribute; quotes
        // or spaces in the span then rule it out.
        const bool name = !cand.empty() && std::all_of(cand.begin(), cand.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.';
        });
        if (name) return std::string(cand);
    }
    return std::nullopt;
}

// The modification stamp under the prefix the packet already uses for the
// XMP basic schema: packets of older Adobe applications bind it to "xap",
// and a second xmp:MetadataDate next to their xap:MetadataDate would give
// the property two values.
std::string stamp(const std::optional<std::string>& previous, std::string_view packet) {
    const auto prefix = prefix_bound_to(packet, kNsXmp);
    if (!prefix || *prefix == "xmp") return stamp_if_changed(previous, packet);
    // Equal texts keep their old date, so a write that changes nothing yields identical bytes.
    if (previous && *previous == packet) return std::string(packet);
    return set_text_field_in_packet(packet, *prefix + ":MetadataDate",
                                    fmt::format("xmlns:{}=\"{}\"", *prefix, kNsXmp),
                                    local_datetime_text(std::time(nullptr)));
}

Result<> replace(const fs::path& path, std::string_view bytes) {
    return replace_file_atomic(path, bytes);
}

Result<std::string> read_photo(const fs::path& path, const char* kind) {
    auto r = read_container_file(path, kMaxPhotoBytes);
    if (!r) return std::unexpected(std::move(r).error().context(fmt::format("read {} {}", kind, path.string())));
    return std::move(*r);
}

Result<> refuse_unreadable(const PacketRead& r, const fs::path& path) {
    if (r.state != PacketRead::State::unreadable) return ok();
    return std::unexpected(
        Error(r.reason).context(fmt::format("XMP of {} cannot be read and is left as it is", path.string())));
}

// The file with the keywords an edit took out of dc:subject also taken out
// of its IIM block, the block's other values as they were; none when the
// block holds none of them (or there is no block). Left in the block, such
// a keyword would look like one the photographer typed there and come back
// into the packet at the next write that mirrors the block.
Result<std::optional<iptc::Updated>> iim_without_removed_keywords(std::span<const std::uint8_t> file,
                                                                  const std::optional<std::string>& previous,
                                                                  std::string_view packet) {
    if (!previous) return std::optional<iptc::Updated>();
    auto iim = iptc::read_jpeg(file);
    if (!iim) return std::optional<iptc::Updated>();
    const auto before = bag_items(*previous, "dc:subject");
    const auto after = bag_items(packet, "dc:subject");
    // Removed means in the packet before and not after. Before {sky, sea}, after {sky}, block
    // {sky, sea, dog}: sea goes, dog stays since the packet never listed it.
    const auto removed = [&](const std::string& k) {
        return std::find(before.begin(), before.end(), k) != before.end() &&
               std::find(after.begin(), after.end(), k) == after.end();
    };
    const auto kept_until = std::remove_if(iim->keywords.begin(), iim->keywords.end(), removed);
    // None here tells edit_jpeg_packet that the block needs no change and only the XMP segment is
    // to be replaced.
    if (kept_until == iim->keywords.end()) return std::optional<iptc::Updated>();
    iim->keywords.erase(kept_until, iim->keywords.end());
    return std::optional<iptc::Updated>(TRY(iptc::update_jpeg(file, *iim)));
}

// The JPEG with the IIM mirror and the packet in place, from the file's
// bytes and its packet before the write.
Result<Bytes> compose_jpeg(std::span<const std::uint8_t> file, const std::optional<std::string>& previous,
                           std::string_view packet, const iptc::IimKeep& keep = {}) {
    std::string p(packet);
    const auto iim = iptc::read_jpeg(file);
    // The import comes before the stamp, so values taken in from the block count as a change and
    // the date moves with them.
    if (iim) p = import_iim_into_packet(p, held_only_in_iim(*iim, previous));
    p = stamp(previous, p);
    auto fields = iim_fields_from_packet(p);
    if (iim) fields = iptc::with_kept(std::move(fields), *iim, keep);
    auto updated = TRY(iptc::update_jpeg(file, fields));
    // The digest exists only once the block is rebuilt, so it enters the packet last, after the
    // block's fields were read from it.
    p = with_legacy_digest(p, updated.digest);
    // update_jpeg can change sizes, so segment offsets are taken from its output, not from the
    // original file.
    const JpegLayout layout = TRY(jpeg_walk(updated.bytes));
    return jpeg_assemble(updated.bytes, layout.xmp_segment, layout.insert_at, p);
}

// Follows the order of compose_jpeg: import, stamp, rebuild the block, digest, then packet.
// replace_xmp takes the document itself, so there are no segment offsets to refresh.
Result<Bytes> compose_psd(std::span<const std::uint8_t> file, const std::optional<std::string>& previous,
                          std::string_view packet, const fs::path& path, const iptc::IimKeep& keep = {}) {
    std::string p(packet);
    const auto iim = iptc::read_psd(file);
    if (iim) p = import_iim_into_packet(p, held_only_in_iim(*iim, previous));
    p = stamp(previous, p);
    auto fields = iim_fields_from_packet(p);
    if (iim) fields = iptc::with_kept(std::move(fields), *iim, keep);
    auto updated = TRY(iptc::update_psd(file, fields));
    p = with_legacy_digest(p, updated.digest);
    auto out = psd::replace_xmp(updated.bytes, bytes_of(p));
    if (!out) return fail("rewrite psd xmp {}: {}", path.string(), out.error().message());
    return std::move(*out);
}

Result<> store_if_changed(const fs::path& path, std::string_view before, std::span<const std::uint8_t> after) {
    // An identical result skips the replacement, so the file on disk stays untouched.
    if (text_of(after) == before) return ok();
    TRY_CTX(fmt::format("write {}", path.string()), replace(path, text_of(after)));
    return ok();
}

// The date is ignored because each changing write stamps one: a sidecar left with nothing but
// xmp:MetadataDate counts as empty.
bool carries_nothing(std::string_view packet) {
    return packet_carries_no_property(set_text_field_in_packet(packet, "xmp:MetadataDate", kDeclXmp, std::nullopt));
}

PacketRead packet_in_layout(const JpegLayout& layout) {
    if (layout.packet) return judged(*layout.packet);
    // A segment without packet text means its content was rejected. It is reported as unreadable
    // rather than absent, or a writer would overwrite it.
    if (layout.xmp_segment) return unreadable("the XMP segment is not UTF-8");
    return {};
}

}  // namespace

PacketRead load_sidecar_packet(const fs::path& sidecar) {
    auto text = read_container_file(sidecar, kMaxSidecarBytes);
    if (!text) {
        // Only a missing file counts as no packet. Any other failure, such as denied access or too
        // large a file, stops the writers, which would otherwise replace content they never saw.
        if (text.error().code() == "not_found") return {};
        return unreadable(text.error().to_string());
    }
    if (!taxonomy::valid_utf8(*text)) return unreadable(fmt::format("{} is not UTF-8 text", sidecar.string()));
    return judged(std::move(*text));
}

PacketRead load_jpeg_packet(std::span<const std::uint8_t> jpeg) {
    const auto layout = jpeg_walk(jpeg);
    if (!layout) return unreadable(layout.error().to_string());
    return packet_in_layout(*layout);
}

PacketRead load_psd_packet(std::span<const std::uint8_t> doc) {
    // Checked first, so that a document whose resources cannot be parsed does not pass for one
    // without a packet.
    if (!psd::image_resources(doc)) return unreadable("not a Photoshop file, or its resources cannot be read");
    const auto block = psd::xmp_packet(doc);
    if (!block) return {};
    std::string packet(block->begin(), block->end());
    if (!taxonomy::valid_utf8(packet)) return unreadable("the XMP resource is not UTF-8");
    return judged(std::move(packet));
}

Result<> write_packet_sidecar(const fs::path& sidecar, std::string_view packet) {
    // The lock covers both the read and the replacement; taken later, another thread's edit in
    // between would be overwritten.
    FileEditLock lock(sidecar);
    const PacketRead before = load_sidecar_packet(sidecar);
    TRY(refuse_unreadable(before, sidecar));
    const auto previous = packet_of(before);
    // With no packet yet this never matches, so a new sidecar is created.
    if (previous == packet) return ok();
    TRY_CTX(fmt::format("write sidecar {}", sidecar.string()), replace(sidecar, stamp(previous, packet)));
    return ok();
}

Result<> write_packet_jpeg(const fs::path& path, std::string_view packet) {
    return write_packet_jpeg_keeping(path, packet, {});
}

// `keep` is passed on to iptc::with_kept and matters only when the file already has an IIM block.
Result<> write_packet_jpeg_keeping(const fs::path& path, std::string_view packet, const iptc::IimKeep& keep) {
    FileEditLock lock(path);
    const std::string file = TRY(read_photo(path, "jpeg"));
    const PacketRead before = load_jpeg_packet(bytes_of(file));
    TRY(refuse_unreadable(before, path));
    const Bytes out = TRY(compose_jpeg(bytes_of(file), packet_of(before), packet, keep));
    return store_if_changed(path, file, out);
}

Result<> write_packet_psd(const fs::path& path, std::string_view packet) {
    return write_packet_psd_keeping(path, packet, {});
}

Result<> write_packet_psd_keeping(const fs::path& path, std::string_view packet, const iptc::IimKeep& keep) {
    FileEditLock lock(path);
    const std::string file = TRY(read_photo(path, "psd"));
    const PacketRead before = load_psd_packet(bytes_of(file));
    TRY(refuse_unreadable(before, path));
    const Bytes out = TRY(compose_psd(bytes_of(file), packet_of(before), packet, path, keep));
    return store_if_changed(path, file, out);
}

Result<> edit_sidecar_packet(const fs::path& sidecar, const PacketEdit& edit) {
    FileEditLock lock(sidecar);
    const PacketRead before = load_sidecar_packet(sidecar);
    TRY(refuse_unreadable(before, sidecar));
    const auto previous = packet_of(before);
    // The callback runs with the lock held and gets none when there is no packet; returning none,
    // or the same text, leaves the file alone. It may take the same path's lock again, but on this
    // thread only.
    const auto edited = edit(previous);
    if (!edited || edited == previous) return ok();
    struct stat st{};
    // lstat looks at the name itself, where stat would follow the link; a missing sidecar makes
    // the call fail and counts as no link.
    const bool is_link = ::lstat(sidecar.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (carries_nothing(*edited) && !is_link) {
        // What is left is structure only: the sidecar goes, rather than stay
        // behind as an empty shell. A link is written through instead, so
        // that its target does not keep the text the edit took out.
        if (previous) ::unlink(sidecar.c_str());
        return ok();
    }
    TRY_CTX(fmt::format("write sidecar {}", sidecar.string()), replace(sidecar, stamp(previous, *edited)));
    return ok();
}

Result<> edit_jpeg_packet(const fs::path& path, const PacketEdit& edit) {
    FileEditLock lock(path);
    const std::string file = TRY(read_photo(path, "jpeg"));
    // The walk is done once and reused: `file` is not modified, so the offsets still hold at the
    // final jpeg_assemble when the IIM block stays as it is.
    const JpegLayout layout = TRY(jpeg_walk(bytes_of(file)));
    const PacketRead before = packet_in_layout(layout);
    TRY(refuse_unreadable(before, path));
    const auto previous = packet_of(before);
    const auto edited = edit(previous);
    if (!edited || edited == previous) return ok();
    std::string packet = stamp(previous, *edited);
    // Unlike a whole-packet write, this edit imports nothing from the block; it only takes removed
    // keywords out of it.
    if (auto mirrored = TRY(iim_without_removed_keywords(bytes_of(file), previous, packet))) {
        packet = with_legacy_digest(packet, mirrored->digest);
        const JpegLayout moved = TRY(jpeg_walk(mirrored->bytes));
        return store_if_changed(path, file, TRY(jpeg_assemble(mirrored->bytes, moved.xmp_segment, moved.insert_at, packet)));
    }
    const Bytes out = TRY(jpeg_assemble(bytes_of(file), layout.xmp_segment, layout.insert_at, packet));
    return store_if_changed(path, file, out);
}

Result<> edit_psd_packet(const fs::path& path, const PacketEdit& edit) {
    FileEditLock lock(path);
    const std::string file = TRY(read_photo(path, "psd"));
    const PacketRead before = load_psd_packet(bytes_of(file));
    TRY(refuse_unreadable(before, path));
    const auto previous = packet_of(before);
    const auto edited = edit(previous);
    // Returns before composing, so an edit without change does not sync the block either.
    if (!edited || edited == previous) return ok();
    // A lineage edit sets no text field: the block's texts stay as they are.
    const Bytes out = TRY(compose_psd(bytes_of(file), previous, *edited, path, iptc::IimKeep::texts()));
    return store_if_changed(path, file, out);
}

iptc::IimFields iim_fields_from_packet(std::string_view packet) {
    iptc::IimFields f;
    f.title = trimmed_nonempty(read_lang_alt_in_packet(packet, "dc:title", "x-default"));
    f.description = trimmed_nonempty(read_lang_alt_in_packet(packet, "dc:description", "x-default"));
    f.headline = trimmed_nonempty(parse_field_str(packet, "photoshop:Headline"));
    f.country = trimmed_nonempty(parse_field_str(packet, "photoshop:Country"));
    f.keywords = bag_items(packet, "dc:subject");
    return f;
}

std::string import_iim_into_packet(std::string_view packet, const iptc::IimFields& fields) {
    std::string p(packet);
    // Each field only fills a gap; a value the packet holds wins over the block's.
    if (fields.title && !holds_alt(p, "dc:title")) p = set_lang_alt_in_packet(p, "dc:title", kDeclDc, "x-default", fields.title);
    if (fields.description && !holds_alt(p, "dc:description"))
        p = set_lang_alt_in_packet(p, "dc:description", kDeclDc, "x-default", fields.description);
    if (fields.headline && !holds(p, "photoshop:Headline"))
        p = set_text_field_in_packet(p, "photoshop:Headline", kDeclPhotoshop, fields.headline);
    if (fields.country && !holds(p, "photoshop:Country"))
        p = set_text_field_in_packet(p, "photoshop:Country", kDeclPhotoshop, fields.country);
    auto subjects = bag_items(p, "dc:subject");
    bool appended = false;
    for (const std::string& k : fields.keywords) {
        if (std::find(subjects.begin(), subjects.end(), k) != subjects.end()) continue;
        // Pushing into the list being searched also drops duplicates: {sky} with {sea, sky, sea}
        // gives {sky, sea}.
        subjects.push_back(k);
        appended = true;
    }
    // The list is rewritten only if something was added; otherwise the packet's keywords stay as
    // they were and stamp sees no change from them.
    if (appended) p = set_dc_subject_in_packet(p, subjects);
    return p;
}

std::string with_legacy_digest(std::string_view packet, const std::optional<iptc::Digest>& digest) {
    // The digest is refreshed only where the packet already carries one and is never added. An old
    // one left in place would no longer match the rebuilt block.
    if (!digest || !parse_field_str(packet, "photoshop:LegacyIPTCDigest")) return std::string(packet);
    return set_text_field_in_packet(packet, "photoshop:LegacyIPTCDigest", kDeclPhotoshop, iptc::digest_hex(*digest));
}

}  // namespace quillo_core::xmp
