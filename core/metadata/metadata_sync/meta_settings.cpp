#include "core/metadata/metadata_sync/meta_settings.h"

#include "core/migrations/settings.h"

namespace quillo_core::metadata_sync {

using quillo_core::database_migrations::get_setting;

MetaSettings MetaSettings::load_from(db::Connection& conn) {
    MetaSettings s;
    for (std::string_view name : kSyncFields) {
        FieldConfig c = FieldConfig::defaults(name);
        const std::string enabled = get_setting(conn, setting_key(name, "enabled"), c.enabled ? "1" : "0");
        const std::string added = get_setting(conn, setting_key(name, "added"), enabled == "1" ? "1" : "0");
        if (enabled != "1" || added != "1") continue;
        // A mode text of another spelling ("Append", "skip") writes nothing:
        // guessing what it meant could overwrite the photographer's text.
        auto mode = xmp::WriteMode::known_from_text(
            get_setting(conn, setting_key(name, "mode"), xmp::config_mode_text(c.mode)));
        if (!mode) continue;
        c.mode = std::move(mode);
        c.enabled = true;
        c.template_text = get_setting(conn, setting_key(name, "template"), c.template_text);
        c.missing = read_missing_policy(get_setting(conn, setting_key(name, "missing"), missing_text(c.missing)));
        c.multi = read_multi_policy(get_setting(conn, setting_key(name, "multi"), multi_text(c.multi)));
        s.fields.push_back({std::string(name), std::move(c)});
    }
    s.keywords_global_template = get_setting(conn, kGlobalKeywordsTemplateKey, "");
    s.fallbacks = fallback_texts(conn);
    s.analysis_block = get_setting(conn, "sync_analysis_block", "1") != "0";
    return s;
}

const FieldConfig* MetaSettings::field(std::string_view name) const {
    for (const MetaField& f : fields)
        if (f.name == name) return &f.config;
    return nullptr;
}

}  // namespace quillo_core::metadata_sync
