// An immutable, column-oriented copy of every photo and every animal box of
// the application database, so that the dashboards answer from memory
// instead of running SQL. Built whole from two streamed queries, decoded on
// a few worker threads; the filters and the statistics facts share its
// helpers (the string table, the streamed load, the gathers).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server {
struct CardScope;
}

namespace quillo_core::home_index {

// The id of a NULL text.
inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// A missing 64-bit integer.
inline constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
// Division rounding towards negative infinity, so that a capture time
// before 1970 falls in its own day, hour or month.
inline constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// A photo bitset: row i is bit (i mod 64) of word i / 64.
using Bits = std::vector<std::uint64_t>;

inline bool bit(const Bits& b, std::size_t i) { return (b[i >> 6] >> (i & 63)) & 1u; }
inline void set_bit(Bits& b, std::size_t i) { b[i >> 6] |= std::uint64_t{1} << (i & 63); }

// Interns the texts of one index (or one worker's part): ids are dense from
// 0 in order of first interning.
struct Strs {
    std::vector<std::string> strs;
    std::unordered_map<std::string, std::uint32_t> map;

    std::uint32_t intern_str(std::string_view text);
    std::optional<std::uint32_t> id(std::string_view text) const;
    // The text of an id; "" for none.
    std::string_view text(std::uint32_t id) const { return id == kNone ? std::string_view{} : strs[id]; }
};

// Filter results kept for the life of one index.
struct FilterMemo {
    mutable std::mutex mu;
    mutable std::unordered_map<std::string, std::shared_ptr<const Bits>> map;

    FilterMemo() = default;
    FilterMemo(FilterMemo&& o) noexcept : map(std::move(o.map)) {}
    FilterMemo& operator=(FilterMemo&& o) noexcept {
        map = std::move(o.map);
        return *this;
    }
};

// Detection flag bits.
namespace det_flag {
inline constexpr std::uint8_t kRejected = 1;
inline constexpr std::uint8_t kIdentified = 2;
inline constexpr std::uint8_t kValidated = 4;
inline constexpr std::uint8_t kNoAnimalClass = 8;
}  // namespace det_flag

struct HomeIndex {
    Strs strs;
    // Per photo, ascending by id.
    std::vector<std::int64_t> photo_id;
    std::string lr_id_text;
    std::vector<std::uint32_t> lr_id_offsets;
    std::vector<std::int64_t> thumb_version;
    std::vector<std::uint32_t> catalog;
    std::vector<std::int64_t> captured_ms;
    Bits has_session_start;
    Bits implausible;
    std::vector<std::uint32_t> lens, camera, country, country_code, place, place_key, place_qualified;
    std::vector<float> lat, lon;
    Bits has_geo;
    std::vector<std::int32_t> rating;
    std::vector<std::uint32_t> color_label, format;
    std::vector<double> focal_mm;
    std::vector<std::uint32_t> rel_dir;
    std::vector<std::int64_t> session_id;
    std::vector<double> iso;
    // Per detection, grouped by photo, ascending by id within a photo.
    std::vector<std::uint32_t> det_offsets;
    std::vector<std::uint32_t> det_photo;
    std::vector<float> det_confidence;
    std::vector<std::uint8_t> det_flags;
    std::vector<std::uint32_t> species, species_key;
    std::vector<std::uint32_t> class_key;
    std::vector<std::array<std::uint32_t, 3>> class_keys;
    std::vector<std::uint32_t> order, common_name, breed, breed_lower;
    std::vector<float> cover_score, aesthetics, iucn_score;
    std::vector<std::uint8_t> iucn_code;
    std::vector<std::uint32_t> focus_label;
    std::vector<std::array<float, 4>> bbox;
    std::vector<double> top_confidence;
    std::uint64_t generation = 0;
    FilterMemo memo;

    std::size_t photo_count() const { return photo_id.size(); }
    std::size_t det_count() const { return det_photo.size(); }
    std::string_view lr_id(std::size_t row) const {
        return std::string_view(lr_id_text).substr(lr_id_offsets[row], lr_id_offsets[row + 1] - lr_id_offsets[row]);
    }

    // The filters of a card scope over the rows (filters.cpp). `floor` is the
    // detector confidence floor of the request.
    //
    // The photo rows that pass every photo-level part of the scope; none
    // when the index cannot answer the scope exactly (the caller then uses
    // SQL).
    std::optional<Bits> photo_set(const quillo_tauri::server::CardScope& scope, float floor) const;
    // The detection rows that pass the box-level part; none when the scope
    // has none.
    std::shared_ptr<const Bits> det_mask(const quillo_tauri::server::CardScope& scope) const;
    // The photo rows with a box of the mask that is not rejected and passes
    // the floor; none exactly when `det_mask` is none.
    std::optional<Bits> exists_det(const quillo_tauri::server::CardScope& scope, float floor) const;
    // The photo rows with an identified box that passes the floor.
    std::shared_ptr<const Bits> retained(float floor) const;
    // The photo rows whose country or place is one of `places`, or whose
    // qualified place is one of the qualified texts among them.
    Bits places_set(const std::vector<std::string>& places) const;

    static HomeIndex empty(std::uint64_t generation);
    // Reads the whole database on `conn`, held for the whole call.
    static Result<HomeIndex> build(db::Connection& conn, std::uint64_t generation);
};

// A worker's photos: the photo columns of an index with its own strings,
// and what the merge needs besides.
struct PhotoPart {
    HomeIndex ix;
    std::vector<std::uint8_t> geo_ok;
    std::vector<std::string> lr_ids;
    std::vector<std::int64_t> session_start_ms;
};

// A worker's detections.
struct DetPart {
    HomeIndex ix;
    std::vector<std::int64_t> det_id;
    std::vector<std::array<std::uint32_t, 3>> taxon_triples;
    std::unordered_map<std::uint64_t, std::uint32_t> breed_lc_memo;
    struct KeyHash {
        std::size_t operator()(const std::array<std::uint32_t, 4>& k) const noexcept;
    };
    std::unordered_map<std::array<std::uint32_t, 4>, std::uint32_t, KeyHash> species_key_memo;
};

// The statement for `sql` after a probe of its columns without rows.
Result<db::Statement> prepare_streamed(db::Connection& conn, const std::string& sql);

// How many workers read a stream: the cores, at most 8; 4 when unknown.
std::size_t worker_count();

// Reads `stream` chunk by chunk on the calling thread and hands the chunks
// to `workers` threads over a channel of twice as many; worker k folds what
// it receives through `consume(k, chunk)`. An error of the stream or an
// exception of a worker fails the whole read, after every worker ended.
Result<> run_workers(db::QueryResult& stream, std::size_t workers,
                     const std::function<void(std::size_t, const db::Chunk&)>& consume);

// The same with one part per worker, made by `make` and folded by
// `fold(part, chunk)`; the parts come back in the order the workers started.
template <class Part, class Make, class Fold>
Result<std::vector<Part>> par_consume(db::QueryResult& stream, Make&& make, Fold&& fold) {
    const std::size_t workers = worker_count();
    std::vector<Part> parts;
    parts.reserve(workers);
    for (std::size_t k = 0; k < workers; ++k) parts.push_back(make());
    TRY(run_workers(stream, workers, [&](std::size_t k, const db::Chunk& chunk) { fold(parts[k], chunk); }));
    return parts;
}

// Column readers shared by the loads.
namespace C {
using ListStrs = std::array<std::optional<std::string_view>, 8>;
// The first 8 elements of a text list cell, each none when NULL.
ListStrs list_strs(const db::Chunk& chunk, std::size_t col, std::size_t row);
std::uint32_t str(Strs& strs, const db::Chunk& chunk, std::size_t col, std::size_t row);
double f64(const db::Chunk& chunk, std::size_t col, std::size_t row);
std::int64_t i64(const db::Chunk& chunk, std::size_t col, std::size_t row, std::int64_t missing);
}  // namespace C

// 1 bird … 5 aquatic; 0 for none or anything else.
std::uint8_t sect_code(std::optional<std::string_view> section);

// Replaces `column` by its entries in `order` (entry k = old entry order[k]).
template <class T>
void permute(std::vector<T>& column, const std::vector<std::uint32_t>& order) {
    std::vector<T> out;
    out.reserve(order.size());
    for (std::uint32_t k : order) out.push_back(column[k]);
    column = std::move(out);
}

// Detection rows grouped by photo (a counting sort), by id within a photo,
// and the offsets of each photo's rows (photo_count + 1 entries).
struct GroupOrder {
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> offsets;
};
GroupOrder group_order(const std::vector<std::uint32_t>& det_photo, const std::vector<std::int64_t>& det_id,
                       std::size_t photo_count);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d);

// The first run of digits and points after the first digit of an ISO text,
// as a number; NaN when there is none or it is not above 0.
double exif_num(std::string_view text);

// Days since 1970-01-01 of a "YYYY-MM-DD" date; none for any other text or
// a day the month does not have.
std::optional<std::int64_t> parse_day(std::string_view text);

// The memo holds at most this many entries: an insertion into a full memo
// empties it first.
inline constexpr std::size_t kMemoLimit = 256;

// The two query texts of the build.
std::string photo_query_sql();
std::string detection_query_sql();

}  // namespace quillo_core::home_index
