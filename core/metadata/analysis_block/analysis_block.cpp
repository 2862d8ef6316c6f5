/*
 * Renders an analysis record as an XMP element in RDF form and trims it towards a size limit.
 * render walks document, detections and taxa, and all three levels append to one string through a
 * shared Lines writer that supplies prefix, indentation and escaping. compact measures by
 * rendering a copy again after each cut, so a change to the output also changes what gets dropped.
 * Separately, a taxon can be turned into JSON, where absent fields stay visible as null instead of
 * being left out as in the XML.
 */
#include "core/metadata/analysis_block/analysis_block.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/metadata/xmp/packet.h"

namespace quillo_core::analysis_block {

namespace {

nlohmann::json opt_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Appends the lines of one block, each ending with a line feed.
class Lines {
public:
    // Keeps a reference and a view, so the string and the prefix must outlive this object.
    Lines(std::string& out, std::string_view prefix) : out_(out), prefix_(prefix) {}

    // `text` is written as it stands; values must be escaped before they reach this point.
    void line(int indent, std::string_view text) {
        out_.append(static_cast<std::size_t>(indent), ' ');
        out_ += text;
        out_ += '\n';
    }
    // An own element of one line: <prefix:name>value</prefix:name>.
    void own(int indent, std::string_view name, std::string_view value) {
        // Only the value is escaped, so `name` must already be a valid element name.
        line(indent, fmt::format("<{0}:{1}>{2}</{0}:{1}>", prefix_, name, esc(value)));
    }
    // An absent value writes no element, while an empty string writes an empty one.
    void own_if(int indent, std::string_view name, const std::optional<std::string>& value) {
        if (value) own(indent, name, *value);
    }
    void own_f32(int indent, std::string_view name, const std::optional<float>& value) {
        if (value) own(indent, name, format_f32(*value));
    }
    // The dwc prefix is fixed here and resolves through the xmlns:dwc that render puts on the
    // outer element.
    void dwc(int indent, std::string_view name, std::string_view value) {
        line(indent, fmt::format("<dwc:{0}>{1}</dwc:{0}>", name, esc(value)));
    }
    void dwc_if(int indent, std::string_view name, const std::optional<std::string>& value) {
        if (value) dwc(indent, name, *value);
    }
    void open(int indent, std::string_view name) { line(indent, fmt::format("<{}:{}>", prefix_, name)); }
    void close(int indent, std::string_view name) { line(indent, fmt::format("</{}:{}>", prefix_, name)); }

private:
    std::string& out_;
    std::string_view prefix_;
};

void render_taxon(Lines& l, std::string_view prefix, const TaxonRecord& t) {
    l.line(12, "<rdf:li rdf:parseType=\"Resource\">");
    l.dwc(14, "scientificName", t.scientificName);
    l.dwc(14, "taxonRank", t.rank);
    if (t.vernacular) {
        const std::string name = esc(t.vernacular->name);
        // With lang "fr" the Alt holds the same name twice, first as x-default and then as fr. An
        // empty or x-default language gives a single item, so no language appears twice.
        std::string items = fmt::format("<rdf:li xml:lang=\"x-default\">{}</rdf:li>", name);
        if (!t.vernacular->lang.empty() && t.vernacular->lang != "x-default")
            items += fmt::format("<rdf:li xml:lang=\"{}\">{}</rdf:li>", esc(t.vernacular->lang), name);
        // The items are finished markup with the name already escaped; dwc() would escape their
        // angle brackets too.
        l.line(14, fmt::format("<dwc:vernacularName><rdf:Alt>{}</rdf:Alt></dwc:vernacularName>", items));
    }
    l.dwc_if(14, "kingdom", t.kingdom);
    l.dwc_if(14, "phylum", t.phylum);
    l.dwc_if(14, "class", t.class_);
    l.dwc_if(14, "order", t.order);
    l.dwc_if(14, "family", t.family);
    l.dwc_if(14, "genus", t.genus);
    l.dwc_if(14, "specificEpithet", t.specificEpithet);
    l.dwc_if(14, "infraspecificEpithet", t.infraspecificEpithet);
    l.own_if(14, "TaxonId", t.taxonId);
    if (!t.externalIds.empty()) {
        std::string ids;
        for (const std::string& id : t.externalIds) ids += fmt::format("<rdf:li>{}</rdf:li>", esc(id));
        l.line(14, fmt::format("<{0}:ExternalIds><rdf:Bag>{1}</rdf:Bag></{0}:ExternalIds>", prefix, ids));
    }
    l.own_f32(14, "Confidence", t.confidence);
    l.line(12, "</rdf:li>");
}

void render_detection(Lines& l, std::string_view prefix, const DetectionRecord& d) {
    l.line(8, "<rdf:li rdf:parseType=\"Resource\">");
    l.own(8, "DetectionId", d.detection_id);
    l.own(8, "Status", status_text(d.status));
    // Built by hand because own() would escape the nested tags. Coordinates get four decimals, so
    // an x of 0.25 reads 0.2500.
    l.line(8, fmt::format("<{0}:Area rdf:parseType=\"Resource\"><{0}:X>{1}</{0}:X><{0}:Y>{2}</{0}:Y>"
                          "<{0}:W>{3}</{0}:W><{0}:H>{4}</{0}:H></{0}:Area>",
                          prefix, format_f32(d.area.x), format_f32(d.area.y), format_f32(d.area.w),
                          format_f32(d.area.h)));
    l.own_f32(8, "DetectionConfidence", d.detection_confidence);
    l.own_f32(8, "FocusScore", d.focus_score);
    l.own_if(8, "FocusLabel", d.focus_label);
    l.own_f32(8, "Aesthetics", d.aesthetics);
    // No taxa means no Taxa element at all, rather than an empty Bag.
    if (!d.taxa.empty()) {
        l.open(8, "Taxa");
        l.line(10, "<rdf:Bag>");
        for (const TaxonRecord& t : d.taxa) render_taxon(l, prefix, t);
        l.line(10, "</rdf:Bag>");
        l.close(8, "Taxa");
    }
    l.line(8, "</rdf:li>");
}

}  // namespace

void to_json(nlohmann::json& j, const TaxonRecord& t) {
    j = nlohmann::json::object();
    j["scientificName"] = t.scientificName;
    // The JSON key is "rank", while the XML element for the same field is taxonRank.
    j["rank"] = t.rank;
    j["vernacular"] = t.vernacular ? nlohmann::json{{"lang", t.vernacular->lang}, {"name", t.vernacular->name}}
                                   : nlohmann::json();
    j["kingdom"] = opt_text(t.kingdom);
    j["phylum"] = opt_text(t.phylum);
    j["class"] = opt_text(t.class_);
    j["order"] = opt_text(t.order);
    j["family"] = opt_text(t.family);
    j["genus"] = opt_text(t.genus);
    j["specificEpithet"] = opt_text(t.specificEpithet);
    j["infraspecificEpithet"] = opt_text(t.infraspecificEpithet);
    j["taxonId"] = opt_text(t.taxonId);
    j["externalIds"] = t.externalIds;
    // JSON has no NaN or infinity, so such a confidence becomes null like a missing one.
    j["confidence"] = t.confidence && std::isfinite(*t.confidence) ? nlohmann::json(static_cast<double>(*t.confidence))
                                                                  : nlohmann::json();
}

std::string_view status_text(DetectionStatus s) {
    switch (s) {
        case DetectionStatus::Validated: return "validated";
        case DetectionStatus::BestMatch: return "bestMatch";
        case DetectionStatus::Rejected: return "rejected";
    }
    // Reached only by a value outside the three enumerators. With no default case in the switch,
    // compilers can warn when a new enumerator is not handled.
    return "bestMatch";
}

std::string esc(std::string_view s) { return xmp::escape_xml(s); }

// Writes a decimal point whatever the locale: 0.5 gives 0.5000, and 0.03125, an exact tie, gives
// 0.0312.
std::string format_f32(float v) {
    // The widening is exact, and the fixed-precision conversion rounds the
    // exact binary value (ties to even), so no decimal detour of the float
    // can round twice.
    char buf[64];
    // A sign, 39 digits, the point and 4 decimals take 45 characters, which fits the buffer.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 4);
    if (ec != std::errc()) return "0.0000";  // cannot happen: a float has at most 39 integer digits
    return std::string(buf, end);
}

std::string render(const AnalysisDoc& doc, std::string_view prefix) {
    std::string out;
    out.reserve(1024 + doc.detections.size() * 1024);
    Lines l(out, prefix);
    // Declares dwc for everything nested below. The rdf prefix and `prefix` are used without a
    // declaration, so the packet around the block must declare both.
    l.line(0, fmt::format("<{}:Analysis rdf:parseType=\"Resource\" xmlns:dwc=\"{}\">", prefix, kNsDwc));
    l.own(4, "SchemaVersion", std::string_view("1.0"));
    l.own_if(4, "PhotoId", doc.photo_id);
    l.own_if(4, "InstallId", doc.install_id);
    l.own(4, "AppVersion", doc.app_version);
    l.own_if(4, "DetectorModel", doc.detector_model);
    l.own_if(4, "SpeciesModel", doc.species_model);
    l.own_if(4, "AnalysisDate", doc.analysis_date);
    l.own(4, "AreaFrame", doc.area_frame.value_or("oriented"));
    l.own(4, "DetectionCount", fmt::format("{}", doc.detection_count));
    // Counts the detections in this output, while DetectionCount is copied from the document. If
    // compact drops 3 of 12 detections, a detection_count of 12 stays and this becomes 9.
    l.own(4, "WrittenCount", fmt::format("{}", doc.detections.size()));
    l.own_if(4, "SpeciesSummary", doc.species_summary);
    l.own_if(4, "CommonNameSummary", doc.common_name_summary);
    if (!doc.detections.empty()) {
        l.open(4, "Detections");
        l.line(6, "<rdf:Bag>");
        for (const DetectionRecord& d : doc.detections) render_detection(l, prefix, d);
        l.line(6, "</rdf:Bag>");
        l.close(4, "Detections");
    }
    // No line feed follows, unlike after the lines above, so later text starts right behind the
    // closing tag.
    out += fmt::format("   </{}:Analysis>", prefix);
    return out;
}

// Removes detail in stages and stops as soon as `other_bytes` plus the rendered size is at most
// kCompactLimit. Validated detections are never removed, and `doc` itself stays unchanged.
AnalysisDoc compact(const AnalysisDoc& doc, std::string_view prefix, std::size_t other_bytes) {
    AnalysisDoc copy = doc;
    const auto fits = [&] { return other_bytes + render(copy, prefix).size() <= kCompactLimit; };
    if (fits()) return copy;

    // The first taxon of each detection survives, so the order of `taxa` decides what is kept.
    for (DetectionRecord& d : copy.detections)
        if (d.taxa.size() > 1) d.taxa.resize(1);
    if (fits()) return copy;

    auto& dets = copy.detections;
    // Rejected detections go one at a time from the front, measured after each, so that no more
    // are lost than needed. erase invalidates iterators, hence a new search each round.
    while (true) {
        const auto it = std::find_if(dets.begin(), dets.end(),
                                     [](const DetectionRecord& d) { return d.status == DetectionStatus::Rejected; });
        if (it == dets.end()) break;
        dets.erase(it);
        if (fits()) return copy;
    }
    // Best matches go next, lowest confidence first, a missing confidence counting as 0.
    // Confidences 0.9, 0.4, none and 0.4 leave in the order none, first 0.4, second 0.4, 0.9.
    while (true) {
        auto lowest = dets.end();
        for (auto it = dets.begin(); it != dets.end(); ++it) {
            if (it->status != DetectionStatus::BestMatch) continue;
            // Strictly lower only, so the earliest of equal confidences goes first.
            if (lowest == dets.end() || it->detection_confidence.value_or(0) < lowest->detection_confidence.value_or(0))
                lowest = it;
        }
        if (lowest == dets.end()) break;
        dets.erase(lowest);
        if (fits()) return copy;
    }
    // No rejected or best-match detection is left by now. The external ids are the last thing
    // given up, and the copy is returned without another measurement, so it may still be above the
    // limit.
    for (DetectionRecord& d : dets)
        for (TaxonRecord& t : d.taxa) t.externalIds.clear();
    return copy;
}

}  // namespace quillo_core::analysis_block
