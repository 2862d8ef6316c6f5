#include "core/metadata/metadata_sync/meta_settings.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillo_core::metadata_sync {

namespace {

constexpr std::string_view kAnalysisBlockKey = "sync_analysis_block";
constexpr std::string_view kFieldOptions[] = {"enabled", "added", "mode", "template", "missing", "multi"};

// Every key the settings are made of, read in one statement: looked up key
// by key they cost about thirty statements each time a photo's metadata was
// written on its own. A failed read leaves the map empty, so every setting
// reads as its default, as a failed lookup of each did.
std::map<std::string, std::string, std::less<>> stored_sync_settings(db::Connection& conn) {
    std::vector<std::string> keys;
    for (std::string_view name : kSyncFields)
        for (std::string_view option : kFieldOptions) keys.push_back(setting_key(name, option));
    keys.emplace_back(kGlobalKeywordsTemplateKey);
    for (std::string_view token : kTemplateTokens) keys.push_back(fmt::format("{}{}", kFallbackKeyPrefix, token));
    keys.emplace_back(kAnalysisBlockKey);
    std::ranges::sort(keys);
    std::map<std::string, std::string, std::less<>> out;
    // Every key above starts so; the ones the settings are not made of are
    // left out here.
    auto rows = conn.query("SELECT key, value FROM settings WHERE starts_with(key, 'sync')");
    if (!rows) return out;
    (void)rows->for_each([&](const db::Row& r) {
        std::string key = r.str(0);
        if (!std::ranges::binary_search(keys, key)) return true;
        if (auto v = r.opt_str(1)) out.emplace(std::move(key), std::move(*v));
        return true;
    });
    return out;
}

}  // namespace

MetaSettings MetaSettings::load_from(db::Connection& conn) {
    const auto stored = stored_sync_settings(conn);
    auto get = [&](std::string_view key, std::string_view default_value) {
        const auto it = stored.find(key);
        return it == stored.end() ? std::string(default_value) : it->second;
    };
    MetaSettings s;
    for (std::string_view name : kSyncFields) {
        FieldConfig c = FieldConfig::defaults(name);
        const std::string enabled = get(setting_key(name, "enabled"), c.enabled ? "1" : "0");
        const std::string added = get(setting_key(name, "added"), enabled == "1" ? "1" : "0");
        if (enabled != "1" || added != "1") continue;
        // A mode text of another spelling ("Append", "skip") writes nothing:
        // guessing what it meant could overwrite the photographer's text.
        auto mode = xmp::WriteMode::known_from_text(get(setting_key(name, "mode"), xmp::config_mode_text(c.mode)));
        if (!mode) continue;
        c.mode = std::move(mode);
        c.enabled = true;
        c.template_text = get(setting_key(name, "template"), c.template_text);
        c.missing = read_missing_policy(get(setting_key(name, "missing"), missing_text(c.missing)));
        c.multi = read_multi_policy(get(setting_key(name, "multi"), multi_text(c.multi)));
        s.fields.push_back({std::string(name), std::move(c)});
    }
    s.keywords_global_template = get(kGlobalKeywordsTemplateKey, "");
    for (std::string_view token : kTemplateTokens) {
        std::string text = get(fmt::format("{}{}", kFallbackKeyPrefix, token), "");
        if (!text.empty()) s.fallbacks.emplace(std::string(token), std::move(text));
    }
    s.analysis_block = get(kAnalysisBlockKey, "1") != "0";
    return s;
}

const FieldConfig* MetaSettings::field(std::string_view name) const {
    for (const MetaField& f : fields)
        if (f.name == name) return &f.config;
    return nullptr;
}

}  // namespace quillo_core::metadata_sync
