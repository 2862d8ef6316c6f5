#include "core/metadata/metadata_sync/packet_rewrite.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/metadata/metadata_sync/keyword_list.h"
#include "core/metadata/metadata_sync/write_plan.h"
#include "core/metadata/metadata_sync/written_keywords.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/text/text.h"

namespace quillo_core::metadata_sync {

namespace {

namespace ab = analysis_block;
using xmp::WrittenField;

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::optional<WrittenField> record_of(const std::vector<WrittenField>& records, std::string_view field) {
    for (const WrittenField& r : records)
        if (r.field == field) return r;
    return std::nullopt;
}

void drop_record(std::vector<WrittenField>& records, std::string_view field) {
    std::erase_if(records, [&](const WrittenField& r) { return r.field == field; });
}

std::string trimmed(std::string_view s) { return std::string(taxonomy::trim_unicode(s)); }

std::string reason_text(const ConflictReason& r) {
    const std::string quoted = nlohmann::json(r.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    switch (r.kind) {
        case ConflictReason::Kind::ForeignContent: return fmt::format("ForeignContent {{ current: {} }}", quoted);
        case ConflictReason::Kind::UnknownPreviousMode:
            return fmt::format("UnknownPreviousMode {{ mode: {} }}", quoted);
        case ConflictReason::Kind::AppendedWithoutExcision: break;
    }
    return "AppendedWithoutExcision";
}

struct Run {
    const PacketRewriteInput& in;
    std::string packet;
    std::vector<WrittenField> records;
    PacketRewrite out;

    void note(std::string line) { out.notes.push_back(std::move(line)); }
    void left_intact(std::string_view property, std::string_view why) {
        note(fmt::format("[quillo] sync {} {}: left intact ({})", in.lr_id, property, why));
    }

    WriteContext context(std::string field, std::optional<std::string> lang, std::string template_id) const {
        return {std::move(field), in.written_at, in.run_id, std::move(lang), std::move(template_id)};
    }

    // Title, description and headline.
    void text_field(const MetaField& row, std::string_view property, const std::string& text) {
        const bool alt = field_is_lang_alt(row.name);
        const std::optional<std::string> current = alt ? xmp::read_lang_alt_in_packet(packet, property, "x-default")
                                                       : xmp::parse_field_str(packet, property);
        const auto previous = record_of(records, property);
        const WriteContext ctx =
            context(std::string(property), alt ? std::optional<std::string>("x-default") : std::nullopt,
                    row.name + ".user");
        const FieldPlan plan = plan_field_write(current, text, *row.config.mode, previous, ctx);
        if (const auto* c = std::get_if<FieldPlan::Conflict>(&plan.decision)) {
            left_intact(property, reason_text(c->reason));
            return;
        }
        const auto* w = std::get_if<FieldPlan::Write>(&plan.decision);
        if (!w) return;
        const bool same_text = trimmed(current.value_or("")) == trimmed(w->text);
        const bool same_record =
            previous && previous->value == w->record.value && previous->mode == w->record.mode;
        if (same_text && same_record) return;
        packet = alt ? xmp::set_lang_alt_in_packet(packet, property, xmp::kDeclDc, "x-default", w->text)
                     : xmp::set_text_field_in_packet(packet, property, xmp::kDeclPhotoshop, w->text);
        xmp::upsert_written(records, w->record);
        wrote(property);
        out.dirty = true;
    }

    // A text field this run sets (or takes out) goes into the IIM block.
    void wrote(std::string_view property) {
        if (property == "dc:title") out.iim_keep.title = false;
        if (property == "dc:description") out.iim_keep.description = false;
        if (property == "photoshop:Headline") out.iim_keep.headline = false;
        if (property == "photoshop:Country") out.iim_keep.country = false;
    }

    // dc:subject: the photographer's keywords always stay; the program's own
    // stay only while the template still produces them.
    void keywords(const MetaField& row, std::string_view property, const std::vector<std::string>& fresh) {
        const xmp::WriteMode& mode = *row.config.mode;
        const std::vector<std::string> current = xmp::parse_keywords_in_packet(packet);
        const auto previous = record_of(records, property);
        const std::vector<std::string> owned =
            previous ? lr_written_keywords(previous->value) : std::vector<std::string>{};
        if (mode.kind() == xmp::WriteMode::Kind::FillIfEmpty && !current.empty()) {
            const bool all_owned =
                !owned.empty() && std::all_of(current.begin(), current.end(),
                                              [&](const std::string& k) { return contains(owned, k); });
            if (!all_owned) {
                left_intact(property, "fill if empty, the list is not empty");
                return;
            }
        }
        std::vector<std::string> kept;
        if (mode.kind() != xmp::WriteMode::Kind::Replace)
            for (const std::string& k : current)
                if (contains(fresh, k) || !contains(owned, k)) kept.push_back(k);
        std::vector<std::string> owned_now;
        for (const std::string& k : fresh) {
            if (!contains(kept, k)) {
                kept.push_back(k);
                if (!contains(owned_now, k)) owned_now.push_back(k);
            } else if (contains(owned, k) && !contains(owned_now, k)) {
                owned_now.push_back(k);
            }
        }
        if (kept != current) {
            packet = xmp::set_keywords_in_packet(packet, kept);
            out.dirty = true;
        }
        std::string reconciled = xmp::reconcile_lineage_leaves_in_packet(packet);
        if (reconciled != packet) {
            packet = std::move(reconciled);
            out.dirty = true;
        }
        const std::string value =
            nlohmann::json(owned_now).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        xmp::upsert_written(records, record(context(std::string(property), std::nullopt, "keywords.user"), value, mode));
    }

    void template_fields() {
        for (const MetaField& row : in.fields) {
            const auto property = field_xmp_property(row.name);
            if (!property || !row.config.mode) continue;
            const bool is_keywords = row.name == "keywords";
            const PhotoFacts& facts = is_keywords && in.keyword_facts ? *in.keyword_facts : in.facts;
            ResolveOptions options{"Mixed", in.fallbacks, row.config.missing, row.config.multi};
            std::optional<KeywordList> list;
            if (is_keywords)
                list = resolve_keyword_list(row.config.template_text, in.keywords_global_template, facts, options);
            const Resolution text = resolve_template(row.config.template_text, facts, options);
            if (!text.text && (!list || list->keywords.empty())) continue;
            if (is_keywords)
                keywords(row, *property, list->keywords);
            else
                text_field(row, *property, *text.text);
        }
    }

    // Place properties are the program's to replace; a value it wrote and no
    // longer has is taken out, unless the photographer changed it since.
    void place() {
        if (!in.location) return;
        for (const LocationValue& v : location_values(*in.location)) {
            const std::string current = trimmed(xmp::parse_field_str(packet, v.property).value_or(""));
            const auto previous = record_of(records, v.property);
            if (v.value) {
                if (current == *v.value && previous && previous->value == *v.value) continue;
                packet = xmp::set_text_field_in_packet(packet, v.property, v.decl, *v.value);
                xmp::upsert_written(records, record(context(std::string(v.property), std::nullopt, "location"),
                                                    *v.value, xmp::WriteMode::replace()));
                wrote(v.property);
                out.dirty = true;
            } else if (previous) {
                if (current == previous->value) {
                    packet = xmp::set_text_field_in_packet(packet, v.property, v.decl, std::nullopt);
                    wrote(v.property);
                }
                drop_record(records, v.property);
                out.dirty = true;
            }
        }
    }

    void analysis() {
        if (!in.analysis) return;
        const std::string prefix = xmp::quillo_prefix(packet);
        ab::AnalysisDoc doc = *in.analysis;
        std::optional<std::string> block;
        if (in.target == MetaTarget::Kind::Jpeg) {
            const std::size_t others = xmp::set_analysis_in_packet(packet, std::nullopt).size() + kJpegSegmentOverhead;
            doc = ab::compact(doc, prefix, others);
            std::string rendered = ab::render(doc, prefix);
            if (others + rendered.size() <= ab::kCompactLimit) block = std::move(rendered);
        } else {
            block = ab::render(doc, prefix);
        }
        const auto current = xmp::analysis_block_in_packet(packet);
        if (!block) {
            note(fmt::format("[quillo] sync {}: the analysis block does not fit the JPEG's XMP segment and is left "
                             "out",
                             in.lr_id));
            if (current) {
                packet = xmp::set_analysis_in_packet(packet, std::nullopt);
                out.dirty = true;
            }
            return;
        }
        if (current == block) return;
        packet = xmp::set_analysis_in_packet(packet, doc);
        out.dirty = true;
    }
};

}  // namespace

PacketRewrite rewrite_packet(std::string packet, const PacketRewriteInput& in) {
    Run run{in, std::move(packet), {}, {}};

    // The file's IIM values come in before this run's lineage edits: the
    // block still mirrors the packet as it was, so a keyword a deferred
    // removal takes out would otherwise come straight back from it.
    if (in.iim) run.packet = xmp::import_iim_into_packet(run.packet, *in.iim);
    if (in.photolab) {
        iptc::IimFields texts = *in.photolab;
        texts.keywords.clear();
        run.packet = xmp::import_iim_into_packet(run.packet, texts);
    }

    const std::string before_lineages = run.packet;
    for (const DeferredLineage& d : in.deferred) {
        run.packet = xmp::edit_lineage_in_packet(run.packet, !d.add, d.lineage, d.root);
        if (d.add && !xmp::packet_holds_lineage(run.packet, d.lineage)) run.out.lineage_missed = true;
    }
    run.out.lineage_changed = run.packet != before_lineages;

    run.records = xmp::parse_written(run.packet);
    run.template_fields();
    run.place();
    run.analysis();

    if (run.out.dirty) run.packet = xmp::set_written_in_packet(run.packet, run.records);
    run.out.packet = std::move(run.packet);
    return std::move(run.out);
}

}  // namespace quillo_core::metadata_sync
