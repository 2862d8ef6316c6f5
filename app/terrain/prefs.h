// The globe's relief preferences, kept in the settings table.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_terrain {

struct Prefs {
    std::string engine = "standard";  // standard, relief
    double depth = 0.3;               // 0.25 ..= 3
    bool shadows = true;
    std::string detail = "full";      // full, simplified
    std::string lut = "quillo";       // quillo, relief, red, ink

    nlohmann::json to_json() const;
};

namespace prefs {

// The stored preferences, normalised; a setting that cannot be read counts
// as absent.
Prefs read(quillo_core::db::Connection& conn);

// Checks every field present in `body` before storing any; answers the
// preferences read back, or the first failing check's message.
std::expected<Prefs, std::string> apply(quillo_core::db::Connection& conn, const nlohmann::json& body);

}  // namespace prefs
}  // namespace quillo_terrain
