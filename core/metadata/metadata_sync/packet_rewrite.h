// One photo's template-driven metadata applied to its XMP packet in memory:
// the keyword edits a batch worker deferred, the photographer's values held
// only in the file's IIM block or in a PhotoLab sidecar, the title,
// description, headline and keywords from the user's templates, the place,
// the analysis block and the program's own write records.
//
// Text fields keep what the photographer typed unless the field's mode says
// otherwise; the keywords keep every keyword the program did not write; the
// place properties are replaced. Every value written is recorded in the
// packet, so that the next run can tell the program's text from the
// photographer's. A run over unchanged facts reports nothing changed, which
// is what keeps files and their modification times untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/analysis_block/analysis_block.h"
#include "core/metadata/file_target/meta_target.h"
#include "core/metadata/iptc/iim.h"
#include "core/metadata/metadata_sync/deferred_lineages.h"
#include "core/metadata/metadata_sync/location_facts.h"
#include "core/metadata/metadata_sync/meta_settings.h"
#include "core/metadata/metadata_sync/templates.h"

namespace quillo_core::metadata_sync {

// A JPEG's packet, its analysis block and 400 bytes of segment overhead
// must stay within this many bytes to fit one APP1 segment.
inline constexpr std::size_t kJpegSegmentOverhead = 400;

struct PacketRewriteInput {
    std::string lr_id;  // for the log lines
    MetaTarget::Kind target = MetaTarget::Kind::Sidecar;
    // This file's edits taken from the thread's deferral list, in order.
    std::vector<DeferredLineage> deferred;
    // The photographer's values from the file's IIM block and from a
    // PhotoLab sidecar (no keywords from the latter).
    std::optional<iptc::IimFields> iim;
    std::optional<iptc::IimFields> photolab;
    // The fields to write, with their templates and policies.
    std::vector<MetaField> fields;
    std::string keywords_global_template;
    std::map<std::string, std::string> fallbacks;
    PhotoFacts facts;
    // The facts in the keyword language, when it differs from the names'.
    std::optional<PhotoFacts> keyword_facts;
    // The place, when place properties are written at all.
    std::optional<LocationFacts> location;
    std::optional<analysis_block::AnalysisDoc> analysis;
    // One time and one run id for every record of this run.
    std::string written_at;
    std::string run_id;
};

struct PacketRewrite {
    std::string packet;
    // Something besides the deferred edits changed: the packet is to be
    // written with its records.
    bool dirty = false;
    // The deferred edits changed the packet.
    bool lineage_changed = false;
    // A deferred addition the packet did not take: the packet is not to be
    // written, or the file would be reported as holding what it lacks.
    bool lineage_missed = false;
    // Fields left intact and blocks left out, one line each, for the log.
    std::vector<std::string> notes;
    // The text values of the file's IIM block that stay as they are: those
    // of the fields this run did not set or take out. The packet's value of
    // such a field is the photographer's (or an earlier run's), and where
    // the block holds another one, that one is the photographer's too.
    iptc::IimKeep iim_keep = iptc::IimKeep::texts();
};

// Applies, in order: the deferred lineage edits, the IIM and PhotoLab
// imports, title, description, headline, keywords (bag, then lineage
// leaves), latitude, longitude, country, country code and the analysis
// block; the write records are set in the packet only when it is dirty.
// The analysis block of a JPEG is compacted to fit one segment beside the
// rest of the packet; one that still does not fit is left out (and a block
// from an earlier run taken out), so that the file can still be written.
PacketRewrite rewrite_packet(std::string packet, const PacketRewriteInput& in);

}  // namespace quillo_core::metadata_sync
