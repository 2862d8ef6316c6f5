/*
 * Compares, for each species label, the photos the database holds as validated and keyworded with
 * the photos the plug-in finds carrying that species' keywords. handle_audit_start collects the
 * database side, works out which keywords stand for which label, stores the audit and queues an
 * action. apply_audit_report then folds in each report that names this audit, and handle_audit_get
 * renders whatever state has been reached. The slot holds a single audit behind its mutex, so a
 * new start discards the previous one, and late reports for that one are refused by id.
 */
#include "app/bridge/keyword_audit.h"

#include <algorithm>

#include "app/analysis/identify_session.h"
#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/plugin_state.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/keywords/lineage.h"
#include "core/store/keyword_audit.h"
#include "core/text/text.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;
namespace kw = quillo_core::keywords;

namespace {

// The id lists of the "photos" member are cut to this many ids.
constexpr std::size_t kReportListCap = 200;

// Only cuts; the order comes from the input. Callers pass the result of difference(), so the ids
// kept are the first 200 in byte order, and the matching count member still gives the full size.
json sorted_capped(const std::vector<std::string>& ids) {
    json out = json::array();
    for (std::size_t i = 0; i < ids.size() && i < kReportListCap; ++i) out.push_back(ids[i]);
    return out;
}

// The ids in `a` that are not in `b`: {1, 2, 3} and {2, 4} give {1, 3}. std::set_difference needs
// both inputs sorted, which std::set guarantees.
std::vector<std::string> difference(const IdSet& a, const IdSet& b) {
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// A label missing on one side compares as an empty set. The find leaves the map unchanged, and the
// shared static set keeps the returned reference valid; otherwise it points into `m` and lives
// only as long as that entry.
const IdSet& set_of(const SpeciesIds& m, const std::string& label) {
    static const IdSet kEmpty;
    const auto it = m.find(label);
    return it == m.end() ? kEmpty : it->second;
}

// "audit-" and the Unix seconds; a second start within the same second
// gets "-2", "-3"…, so a late report of the audit it replaced stays stale.
std::string next_audit_id(KeywordAuditSlot& slot, std::uint64_t now) {
    // Takes slot.mu itself, so it must not be called with that mutex held. Starts at seconds 1000,
    // 1000 and 1001 give "audit-1000", "audit-1000-2" and "audit-1001".
    std::lock_guard lock(slot.mu);
    if (slot.starts_in_second > 0 && slot.last_start_second == now)
        ++slot.starts_in_second;
    else {
        slot.last_start_second = now;
        slot.starts_in_second = 1;
    }
    std::string id = "audit-" + std::to_string(now);
    if (slot.starts_in_second > 1) id += "-" + std::to_string(slot.starts_in_second);
    return id;
}

quillo_core::Result<std::optional<std::string>> decode_start(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    return extract::optional_field<std::string>(body, "species");
}

quillo_core::Result<AuditReportBody> decode_report(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    AuditReportBody b;
    b.audit_id = TRY(extract::field<std::string>(body, "audit_id"));
    b.uuids = TRY(extract::optional_list_field<std::string>(body, "uuids")).value_or(std::vector<std::string>{});
    // Missing or null hits count as an empty list, but one malformed pair refuses the whole
    // report. Decoding ends before anything is folded in, so a refused report leaves the audit
    // unchanged.
    if (auto it = body.find("hits"); it != body.end() && !it->is_null()) {
        if (!it->is_array())
            return quillo_core::fail("hits: invalid type: {}, expected a sequence", extract::detail::json_kind(*it));
        for (const json& pair : *it) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return quillo_core::fail("hits: expected a pair of texts");
            b.hits.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    b.scanned = TRY(extract::optional_field<std::uint64_t>(body, "scanned")).value_or(0);
    b.total = TRY(extract::optional_field<std::uint64_t>(body, "total")).value_or(0);
    b.done = TRY(extract::optional_field<bool>(body, "done")).value_or(false);
    b.failed = TRY(extract::optional_field<std::string>(body, "failed"));
    return b;
}

}  // namespace

std::string audit_species_label(std::string_view validated_species) {
    // With no "(" the find gives npos, and substr(0, npos) is the whole text. "Robin (Erithacus
    // rubecula)" becomes "Robin".
    const auto paren = validated_species.find('(');
    return std::string(quillo_core::taxonomy::trim_unicode(validated_species.substr(0, paren)));
}

void add_audit_keyword(std::map<std::string, std::string>& keyword_species, std::vector<std::string>& keywords,
                       const std::string& keyword, const std::string& label) {
    // Trimming serves only this test. The keyword is kept exactly as given, and hits are later
    // looked up by that exact text.
    if (quillo_core::taxonomy::trim_unicode(keyword).empty()) return;
    // A keyword shared by two labels is sent to the plug-in once, and its hits count for the label
    // added last.
    auto [it, fresh] = keyword_species.insert_or_assign(keyword, label);
    if (fresh) keywords.push_back(keyword);
}

json AuditSpeciesRow::to_json() const {
    return {{"species", species}, {"quillo", quillo}, {"lr", lr}, {"only_quillo", only_quillo}, {"only_lr", only_lr}};
}

std::vector<AuditSpeciesRow> audit_diff(const SpeciesIds& quillo_species, const SpeciesIds& lr_species) {
    // The union of both sides, so a label found on one side only still gets a row.
    std::set<std::string> labels;
    for (const auto& [label, _] : quillo_species) labels.insert(label);
    for (const auto& [label, _] : lr_species) labels.insert(label);
    std::vector<AuditSpeciesRow> rows;
    for (const auto& label : labels) {
        const IdSet& q = set_of(quillo_species, label);
        const IdSet& l = set_of(lr_species, label);
        rows.push_back(AuditSpeciesRow{label, difference(q, l), difference(l, q), q.size(), l.size()});
    }
    return rows;
}

json audit_report(const KeywordAudit& a) {
    json photos = {{"inLightroom", a.lr_photos.size()}, {"knownToQuillo", a.known_photos.size()}};
    // Until the audit is done, photos not yet reported would look missing from Lightroom, so these
    // members are null rather than a misleading number.
    if (a.done) {
        const auto unknown = difference(a.lr_photos, a.known_photos);
        const auto missing = difference(a.known_photos, a.lr_photos);
        photos["unknownToQuilloCount"] = unknown.size();
        photos["unknownToQuillo"] = sorted_capped(unknown);
        photos["missingFromLightroomCount"] = missing.size();
        photos["missingFromLightroom"] = sorted_capped(missing);
    } else {
        for (const char* k : {"unknownToQuilloCount", "unknownToQuillo", "missingFromLightroomCount",
                              "missingFromLightroom"})
            photos[k] = nullptr;
    }
    const auto rows = audit_diff(a.quillo_species, a.lr_species);
    json divergent = json::array();
    json counts = json::array();
    for (const auto& row : rows) {
        counts.push_back({{"species", row.species}, {"quillo", row.quillo}, {"lr", row.lr}});
        // "counts" lists every label, "divergent" only those whose sets differ. Equal counts can
        // still diverge: {a, b} against {b, c} is 2 and 2, with a and c each on one side only.
        if (!row.divergent()) continue;
        // Narrows only_lr to photos absent from the known set, which separates photos the
        // application has no record of from known photos it did not count under this label.
        json unknown = json::array();
        for (const auto& id : row.only_lr)
            if (!a.known_photos.contains(id)) unknown.push_back(id);
        json entry = row.to_json();
        entry["only_lr_unknown_to_quillo"] = std::move(unknown);
        divergent.push_back(std::move(entry));
    }
    return {{"id", a.id},
            {"catalog", a.catalog},
            {"startedAt", a.started_at},
            {"done", a.done},
            {"failed", a.failed ? json(*a.failed) : json(nullptr)},
            {"scanned", a.scanned},
            {"total", a.total},
            {"photos", std::move(photos)},
            {"speciesChecked", rows.size()},
            {"speciesDivergent", divergent.size()},
            {"divergent", std::move(divergent)},
            {"counts", std::move(counts)}};
}

json apply_audit_report(KeywordAuditSlot& slot, const AuditReportBody& report) {
    std::lock_guard lock(slot.mu);
    if (!slot.audit || slot.audit->id != report.audit_id)
        return {{"ok", false}, {"error", "stale_or_unknown_audit"}};
    KeywordAudit& a = *slot.audit;
    // These are sets, so a report sent twice adds nothing the second time.
    a.lr_photos.insert(report.uuids.begin(), report.uuids.end());
    // Hits on a keyword this audit did not ask for are ignored.
    for (const auto& [photo, keyword] : report.hits)
        if (auto it = a.keyword_species.find(keyword); it != a.keyword_species.end())
            a.lr_species[it->second].insert(photo);
    // Progress never goes back when reports arrive out of order: 400 followed by 300 stays at 400.
    // A total of 0 means the report gave none, and the earlier total is kept.
    a.scanned = std::max(a.scanned, report.scanned);
    if (report.total != 0) a.total = report.total;
    // A failure also ends the audit, so the final report then fills its photo lists from whatever
    // had arrived by that point.
    if (report.failed) {
        a.failed = report.failed;
        a.done = true;
    }
    if (report.done) a.done = true;
    return {{"ok", true}, {"scanned", a.scanned}, {"total", a.total}, {"done", a.done}};
}

AuditStartAnswer handle_audit_start(const KeywordAuditContext& ctx, const std::optional<std::string>& species) {
    if (!lr_is_connected(*ctx.plugin, unix_now())) return {409, {{"ok", false}, {"error", "lr_not_connected"}}};
    std::string catalog = reported_lr_catalog(ctx.plugin.get()).value_or(std::string());
    // A blank catalog name is treated as none, and the audit then covers every catalog.
    if (quillo_core::taxonomy::trim_unicode(catalog).empty()) catalog.clear();
    const std::string spec = kw::keyword_lang(*ctx.naming);

    struct LabelSeed {
        std::string species_name;  // the first validated text met
        std::optional<std::string> candidates;
    };
    // One seed per label, used below to derive its keywords once however many photos share the
    // label.
    std::map<std::string, LabelSeed> seeds;
    KeywordAudit audit;
    {
        auto w = ctx.writer->lock();
        auto rows = quillo_core::store::audit_keyworded_detections(w.conn(), catalog);
        if (!rows) return {500, {{"ok", false}, {"error", rows.error().to_string()}}};
        for (auto& row : *rows) {
            const std::string label = audit_species_label(row.validated_species);
            if (species && *species != label) continue;
            // The first row of a label fixes its species text, while the candidates come from the
            // first row that has any, with "[]" counting as none. The two can therefore come from
            // different rows.
            auto [seed, fresh] = seeds.try_emplace(label, LabelSeed{row.validated_species, std::nullopt});
            if (!seed->second.candidates && row.candidates && !row.candidates->empty() && *row.candidates != "[]")
                seed->second.candidates = row.candidates;
            audit.quillo_species[label].insert(std::move(row.lr_id));
        }
        quillo_core::store::audit_known_photos(w.conn(), catalog, audit.known_photos);
    }

    std::vector<std::string> keywords;
    {
        const kw::KeywordDetail detail = kw::keyword_detail(*ctx.naming);
        const auto code = kw::KeywordLang::parse(spec).name_code();
        // The writer lock is already released here. The read connection is taken before the
        // taxonomy mutex, and both are held for the whole loop because the name and lineage
        // lookups use them.
        auto r = ctx.read_pool->lock();
        std::lock_guard tax(ctx.taxonomy->mu);
        // Null when no taxonomy is loaded; the fallback lookup below is then skipped.
        auto* db = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
        for (const auto& [label, seed] : seeds) {
            // The label itself is always a keyword to look for, so a species with no lineage is
            // still audited. When a lineage is found, its last entry is added as a second keyword.
            add_audit_keyword(audit.keyword_species, keywords, label, label);
            std::optional<std::string> chosen;
            if (code) chosen = kw::chosen_name_for_label_on(*ctx.read_pool, db, seed.species_name, *code, &*r);
            auto lineage = kw::lineage_for_species_chosen(seed.candidates.value_or("[]"), seed.species_name, db, spec,
                                                          detail, chosen);
            // The stored candidates are tried first, and the taxonomy is asked only when they give
            // no lineage.
            if (lineage.empty() && db)
                lineage = kw::lineage_from_taxonomy_chosen(*db, seed.species_name, spec, detail, chosen);
            if (!lineage.empty()) add_audit_keyword(audit.keyword_species, keywords, lineage.back(), label);
        }
    }

    const std::uint64_t now = unix_now();
    audit.id = next_audit_id(*ctx.keyword_audit, now);
    audit.started_at = now;
    audit.catalog = catalog;
    // The id and the label count are copied out because the audit is moved into the slot before
    // the action and the answer need them.
    const std::string id = audit.id;
    const std::size_t labels = audit.quillo_species.size();
    {
        // The audit is stored before the action is queued. In the other order, a quick report
        // could arrive before its audit and be refused as unknown.
        std::lock_guard lock(ctx.keyword_audit->mu);
        ctx.keyword_audit->audit = std::move(audit);
    }
    (void)push_action(*ctx.plugin, json{{"type", "audit_keywords"}, {"audit_id", id}, {"keywords", keywords}});
    return {200, {{"ok", true}, {"id", id}, {"species", labels}, {"catalog", catalog}}};
}

json handle_audit_get(KeywordAuditSlot& slot) {
    std::lock_guard lock(slot.mu);
    // never_run tells an empty slot from an audit that is still running, as both have "done"
    // false.
    if (!slot.audit) return {{"done", false}, {"never_run", true}};
    return audit_report(*slot.audit);
}

void register_keyword_audit_routes(Router& router, const KeywordAuditContext& ctx,
                                   std::shared_ptr<BlockingPool> blocking) {
    router.post("/audit/counts/start", blocking_handler(*blocking, [ctx](Request& req) {
                    auto species = extract::json_as<std::optional<std::string>>(req, decode_start);
                    if (!species) return species.error().response();
                    auto answer = handle_audit_start(ctx, *species);
                    return Response::json(answer.body, answer.status);
                }),
                RouteOptions().json());
    router.post("/lr-audit/report", blocking_handler(*blocking, [slot = ctx.keyword_audit](Request& req) {
                    auto report = extract::json_as<AuditReportBody>(req, decode_report);
                    if (!report) return report.error().response();
                    return Response::json(apply_audit_report(*slot, *report));
                }),
                RouteOptions().json().light());
    router.get("/audit/counts", blocking_handler(*blocking, [slot = ctx.keyword_audit](Request&) {
                   return Response::json(handle_audit_get(*slot));
               }),
               RouteOptions().light());
}

}  // namespace quillo_tauri::server::bridge
