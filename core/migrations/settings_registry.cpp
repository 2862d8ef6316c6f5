/*
 * Drives the handling of settings from a list of `SettingKey` descriptions, which the factory
 * functions build and `add` registers. A posted body is validated key by key, stored as text and
 * then handed to the key's callbacks; `build_get` and `load` go the other way, from stored text
 * back to JSON or typed values. Custom keys bypass the shared validation and conversion and use
 * their own `store` and `get`. Keys are processed in the order they were registered.
 */
#include "core/migrations/settings_registry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/migrations/settings.h"
#include "core/text/text.h"

namespace quillo_core::database_migrations {

using nlohmann::json;

namespace {

// Integral numbers are kept as integers, others as the shortest text that
// reads back as the same double.
std::string number_text(double v, const NumberRule& rule) {
    // The value must fit a signed 64-bit integer, since llround gives no defined result outside
    // that range.
    if (rule.integral) return fmt::format("{}", static_cast<std::int64_t>(std::llround(v)));
    return fmt::format("{}", v);
}

json number_json(double v, const NumberRule& rule) {
    if (rule.integral) return static_cast<std::int64_t>(std::llround(v));
    return v;
}

// A validated posted value: what the mirror gets and what is stored.
struct Accepted {
    SettingValue value;
    std::string stored;
};

// None means the value is refused, which `apply_post` reports as ignored rather than failed. A
// JSON null has none of the expected types and is refused for each kind handled here.
std::optional<Accepted> accept_posted(const SettingKey& k, const json& v) {
    switch (k.kind) {
    case SettingKind::Bool: {
        if (!v.is_boolean()) return std::nullopt;
        bool on = v.get<bool>();
        // A posted false is refused, not stored, so a true-only flag can't be switched off by this
        // route.
        if (k.true_only && !on) return std::nullopt;
        return Accepted{on, on ? "1" : "0"};
    }
    case SettingKind::Number: {
        if (!v.is_number()) return std::nullopt;
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // The refusals come before the clamp, so they judge the number as posted. For an integral
        // key with range 0 to 100, 2.5 is refused while 500 is stored as 100. With
        // `reject_negative`, -3 is refused instead of being raised to 0.
        if (k.number_rule.integral && std::trunc(d) != d) return std::nullopt;
        if (k.number_rule.reject_negative && d < 0) return std::nullopt;
        d = std::clamp(d, k.number_rule.min, k.number_rule.max);
        // The number was whole before the clamp, so this only matters when a bound has a fraction.
        if (k.number_rule.integral) d = std::round(d);
        return Accepted{d, number_text(d, k.number_rule)};
    }
    case SettingKind::Text: {
        if (!v.is_string()) return std::nullopt;
        std::string text = v.get<std::string>();
        // The callback both checks and rewrites: none refuses the text, and anything else replaces
        // it in the stored row as well as in the value passed on.
        if (k.normalise) {
            auto norm = k.normalise(text);
            if (!norm) return std::nullopt;
            text = std::move(*norm);
        }
        return Accepted{text, text};
    }
    case SettingKind::List: {
        if (!v.is_string()) return std::nullopt;
        auto items = parse_list_setting(v.get_ref<const std::string&>(), k.list_rule);
        // The items are joined again, so the row holds the tidied list: with a comma as separator,
        // " a,, b " is stored as "a,b". This must happen before `items` is moved from below.
        std::string stored = join_list_setting(items, k.list_rule.separator);
        return Accepted{std::move(items), std::move(stored)};
    }
    case SettingKind::Custom: break;
    }
    return std::nullopt;
}

// The value a stored text stands for, with the key's default for a miss or
// text that does not parse.
SettingValue stored_value(const SettingKey& k, const std::string& text) {
    switch (k.kind) {
    case SettingKind::Bool: return text == "1";
    case SettingKind::Number: {
        auto d = parse_setting_f64(text);
        // Stored "abc" with default "5" gives 5, and 0 is left only if the default doesn't parse
        // either. The rule's `min` and `max` are applied to posted values, not here.
        if (!d) d = parse_setting_f64(k.default_text);
        double out = d.value_or(0);
        if (k.number_rule.integral) out = std::round(out);
        return out;
    }
    case SettingKind::Text: return text;
    case SettingKind::List: return parse_list_setting(text, k.list_rule);
    case SettingKind::Custom: break;
    }
    return text;
}

}  // namespace

std::vector<std::string> parse_list_setting(std::string_view text, const ListRule& rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `start` may equal the size, which gives one last empty piece and keeps substr in range. For
    // "a,,b" the pieces are "a", "" and "b"; after "b", `start` is 5, past the size of 4, and the
    // loop ends.
    while (start <= text.size() && out.size() < rule.max_items) {
        std::size_t end = text.find(rule.separator, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = taxonomy::trim_ascii(text.substr(start, end - start));
        // The byte limit is exclusive: a piece of exactly `max_item_bytes` is dropped, not
        // shortened. Dropped pieces don't count towards `max_items`.
        if (!piece.empty() && piece.size() < rule.max_item_bytes) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

std::string join_list_setting(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// ------------------------------------------------------------------ SettingKey

SettingKey SettingKey::boolean(std::string key, bool default_on) {
    SettingKey k;
    k.key = std::move(key);
    k.kind = SettingKind::Bool;
    k.default_text.assign(1, default_on ? '1' : '0');
    return k;
}

SettingKey SettingKey::number(std::string key, double default_value, NumberRule rule) {
    SettingKey k;
    k.key = std::move(key);
    k.kind = SettingKind::Number;
    k.number_rule = rule;
    // The default is formatted like a posted number, so both are read back by the same parser.
    k.default_text = number_text(default_value, rule);
    return k;
}

SettingKey SettingKey::text(std::string key, std::string default_value) {
    SettingKey k;
    k.key = std::move(key);
    k.kind = SettingKind::Text;
    k.default_text = std::move(default_value);
    return k;
}

SettingKey SettingKey::list(std::string key, std::string default_value, ListRule rule) {
    SettingKey k;
    k.key = std::move(key);
    k.kind = SettingKind::List;
    k.list_rule = rule;
    k.default_text = std::move(default_value);
    return k;
}

// The bool from `store` tells whether the value was taken (true) or ignored (false). No default
// text is set, so `get` has to cover the case of nothing stored.
SettingKey SettingKey::custom(std::string key, std::function<Result<bool>(db::Connection&, const json&)> store,
                              std::function<json(db::Connection&)> get) {
    SettingKey k;
    k.key = std::move(key);
    k.kind = SettingKind::Custom;
    k.store = std::move(store);
    k.get = std::move(get);
    return k;
}

// This and the modifiers below work on an rvalue and move the key onward, so they chain directly
// on a factory call; a named key needs std::move first.
SettingKey SettingKey::only_true() && {
    true_only = true;
    return std::move(*this);
}
SettingKey SettingKey::normalised_by(std::function<std::optional<std::string>(std::string_view)> fn) && {
    normalise = std::move(fn);
    return std::move(*this);
}
SettingKey SettingKey::on_apply(std::function<void(const SettingValue&)> fn) && {
    apply = std::move(fn);
    return std::move(*this);
}
SettingKey SettingKey::with_side_effect(std::function<void(db::Connection&, const SettingChange&)> fn) && {
    side_effect = std::move(fn);
    return std::move(*this);
}
SettingKey SettingKey::reported_by(std::function<json(db::Connection&)> fn) && {
    get = std::move(fn);
    return std::move(*this);
}
SettingKey SettingKey::hidden_from_get() && {
    in_get = false;
    return std::move(*this);
}

// ------------------------------------------------------------------ SettingsRegistry

void SettingsRegistry::add(SettingKey key) {
    // Unique keys mean that a posted member matches at most one description, and that `find` may
    // stop at its first hit. A violation throws, as it is a mistake in the registering code and
    // not in user input.
    if (key.key.empty() || find(key.key))
        throw std::logic_error(fmt::format("setting key '{}' registered twice or empty", key.key));
    if (key.kind == SettingKind::Custom && (!key.store || !key.get))
        throw std::logic_error(fmt::format("custom setting key '{}' needs store and get", key.key));
    keys_.push_back(std::move(key));
}

void SettingsRegistry::add_get_value(std::string name, std::function<json(db::Connection&)> get) {
    computed_.emplace_back(std::move(name), std::move(get));
}

bool SettingsRegistry::contains(std::string_view key) const { return find(key) != nullptr; }

// The pointer leads into `keys_` and may dangle after a later `add`, which can reallocate the
// vector.
const SettingKey* SettingsRegistry::find(std::string_view key) const {
    for (const auto& k : keys_)
        if (k.key == key) return &k;
    return nullptr;
}

// Only a body that is not an object fails the whole call. Otherwise each key is handled by itself:
// one that fails is recorded and the next still runs, and no transaction is opened here to tie
// them together.
Result<SettingsPostOutcome> SettingsRegistry::apply_post(db::Connection& conn, const json& body) const {
    if (!body.is_object())
        return std::unexpected(Error("settings body must be a JSON object").with_code("not_an_object"));
    SettingsPostOutcome out;
    for (const auto& k : keys_) {
        auto it = body.find(k.key);
        if (it == body.end()) continue;
        if (k.kind == SettingKind::Custom) {
            auto stored = k.store(conn, *it);
            if (!stored) out.failed.emplace_back(k.key, std::move(stored).error());
            else if (*stored) out.stored.push_back(k.key);
            else out.ignored.push_back(k.key);
            continue;
        }
        auto accepted = accept_posted(k, *it);
        if (!accepted) {
            out.ignored.push_back(k.key);
            continue;
        }
        std::optional<std::string> previous;
        // The old text has to be read before the write replaces it, and the query is spent only on
        // keys whose side effect receives it. None stands for a missing row or a failed read.
        if (k.side_effect) previous = get_setting(conn, k.key);
        if (auto w = set_setting(conn, k.key, accepted->stored); !w) {
            out.failed.emplace_back(k.key, std::move(w).error());
        } else {
            out.stored.push_back(k.key);
        }
        // This point is reached after a failed write and for an unchanged value too, so the
        // callbacks see every accepted value. `apply` goes first, so a side effect runs with it
        // already done.
        if (k.apply) k.apply(accepted->value);
        if (k.side_effect) k.side_effect(conn, SettingChange{accepted->value, std::move(previous)});
    }
    // The loop above walks the registered keys and never meets foreign names, so a second pass
    // over the body collects them. They are reported without failing the call.
    for (auto it = body.begin(); it != body.end(); ++it)
        if (!find(it.key())) out.unknown.push_back(it.key());
    return out;
}

namespace {

// The stored values of the keys GET reads from the table, in one statement:
// a statement per key cost the interface's settings poll about a millisecond
// each. None when the read failed (each key is then read alone).
std::optional<std::unordered_map<std::string, std::string>> stored_values(db::Connection& conn,
                                                                          const std::vector<SettingKey>& keys) {
    std::unordered_map<std::string, std::string> out;
    // The views point into the strings of `keys`, which must stay unchanged while this set is in
    // use.
    std::unordered_set<std::string_view> wanted;
    for (const auto& k : keys)
        if (k.in_get && !k.get) wanted.insert(k.key);
    // An empty map, unlike none, counts as a successful read, so the caller does not go on to read
    // key by key.
    if (wanted.empty()) return out;
    // The table is small: reading it whole costs DuckDB less than planning
    // a list of every key.
    auto q = conn.query("SELECT key, value FROM settings");
    if (!q) return std::nullopt;
    auto each = q->for_each([&](const db::Row& row) {
        auto key = row.opt_str(0);
        if (!key || !wanted.contains(*key)) return true;
        if (auto v = row.opt_str(1)) out.insert_or_assign(std::move(*key), std::move(*v));
        return true;
    });
    // A partly filled map is thrown away, because rows not reached would otherwise be reported as
    // defaults.
    if (!each) return std::nullopt;
    return out;
}

}  // namespace

json SettingsRegistry::build_get(db::Connection& conn) const {
    json out = json::object();
    const auto stored = stored_values(conn, keys_);
    for (const auto& k : keys_) {
        if (!k.in_get) continue;
        if (k.get) {
            out[k.key] = k.get(conn);
            continue;
        }
        std::string text;
        if (stored) {
            const auto it = stored->find(k.key);
            text = it != stored->end() ? it->second : k.default_text;
        } else {
            text = get_setting(conn, k.key, k.default_text);
        }
        switch (k.kind) {
        case SettingKind::Bool: out[k.key] = text == "1"; break;
        case SettingKind::Number:
            // Going through `stored_value` replaces unparsable text by the default, and
            // `number_json` then makes an integral key a JSON integer.
            out[k.key] = number_json(std::get<double>(stored_value(k, text)), k.number_rule);
            break;
        // A list is reported in the text form a POST takes.
        case SettingKind::Text:
        case SettingKind::List: out[k.key] = text; break;
        case SettingKind::Custom: break;  // always has `get`
        }
    }
    // Computed values are written last, so one that shares its name with a setting replaces it in
    // the report.
    for (const auto& [name, get] : computed_) out[name] = get(conn);
    return out;
}

// Hands each key's `apply` its stored value, or the default when there is no row, so a fresh
// database also gives every such callback a value. Side effects are not run, and custom keys are
// skipped.
void SettingsRegistry::load(db::Connection& conn) const {
    for (const auto& k : keys_) {
        if (!k.apply || k.kind == SettingKind::Custom) continue;
        k.apply(stored_value(k, get_setting(conn, k.key, k.default_text)));
    }
}

}  // namespace quillo_core::database_migrations
