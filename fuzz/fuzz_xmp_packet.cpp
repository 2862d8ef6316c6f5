// XMP packet text: the readers and editors of packet text, the program's
// own records, the lineage editors and the analysis block, the embedded
// packet scan of photo bytes and the GPS coordinate parser. Every input is
// accepted; the checks are the promises the callers rely on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/analysis_block/analysis_block.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/signals.h"
#include "core/text/text.h"

namespace {

void check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at fuzz_xmp_packet.cpp:%d\n", line);
    __builtin_trap();
}

namespace xmp = quillo_core::xmp;
namespace ab = quillo_core::analysis_block;

// Texts and numbers for a lineage and an analysis record, cut from the
// input's first bytes so that the fuzzer steers them too. The texts are
// UTF-8, as every caller's are, but may hold any character.
class Cutter {
public:
    explicit Cutter(std::string_view s) : s_(s.substr(0, std::min<std::size_t>(s.size(), 512))) {}
    std::string text() {
        const std::size_t n = at_ < s_.size() ? static_cast<unsigned char>(s_[at_++]) % 24 : 0;
        std::string out = quillo_core::taxonomy::utf8_lossy(s_.substr(std::min(at_, s_.size()), n));
        at_ += n;
        return out;
    }
    float number() {
        float f = 0;
        if (at_ + sizeof f <= s_.size()) std::memcpy(&f, s_.data() + at_, sizeof f);
        at_ += sizeof f;
        return f;
    }
    bool flag() { return at_ < s_.size() && (static_cast<unsigned char>(s_[at_++]) & 1); }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

// Whether a text can sit in an XML document as it is: valid UTF-8 with no
// character XML forbids.
bool clean_text(std::string_view s) {
    return quillo_core::taxonomy::valid_utf8(s) && xmp::drop_xml_forbidden(s) == s;
}

void fuzz_own_records(std::string_view p) {
    Cutter cut(p);
    xmp::Lineage lineage;
    for (int i = cut.flag() ? 0 : 1 + cut.flag() * 4; i > 0; --i) lineage.push_back(cut.text());
    const std::string root = cut.flag() ? std::string() : (lineage.empty() ? cut.text() : lineage.front());

    ab::AnalysisDoc doc;
    doc.photo_id = cut.text();
    doc.app_version = cut.text();
    doc.detection_count = 3;
    for (int d = 0; d < 3; ++d) {
        ab::DetectionRecord r;
        r.detection_id = cut.text();
        r.status = static_cast<ab::DetectionStatus>(d);
        r.area = {cut.number(), cut.number(), cut.number(), cut.number()};
        if (cut.flag()) r.detection_confidence = cut.number();
        r.focus_label = cut.text();
        ab::TaxonRecord t;
        t.scientificName = cut.text();
        t.vernacular = ab::Vernacular{cut.text(), cut.text()};
        t.externalIds = {cut.text()};
        t.confidence = cut.number();
        r.taxa = {t, t};
        doc.detections.push_back(r);
    }

    // The packet's own records, read and written back.
    std::vector<xmp::WrittenField> records = xmp::parse_written(p);
    for (const xmp::WrittenField& r : records) check(!r.field.empty());
    xmp::WrittenField mine;
    mine.field = cut.text();
    mine.value = cut.text();
    mine.mode = xmp::WriteMode::from_text(cut.text());
    if (!mine.field.empty()) {
        xmp::upsert_written(records, mine);
        check(std::count_if(records.begin(), records.end(),
                            [&](const xmp::WrittenField& r) { return r.field == mine.field; }) >= 1);
    }

    std::vector<std::string> outputs;
    outputs.push_back(xmp::set_written_in_packet(p, records));
    outputs.push_back(xmp::edit_lineage_in_packet(p, false, lineage, root));
    outputs.push_back(xmp::edit_lineage_in_packet(outputs.back(), true, lineage, root));
    outputs.push_back(xmp::edit_lineage_in_packet(p, true, lineage, ""));
    const std::vector<xmp::Lineage> all{lineage, {}, lineage};
    outputs.push_back(xmp::set_lineages_in_packet(p, all, root));
    const std::string leaf = lineage.empty() ? std::string() : lineage.back();
    // The lineage's own shapes, so the rewrite both drops and keeps paths.
    quillo_core::keyword_rewrite::QuilloShapes shapes;
    if (lineage.size() >= 2) shapes.push_chain(xmp::Lineage(lineage.begin(), lineage.end() - 1));
    shapes.push_unique(leaf);
    const std::vector<std::string> roots{root, ""};
    outputs.push_back(xmp::rewrite_lineages_in_packet(p, all, roots, shapes));
    outputs.push_back(xmp::reconcile_lineage_leaves(p, std::span<const std::string>(&leaf, 1)));
    outputs.push_back(xmp::reconcile_lineage_leaves_in_packet(p));
    outputs.push_back(xmp::set_analysis_in_packet(p, doc));
    outputs.push_back(xmp::set_analysis_in_packet(outputs.back(), std::nullopt));
    (void)xmp::analysis_block_in_packet(p);

    // No edit brings in a character an XML reader would reject.
    if (clean_text(p))
        for (const std::string& out : outputs) check(clean_text(out));

    const auto jpeg = xmp::edit_lineage_packet_jpeg(std::nullopt, true, lineage, root);
    check(jpeg.has_value() == !lineage.empty());
    check(!xmp::edit_lineage_packet_jpeg(std::nullopt, false, lineage, root));

    // The block is found again exactly as rendered, and holds no character
    // an XML reader would reject.
    const std::string block = ab::render(doc, "quillo");
    check(xmp::drop_xml_forbidden(block) == block);
    check(xmp::analysis_block_in_packet(xmp::set_analysis_in_packet(xmp::empty_packet(), doc)) == block);

    // Compaction keeps every validated detection and the full count.
    const ab::AnalysisDoc small = ab::compact(doc, "quillo", 64'000 + static_cast<unsigned char>(cut.text().size()) * 40);
    check(small.detection_count == doc.detection_count);
    check(small.detections.size() <= doc.detections.size());
    check(std::any_of(small.detections.begin(), small.detections.end(),
                      [](const ab::DetectionRecord& d) { return d.status == ab::DetectionStatus::Validated; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view p(reinterpret_cast<const char*>(data), size);

    (void)xmp::read_rating_label_reject_any_bytes(bytes);
    (void)xmp::find_jpeg_xmp(bytes);
    (void)xmp::parse_xmp_gps_coord(p);
    (void)xmp::color_label_of(std::string(p.substr(0, 64)));
    (void)xmp::packet_carries_no_property(p);
    (void)xmp::quillo_prefix(p);
    (void)xmp::unescape_xml(p);

    for (const char* name : {"dc:subject", "xmp:Rating", "dc:title"}) {
        if (const auto at = xmp::find_start_tag(p, name)) check(p.substr(*at).starts_with(std::string("<") + name));
        if (const auto v = xmp::parse_field_str(p, name)) check(!v->empty());
        for (const std::string& item : xmp::bag_items(p, name)) check(!item.empty());
        if (const auto span = xmp::alt_inner_span(p, name)) {
            check(span->start <= span->end && span->end <= p.size());
            for (const auto& it : xmp::alt_items(span->inner))
                check(it.content_start <= it.content_end && it.content_end <= span->inner.size());
        }
        (void)xmp::read_lang_alt_in_packet(p, name, "x-default");
        // Removing what is absent leaves the packet as it was.
        if (!xmp::find_start_tag(p, name)) check(xmp::set_tag_in_packet(p, name, "D", "") == p);
    }

    const std::string v = "va\"l'<&>";
    const std::string set = xmp::set_text_field_in_packet(p, "xmp:Label", xmp::kDeclXmp, v);
    (void)xmp::set_text_field_in_packet(set, "xmp:Label", xmp::kDeclXmp, std::nullopt);
    const std::string alt = xmp::set_lang_alt_in_packet(p, "dc:title", xmp::kDeclDc, "fr", v);
    (void)xmp::set_lang_alt_in_packet(alt, "dc:title", xmp::kDeclDc, "x-default", std::nullopt);
    const std::string items[] = {"a", "b<"};
    (void)xmp::set_dc_subject_in_packet(p, items);
    (void)xmp::stamp_if_changed(std::nullopt, p);

    fuzz_own_records(p);
    return 0;
}
