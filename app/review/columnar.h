// The columnar replies of GET /detections: "queue1" and "triage1".
//
// One array per field instead of one object per box; a photo's facts are
// written once and boxes point at their photo by position. "triage1" also
// shares repeated texts, numbers, candidate descriptions and candidate
// lists through tables, writes mostly-empty columns sparsely and sends ids
// as deltas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/review/species_numbers.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server::detections {

// The SELECT columns of each form.
std::string queue_columns();
std::string triage_columns();

// Builds the reply from the form's query result. Fails when a row lacks
// its id, its photo or its photo identifier, or when reading rows fails.
quillo_core::Result<nlohmann::json> queue_reply(quillo_core::db::QueryResult& result, const SpeciesNumberMap& numbers);
// The "triage1" boxes are put in listing order here (newest first, then by
// id, boxes of no time last) and the first `limit` kept, so the statement
// need not order a whole library: every column of every box would be
// carried through its sort.
quillo_core::Result<nlohmann::json> triage_reply(quillo_core::db::QueryResult& result,
                                                 std::optional<std::int64_t> limit = std::nullopt);
// The "triage1" reply's JSON text, written straight from its columns: byte
// for byte what dumping `triage_reply`'s document would give, without
// building that document (a whole library is millions of values).
quillo_core::Result<std::string> triage_body(quillo_core::db::QueryResult& result,
                                             std::optional<std::int64_t> limit = std::nullopt);

// A string table: equal texts share one position, given in order of first
// appearance; an absent text has no position.
class Interner {
public:
    std::optional<std::size_t> idx(std::optional<std::string_view> text);
    const std::vector<std::string>& values() const { return values_; }

private:
    // Looked up by the text itself, so finding a known text copies nothing.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> values_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> positions_;
};

// A column of optional values as {"k": positions that have a value, "v": the values}.
template <class T>
nlohmann::json sparse(const std::vector<std::optional<T>>& column) {
    nlohmann::json k = nlohmann::json::array(), v = nlohmann::json::array();
    for (std::size_t n = 0; n < column.size(); ++n) {
        if (!column[n]) continue;
        k.push_back(n);
        v.push_back(*column[n]);
    }
    return {{"k", std::move(k)}, {"v", std::move(v)}};
}

// The first value, then each value's difference from the one before it.
nlohmann::json delta(const std::vector<std::int64_t>& values);

}  // namespace quillo_tauri::server::detections
