// The `settings` table: plain key/value texts read and written by every
// subsystem.
//
// Booleans are stored as "1"/"0" and a flag is on only when the stored text
// is exactly "1". One-shot markers that concern one catalog carry its name
// after a colon (`per_name_key`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// The stored text of `key`, or `default_value` when the key has no row or
// the read fails. Never fails.
std::string get_setting(db::Connection& conn, std::string_view key, std::string_view default_value);

// The stored text of `key`; none when the key has no row or the read fails.
std::optional<std::string> get_setting(db::Connection& conn, std::string_view key);

// Stores `value` under `key`. Reads the stored value first and writes only
// when it differs, so repeating a value never touches the database.
Result<> set_setting(db::Connection& conn, std::string_view key, std::string_view value);

// Removes the rows of `keys`, all in one statement; a key without a row is
// no error.
Result<> delete_settings(db::Connection& conn, std::span<const std::string_view> keys);

// A flag: on exactly when the stored text is "1"; a miss reads as `default_on`.
bool get_setting_flag(db::Connection& conn, std::string_view key, bool default_on);
// Stores a flag as "1" or "0".
Result<> set_setting_flag(db::Connection& conn, std::string_view key, bool on);

// A signed 64-bit integer; `default_value` on a miss or unparsable text.
std::int64_t get_setting_i64(db::Connection& conn, std::string_view key, std::int64_t default_value);
// A finite number; `default_value` on a miss or unparsable text.
double get_setting_f64(db::Connection& conn, std::string_view key, double default_value);

// Decimal integer text: an optional leading '+' or '-', then digits only (no
// spaces); none when it does not parse or overflows.
std::optional<std::int64_t> parse_setting_i64(std::string_view text);
// Decimal number text ("0.5", "+1e-3", ".5"); none when it does not parse
// or is not finite.
std::optional<double> parse_setting_f64(std::string_view text);

// The key of a marker kept per catalog or per source: key + ":" + name.
std::string per_name_key(std::string_view key, std::string_view name);

}  // namespace quillo_core::database_migrations
