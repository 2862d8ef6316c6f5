/*
 * Stores changes to the write-back templates and previews what the stored templates give for facts
 * sent in a request. Both handlers take the writer first and keep it to the end, so the settings
 * they read cannot change under them through that connection. A change is planned in full from the
 * stored values before anything is written, while the preview reads settings field by field and
 * writes none. Where the taxonomy is needed, its lock is taken inside the writer's; code that
 * takes both in the other order could deadlock.
 */
#include "app/metadata/sync_settings.h"

#include <algorithm>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/keywords/photo_facts.h"
#include "core/metadata/metadata_sync/field_config.h"
#include "core/metadata/metadata_sync/keyword_list.h"
#include "core/metadata/metadata_sync/sync_fields.h"
#include "core/metadata/metadata_sync/templates.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace ms = quillo_core::metadata_sync;
using nlohmann::json;
using quillo_core::database_migrations::get_setting;
using quillo_core::database_migrations::set_setting;

namespace {

// The languages the taxonomy has names in; none without a taxonomy or
// when it cannot say, and then any well-formed code is accepted.
std::vector<std::string> base_languages(const MetadataContext& ctx) {
    if (!ctx.taxonomy) return {};
    // Held through the query, because the taxonomy's `db` is reached through the slot this mutex
    // guards.
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return {};
    auto langs = ctx.taxonomy->db->base_languages();
    if (!langs) {
        quillo_core::applog::durable("[taxonomy] base languages: " + langs.error().to_string());
        return {};
    }
    return *langs;
}

// The first write that fails returns before the commit, so the settings written ahead of it are
// not kept.
quillo_core::Result<> store_all(quillo_core::db::Connection& conn, const ms::SettingWrites& writes) {
    auto tx = TRY(quillo_core::db::Transaction::begin(conn));
    for (const auto& [key, value] : writes) TRY(set_setting(conn, key, value));
    TRY(tx.commit());
    return quillo_core::ok();
}

// `options` comes by value: the two policies set here belong to one field and must not leak into
// the next one the caller previews.
json preview_entry(quillo_core::db::Connection& conn, std::string_view field, const ms::PhotoFacts& facts,
                   ms::ResolveOptions options) {
    const ms::FieldConfig defaults = ms::FieldConfig::defaults(field);
    const std::string template_text = get_setting(conn, ms::setting_key(field, "template"), defaults.template_text);
    // The default is turned into its text first, so a stored policy and a default one go through
    // the same reader.
    options.missing = ms::read_missing_policy(
        get_setting(conn, ms::setting_key(field, "missing"), ms::missing_text(defaults.missing)));
    options.multi =
        ms::read_multi_policy(get_setting(conn, ms::setting_key(field, "multi"), ms::multi_text(defaults.multi)));
    const ms::Resolution text = ms::resolve_template(template_text, facts, options);
    // "skipped" tells a template that resolved to nothing from one that resolved to an empty text;
    // "value" is "" in both cases.
    json entry{{"field", std::string(field)},
               {"mode", get_setting(conn, ms::setting_key(field, "mode"),
                                    quillo_core::xmp::config_mode_text(defaults.mode))},
               {"skipped", !text.text.has_value()},
               {"value", text.text.value_or("")},
               {"values", nullptr},
               {"warnings", json::array()}};
    const std::vector<ms::TokenWarning>* warnings = &text.warnings;
    // Declared outside the branch because `warnings` may point into it until the loop below has
    // run.
    ms::KeywordList keywords;
    if (field == "keywords") {
        keywords = ms::resolve_keyword_list(template_text, get_setting(conn, ms::kGlobalKeywordsTemplateKey, ""),
                                            facts, options);
        entry["values"] = keywords.keywords;
        // For keywords the list's warnings replace those of the plain text, so the same token is
        // not reported from both resolutions.
        warnings = &keywords.warnings;
    }
    for (const ms::TokenWarning& w : *warnings) entry["warnings"].push_back(ms::warning_json(w));
    return entry;
}

}  // namespace

json handle_post_sync_fields(const MetadataContext& ctx, const json& body) {
    auto w = ctx.writer->lock();
    ms::SyncFieldsReads reads;
    // Borrows the locked connection, so it is valid only while `w` lives. A setting never stored
    // reads as "".
    reads.stored = [&](std::string_view key) { return get_setting(*w, key, ""); };
    reads.base_languages = base_languages(ctx);
    auto plan = ms::plan_sync_fields(body, reads);
    if (!plan) return plan.error().to_json();
    if (auto r = store_all(*w, *plan); !r) {
        quillo_core::applog::durable("settings/sync/fields: nothing stored: " + r.error().to_string());
        return {{"ok", false}, {"error", r.error().to_string()}};
    }
    return {{"ok", true}};
}

json handle_sync_preview(const MetadataContext& ctx, const json& body) {
    auto w = ctx.writer->lock();
    ms::PhotoFacts facts;
    // A body without "facts", or one that is not an object, previews empty facts instead of
    // failing.
    if (auto f = body.find("facts"); f != body.end()) facts = quillo_core::keywords::sync_facts_from_json(*f);
    ms::ResolveOptions options;
    options.mixed_label = "Mixed";
    if (auto m = body.find("mixedLabel"); m != body.end() && m->is_string()) options.mixed_label = m->get<std::string>();

    facts.alt_languages = ms::parse_alt_languages(get_setting(*w, ms::kAltLanguagesKey, ""));
    // One subject that brings its own alternative names is enough to skip the taxonomy for all of
    // them; without alternative languages nothing is looked up either.
    const bool named = std::any_of(facts.subjects.begin(), facts.subjects.end(),
                                   [](const ms::Subject& s) { return !s.alt_common.empty(); });
    if (!facts.alt_languages.empty() && !named && ctx.taxonomy) {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (ctx.taxonomy->db) quillo_core::keywords::alt_common_names(*ctx.taxonomy->db, facts, {});
    }
    options.fallbacks = ms::fallback_texts(*w);

    json fields = json::array();
    for (std::string_view field : ms::kSyncFields) {
        const bool enabled_default = ms::FieldConfig::defaults(field).enabled;
        const std::string enabled = get_setting(*w, ms::setting_key(field, "enabled"), enabled_default ? "1" : "0");
        // An unset "added" follows "enabled": "1" with nothing stored for "added" is shown, while
        // "0" is skipped even if "added" is "1". Any text other than "1" counts as off.
        const std::string added = get_setting(*w, ms::setting_key(field, "added"), enabled == "1" ? "1" : "0");
        if (enabled != "1" || added != "1") continue;
        fields.push_back(preview_entry(*w, field, facts, options));
    }
    return {{"ok", true}, {"fields", std::move(fields)}};
}

}  // namespace quillo_tauri::server
