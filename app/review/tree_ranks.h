// The seven ranks of a box's top candidate, as the tree record lists them,
// read from the text of that candidate's taxonomy object.
//
// The ranks follow the database's path lookup of each rank in the stored
// list: a text member gives its text, a null or absent one gives none, and
// anything else (a number, a nested value, a repeated key, a text beyond
// the plain form) is left to the database to decide, so the two can never
// disagree.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "app/review/json_text.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server::detections {

// The ranks in path order: kingdom, phylum, class, order, family, genus,
// species.
inline constexpr std::size_t kTreeRankCount = 7;

class TreeRanks {
public:
    enum class Read { ranks, ask_database };

    // Reads `taxonomy`, the text of the top candidate's taxonomy value (none
    // when the list has no such value or is not JSON).
    Read read(std::optional<std::string_view> taxonomy);
    // The ranks as the database reads them from the same text, for the
    // texts `read` leaves to it. Uses `conn`, which must have no result
    // being read.
    quillo_core::Result<> read_in_database(quillo_core::db::Connection& conn, std::string_view taxonomy);

    std::optional<std::string_view> rank(std::size_t k) const {
        return present_[k] ? std::optional<std::string_view>(values_[k]) : std::nullopt;
    }
    // The candidate list of the tree record: one candidate holding the
    // ranks by key in byte order, or an empty list when no rank is known.
    void write_candidates(JsonText& out) const;

    // The handler of the plain-JSON reader.
    bool null();
    bool boolean(bool);
    bool number_integer(std::int64_t);
    bool number_unsigned(std::uint64_t);
    bool number_float(double, const std::string&);
    bool string(std::string& v);
    bool key(std::string& k);
    bool start_object(std::size_t);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array();

private:
    // A value of the top level, or of a member of the taxonomy object.
    bool scalar_or_nested(bool is_null);

    std::array<std::string, kTreeRankCount> values_;
    std::bitset<kTreeRankCount> present_, seen_;
    int depth_ = 0;
    int rank_ = -1;  // the rank whose value comes next, when depth is 1
    bool hard_ = false;
    bool top_is_object_ = false;
    std::string scratch_;
};

}  // namespace quillo_tauri::server::detections
