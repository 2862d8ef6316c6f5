/*
 * Reads and writes rows of the `settings` table and converts their text to flags and numbers. The
 * typed getters go through the `get_setting` that returns an optional, so a missing row and a
 * failed read look the same to them and both end in the default. Values are written through
 * `set_setting`, which compares before it writes. The two parsers need no connection and are
 * strict: text is taken whole or not at all.
 */
#include "core/migrations/settings.h"

#include <charconv>
#include <cmath>

namespace quillo_core::database_migrations {

namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM settings WHERE key = ?";

// from_chars takes no leading '+': drop one when a digit (or, for numbers, a
// point) follows, so "+-1" and "+" stay invalid.
std::string_view strip_plus(std::string_view text, bool allow_point) {
    if (text.size() >= 2 && text[0] == '+') {
        char next = text[1];
        if ((next >= '0' && next <= '9') || (allow_point && next == '.')) text.remove_prefix(1);
    }
    return text;
}

}  // namespace

std::optional<std::string> get_setting(db::Connection& conn, std::string_view key) {
    auto value = conn.query_str(kSelectValue, db::params(key));
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::string get_setting(db::Connection& conn, std::string_view key, std::string_view default_value) {
    return get_setting(conn, key).value_or(std::string(default_value));
}

Result<> set_setting(db::Connection& conn, std::string_view key, std::string_view value) {
    // A failed read falls through to the write, which reports the real error.
    auto current = conn.query_str(kSelectValue, db::params(key));
    // `current` holds two answers: whether the read worked, and whether a row was found. Only when
    // both hold is there a text to compare, hence the double dereference.
    if (current && *current && **current == value) return ok();
    // A key that is there is changed in place: DuckDB's upsert costs it
    // several times a plain update, and settings change often (progress,
    // placement passes). A row gone in between falls to the upsert.
    if (current && *current) {
        auto changed = TRY_CTX(fmt::format("store setting {}", key),
                               conn.execute("UPDATE settings SET value = ? WHERE key = ?", db::params(value, key)));
        if (changed > 0) return ok();
    }
    TRY_CTX(fmt::format("store setting {}", key),
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", db::params(key, value)));
    return ok();
}

Result<> delete_settings(db::Connection& conn, std::span<const std::string_view> keys) {
    // Without this an empty list would build `IN ()`, which is not valid SQL.
    if (keys.empty()) return ok();
    std::string sql = "DELETE FROM settings WHERE key IN (";
    db::Params p;
    for (std::string_view key : keys) {
        // `p` is still empty for the first key, so the placeholder must be added before the
        // parameter. Three keys give `IN (?, ?, ?)`.
        sql += p.empty() ? "?" : ", ?";
        p.emplace_back(std::string(key));
    }
    sql += ")";
    TRY_CTX("delete settings", conn.execute(sql, p));
    return ok();
}

bool get_setting_flag(db::Connection& conn, std::string_view key, bool default_on) {
    // The default takes part as text, so it counts only on a miss. A stored "true" or "yes" reads
    // as off even when `default_on` is set.
    return get_setting(conn, key, default_on ? "1" : "0") == "1";
}

Result<> set_setting_flag(db::Connection& conn, std::string_view key, bool on) {
    return set_setting(conn, key, on ? "1" : "0");
}

std::int64_t get_setting_i64(db::Connection& conn, std::string_view key, std::int64_t default_value) {
    auto text = get_setting(conn, key);
    if (!text) return default_value;
    return parse_setting_i64(*text).value_or(default_value);
}

double get_setting_f64(db::Connection& conn, std::string_view key, double default_value) {
    auto text = get_setting(conn, key);
    if (!text) return default_value;
    return parse_setting_f64(*text).value_or(default_value);
}

std::optional<std::int64_t> parse_setting_i64(std::string_view text) {
    text = strip_plus(text, false);
    if (text.empty()) return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character it can't use and still reports success: "12abc"
    // yields 12 with `end` at 'a'. Comparing `end` with the end of the text refuses such input;
    // overflow shows up in `ec`.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<double> parse_setting_f64(std::string_view text) {
    text = strip_plus(text, true);
    if (text.empty()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars also accepts "inf" and "nan", so a clean parse does not yet mean a finite number.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
    return out;
}

std::string per_name_key(std::string_view key, std::string_view name) {
    std::string out;
    out.reserve(key.size() + 1 + name.size());
    out += key;
    out += ':';
    out += name;
    return out;
}

}  // namespace quillo_core::database_migrations
