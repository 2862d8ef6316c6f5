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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/review/listing_cache.h"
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

// Every box's and photo's "triage1" values, read once from two narrow
// scans and kept between requests: each value in the form the reply writes
// it (texts escaped, numbers as their text) and what each box's displayed
// candidate list gives the reply (its candidates' descriptions and its top
// confidence) worked out when the copy is read, not for every reply. The
// reply's tables (texts, names, numbers, descriptions, lists) number their
// entries in order of first appearance in the listing, so each reply only
// maps the copy's own numbers to its positions.
class TriageSnapshot;
// Null when the texts are too many to hold (over 4 GiB).
quillo_core::Result<std::shared_ptr<const TriageSnapshot>> read_triage_snapshot(quillo_core::db::Connection& conn);
// What the copy holds, in bytes.
std::size_t triage_snapshot_bytes(const TriageSnapshot& snapshot);
// Whether the copy holds a value of this column of `detections`: a write
// to it makes the copy stale.
bool triage_reads_box_column(std::string_view column);
// The "triage1" reply of `boxes` (in listing order), byte for byte what
// `triage_body` writes from the form's statement. None when a box or its
// photo is not in the copy (written after it was read). Fails as
// `triage_body` does when a box's photo has no identifier.
quillo_core::Result<std::optional<std::string>> triage_body(const TriageSnapshot& snapshot,
                                                            std::span<const ListedBox> boxes);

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
