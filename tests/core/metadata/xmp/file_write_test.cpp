/*
 * Checks the calls that change the XMP packet of a sidecar, a JPEG or a Photoshop file. An edit
 * call hands the stored packet to a callback, which returns the new packet or nothing for "no
 * change"; a whole-packet call takes the finished text. Both must refuse a file whose present
 * packet cannot be read, and leave a file alone when nothing changes, which is seen by its inode.
 * In JPEG and PSD files a write also merges an existing IIM block into the packet and writes the
 * block anew from the result. The threaded test relies on the file lock, which has to cover the
 * read as well as the write.
 */
#include "core/metadata/xmp/file_write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/decode/image_source/fixtures.h"
#include "core/metadata/iptc/iim.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/jpeg_walk.h"
#include "core/metadata/xmp/keyword_editors.h"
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

// Serves both as content already on disk and as the packet a caller wants stored.
std::string keywords_packet(const std::vector<std::string>& kw) {
    return xmp::set_dc_subject_in_packet(xmp::empty_packet(), kw);
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes iim_resources(const std::vector<iptc::Dataset>& ds) {
    return fixtures::resource(iptc::kIimResourceId, iptc::serialize_iim(ds));
}

// A real JPEG with an APP13 IIM block and, optionally, a standard XMP segment.
Bytes photo_jpeg(const std::vector<iptc::Dataset>& iim, const std::optional<std::string>& packet) {
    Bytes jpeg = fixtures::encode_jpeg_solid(32, 24);
    if (!iim.empty()) {
        // The length of 14 keeps the NUL that ends the signature. The resources start directly
        // behind it, an offset that the digest check further down depends on.
        Bytes payload = bytes(std::string_view("Photoshop 3.0\0", 14));
        const Bytes res = iim_resources(iim);
        payload.insert(payload.end(), res.begin(), res.end());
        jpeg = fixtures::with_segment(jpeg, 0xED, payload);
    }
    // The segment payload is the identifier followed directly by the packet, with no separator
    // added.
    if (packet) jpeg = fixtures::with_segment(jpeg, 0xE1, bytes(std::string(xmp::kJpegXmpId) + *packet));
    return jpeg;
}

Bytes photo_psd(const std::vector<iptc::Dataset>& iim, const std::optional<std::string>& packet) {
    fixtures::PsdSpec spec;
    spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {1, 2, 3, 255}));
    // An empty list leaves the IIM resource out altogether, which is not the same as a block
    // without datasets: a write must not add a block to such a file.
    if (!iim.empty()) spec.resources = iim_resources(iim);
    if (packet) {
        const Bytes x = fixtures::resource(1060, bytes(*packet));
        spec.resources.insert(spec.resources.end(), x.begin(), x.end());
    }
    return fixtures::build_psd(spec);
}

// Tells a replaced file from an untouched one. The new file exists beside the old one until the
// rename, so the two cannot share a number. stat follows links, so for a link this is the inode of
// its target.
ino_t inode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

std::vector<std::string> dir_names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

// Adds one keyword to whatever the file holds.
xmp::PacketEdit add_keyword(std::string kw) {
    // The keyword is captured by value because the returned edit outlives this function's
    // parameter.
    return [kw](const std::optional<std::string>& p) -> std::optional<std::string> {
        std::string packet = p ? *p : xmp::empty_packet();
        auto items = xmp::bag_items(packet, "dc:subject");
        // Returning nothing tells the writer that there is no change, so a keyword already present
        // does not cause a write or a second entry.
        if (std::find(items.begin(), items.end(), kw) != items.end()) return std::nullopt;
        items.push_back(kw);
        return xmp::set_dc_subject_in_packet(packet, items);
    };
}

xmp::PacketEdit remove_keyword(std::string kw) {
    return [kw](const std::optional<std::string>& p) -> std::optional<std::string> {
        // Without a packet there is nothing to remove, and returning one here would create it.
        if (!p) return std::nullopt;
        auto items = xmp::bag_items(*p, "dc:subject");
        std::erase(items, kw);
        // A packet is returned even if the keyword was not in it, which leaves it to the writer to
        // see whether anything changed.
        return xmp::set_dc_subject_in_packet(*p, items);
    };
}

}  // namespace

TEST(XmpFileWrite, SidecarWritesAreStampedSkippedWhenEqualAndReplaceAtomically) {
    quillo_test::TempDir dir;
    const fs::path side = dir / "IMG_1.xmp";
    ASSERT_TRUE(xmp::write_packet_sidecar(side, keywords_packet({"Heron"})));
    const std::string first = *xmp::read_sidecar_text(side);
    EXPECT_EQ(xmp::bag_items(first, "dc:subject"), std::vector<std::string>{"Heron"});
    EXPECT_TRUE(xmp::parse_field_str(first, "xmp:MetadataDate"));

    // The same packet again: the file is not touched at all.
    const ino_t before = inode(side);
    // This text already carries the date stamp of the first write. The stamp must not be renewed
    // for an equal packet, or a repeated write would replace the file each time.
    ASSERT_TRUE(xmp::write_packet_sidecar(side, first));
    EXPECT_EQ(inode(side), before);
    EXPECT_EQ(*xmp::read_sidecar_text(side), first);

    // A change replaces the file by a rename and keeps its mode exactly.
    ::chmod(side.c_str(), 0640);
    ASSERT_TRUE(xmp::write_packet_sidecar(side, keywords_packet({"Heron", "Egret"})));
    EXPECT_NE(inode(side), before);
    struct stat st{};
    ::stat(side.c_str(), &st);
    // The mask drops the file type and keeps the permissions with the set-id and sticky bits. The
    // file created for the rename does not inherit a mode, so the writer has to carry it over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"IMG_1.xmp"});  // no temporary left
}

TEST(XmpFileWrite, SymbolicLinksAreWrittenThrough) {
    quillo_test::TempDir dir;
    fs::create_directory(dir / "real");
    const fs::path target = dir / "real" / "a.xmp";
    write_text(target, keywords_packet({"Old"}));
    const fs::path link = dir / "a.xmp";
    // The link target is relative, so it has to be resolved against the folder of the link and not
    // the working directory.
    fs::create_symlink("real/a.xmp", link);
    // A rename onto the link's own name would turn the link into an ordinary file and leave the
    // target with the old keywords.
    ASSERT_TRUE(xmp::edit_sidecar_packet(link, add_keyword("New")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(xmp::bag_items(*xmp::read_sidecar_text(target), "dc:subject"), (std::vector<std::string>{"Old", "New"}));
    // Emptied through the link: the link stays and its target loses the keywords.
    ASSERT_TRUE(xmp::edit_sidecar_packet(link, remove_keyword("Old")));
    // Losing its last keyword deletes an ordinary sidecar. Behind a link the target has to stay,
    // or the link would point to nothing.
    ASSERT_TRUE(xmp::edit_sidecar_packet(link, remove_keyword("New")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(xmp::bag_items(*xmp::read_sidecar_text(target), "dc:subject").empty());

    const Bytes jpeg = photo_jpeg({}, std::nullopt);
    write_text(dir / "real" / "p.jpg", text(jpeg));
    fs::create_symlink(dir / "real" / "p.jpg", dir / "p.jpg");
    ASSERT_TRUE(xmp::edit_jpeg_packet(dir / "p.jpg", add_keyword("Kite")));
    EXPECT_TRUE(fs::is_symlink(dir / "p.jpg"));
    EXPECT_EQ(xmp::bag_items(*xmp::read_packet_jpeg(dir / "real" / "p.jpg"), "dc:subject"),
              std::vector<std::string>{"Kite"});
}

// Each case must fail with the "cannot be read" error and leave the file byte for byte as it was.
// Treating an unreadable packet as a missing one would overwrite the user's data with a new
// packet.
TEST(XmpFileWrite, UnreadablePacketsAreNeverReplaced) {
    quillo_test::TempDir dir;
    struct Case {
        const char* name;
        fs::path path;
        std::string content;
        std::function<quillo_core::Result<>(const fs::path&)> write;
    };
    const std::string latin1_sidecar = "<x:xmpmeta><dc:subject>Caf\xE9</dc:subject></x:xmpmeta>";
    const std::string bad_packet = "<x:xmpmeta>\xC3(</x:xmpmeta>";
    // Adapts a whole-packet writer to the signature of the table. The new packet is well formed,
    // so a refusal has to come from what the file already holds.
    auto whole = [](auto fn) {
        return [fn](const fs::path& p) { return fn(p, keywords_packet({"New"})); };
    };
    // Texts the editor cannot edit without losing or garbling part of them.
    const std::string packet = keywords_packet({"Kenya 2026"});
    // The keyword itself survives the cut; only the closing tags from the end of rdf:RDF onwards
    // are gone.
    const std::string truncated = packet.substr(0, packet.find("</rdf:RDF>"));
    const std::string notes = "Shot from the hide at dawn; the light was poor.\n";
    std::string nested = packet;
    {
        // One keyword holding a million nested elements.
        std::string markup;
        // A parser that recursed once per element would need a million stack frames for this
        // keyword.
        constexpr std::size_t kDepth = 1'000'000;
        // Three bytes for each opening tag and four for each closing tag, plus the "x": 7,000,001
        // bytes.
        markup.reserve(kDepth * 7 + 1);
        for (std::size_t i = 0; i < kDepth; ++i) markup += "<a>";
        markup += "x";
        for (std::size_t i = 0; i < kDepth; ++i) markup += "</a>";
        // 10 is the length of "Kenya 2026", so the markup takes the exact place of the keyword and
        // the surrounding tags stay whole.
        nested.replace(nested.find("Kenya 2026"), 10, markup);
    }
    std::string unended = packet;
    // Removes the 13 characters of the closing tag only. The envelope around it still closes, so a
    // check of the outer tags alone would not notice.
    unended.erase(unended.find("</dc:subject>"), 13);
    // The closing tags appear only inside the comment. A plain text search would find them and
    // insert the new keywords where no XML reader sees them.
    const std::string in_comment =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<!-- </rdf:RDF> </x:xmpmeta>";
    const std::vector<std::string> robin{"Root", "Aves", "Robin"};
    // The lineage runs from the root to the leaf and is captured by reference, so robin has to
    // outlive the loop that calls the cases.
    auto add_lineage = [&robin](auto fn) {
        return [fn, &robin](const fs::path& p) { return fn(p, robin); };
    };
    // Most kinds of damage are tried through a keyword call and through a whole-packet write,
    // since the two take different ways to the stored text. Each case has a path of its own, so
    // none meets the leftovers of another.
    const std::vector<Case> cases{
        {"sidecar of notes, lineage added", dir / "n1.xmp", notes, add_lineage(xmp::add_keywords)},
        {"sidecar of notes, whole packet", dir / "n2.xmp", notes, whole(xmp::write_packet_sidecar)},
        {"sidecar cut before its closing tags, lineage added", dir / "t1.xmp", truncated,
         add_lineage(xmp::add_keywords)},
        {"sidecar cut before its closing tags, whole packet", dir / "t2.xmp", truncated,
         whole(xmp::write_packet_sidecar)},
        {"jpeg packet cut before its closing tags, lineage added", dir / "t3.jpg", text(photo_jpeg({}, truncated)),
         add_lineage(xmp::add_keywords_jpeg)},
        {"jpeg packet cut before its closing tags, whole packet", dir / "t4.jpg", text(photo_jpeg({}, truncated)),
         whole(xmp::write_packet_jpeg)},
        {"jpeg packet cut before its closing tags beside an IIM block", dir / "t5.jpg",
         text(photo_jpeg({{2, 25, bytes("Kenya 2026")}}, truncated)), whole(xmp::write_packet_jpeg)},
        {"psd packet cut before its closing tags, lineage added", dir / "t6.psd", text(photo_psd({}, truncated)),
         add_lineage(xmp::add_keywords_psd)},
        {"psd packet cut before its closing tags, whole packet", dir / "t7.psd", text(photo_psd({}, truncated)),
         whole(xmp::write_packet_psd)},
        {"sidecar keyword of nested markup, lineage added", dir / "m1.xmp", nested, add_lineage(xmp::add_keywords)},
        {"sidecar keyword of nested markup, whole packet", dir / "m2.xmp", nested, whole(xmp::write_packet_sidecar)},
        {"jpeg dc:subject that never ends, lineage added", dir / "u1.jpg", text(photo_jpeg({}, unended)),
         add_lineage(xmp::add_keywords_jpeg)},
        {"sidecar whose rdf:RDF ends inside a comment, lineage added", dir / "c1.xmp", in_comment,
         add_lineage(xmp::add_keywords)},
        {"sidecar not UTF-8, keyword edit", dir / "a.xmp", latin1_sidecar,
         [](const fs::path& p) { return xmp::edit_sidecar_packet(p, add_keyword("New")); }},
        {"sidecar not UTF-8, whole packet", dir / "b.xmp", latin1_sidecar, whole(xmp::write_packet_sidecar)},
        {"jpeg segment not UTF-8, keyword edit", dir / "c.jpg", text(photo_jpeg({}, bad_packet)),
         [](const fs::path& p) { return xmp::edit_jpeg_packet(p, add_keyword("New")); }},
        {"jpeg segment not UTF-8, whole packet", dir / "d.jpg", text(photo_jpeg({}, bad_packet)),
         whole(xmp::write_packet_jpeg)},
        {"psd resource not UTF-8, keyword edit", dir / "e.psd", text(photo_psd({}, bad_packet)),
         [](const fs::path& p) { return xmp::edit_psd_packet(p, add_keyword("New")); }},
        {"psd resource not UTF-8, whole packet", dir / "f.psd", text(photo_psd({}, bad_packet)),
         whole(xmp::write_packet_psd)},
    };
    for (const Case& c : cases) {
        write_text(c.path, c.content);
        const auto r = c.write(c.path);
        ASSERT_FALSE(r) << c.name;
        // The wording is checked as well, so that a failure for some other reason, such as a file
        // that could not be opened, does not pass as a refusal.
        EXPECT_NE(r.error().to_string().find("cannot be read"), std::string::npos) << c.name << ": " << r.error().to_string();
        // Compared as a bool so that a mismatch does not print a text of seven million bytes.
        EXPECT_TRUE(text(read_bytes(c.path)) == c.content) << c.name << ": the file changed";
    }
    // A folder where the sidecar should be is no missing sidecar either.
    fs::create_directory(dir / "g.xmp");
    EXPECT_FALSE(xmp::edit_sidecar_packet(dir / "g.xmp", add_keyword("New")));
}

TEST(XmpFileWrite, EmptiedSidecarIsDeletedOtherContentKeepsIt) {
    quillo_test::TempDir dir;
    const fs::path own = dir / "own.xmp";
    ASSERT_TRUE(xmp::edit_sidecar_packet(own, add_keyword("Robin")));
    ASSERT_TRUE(fs::exists(own));
    ASSERT_TRUE(xmp::edit_sidecar_packet(own, remove_keyword("Robin")));
    // The file held only this keyword and what the writer itself added. The date stamp must not
    // count as content, or the sidecar would stay behind.
    EXPECT_FALSE(fs::exists(own));
    // Removing from no sidecar creates none.
    ASSERT_TRUE(xmp::edit_sidecar_packet(own, remove_keyword("Robin")));
    EXPECT_FALSE(fs::exists(own));

    const fs::path rated = dir / "rated.xmp";
    // The rating is the user's own content, so it has to keep the file when the last keyword goes.
    write_text(rated, xmp::set_text_field_in_packet(keywords_packet({"Robin"}), "xmp:Rating", xmp::kDeclXmp, "3"));
    ASSERT_TRUE(xmp::edit_sidecar_packet(rated, remove_keyword("Robin")));
    ASSERT_TRUE(fs::exists(rated));
    EXPECT_EQ(xmp::parse_field_str(*xmp::read_sidecar_text(rated), "xmp:Rating"), "3");
}

TEST(XmpFileWrite, JpegWriteMirrorsIimAndKeepsWhatOnlyIimHeld) {
    quillo_test::TempDir dir;
    const fs::path path = dir / "IMG_1.JPG";
    // The IIM block holds a caption and a keyword the packet does not know,
    // and a keyword both hold.
    const std::vector<iptc::Dataset> iim{{2, 25, bytes("Heron")}, {2, 25, bytes("Gr\xFCnfink")},
                                         {2, 120, bytes("On the lake")}, {2, 80, bytes("By me")}};
    std::string packet = keywords_packet({"Heron"});
    // The digest property is refreshed only in a packet that already has one, so the stored packet
    // and the new one both need it here.
    packet = xmp::set_text_field_in_packet(packet, "photoshop:LegacyIPTCDigest", xmp::kDeclPhotoshop,
                                           std::string("00000000000000000000000000000000"));
    const Bytes original = photo_jpeg(iim, packet);
    write_text(path, text(original));

    // The caller drops Heron and adds a title.
    std::string next = keywords_packet({"Robin"});
    next = xmp::set_lang_alt_in_packet(next, "dc:title", xmp::kDeclDc, "x-default", std::string("Title"));
    next = xmp::set_text_field_in_packet(next, "photoshop:LegacyIPTCDigest", xmp::kDeclPhotoshop,
                                         std::string("00000000000000000000000000000000"));
    // The writer has to compare three sources. Heron is in the IIM block and in the stored packet
    // but not in the new one, so the caller took it out. Grünfink is in the block but not in the
    // stored packet, so the caller could not have known of it. Merging the block without looking
    // at the stored packet would bring Heron back.
    ASSERT_TRUE(xmp::write_packet_jpeg(path, next));
    const Bytes after = read_bytes(path);
    const std::string stored = *xmp::jpeg_packet_of(after);
    // Heron was removed on purpose and stays removed; Grünfink and the
    // caption lived only in IIM and survive in both.
    EXPECT_EQ(xmp::bag_items(stored, "dc:subject"), (std::vector<std::string>{"Robin", "Gr\xC3\xBCnfink"}));
    EXPECT_EQ(xmp::read_lang_alt_in_packet(stored, "dc:description", "x-default"), "On the lake");
    const auto mirrored = iptc::read_jpeg(after);
    ASSERT_TRUE(mirrored);
    // The block has to say the same as the stored packet, including the keyword and the caption
    // that came from the block itself.
    EXPECT_EQ(*mirrored, xmp::iim_fields_from_packet(stored));
    // The digest in the packet is the block's.
    const auto segs = *iptc::app13_segments(after);
    // 18 is four bytes of marker and length plus the 14 bytes of signature. These ranges start at
    // the marker, unlike the XMP range of find_jpeg_xmp, which starts at the payload.
    const auto res = *iptc::parse_resources(std::span(after).subspan(segs[0].first + 18, segs[0].second - segs[0].first - 18));
    const auto iim_res = std::find_if(res.begin(), res.end(), [](auto& r) { return r.id == iptc::kIimResourceId; });
    // The digest is taken over the IIM data as written, so the block has to be final before the
    // digest goes into the packet.
    EXPECT_EQ(xmp::parse_field_str(stored, "photoshop:LegacyIPTCDigest"), iptc::digest_hex(iptc::md5(iim_res->data)));
    // The scan data is untouched.
    const std::size_t sos_before = text(original).find("\xFF\xDA");
    const std::size_t sos_after = text(after).find("\xFF\xDA");
    // The segments ahead of the scan changed size, so the scan sits at another offset in each
    // file; only the bytes from its marker to the end are compared.
    EXPECT_EQ(text(after).substr(sos_after), text(original).substr(sos_before));

    // Writing the stored packet again changes nothing.
    const ino_t ino = inode(path);
    ASSERT_TRUE(xmp::write_packet_jpeg(path, stored));
    EXPECT_EQ(inode(path), ino);
}

TEST(XmpFileWrite, JpegWritesTheFirstOfTwoSegmentsAndRefusesOversizedPackets) {
    quillo_test::TempDir dir;
    const fs::path path = dir / "two.jpg";
    Bytes jpeg = photo_jpeg({}, std::string("<copy>second</copy>"));
    // The segment inserted later comes to stand ahead of the earlier one, so this packet is the
    // first in the file and the one that readers and edits use.
    jpeg = fixtures::with_segment(jpeg, 0xE1, bytes(std::string(xmp::kJpegXmpId) + keywords_packet({"First"})));
    write_text(path, text(jpeg));
    ASSERT_TRUE(xmp::edit_jpeg_packet(path, add_keyword("Added")));
    const Bytes after = read_bytes(path);
    EXPECT_EQ(xmp::bag_items(*xmp::jpeg_packet_of(after), "dc:subject"), (std::vector<std::string>{"First", "Added"}));
    // The other segment has to stay as it was, neither edited nor dropped.
    EXPECT_NE(text(after).find("<copy>second</copy>"), std::string::npos);
    // No packet is added to a file without one when the edit has nothing to do.
    const fs::path plain = dir / "plain.jpg";
    write_text(plain, text(photo_jpeg({}, std::nullopt)));
    ASSERT_TRUE(xmp::edit_jpeg_packet(plain, remove_keyword("x")));
    EXPECT_FALSE(xmp::read_packet_jpeg(plain));

    // Ignores the stored packet and returns one byte more than a segment can take. The length of a
    // JPEG segment is a 16-bit number, so a packet of this size does not fit into one.
    const auto huge = [](const std::optional<std::string>&) -> std::optional<std::string> {
        return std::string(xmp::kMaxApp1Packet + 1, ' ');
    };
    const auto r = xmp::edit_jpeg_packet(path, huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "XMP packet too large for one APP1 (ExtendedXMP unsupported)");
    // The size is refused before the file is changed, so the result of the earlier edit is still
    // there byte for byte.
    EXPECT_EQ(read_bytes(path), after);
}

TEST(XmpFileWrite, PsdWriteMirrorsIimAndStoresThePacket) {
    quillo_test::TempDir dir;
    const fs::path path = dir / "IMG_1.PSD";
    // The file starts with an IIM title and no packet, so the edit's callback begins with an empty
    // one.
    write_text(path, text(photo_psd({{2, 5, bytes("IIM title")}}, std::nullopt)));
    ASSERT_TRUE(xmp::edit_psd_packet(path, add_keyword("Tiger")));
    const Bytes after = read_bytes(path);
    const std::string stored = *xmp::psd_packet(path);
    EXPECT_EQ(xmp::bag_items(stored, "dc:subject"), std::vector<std::string>{"Tiger"});
    // The callback only added a keyword. The title comes from the IIM block, which the writer
    // merges in around the edit.
    EXPECT_EQ(xmp::read_lang_alt_in_packet(stored, "dc:title", "x-default"), "IIM title");
    EXPECT_EQ(iptc::read_psd(after), xmp::iim_fields_from_packet(stored));
    // No block, no mirror: a file without IIM gets none.
    const fs::path bare = dir / "bare.psd";
    write_text(bare, text(photo_psd({}, std::nullopt)));
    ASSERT_TRUE(xmp::write_packet_psd(bare, keywords_packet({"Tiger"})));
    EXPECT_FALSE(iptc::read_psd(read_bytes(bare)));
    EXPECT_EQ(xmp::bag_items(*xmp::psd_packet(bare), "dc:subject"), std::vector<std::string>{"Tiger"});
    // Not a Photoshop file: an error, nothing written.
    write_text(dir / "fake.psd", "not a psd");
    EXPECT_FALSE(xmp::write_packet_psd(dir / "fake.psd", keywords_packet({"Tiger"})));
    EXPECT_EQ(text(read_bytes(dir / "fake.psd")), "not a psd");
}

TEST(XmpIimMirror, ImportFillsOnlyWhatThePacketLacks) {
    std::string spaces_title =
        xmp::set_lang_alt_in_packet(keywords_packet({"Heron"}), "dc:title", xmp::kDeclDc, "x-default", std::string("x"));
    // The title is set as "x" and then exchanged in the text for three spaces, so the packet
    // literally holds a blank title. The + 1 steps over the ">" so that the tags stay whole.
    spaces_title.replace(spaces_title.find(">x<") + 1, 1, "   ");
    const std::string titled =
        xmp::set_lang_alt_in_packet(xmp::empty_packet(), "dc:title", xmp::kDeclDc, "x-default", std::string("Mine"));
    iptc::IimFields f;
    f.title = "From IIM";
    f.headline = "Head";
    // Bird occurs twice on purpose: an imported keyword may be added only once.
    f.keywords = {"Bird", "Heron", "Bird"};
    struct Case {
        const char* name;
        std::string packet;
        std::string want_title;
        std::vector<std::string> want_keywords;
    };
    // Keywords of the packet come first, and new ones follow in IIM order: the packet with Heron
    // ends as Heron, Bird, and the one without keywords as Bird, Heron. The headline is missing in
    // both packets and is filled in both.
    for (const Case& c : std::vector<Case>{{"title of spaces is filled", spaces_title, "From IIM", {"Heron", "Bird"}},
                                           {"own title kept", titled, "Mine", {"Bird", "Heron"}}}) {
        const std::string out = xmp::import_iim_into_packet(c.packet, f);
        EXPECT_EQ(xmp::read_lang_alt_in_packet(out, "dc:title", "x-default"), c.want_title) << c.name;
        EXPECT_EQ(xmp::bag_items(out, "dc:subject"), c.want_keywords) << c.name;
        EXPECT_EQ(xmp::parse_field_str(out, "photoshop:Headline"), "Head") << c.name;
    }
    // Nothing to bring in: the packet is returned byte for byte.
    const std::string p = keywords_packet({"Bird"});
    // The first member of IimFields is the keyword list. Bird is already in the packet and the
    // other fields are empty, so nothing may be rewritten, not even formatting.
    EXPECT_EQ(xmp::import_iim_into_packet(p, iptc::IimFields{{"Bird"}, {}, {}, {}, {}}), p);
}

TEST(XmpIimMirror, LegacyDigestOnlyWhereThePacketCarriesOne) {
    iptc::Digest d{};
    // Gives the bytes A0 to AF, so the expected text shows both their order and the upper-case hex
    // digits.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string with = xmp::set_text_field_in_packet(xmp::empty_packet(), "photoshop:LegacyIPTCDigest",
                                                           xmp::kDeclPhotoshop, std::string("00"));
    EXPECT_EQ(xmp::parse_field_str(xmp::with_legacy_digest(with, d), "photoshop:LegacyIPTCDigest"),
              "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    // A packet without the property is not given one, and a file without a block, which has no
    // digest, leaves the property as it stands.
    EXPECT_EQ(xmp::with_legacy_digest(xmp::empty_packet(), d), xmp::empty_packet());
    EXPECT_EQ(xmp::with_legacy_digest(with, std::nullopt), with);
}

TEST(XmpFileWrite, ConcurrentEditsOfOneFileNeverLoseEachOther) {
    // Two photos share one sidecar, reached both by its path and through a
    // link; a JPEG and a PSD of the same name are written at the same time.
    quillo_test::TempDir dir;
    const fs::path side = dir / "IMG_1.xmp";
    fs::create_symlink("IMG_1.xmp", dir / "link.xmp");
    write_text(dir / "IMG_1.JPG", text(photo_jpeg({}, std::nullopt)));
    write_text(dir / "IMG_1.PSD", text(photo_psd({}, std::nullopt)));
    // Each thread makes this many edits with keywords of its own, so an edit lost to another
    // thread shows as a count that is too low.
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string kw = fmt::format("k{}-{}", t, i);
                // Odd threads come through the link and even ones by the path. They exclude each
                // other only if both names lead to the same lock, so the lock has to belong to the
                // file behind the link.
                EXPECT_TRUE(xmp::edit_sidecar_packet(t % 2 ? dir / "link.xmp" : side, add_keyword(kw)));
                EXPECT_TRUE(t % 2 ? xmp::edit_jpeg_packet(dir / "IMG_1.JPG", add_keyword(kw))
                                  : xmp::edit_psd_packet(dir / "IMG_1.PSD", add_keyword(kw)));
            }
        });
    // A caller's own read–compose–write under the exported lock is not lost either.
    threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
            // Held until the end of the loop body, so loading, composing and writing form one
            // step. Loading before taking the lock would let another thread's edit slip in and be
            // overwritten. The write below runs while this thread already holds the lock, so it
            // must not wait for it.
            xmp::FileEditLock lock(side);
            const auto current = xmp::load_sidecar_packet(side);
            // The sidecar may not exist yet if this thread is the first to get the lock.
            std::string p = current.state == xmp::PacketRead::State::present ? current.packet : xmp::empty_packet();
            auto items = xmp::bag_items(p, "dc:subject");
            items.push_back(fmt::format("caller-{}", i));
            EXPECT_TRUE(xmp::write_packet_sidecar(side, xmp::set_dc_subject_in_packet(p, items)));
        }
    });
    // The threads use the locals by reference, so they have to finish before the files are read
    // and the directory goes out of scope.
    for (auto& t : threads) t.join();
    // Four editing threads and the caller's own make 5 x 25 = 125 keywords. The JPEG and the PSD
    // get two threads each, which makes 50.
    EXPECT_EQ(xmp::bag_items(*xmp::read_sidecar_text(side), "dc:subject").size(), 5u * kPerThread);
    EXPECT_EQ(xmp::bag_items(*xmp::read_packet_jpeg(dir / "IMG_1.JPG"), "dc:subject").size(), 2u * kPerThread);
    EXPECT_EQ(xmp::bag_items(*xmp::psd_packet(dir / "IMG_1.PSD"), "dc:subject").size(), 2u * kPerThread);
    EXPECT_TRUE(fs::is_symlink(dir / "link.xmp"));
    // Neither temporaries nor lock files may be left beside the photos.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"IMG_1.JPG", "IMG_1.PSD", "IMG_1.xmp", "link.xmp"}));
}

TEST(XmpFileWrite, StampUsesThePrefixThePacketBindsToTheXmpSchema) {
    // Older Adobe applications bind the XMP basic schema to "xap".
    quillo_test::TempDir dir;
    // The schema is bound only to "xap" here; the packet does not declare the prefix "xmp" at all.
    const std::string old =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "<rdf:Description rdf:about=\"\" xmlns:xap=\"http://ns.adobe.com/xap/1.0/\">\n"
        "<xap:MetadataDate>2007-06-18T00:19:05+02:00</xap:MetadataDate>\n"
        "</rdf:Description>\n</rdf:RDF></x:xmpmeta>";
    write_text(dir / "old.xmp", old);
    ASSERT_TRUE(xmp::edit_sidecar_packet(dir / "old.xmp", add_keyword("Tiger")));
    const std::string after = *xmp::read_sidecar_text(dir / "old.xmp");
    // A stamp written under a fixed "xmp" prefix would stand beside the old date as a second value
    // of the same property, or under a prefix that is not declared.
    EXPECT_EQ(after.find("xmp:MetadataDate"), std::string::npos);
    const auto date = xmp::parse_field_str(after, "xap:MetadataDate");
    ASSERT_TRUE(date);
    // The old date has to be replaced in place; finding the property is not enough, since it was
    // there before the edit.
    EXPECT_NE(*date, "2007-06-18T00:19:05+02:00");
}
