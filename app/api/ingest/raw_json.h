// Strict JSON for the ingest bodies that are read from raw bytes (the
// `meta` part of a frame, the bodies of run and sync calls), where the
// refusal is answered with the reader's own text rather than the server's
// plain-text rejection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_tauri::server::v1_ingest {

// One JSON value, only spaces, tabs, line feeds and carriage returns after
// it; a key repeated within one object and nesting deeper than 128 levels
// are refused.
quillo_core::Result<nlohmann::json> parse_raw_json(std::string_view text);

// Members of a JSON object read by name; `path` names the member in the
// refusal ("host.kind: invalid type: integer, expected a string").
// Absent and null read as none for texts and numbers.
quillo_core::Result<std::optional<std::string>> opt_text(const nlohmann::json& obj, std::string_view key,
                                                         std::string_view path);
quillo_core::Result<std::optional<std::int64_t>> opt_i64(const nlohmann::json& obj, std::string_view key,
                                                         std::string_view path);
quillo_core::Result<std::optional<std::int32_t>> opt_i32(const nlohmann::json& obj, std::string_view key,
                                                         std::string_view path);
quillo_core::Result<std::optional<double>> opt_f64(const nlohmann::json& obj, std::string_view key,
                                                   std::string_view path);
// A boolean that may be left out (then `fallback`) but not given as null.
quillo_core::Result<bool> boolean_or(const nlohmann::json& obj, std::string_view key, std::string_view path,
                                     bool fallback);

// The JSON kind as refusals name it.
std::string_view kind_name(const nlohmann::json& v);

}  // namespace quillo_tauri::server::v1_ingest
