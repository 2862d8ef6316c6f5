#include "app/review/tree_ranks.h"

#include <iterator>
#include <utility>

#include "app/review/json_subset.h"

namespace quillo_tauri::server::detections {

namespace {

constexpr std::string_view kRankKeys[kTreeRankCount] = {"kingdom", "phylum", "class",  "order",
                                                        "family",  "genus",  "species"};

int rank_of(std::string_view key) {
    for (std::size_t k = 0; k < kTreeRankCount; ++k)
        if (kRankKeys[k] == key) return static_cast<int>(k);
    return -1;
}

}  // namespace

TreeRanks::Read TreeRanks::read(std::optional<std::string_view> taxonomy) {
    present_.reset();
    seen_.reset();
    depth_ = 0;
    rank_ = -1;
    hard_ = false;
    top_is_object_ = false;
    if (!taxonomy) return Read::ranks;
    // The handler stops the reader at the first value it cannot vouch for.
    if (scan_json_subset(*taxonomy, *this, scratch_) != SubsetScan::done || hard_) return Read::ask_database;
    return Read::ranks;
}

quillo_core::Result<> TreeRanks::read_in_database(quillo_core::db::Connection& conn, std::string_view taxonomy) {
    auto row = TRY_CTX("taxonomy ranks",
                       conn.query_row("SELECT r[1], r[2], r[3], r[4], r[5], r[6], r[7] FROM (SELECT "
                                      "TRY(json_extract_string(?::VARCHAR, ['$.kingdom', '$.phylum', '$.class', "
                                      "'$.order', '$.family', '$.genus', '$.species'])) AS r)",
                                      quillo_core::db::params(taxonomy)));
    present_.reset();
    if (!row) return {};
    for (std::size_t k = 0; k < kTreeRankCount; ++k)
        if (auto v = row->opt_text(k)) {
            values_[k].assign(*v);
            present_.set(k);
        }
    return {};
}

void TreeRanks::write_candidates(JsonText& out) const {
    if (present_.none()) {
        out.raw("[]");
        return;
    }
    // The ranks by key in byte order: class, family, genus, kingdom, order,
    // phylum, species.
    static constexpr std::size_t kSorted[] = {2, 4, 5, 0, 3, 1, 6};
    out.raw("[{\"taxonomy\":{");
    for (std::size_t n = 0; n < std::size(kSorted); ++n) {
        if (n) out.raw(",");
        const std::size_t k = kSorted[n];
        out.key(kRankKeys[k]);
        out.text(rank(k));
    }
    out.raw("}}]");
}

// Only the members of the top-level object count; a value below them is
// passed over, unless it is the value of a rank.
bool TreeRanks::scalar_or_nested(bool is_null) {
    if (depth_ != 1 || !top_is_object_ || rank_ < 0) return true;
    rank_ = -1;
    if (is_null) return true;  // a null rank is no rank
    hard_ = true;
    return false;
}

bool TreeRanks::null() { return scalar_or_nested(true); }
bool TreeRanks::boolean(bool) { return scalar_or_nested(false); }
bool TreeRanks::number_integer(std::int64_t) { return scalar_or_nested(false); }
bool TreeRanks::number_unsigned(std::uint64_t) { return scalar_or_nested(false); }
bool TreeRanks::number_float(double, const std::string&) { return scalar_or_nested(false); }

bool TreeRanks::string(std::string& v) {
    if (depth_ != 1 || !top_is_object_ || rank_ < 0) return true;
    const auto k = static_cast<std::size_t>(std::exchange(rank_, -1));
    values_[k].assign(v);
    present_.set(k);
    return true;
}

bool TreeRanks::key(std::string& k) {
    if (depth_ != 1) return true;
    rank_ = rank_of(k);
    if (rank_ < 0) return true;
    // The database takes the first of repeated keys, a document the last:
    // such a text is left to the database.
    if (seen_.test(static_cast<std::size_t>(rank_))) {
        hard_ = true;
        return false;
    }
    seen_.set(static_cast<std::size_t>(rank_));
    return true;
}

bool TreeRanks::start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    if (!scalar_or_nested(false)) return false;
    ++depth_;
    return true;
}

bool TreeRanks::start_array(std::size_t) {
    if (!scalar_or_nested(false)) return false;
    ++depth_;
    return true;
}

bool TreeRanks::end_object() {
    --depth_;
    return true;
}

bool TreeRanks::end_array() {
    --depth_;
    return true;
}

}  // namespace quillo_tauri::server::detections
