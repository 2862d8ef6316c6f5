// The program's own records in a packet, and the keyword lineage editors.
//
// The program writes into files the photographer also edits elsewhere, so
// the packet itself carries the evidence of what the program wrote:
//  - keyword lineages are paths in lr:hierarchicalSubject under the root
//    keyword; removal touches only the program's paths and single-segment
//    items;
//  - each lineage's leaf goes into dc:subject only when it was not there,
//    and such leaves are recorded in quillo:LineageLeaves, so that removal
//    takes out recorded leaves and never a keyword the photographer typed;
//  - every text field written is recorded in quillo:Written (value, mode,
//    template, time), so a later write can tell whether the field still
//    holds the program's value;
//  - quillo:Analysis holds the analysis block (analysis_block.h).
// Own tags use the prefix the packet binds to the own namespace.
//
// All of these work on packet text and never fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/metadata/analysis_block/analysis_block.h"
#include "core/metadata/xmp/written_field.h"

namespace quillo_core::xmp {

using Lineage = std::vector<std::string>;  // root first, leaf last

// The records of quillo:Written in packet order (element or attribute
// form); a record without Field is skipped.
std::vector<WrittenField> parse_written(std::string_view packet);
inline std::vector<WrittenField> parse_written_packet(std::string_view packet) { return parse_written(packet); }

// Replaces the record with the same Field in place, or appends it.
void upsert_written(std::vector<WrittenField>& records, const WrittenField& record);

// The element text of quillo:Written under `prefix` (at least one record).
std::string written_block(std::string_view prefix, std::span<const WrittenField> records);

// quillo:Written set to the records; an empty list removes it.
std::string set_written_in_packet(std::string_view packet, std::span<const WrittenField> records);

// Adds or removes one lineage. Adding replaces the path's ancestors and
// case variants by the path and records a new leaf; removing takes out
// every item under the root (with an empty root: under the lineage's own
// first name) and every single-segment item whose leaf is one of the
// lineage's names, then the flat keywords that only the removed paths
// used and the recorded leaves that no path has any more.
std::string edit_lineage_in_packet(std::string_view packet, bool remove, const Lineage& lineage,
                                   std::string_view root);

// Why the text editor cannot edit the keyword lists of this packet without
// losing or garbling part of it, or none when it can. A packet with no
// complete rdf:RDF element has nowhere to take a new property (a truncated
// packet, or a text that is no XMP at all); a list item holding markup
// (nested elements, comments) would come back as one escaped keyword; a
// list whose element never ends would be duplicated rather than replaced.
std::optional<std::string> keyword_lists_flaw(std::string_view packet);

// Whether the packet holds the lineage's path in lr:hierarchicalSubject,
// exactly as the lineage editor writes it.
bool packet_holds_lineage(std::string_view packet, const Lineage& lineage);

// A new packet holding one lineage.
std::string fresh_lineage_packet(const Lineage& lineage);

// The lineage edit where a JPEG may have no packet yet: without one, adding
// a non-empty lineage gives a fresh packet and anything else gives none.
std::optional<std::string> edit_lineage_packet_jpeg(const std::optional<std::string>& packet, bool add,
                                                    const Lineage& lineage, std::string_view root);

// Replaces every path under `root` (and every ancestor or case variant of
// a new path) by the lineages' paths, keeping the photographer's others.
std::string set_lineages_in_packet(std::string_view packet, std::span<const Lineage> lineages,
                                   std::string_view root);

// After a naming change: the system's old-form paths (any root in `roots`,
// any language or detail the shapes know) replaced by the lineages' paths,
// the photographer's paths kept in place, then the leaves reconciled.
std::string rewrite_lineages_in_packet(std::string_view packet, std::span<const Lineage> lineages,
                                       std::span<const std::string> roots,
                                       const keyword_rewrite::QuilloShapes& shapes);

// Brings dc:subject and quillo:LineageLeaves in line with the paths: a
// recorded leaf no path ends in leaves both; a new leaf that some path
// ends in and dc:subject lacks is added and recorded.
std::string reconcile_lineage_leaves(std::string_view packet, std::span<const std::string> new_leaves);
std::string reconcile_lineage_leaves_in_packet(std::string_view packet);

// quillo:Analysis replaced, added, or (with no record) removed.
std::string set_analysis_in_packet(std::string_view packet, const std::optional<analysis_block::AnalysisDoc>& doc);
// The text of the quillo:Analysis element, start tag through end tag.
std::optional<std::string> analysis_block_in_packet(std::string_view packet);

}  // namespace quillo_core::xmp
