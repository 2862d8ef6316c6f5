/*
 * Edits the program's own parts of an XMP packet as text: keyword paths, their leaves in
 * dc:subject, the written-field records and the analysis block. Functions take a packet and return
 * a new one or a value read from it, and touch no file. A keyword edit first cleans the names,
 * then rewrites the path list, and last calls reconcile_lineage_leaves, which reads the paths back
 * from the changed packet; that order matters, because a leaf counts only once its path is in the
 * list. The LineageLeaves list in the packet is the memory between calls: it tells leaves added
 * here from keywords that were in dc:subject already.
 */
#include "core/metadata/xmp/own_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/metadata/xmp/packet.h"
#include "core/text/text.h"

namespace quillo_core::xmp {

namespace {

constexpr std::string_view kHier = "lr:hierarchicalSubject";
constexpr std::string_view kSubject = "dc:subject";

std::string own_tag(std::string_view prefix, std::string_view local) { return fmt::format("{}:{}", prefix, local); }

// {"Places", "Italy"} becomes "Places|Italy"; an empty lineage gives an empty string. Names are
// not escaped, so a bar inside a name reads as a further rank.
std::string join_path(const Lineage& lineage) {
    std::string out;
    for (std::size_t i = 0; i < lineage.size(); ++i) {
        if (i) out += '|';
        out += lineage[i];
    }
    return out;
}

// "Places|Italy" gives "Italy", and an item without a bar is its own leaf. The result is a view
// into the item and must not outlive it.
std::string_view leaf_of(std::string_view item) {
    const std::size_t bar = item.rfind('|');
    return bar == std::string_view::npos ? item : item.substr(bar + 1);
}

std::string_view first_segment_of(std::string_view item) { return item.substr(0, item.find('|')); }

bool contains(std::span<const std::string> list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Compares whole segments, case included: "Italy" is a segment of "Places|Italy|Rome", but "Ital"
// is not.
bool is_segment_of(std::string_view item, std::string_view name) {
    std::size_t at = 0;
    while (true) {
        const std::size_t bar = item.find('|', at);
        if (item.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at) == name) return true;
        if (bar == std::string_view::npos) return false;
        at = bar + 1;
    }
}

// Whether `item`, lower-cased, equals the lower-cased path or is one of its
// ancestors.
bool same_or_ancestor(std::string_view item, std::string_view lower_path) {
    // The bar test keeps a mere text prefix from passing as an ancestor: "places" is one of
    // "places|italy", while "place" is followed by "s" and is not. The caller lower-cases the
    // path, this function only the item.
    const std::string li = taxonomy::unicode_lower(item);
    return li == lower_path || (lower_path.size() > li.size() && lower_path.starts_with(li) && lower_path[li.size()] == '|');
}

// A name exactly as it will read back from the packet: the characters XML
// forbids never reach it, so comparisons must not see them either.
Lineage clean(const Lineage& lineage) {
    Lineage out;
    out.reserve(lineage.size());
    for (const std::string& name : lineage) out.push_back(drop_xml_forbidden(name));
    return out;
}

std::string set_list(std::string_view packet, std::string_view tag, std::string_view decl,
                     std::span<const std::string> items) {
    return set_tag_in_packet(packet, tag, decl, items.empty() ? std::string() : list_block(tag, items));
}

std::string set_hierarchical(std::string_view packet, std::span<const std::string> items) {
    return set_list(packet, kHier, kDeclLr, items);
}

}  // namespace

// --- Written records --------------------------------------------------------

std::vector<WrittenField> parse_written(std::string_view packet) {
    // A missing element, or one without its end tag, gives an empty list rather than an error.
    std::vector<WrittenField> out;
    const std::string prefix = quillo_prefix(packet);
    const std::string tag = own_tag(prefix, "Written");
    const auto start = find_start_tag(packet, tag);
    if (!start) return out;
    const std::size_t end = packet.find(fmt::format("</{}>", tag), *start);
    if (end == std::string_view::npos) return out;
    const std::string_view region = packet.substr(*start, end - *start);

    const std::string t_field = own_tag(prefix, "Field"), t_value = own_tag(prefix, "Value"),
                      t_lang = own_tag(prefix, "Lang"), t_mode = own_tag(prefix, "Mode"),
                      t_template = own_tag(prefix, "TemplateId"), t_at = own_tag(prefix, "WrittenAt"),
                      t_run = own_tag(prefix, "RunId");
    constexpr std::string_view kLi = "<rdf:li";
    std::size_t from = 0;
    // The region is cut at each "<rdf:li", so a piece runs from one item's start to the next. The
    // first piece is the text before the first item; it holds no Field and is passed over. From
    // then on the search starts past the item's own opening text, or it would find the same item
    // again and never advance.
    while (from <= region.size()) {
        const std::size_t next = region.find(kLi, from + (from == 0 ? 0 : kLi.size()));
        const std::string_view piece = region.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
        if (auto field = parse_field_str(piece, t_field)) {
            WrittenField r;
            r.field = std::move(*field);
            // Only Field is required. A missing Value, WrittenAt or RunId reads as empty text,
            // while Lang and TemplateId stay unset, so their absence remains distinguishable.
            r.value = parse_field_str(piece, t_value).value_or("");
            r.lang = parse_field_str(piece, t_lang);
            r.mode = WriteMode::from_text(parse_field_str(piece, t_mode).value_or(""));
            r.template_id = parse_field_str(piece, t_template);
            r.written_at = parse_field_str(piece, t_at).value_or("");
            r.run_id = parse_field_str(piece, t_run).value_or("");
            out.push_back(std::move(r));
        }
        if (next == std::string_view::npos) break;
        from = next;
    }
    return out;
}

// The field name is the key. A known field is replaced where it stands, so the order of the
// records is kept; a new one goes to the end.
void upsert_written(std::vector<WrittenField>& records, const WrittenField& record) {
    for (WrittenField& r : records)
        if (r.field == record.field) {
            r = record;
            return;
        }
    records.push_back(record);
}

// The counterpart of parse_written, which looks children up by tag name and so does not depend on
// their order here. It does depend on each record opening with its own "<rdf:li". Unset Lang and
// TemplateId get no line at all, since an empty element would not say the same as a missing one.
std::string written_block(std::string_view prefix, std::span<const WrittenField> records) {
    const auto field_line = [&](std::string_view local, std::string_view value) {
        return fmt::format("      <{0}:{1}>{2}</{0}:{1}>\n", prefix, local, escape_xml(value));
    };
    std::string out = fmt::format("<{}:Written>\n    <rdf:Bag>\n", prefix);
    for (const WrittenField& r : records) {
        out += "     <rdf:li rdf:parseType=\"Resource\">\n";
        out += field_line("Field", r.field);
        out += field_line("Value", r.value);
        if (r.lang) out += field_line("Lang", *r.lang);
        out += field_line("Mode", r.mode.text());
        if (r.template_id) out += field_line("TemplateId", *r.template_id);
        out += field_line("WrittenAt", r.written_at);
        out += field_line("RunId", r.run_id);
        out += "     </rdf:li>\n";
    }
    out += fmt::format("    </rdf:Bag>\n   </{}:Written>", prefix);
    return out;
}

// Replaces the whole list, so a caller changing one record reads the list with parse_written,
// applies upsert_written and passes all records back.
std::string set_written_in_packet(std::string_view packet, std::span<const WrittenField> records) {
    const std::string prefix = quillo_prefix(packet);
    return set_tag_in_packet(packet, own_tag(prefix, "Written"), quillo_decl(prefix),
                             records.empty() ? std::string() : written_block(prefix, records));
}

// --- Lineages -----------------------------------------------------------------

std::string edit_lineage_in_packet(std::string_view packet, bool remove, const Lineage& raw_lineage,
                                   std::string_view raw_root) {
    // Names are cleaned before any comparison, because the packet's items can only hold the
    // cleaned form.
    const Lineage lineage = clean(raw_lineage);
    const std::string root = drop_xml_forbidden(taxonomy::trim_unicode(raw_root));

    const std::vector<std::string> old_items = bag_items(packet, kHier);
    std::vector<std::string> items;
    std::vector<std::string> removed;
    // This case must come first: the removal branch below reads lineage.front(), which an empty
    // lineage does not have.
    if (lineage.empty()) {
        items = old_items;
    } else if (!remove) {
        // Adding "Places|Italy|Rome" drops "Places|Italy" and "places", which the longer path
        // implies, and keeps "Places|Italy|Milan". A path already there in other letter case is
        // dropped too, so the new spelling replaces it at the end of the list.
        const std::string path = join_path(lineage);
        const std::string lower_path = taxonomy::unicode_lower(path);
        for (const std::string& item : old_items)
            if (!same_or_ancestor(item, lower_path)) items.push_back(item);
        items.push_back(path);
    } else {
        // Only the program's own paths may go: those under the root, or,
        // with no root configured, under the lineage's own first name (a
        // photographer's "Trips|Robin" is neither), and single-segment items.
        const std::string confine = (root.empty() ? lineage.front() : root) + "|";
        // An item goes when its last segment is any rank of the lineage, in any letter case, and
        // it passes the confinement, which is case-sensitive. With root "Places" and lineage
        // Places, Italy, Rome, the items "Places|Italy|Rome", "Places|Italy" and "rome" go, while
        // "Places|Italy|Milan" and "Trips|Rome" stay.
        std::vector<std::string> lower_names;
        for (const std::string& n : lineage) lower_names.push_back(taxonomy::unicode_lower(n));
        for (const std::string& item : old_items) {
            const bool ours = item.find('|') == std::string::npos || item.starts_with(confine);
            const bool named = contains(lower_names, taxonomy::unicode_lower(leaf_of(item)));
            if (ours && named)
                removed.push_back(item);
            else
                items.push_back(item);
        }
    }

    // Written on every call, so a list another application laid out
    // differently comes out in the one layout.
    std::string out = set_hierarchical(packet, items);

    // Only the last name is offered to dc:subject; the upper ranks live in the path list alone.
    // The list is already written into `out`, as the reconciling needs.
    if (!remove) {
        if (lineage.empty()) return reconcile_lineage_leaves(out, {});
        const std::string leaf = lineage.back();
        return reconcile_lineage_leaves(out, std::span<const std::string>(&leaf, 1));
    }

    // Applications that flatten hierarchies leave every rank of a removed
    // path in dc:subject; those no remaining path uses go with it.
    const std::vector<std::string> subjects = bag_items(out, kSubject);
    // Flattening is assumed only when the lineage's first name is itself a subject and a path of
    // several ranks starting with it was removed just now. Otherwise a subject that merely shares
    // a rank's name is left to the reconciling.
    const bool flattened =
        !lineage.empty() && contains(subjects, lineage.front()) &&
        std::any_of(removed.begin(), removed.end(), [&](const std::string& item) {
            return item.find('|') != std::string::npos && first_segment_of(item) == lineage.front();
        });
    if (flattened) {
        std::vector<std::string> kept;
        for (const std::string& s : subjects) {
            // With "Places|Italy|Rome" removed and "Places|France" remaining, the subjects Italy
            // and Rome go, but Places stays because a remaining path still uses it.
            const bool drop = contains(lineage, s) && std::none_of(items.begin(), items.end(), [&](const std::string& it) {
                                  return is_segment_of(it, s);
                              });
            if (!drop) kept.push_back(s);
        }
        if (kept != subjects) out = set_dc_subject_in_packet(out, kept);
    }
    // Run last, on the shortened path list, so recorded leaves that no longer end any path leave
    // dc:subject as well.
    return reconcile_lineage_leaves(out, {});
}

// Tells whether the text edits can work on this packet: none means they can, otherwise the text is
// a reason that completes a message to the user.
std::optional<std::string> keyword_lists_flaw(std::string_view packet) {
    const std::size_t rdf_end = packet.find("</rdf:RDF>");
    if (rdf_end == std::string_view::npos || packet.rfind("<rdf:RDF", rdf_end) == std::string_view::npos)
        return std::string("it holds no complete rdf:RDF element");
    // A new property goes in just before that end tag: inside a comment
    // that never closes before it, no reader would see it.
    if (const std::size_t open = packet.rfind("<!--", rdf_end);
        open != std::string_view::npos && packet.find("-->", open) > rdf_end)
        return std::string("its rdf:RDF end tag lies inside a comment");
    const std::string leaves = own_tag(quillo_prefix(packet), "LineageLeaves");
    for (const std::string_view name : {kSubject, kHier, std::string_view(leaves)}) {
        const auto start = find_start_tag(packet, name);
        // A list that is not there is no flaw, as an edit can add it.
        if (!start) continue;
        const std::size_t end = packet.find(fmt::format("</{}>", name), *start);
        if (end == std::string_view::npos) {
            // Without an end tag the element is still whole if its start tag closes itself, as in
            // "<dc:subject/>": the character before the first ">" is then a slash.
            const std::size_t gt = packet.find('>', *start);
            if (gt != std::string_view::npos && packet[gt - 1] == '/') continue;
            return fmt::format("its {} element never ends", name);
        }
        // The items as the list reader finds them, before unescaping.
        const std::string_view region = packet.substr(*start, end - *start);
        for (std::size_t at = 0;;) {
            const std::size_t li = region.find("<rdf:li", at);
            if (li == std::string_view::npos) break;
            const std::size_t gt = region.find('>', li);
            if (gt == std::string_view::npos) break;
            const std::size_t close = region.find("</rdf:li>", gt);
            if (close == std::string_view::npos) break;
            // A raw "<" between an item's tags means a child element or a comment, which rewriting
            // the list as plain names would lose. An escaped "&lt;" contains no such character and
            // passes.
            if (region.substr(gt + 1, close - gt - 1).find('<') != std::string_view::npos)
                return fmt::format("an item of its {} holds markup", name);
            // Nine is the length of "</rdf:li>", so the next search starts right after this item.
            at = close + 9;
        }
    }
    return std::nullopt;
}

bool packet_holds_lineage(std::string_view packet, const Lineage& lineage) {
    // The list reader trims its items, and skips an empty one.
    const std::string path(taxonomy::trim_unicode(join_path(clean(lineage))));
    // An empty path counts as held, since there is nothing to look for. Otherwise the match is
    // exact, letter case included, so this confirms that an addition reads back as it was meant.
    return path.empty() || contains(bag_items(packet, kHier), path);
}

// Goes through the ordinary addition, so a new packet gets the same path list, subject and leaf
// record as an edited one. The root is empty because additions do not use it.
std::string fresh_lineage_packet(const Lineage& lineage) {
    return edit_lineage_in_packet(empty_packet(), false, lineage, "");
}

// No result means there is nothing to write: a removal, or an empty lineage, never creates a
// packet. `add` is the reverse of the `remove` flag that edit_lineage_in_packet takes.
std::optional<std::string> edit_lineage_packet_jpeg(const std::optional<std::string>& packet, bool add,
                                                    const Lineage& lineage, std::string_view root) {
    if (!packet) {
        if (add && !lineage.empty()) return fresh_lineage_packet(lineage);
        return std::nullopt;
    }
    return edit_lineage_in_packet(*packet, !add, lineage, root);
}

std::string set_lineages_in_packet(std::string_view packet, std::span<const Lineage> raw_lineages,
                                   std::string_view raw_root) {
    const std::string root = drop_xml_forbidden(raw_root);
    std::vector<std::string> paths, lower_paths, leaves;
    for (const Lineage& raw : raw_lineages) {
        const Lineage lineage = clean(raw);
        // An empty lineage has no path and no leaf.
        if (lineage.empty()) continue;
        paths.push_back(join_path(lineage));
        lower_paths.push_back(taxonomy::unicode_lower(paths.back()));
        leaves.push_back(lineage.back());
    }
    // The given lineages replace everything under the root. With root "Places", the items
    // "Places", "Places|Italy" and "Trips|Robin", and the new path "Places|Japan", the result is
    // "Trips|Robin", "Places|Japan". Without a root, an old item goes only when it equals a new
    // path or is an ancestor of one.
    std::vector<std::string> items;
    const std::string under_root = root + "|";
    for (const std::string& item : bag_items(packet, kHier)) {
        if (!root.empty() && (item == root || item.starts_with(under_root))) continue;
        if (std::any_of(lower_paths.begin(), lower_paths.end(),
                        [&](const std::string& lp) { return same_or_ancestor(item, lp); }))
            continue;
        items.push_back(item);
    }
    items.insert(items.end(), paths.begin(), paths.end());
    return reconcile_lineage_leaves(set_hierarchical(packet, items), leaves);
}

std::string rewrite_lineages_in_packet(std::string_view packet, std::span<const Lineage> raw_lineages,
                                       std::span<const std::string> roots,
                                       const keyword_rewrite::QuilloShapes& shapes) {
    std::vector<Lineage> lineages;
    std::vector<std::string> leaves;
    for (const Lineage& raw : raw_lineages) {
        lineages.push_back(clean(raw));
        // Empty lineages still go to rewrite_paths, but they have no last name to offer as a leaf.
        if (!lineages.back().empty()) leaves.push_back(lineages.back().back());
    }
    const std::vector<std::string> items = bag_items(packet, kHier);
    const std::vector<std::string> rewritten = keyword_rewrite::rewrite_paths(items, lineages, roots, shapes);
    // When the paths come out the same, the list is not written again and keeps its present
    // layout, unlike in edit_lineage_in_packet. The leaves are reconciled all the same, since
    // dc:subject may have changed on its own.
    if (rewritten == items) return reconcile_lineage_leaves(packet, leaves);
    return reconcile_lineage_leaves(set_hierarchical(packet, rewritten), leaves);
}

// Brings dc:subject and the leaf record in line with the path list, which must already be in its
// final state. Only recorded leaves are ever taken out of dc:subject, so keywords from elsewhere
// survive. With the path "Places|Italy|Rome", the record Rome, Milan and the subjects Rome, Milan,
// Sunset, Milan leaves both lists and Sunset stays.
std::string reconcile_lineage_leaves(std::string_view packet, std::span<const std::string> raw_new_leaves) {
    const std::string prefix = quillo_prefix(packet);
    const std::string leaves_tag = own_tag(prefix, "LineageLeaves");

    std::vector<std::string> path_leaves;
    for (const std::string& item : bag_items(packet, kHier)) path_leaves.emplace_back(leaf_of(item));
    const std::vector<std::string> recorded_read = bag_items(packet, leaves_tag);
    const std::vector<std::string> subjects_read = bag_items(packet, kSubject);

    std::vector<std::string> recorded, subjects = subjects_read;
    for (const std::string& leaf : recorded_read) {
        // A recorded leaf stays recorded while some path ends in it, whichever path that is; once
        // none does, all its copies in dc:subject go.
        if (contains(path_leaves, leaf)) {
            recorded.push_back(leaf);
        } else {
            std::erase(subjects, leaf);
        }
    }
    for (const std::string& raw : raw_new_leaves) {
        const std::string leaf = drop_xml_forbidden(raw);
        // A name already in dc:subject is not recorded as ours. If Rome was there before its path
        // was added, this function will not take it out when the path goes.
        if (leaf.empty() || !contains(path_leaves, leaf) || contains(subjects, leaf)) continue;
        subjects.push_back(leaf);
        if (!contains(recorded, leaf)) recorded.push_back(leaf);
    }
    // A recorded leaf whose path remains is put back if something else dropped it from dc:subject.
    for (const std::string& leaf : recorded)
        if (!contains(subjects, leaf)) subjects.push_back(leaf);

    std::string out(packet);
    // Each list is written only if it changed, so a packet already in step comes back byte for
    // byte and causes no needless file write.
    if (subjects != subjects_read) out = set_list(out, kSubject, kDeclDc, subjects);
    if (recorded != recorded_read) out = set_list(out, leaves_tag, quillo_decl(prefix), recorded);
    return out;
}

std::string reconcile_lineage_leaves_in_packet(std::string_view packet) { return reconcile_lineage_leaves(packet, {}); }

// --- Analysis block -------------------------------------------------------------

std::string set_analysis_in_packet(std::string_view packet, const std::optional<analysis_block::AnalysisDoc>& doc) {
    const std::string prefix = quillo_prefix(packet);
    return set_tag_in_packet(packet, own_tag(prefix, "Analysis"), quillo_decl(prefix),
                             doc ? analysis_block::render(*doc, prefix) : std::string());
}

// Returns the block as it stands in the packet, both tags included and nothing unescaped. An
// element without its end tag counts as no block.
std::optional<std::string> analysis_block_in_packet(std::string_view packet) {
    const std::string tag = own_tag(quillo_prefix(packet), "Analysis");
    const std::size_t start = packet.find("<" + tag);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string close = fmt::format("</{}>", tag);
    const std::size_t end = packet.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(packet.substr(start, end + close.size() - start));
}

}  // namespace quillo_core::xmp
