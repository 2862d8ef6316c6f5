/*
 * Keeps the shared naming mirrors in step with the stored settings. Each registration hangs a
 * callback on its key that unpacks the variant and sets one mirror; the callbacks share ownership
 * of the mirrors with the caller. The start-up load bypasses the registry and works on the
 * connection, and has to come second because it sets the strict mirror again by its own rule.
 */
#include "app/wiring/naming_settings.h"

#include "core/keywords/root_history.h"
#include "core/metadata/metadata_sync/field_config.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace dm = quillo_core::database_migrations;
using dm::SettingKey;
using dm::SettingValue;
using quillo_core::keywords::NamingMirrors;

namespace {

// A value of another type gives an empty string instead of throwing.
std::string as_text(const SettingValue& v) {
    auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
}

// A failed write is only logged, so the caller carries on with its next step.
void store_or_log(quillo_core::db::Connection& conn, std::string_view key, std::string_view value) {
    if (auto r = dm::set_setting(conn, key, value); !r)
        quillo_core::applog::durable("[keywords] cannot store " + std::string(key) + ": " + r.error().to_string());
}

}  // namespace

void register_naming_settings(dm::SettingsRegistry& reg, const std::shared_ptr<NamingMirrors>& m) {
    reg.add(SettingKey::text("name_language", "en")
                .normalised_by([](std::string_view s) -> std::optional<std::string> {
                    // Trimming and lowering make " EN " and "en" the same code. Blank input yields
                    // no value rather than an empty code.
                    std::string code = quillo_core::taxonomy::unicode_lower(quillo_core::taxonomy::trim_unicode(s));
                    if (code.empty()) return std::nullopt;
                    return code;
                })
                .on_apply([m](const SettingValue& v) { m->name_language.set(as_text(v)); }));
    reg.add(SettingKey::list("name_languages", "", {.separator = ',', .max_item_bytes = 13, .max_items = 5})
                .on_apply([m](const SettingValue& v) {
                    auto* list = std::get_if<std::vector<std::string>>(&v);
                    m->name_languages.set(list ? *list : std::vector<std::string>{});
                }));
    reg.add(SettingKey::boolean("name_strict", true).on_apply([m](const SettingValue& v) {
        auto* b = std::get_if<bool>(&v);
        // Anything but a boolean false means strict, so a value of the wrong type cannot switch it
        // off.
        m->name_strict.set(!b || *b);
    }));
    reg.add(SettingKey::text("keyword_language", "").on_apply([m](const SettingValue& v) {
        m->keyword_language.set(as_text(v));
    }));
    reg.add(SettingKey::text("keyword_detail", "extended").on_apply([m](const SettingValue& v) {
        m->keyword_detail.set(as_text(v));
    }));
    // The root replaced goes into the history, so that the lineages written
    // under it still count as the system's until the rewrite job moves them.
    reg.add(SettingKey::text("keyword_root_node", std::string(quillo_core::keywords::kDefaultRoot))
                .on_apply([m](const SettingValue& v) { m->keyword_root_node.set(as_text(v)); })
                .with_side_effect([](quillo_core::db::Connection& conn, const dm::SettingChange& change) {
                    // No previous value means the default root was in force. Going from unset to
                    // another root therefore remembers the default, while storing the default over
                    // unset remembers nothing.
                    const std::string previous =
                        change.previous.value_or(std::string(quillo_core::keywords::kDefaultRoot));
                    if (as_text(change.value) != previous) quillo_core::keyword_rewrite::remember_root(conn, previous);
                }));
}

void load_naming_state(quillo_core::db::Connection& conn, NamingMirrors& m) {
    if (dm::get_setting(conn, "keyword_leaf_format", "") == "common_latin") {
        std::string key = quillo_core::metadata_sync::setting_key("keywords", "template");
        std::string tpl = dm::get_setting(conn, key, "{common-name}");
        // A customised template is left alone. The format is cleared only after this step, so a
        // start cut short before that converts again, and an extended template no longer matches
        // and is not extended twice.
        if (quillo_core::taxonomy::trim_unicode(tpl) == "{common-name}")
            store_or_log(conn, key, "{common-name} {{specie}}");
        store_or_log(conn, "keyword_leaf_format", "");
        store_or_log(conn, "keyword_leaf_format_used", "1");
        m.keyword_leaf_format_used.set(true);
    } else {
        m.keyword_leaf_format_used.set(dm::get_setting(conn, "keyword_leaf_format_used", "") == "1");
    }
    m.name_strict.set(dm::get_setting(conn, "name_strict", "1") != "0");
}

}  // namespace quillo_tauri::server
