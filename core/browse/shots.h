// The shots of a grid: one per photo, with its facts, one representative
// box and the species seen in the photo, built from the rows of the grid
// queries (one row per box), ordered and limited.
//
// Everything here is pure: values in, values out, no lock, no database.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/browse/browse_filter.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::browse {

struct Bbox {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Bbox&) const = default;
};

struct ShotGear {
    std::optional<double> focal_mm;
    std::optional<std::string> camera_make, camera_model, lens, iso, aperture, shutter_speed;
    bool operator==(const ShotGear&) const = default;
};

// One fetched row, read by position (the grid selects' column order).
struct ShotRaw {
    std::string lr_id;
    std::optional<std::string> location, country, country_code, captured_at;
    std::string state;
    std::optional<std::string> validated;  // validated form, else validated species
    std::string candidates;                // JSON text
    std::optional<std::int32_t> rating;
    std::optional<std::string> color_label;
    ShotGear gear;
    float iucn_rarity = 0;
    std::optional<Bbox> bbox;
    std::optional<std::string> animal_class, lr_path;
    float aesthetics = 0;
    std::optional<bool> edited;
    std::optional<std::string> catalog;
    std::optional<std::int64_t> detection_id;
    std::uint64_t thumb_version = 0, display_version = 0;
    std::optional<float> rtdetr_confidence;
    std::optional<std::string> breed;
    std::optional<float> breed_prob;
    std::optional<std::string> focus_label, validated_taxonomy;

    // `candidates` as a JSON array (empty when the text is not one), parsed
    // on first use and kept, however many passes read it.
    const nlohmann::json& parsed_candidates() const;
    bool has_parsed_candidates() const { return parsed_.has_value(); }

private:
    mutable std::optional<nlohmann::json> parsed_;
};

// Columns 1 to 8 are required (a missing column, a NULL in a required text
// or a value of another type is the error); every later column missing,
// NULL or of another type gives its default.
Result<ShotRaw> shot_raw_from_row(const db::Row& row);

struct ShotSpecies {
    std::string name;
    std::optional<std::string> sci;
    std::uint64_t count = 0;
    std::optional<Bbox> bbox;
    std::optional<std::string> breed;
    std::optional<float> breed_prob;
    std::vector<std::string> breeds;
    std::vector<std::string> ranks;  // class, order, family: those known
    bool operator==(const ShotSpecies&) const = default;
};

struct ShotRow {
    ShotGear gear;
    std::optional<std::int64_t> detection_id;
    std::string lr_id;
    std::vector<ShotSpecies> species_all;
    std::string top_class;
    std::optional<std::string> label, sci;
    std::optional<std::string> location, country, country_code, captured_at, color_label;
    std::optional<std::string> file_name, dir;
    std::optional<std::string> focus_label, catalog;
    std::string candidates;
    std::string state;
    std::optional<std::int32_t> rating;
    std::optional<float> rtdetr_confidence, top_confidence;
    std::uint64_t thumb_version = 0, display_version = 0;
    std::optional<Bbox> bbox;
    float aesthetics = 0;
    float iucn_rarity = 0;
    bool confirmed = false;
    std::optional<bool> edited;
};

// The six facts the photo orders compare.
struct OrderView {
    std::optional<std::int32_t> rating;
    std::string_view lr_id;
    std::optional<std::string_view> captured_at;
    float iucn_rarity = 0;
    float aesthetics = 0;
    std::optional<bool> edited;
};
OrderView order_view(const ShotRaw& raw);

// Mode 0 newest capture first, 1 oldest, 2 rating, 3 rarity, 4 (and above)
// best; photos without capture text after those with one; `lr_id` decides
// last, so the order is total. A NaN score ranks below every number and
// equal to another NaN.
std::weak_ordering order_photos(std::uint8_t mode, const OrderView& a, const OrderView& b);

// Positions of the first `limit` photos (all of them without a limit) in
// `mode`'s order, photos that compare equal in their original order: what
// a stable sort followed by the limit gives, without sorting the photos
// past the limit.
std::vector<std::uint32_t> first_in_order(const std::vector<OrderView>& photos, std::uint8_t mode,
                                          std::optional<std::size_t> limit);

// The box that stands for its photo: clamped rating, edited, decided, then
// aesthetics; the earlier row on a tie.
std::size_t representative_of(const std::vector<ShotRaw>& rows);

// Puts the rows of one photo in the order of their box ids (rows without a
// box last), the order the boxes were stored in. The database hands a
// join's rows over in an order that follows its plan (the same photo's
// boxes come reversed when the boxes are the hashed side), so the earlier
// row of a tie, the first box of a species and the species' order are
// read from this order, never from the order of arrival.
void put_in_box_order(std::vector<ShotRaw>& rows);

// Species of a photo's rows, the representative's first.
std::vector<ShotSpecies> species_in_photo(const std::vector<ShotRaw>& rows, std::size_t representative);

// The rows of one photo as its shot, around the given representative.
ShotRow shot_from_rows(std::vector<ShotRaw> rows, std::size_t representative);

// The file name and the folder of a stored path ("/" or "\" separators).
std::optional<std::string> basename_of(const std::optional<std::string>& path);
std::optional<std::string> dirname_of(const std::optional<std::string>& path);

// Rows grouped by photo, the groups ordered by the filter's mode and cut to
// its limit, as shots; with the number of photos before the limit.
std::pair<std::vector<ShotRow>, std::uint64_t> shots_from_raws_with_total(std::vector<ShotRaw> rows,
                                                                          const BrowseFilter& filter);

// The scientific name of an undecided box whose candidates JSON text is
// `text`, as `collections::binomial_from` gives it from the parsed text,
// read without building the candidates; nullopt (the outer one) when the
// text is not read here with certainty (an escape in a name it reads, a
// number whose value decides its validity, a fault) and must be parsed.
std::optional<std::optional<std::string>> plain_top_binomial(std::string_view text);

// Distinct scientific names over every row, rank-level names ("Corvus sp.")
// not counted.
std::uint64_t distinct_species_from_raws(const std::vector<ShotRaw>& rows);

// The same count over chunks whose columns from `first` on are a box's
// state, its shown validated name and its shown candidates text (the grid
// row's columns 6, 7 and 8); a row whose state or candidates is not a text
// counts nothing, as such a row makes no grid row.
std::uint64_t distinct_species_from_chunks(const std::vector<db::Chunk>& chunks, std::size_t first = 0);

}  // namespace quillo_core::browse
