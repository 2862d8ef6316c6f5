/*
 * Checks a JSON change to the sync settings and turns it into an ordered list of key and text
 * pairs, or into the first refusal met. plan_sync_fields runs up to three planners, for fallbacks,
 * alternative languages and one field, which share a single Plan. A later write to a key overrides
 * an earlier one, so the sequence of the planners and of the writes inside them decides the final
 * values. Nothing is stored here, and a refusal discards whatever had been planned.
 */
#include "core/metadata/metadata_sync/sync_fields.h"

#include <algorithm>
#include <map>

#include "core/metadata/metadata_sync/field_config.h"
#include "core/text/text.h"

namespace quillo_core::metadata_sync {

using nlohmann::json;

namespace {

constexpr std::string_view kModes[] = {"skip", "append", "replace", "fillIfEmpty"};
constexpr std::string_view kMissing[] = {"skipField", "blank", "fallback"};
constexpr std::string_view kMulti[] = {"mixed", "dominant", "all"};

template <std::size_t N>
bool one_of(const std::string_view (&set)[N], std::string_view v) {
    return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The settings in the order they are planned; a key planned again keeps
// its place and takes the later value, as storing them one by one would.
class Plan {
public:
    // index_ maps a key to its position in writes_. try_emplace copies the key, which leaves it
    // intact for the move into writes_. Setting a=1, b=2, a=3 yields a=3, b=2.
    void set(std::string key, std::string value) {
        auto [it, fresh] = index_.try_emplace(key, writes_.size());
        if (fresh) writes_.emplace_back(std::move(key), std::move(value));
        else writes_[it->second].second = std::move(value);
    }
    // Leaves index_ holding positions that are gone, so a Plan must not be set again after this.
    SettingWrites take() { return std::move(writes_); }

private:
    SettingWrites writes_;
    std::map<std::string, std::size_t> index_;
};

std::unexpected<SyncFieldsRefusal> refuse(std::string code, std::string key, json value) {
    return std::unexpected(SyncFieldsRefusal{std::move(code), std::move(key), std::move(value)});
}

std::string cut(std::string_view s, std::size_t chars) { return std::string(taxonomy::utf8_prefix(s, chars)); }

std::expected<void, SyncFieldsRefusal> plan_fallbacks(const json& fallbacks, Plan& plan) {
    // nlohmann keeps object keys sorted, so the first unknown token in
    // ascending order is the one named.
    for (const auto& [token, value] : fallbacks.items()) {
        if (!one_of(kTemplateTokens, token)) return refuse("unknown_token", "token", token);
        plan.set(std::string(kFallbackKeyPrefix) + token,
                 value.is_string() ? cut(value.get_ref<const std::string&>(), kMaxFallbackChars) : "");
    }
    return {};
}

std::expected<void, SyncFieldsRefusal> plan_alt_languages(const json& codes, const SyncFieldsReads& reads,
                                                          Plan& plan) {
    std::vector<std::string> sent;
    // Entries that are not strings are dropped, and count neither as unknown nor towards the
    // limit.
    for (const json& c : codes)
        if (c.is_string()) sent.push_back(c.get<std::string>());
    // Sent codes are compared with what the parser makes of them, so a code the parser drops or
    // rewrites is refused instead of being silently changed.
    const std::vector<std::string> parsed = parse_alt_languages(taxonomy::join_with(sent, ','));
    // Counts the codes as sent, duplicates included: the same code four times is over the limit of
    // three.
    const bool too_many = sent.size() > kMaxAltLanguages;
    for (const std::string& code : sent) {
        const bool known = contains(parsed, code) && (reads.base_languages.empty() ||
                                                      contains(reads.base_languages, code));
        if (known) continue;
        if (too_many) return refuse("too_many_languages", "max", kMaxAltLanguages);
        return refuse("unknown_language", "language", code);
    }
    if (too_many) return refuse("too_many_languages", "max", kMaxAltLanguages);
    // A language no longer offered leaves no token of its own behind.
    for (std::string_view field : kSyncFields) {
        const std::string key = setting_key(field, "template");
        // This is the stored text, not one sent in the same body. plan_field runs later, so a
        // template sent along takes the place of the stripped text.
        const std::string current = reads.stored(key);
        std::vector<std::string> removed;
        for (const std::string& lang : alt_token_languages(current))
            if (!contains(parsed, lang)) removed.push_back(lang);
        if (!removed.empty()) plan.set(key, without_language_tokens(current, field == "keywords", removed));
    }
    plan.set(std::string(kAltLanguagesKey), taxonomy::join_with(parsed, ','));
    return {};
}

std::expected<void, SyncFieldsRefusal> plan_field(const json& body, const std::string& field, Plan& plan) {
    if (!one_of(kSyncFields, field)) return refuse("unknown_field", "field", field);
    // Points into body without copying, so the result lives only as long as body. Null covers both
    // an absent key and a value that is not a string.
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // Absent and false must stay apart: false writes "0", absent writes nothing.
    auto flag_of = [&](const char* key) -> std::optional<bool> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    // A field taken out of the list is switched off; a field switched on is in the list.
    if (auto added = flag_of("added")) {
        plan.set(setting_key(field, "added"), flag(*added));
        if (!*added) plan.set(setting_key(field, "enabled"), "0");
    }
    // Runs after "added" so that enabling wins a contradiction: added=false with enabled=true
    // first plans 0 and 0, then 1 and 1.
    if (auto enabled = flag_of("enabled")) {
        plan.set(setting_key(field, "enabled"), flag(*enabled));
        if (*enabled) plan.set(setting_key(field, "added"), "1");
    }
    if (const std::string* t = text_of("template")) plan.set(setting_key(field, "template"), cut(*t, kMaxTemplateChars));
    if (const std::string* g = text_of("globalTemplate"); g && field == "keywords")
        plan.set(std::string(kGlobalKeywordsTemplateKey), cut(*g, kMaxTemplateChars));
    // One policy: key is both the body's key and the name given to setting_key, code is the
    // refusal for a value outside the list.
    struct Choice {
        const char* key;
        const char* code;
        std::function<bool(std::string_view)> allowed;
    };
    const Choice choices[] = {
        {"mode", "unknown_mode", [](std::string_view v) { return one_of(kModes, v); }},
        {"missing", "unknown_missing", [](std::string_view v) { return one_of(kMissing, v); }},
        {"multi", "unknown_multi", [](std::string_view v) { return one_of(kMulti, v); }},
    };
    for (const Choice& c : choices) {
        const std::string* v = text_of(c.key);
        if (!v) continue;
        // For a mode of "prepend" the refusal carries the error "unknown_mode" and the pair mode,
        // "prepend".
        if (!c.allowed(*v)) return refuse(c.code, c.key, *v);
        plan.set(setting_key(field, c.key), *v);
    }
    return {};
}

}  // namespace

json SyncFieldsRefusal::to_json() const { return {{"ok", false}, {"error", code}, {key, value}}; }

std::expected<SettingWrites, SyncFieldsRefusal> plan_sync_fields(const json& body, const SyncFieldsReads& reads) {
    Plan plan;
    if (!body.is_object()) return plan.take();
    if (auto it = body.find("fallbacks"); it != body.end() && it->is_object()) {
        if (auto r = plan_fallbacks(*it, plan); !r) return std::unexpected(r.error());
    }
    if (auto it = body.find("altLanguages"); it != body.end() && it->is_array()) {
        if (auto r = plan_alt_languages(*it, reads, plan); !r) return std::unexpected(r.error());
    }
    // Without a "field" string, the keys that belong to a field, such as "template" or "mode", are
    // not looked at.
    if (auto it = body.find("field"); it != body.end() && it->is_string()) {
        if (auto r = plan_field(body, it->get<std::string>(), plan); !r) return std::unexpected(r.error());
    }
    return plan.take();
}

}  // namespace quillo_core::metadata_sync
