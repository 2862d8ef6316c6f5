/*
 * Builds the location and field writes of a photo as JSON actions and decides whether they go to
 * the plug-in's queue or are parked in the database. The builders read settings and photo facts
 * under the writer lock and give no action when there is nothing to write. Routing looks up the
 * photo's catalog, compares it with the one the plug-in has open, and then queues or parks. Each
 * lock is held for one short step, and none is kept from one step to the next.
 */
#include "app/bridge/lr_write.h"

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/runtime/plugin_state.h"
#include "app/places/photo_places.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/photo_facts.h"
#include "core/metadata/metadata_sync/keyword_list.h"
#include "core/metadata/metadata_sync/write_plan.h"
#include "core/metadata/metadata_sync/written_keywords.h"
#include "core/store/lr_written_fields.h"
#include "core/store/pending_keywords.h"
#include "core/store/photo_source.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::bridge {

namespace ms = quillo_core::metadata_sync;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using nlohmann::json;

namespace {

// Invalid UTF-8 is replaced instead of throwing, so logging an odd catalog name cannot break the
// write it reports on.
std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A failed read, a photo without a source and a source without a catalog all give an empty name,
// which goes_live takes as free to queue. The writer lock ends with this call, so route_lr_write
// can take it again for parking.
std::string catalog_of(const BridgeContext& ctx, std::string_view lr_id) {
    auto w = ctx.writer->lock();
    auto src = store::photo_source(*w, lr_id);
    if (!src) {
        quillo_core::applog::durable("[lightroom] cannot read the catalog of " + std::string(lr_id) + ": " +
                                     src.error().to_string());
        return {};
    }
    return *src ? (*src)->catalog : std::string();
}

bool goes_live(const BridgeContext& ctx, const std::string& catalog) {
    if (catalog.empty()) return true;
    std::optional<std::string> open;
    {
        // The name is copied out so that the heartbeat lock is no longer held during the
        // connection check.
        std::lock_guard lock(ctx.plugin->heartbeat_mu);
        open = ctx.plugin->lr_catalog;
    }
    // All three must hold: a connected plug-in that has not named its catalog does not count as
    // live for a photo that has one.
    return lr_is_connected(*ctx.plugin, unix_now()) && open && *open == catalog;
}

// Compares whole actions: the same photo with a different title is another action and is queued as
// well.
bool already_queued(PluginState& plugin, const json& action) {
    std::lock_guard lock(plugin.queue_mu);
    for (const json& a : plugin.pending_actions)
        if (a == action) return true;
    return false;
}

}  // namespace

RouteOutcome route_lr_write(const BridgeContext& ctx, std::string_view lr_id, json action, std::string_view op) {
    const std::string catalog = catalog_of(ctx, lr_id);
    if (goes_live(ctx, catalog)) {
        auto read = read_pending_action(action);
        if (!read) {
            quillo_core::applog::durable(fmt::format("[lightroom] {} write of {} for {} not queued: {}", op, lr_id,
                                                     dumped(catalog), read.error().to_string()));
            return RouteOutcome::failed;
        }
        // The comparison uses the action after it has been read and written again, not the
        // caller's JSON, so two actions that read alike count as equal.
        if (already_queued(*ctx.plugin, write_pending_action(*read))) return RouteOutcome::queued;
        push_action(*ctx.plugin, *read);
        return RouteOutcome::queued;
    }
    auto w = ctx.writer->lock();
    // Only the photo, its catalog and `op` are handed over; the values in `action` are not kept.
    if (auto r = store::park_rebuilt_write(*w, lr_id, catalog, op); !r) {
        quillo_core::applog::durable(fmt::format("[lightroom] {} write of {} neither queued nor parked for {}: {}", op,
                                                 lr_id, dumped(catalog), r.error().to_string()));
        return RouteOutcome::failed;
    }
    return RouteOutcome::parked;
}

std::optional<json> lr_location_action(const BridgeContext& ctx, std::string_view lr_id) {
    if (!ctx.mirrors->auto_write_location.get()) return std::nullopt;
    ms::LocationFacts facts;
    {
        // The lock covers only the database read; the action is built after its release.
        auto w = ctx.writer->lock();
        facts = location_facts_on(*w, lr_id);
    }
    const ms::LightroomLocation loc = ms::lightroom_location(facts);
    // One of the three is enough. A photo with only a country code gives an action with
    // `iso_country_code` and no `country` or GPS keys.
    if (!loc.gps && !loc.country && !loc.country_code) return std::nullopt;
    json a = {{"type", "write_location"}, {"lr_id", lr_id}};
    if (loc.country) a["country"] = *loc.country;
    if (loc.country_code) a["iso_country_code"] = *loc.country_code;
    if (loc.gps) {
        a["gps_lat"] = loc.lat;
        a["gps_lon"] = loc.lon;
    }
    return a;
}

std::optional<json> lr_fields_action(const BridgeContext& ctx, std::string_view lr_id,
                                     const ms::MetaSettings* settings) {
    const std::string names = kw::names_lang(*ctx.naming);
    const std::string keyword_spec = kw::keyword_lang(*ctx.naming);

    // Declared outside the locked block because `settings` may point to it until the end of the
    // function.
    ms::MetaSettings loaded;
    kw::FactsFromDb name_part;
    std::optional<kw::FactsFromDb> keyword_part;
    std::map<std::string, std::string, std::less<>> previous;
    {
        auto w = ctx.writer->lock();
        if (!settings) {
            loaded = ms::MetaSettings::load_from(*w);
            settings = &loaded;
        }
        if (settings->fields.empty()) return std::nullopt;
        name_part = kw::sync_facts_db_part(*w, lr_id, names);
        // Keywords need facts of their own only when their language differs from that of the names
        // and a keywords field exists; otherwise the list is resolved from the same facts as the
        // title.
        if (keyword_spec != names && settings->field("keywords"))
            keyword_part = kw::sync_facts_db_part(*w, lr_id, keyword_spec);
        auto written = store::lr_written_fields(*w, lr_id);
        // A failed read is logged and the action is still built, but without any `_prev` values,
        // and an empty keyword list is then left out.
        if (written)
            previous = std::move(*written);
        else
            quillo_core::applog::durable("[lightroom] " + written.error().to_string());
    }
    // The taxonomy has its own mutex, used only after the writer lock is released, so the two are
    // not held together here.
    const ms::PhotoFacts facts =
        kw::sync_facts_taxonomy_part(ctx.taxonomy->mu, ctx.taxonomy->db, std::move(name_part), names);
    std::optional<ms::PhotoFacts> keyword_facts;
    if (keyword_part)
        keyword_facts =
            kw::sync_facts_taxonomy_part(ctx.taxonomy->mu, ctx.taxonomy->db, std::move(*keyword_part), keyword_spec);

    json a = {{"type", "write_fields"}, {"lr_id", lr_id}};
    bool any = false;
    for (const ms::MetaField& row : settings->fields) {
        // A field with no mode, or one this program does not know, is left out whole.
        if (!row.config.mode || !row.config.mode->is_known()) continue;
        const std::string mode(row.config.mode->text());
        const ms::ResolveOptions options{"Mixed", settings->fallbacks, row.config.missing, row.config.multi};
        if (row.name == "keywords") {
            const auto list = ms::resolve_keyword_list(row.config.template_text, settings->keywords_global_template,
                                                       keyword_facts ? *keyword_facts : facts, options);
            std::optional<std::vector<std::string>> prev;
            if (auto it = previous.find("keywords"); it != previous.end()) prev = ms::lr_written_keywords(it->second);
            // An empty list matters only when it takes something away: with "Paris" recorded
            // earlier it is sent with `keywords_prev` holding "Paris"; with nothing recorded the
            // field is skipped.
            if (list.keywords.empty() && (!prev || prev->empty())) continue;
            a["keywords"] = list.keywords;
            a["keywords_mode"] = mode;
            if (prev) a["keywords_prev"] = *prev;
            any = true;
            continue;
        }
        if (row.name != "title" && row.name != "description" && row.name != "headline") continue;
        const auto text = ms::resolve_template(row.config.template_text, facts, options).text;
        if (!text) continue;
        const std::string value(quillo_core::taxonomy::trim_unicode(*text));
        // Unlike keywords, a text that is blank after trimming is not sent, so an emptied template
        // leaves the earlier title or caption in place.
        if (value.empty()) continue;
        // The action and the recorded values both use "caption" for a description, giving
        // `caption`, `caption_mode` and `caption_prev`.
        const std::string key = row.name == "description" ? "caption" : row.name;
        a[key] = value;
        a[key + "_mode"] = mode;
        if (auto it = previous.find(key); it != previous.end()) a[key + "_prev"] = it->second;
        any = true;
    }
    if (!any) return std::nullopt;
    return a;
}

}  // namespace quillo_tauri::server::bridge
