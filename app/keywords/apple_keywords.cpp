#include "app/keywords/apple_keywords.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/photos/apple_photos.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/photo_facts.h"
#include "core/metadata/metadata_sync/keyword_list.h"
#include "core/metadata/metadata_sync/written_keywords.h"
#include "core/store/lr_written_fields.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::keywords {

namespace ms = quillo_core::metadata_sync;
namespace store = quillo_core::store;
using quillo_core::taxonomy::unicode_lower;
using Names = std::vector<std::string>;

namespace {

constexpr std::string_view kField = "keywords";

bool contains_folded(const Names& names, const std::string& folded) {
    return std::ranges::any_of(names, [&](const std::string& n) { return unicode_lower(n) == folded; });
}

// The keywords the program recorded for the photo; none when the record
// cannot be read (the caller then leaves everything as it is).
std::optional<Names> recorded_keywords(quillo_core::db::Connection& conn, std::string_view lr_id) {
    auto fields = store::lr_written_fields(conn, lr_id);
    if (!fields) {
        quillo_core::applog::durable("[photos] keywords record of " + std::string(lr_id) +
                                     " unreadable: " + fields.error().to_string());
        return std::nullopt;
    }
    auto it = fields->find(kField);
    return it == fields->end() ? Names{} : ms::lr_written_keywords(it->second);
}

std::int64_t unix_now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, s.count());
}

// After the batch holding this photo's edit was applied: the record becomes
// the keywords added, followed by those of the record as it is now that
// this edit neither removed nor re-added. With one run at a time that is
// just the added list; when an earlier edit of the photo was applied after
// this run read the record, the keywords it put on stay recorded, so a
// later run can still take them off.
void record_applied(quillo_core::db::WriterDb& writer, const std::string& lr_id, const Names& added,
                    const Names& removed) {
    auto w = writer.lock();
    auto now = recorded_keywords(*w, lr_id);
    if (!now) return;
    Names record = added;
    for (const auto& k : *now) {
        auto folded = unicode_lower(k);
        if (!contains_folded(removed, folded) && !contains_folded(record, folded)) record.push_back(k);
    }
    std::string value;
    try {
        value = nlohmann::json(record).dump();
    } catch (const nlohmann::json::exception&) {
        value = "[]";
    }
    auto saved = store::replace_lr_written_field(*w, lr_id, kField, value, "append", unix_now_secs());
    if (!saved)
        quillo_core::applog::durable("[photos] keywords record of " + lr_id +
                                     " not saved: " + saved.error().to_string());
}

}  // namespace

void route_apple_keywords(const KeywordsContext& ctx, std::string_view lr_id, const ms::MetaSettings* settings) {
    const std::string spec = quillo_core::keywords::keyword_lang(*ctx.naming);

    std::string keywords_template;
    ms::ResolveOptions options;
    options.mixed_label = "Mixed";
    std::string global_template;
    Names previous;
    quillo_core::keywords::FactsFromDb part;
    {
        auto w = ctx.writer->lock();
        std::optional<ms::MetaSettings> loaded;
        if (!settings) settings = &loaded.emplace(ms::MetaSettings::load_from(*w));
        // Only the three writing modes are ever loaded: a field stored with
        // any other mode text is absent, and the photo gets nothing.
        const ms::FieldConfig* field = settings->field(kField);
        if (!field || !field->mode) return;
        keywords_template = field->template_text;
        options.fallbacks = settings->fallbacks;
        options.missing = field->missing;
        options.multi = field->multi;
        global_template = settings->keywords_global_template;

        auto recorded = recorded_keywords(*w, lr_id);
        if (!recorded) return;
        previous = std::move(*recorded);
        part = quillo_core::keywords::sync_facts_db_part(*w, lr_id, spec);
    }
    const auto facts =
        quillo_core::keywords::sync_facts_taxonomy_part(ctx.taxonomy->mu, ctx.taxonomy->db, std::move(part), spec);
    Names wanted = ms::resolve_keyword_list(keywords_template, global_template, facts, options).keywords;

    Names stale;
    for (const auto& k : previous)
        if (!contains_folded(wanted, unicode_lower(k))) stale.push_back(k);
    if (wanted.empty() && stale.empty()) return;

    // The report runs on the queue's writer: it holds the writer handle
    // and its own copies, never the Photos slice.
    auto report = [writer = ctx.writer, id = std::string(lr_id), added = wanted,
                   removed = stale](const quillo_core::Result<>& applied) {
        if (!applied) {
            quillo_core::applog::durable("[photos] keywords of " + id + " not applied, its record is kept: " +
                                         applied.error().to_string());
            return;
        }
        record_applied(*writer, id, added, removed);
    };
    apple_photos::enqueue_keywords(ctx, apple_photos::asset_id(lr_id), std::move(wanted), std::move(stale),
                                   std::move(report));
}

}  // namespace quillo_tauri::server::keywords
