// The detection record: one animal box with the facts of its photo, as the
// review grid reads it, in a full and a tree form.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/review/json_text.h"
#include "app/review/species_numbers.h"
#include "app/review/tree_ranks.h"
#include "core/db/duckdb.h"

namespace quillo_tauri::server::detections {

// The 58 columns of the full record, in order; `place_label` is written in
// the place label's slot. Reads `detections d JOIN images i`.
std::string full_record_columns();
// The stored columns `full_record_columns` reads of each table, for reading
// a page's rows by key: each column fetched costs as much again as the key.
std::string full_record_detection_columns();
std::string full_record_image_columns();

// Where each column of `full_record_columns` comes from, for reading a
// page's boxes and photos apart (each by key, joined by the caller): the
// box's columns, the photo's, and the texts the caller holds (the photo's
// identifier, paths and place label, the box's breed) at the positions
// named below. An expression's position is its column in the record.
// `box_numbers` are the box's float and whole-number columns, which the
// caller may hold too: a read by key decodes a whole vector of such a
// column for every row.
struct RecordSplit {
    std::vector<std::pair<std::size_t, std::string>> box, photo;  // over `detections d`, `images i`
    std::vector<std::pair<std::size_t, std::string>> box_numbers;  // over `detections d`
    std::vector<std::string_view> box_number_columns;             // the stored columns they read
    std::string place_label;                                      // over `images i`
};
inline constexpr std::size_t kRecordColumns = 58, kRecordLrIdCol = 2, kRecordLrPathCol = 3,
                             kRecordThumbnailPathCol = 4, kRecordPlaceLabelCol = 19, kRecordBreedCol = 42;
const RecordSplit& full_record_split();
// The 19 columns of the tree record, in order.
std::string tree_record_columns();

// The record of one row of `full_record_columns`, or none when the row
// lacks an id, a photo, a photo identifier or an animal class. A NULL state
// is read as "to_review". With `compact`, the candidate list keeps its first
// element and the camera facts and paths are left out.
std::optional<nlohmann::json> full_record(const quillo_core::db::Row& row, const SpeciesNumberMap& numbers,
                                          bool compact);
// Writes the full and the compact record of the same row as
// `full_record` gives them, as reply text, without building either as a
// document first; false, with nothing written, where `full_record` gives
// none.
bool write_card_records(const quillo_core::db::Row& row, const SpeciesNumberMap& numbers, std::string& full,
                        std::string& compact);
// Turns a full record into the compact one of the same row.
void compact_record(nlohmann::json& record);
// Writes the record of one row of `tree_record_columns` (a NULL state read
// as "to_review"); false, with nothing written, when the row lacks a photo,
// a photo identifier or an animal class. Whole-library trees are large, so
// the record goes straight into the reply text. `ranks` is scratch reused
// from row to row. When only the database can read the ranks, `defer` is
// called with the taxonomy text where the candidate list belongs, and the
// caller writes the list there (`TreeRanks::read_in_database`) once the
// result has been read.
bool write_tree_record(const quillo_core::db::Row& row, JsonText& out, TreeRanks& ranks,
                       const std::function<void(std::string_view taxonomy)>& defer);

// The key a box's species number is looked up by: for a confirmed box its
// validated species before any "(", trimmed; otherwise the first
// candidate's genus and epithet (the epithet alone without a genus).
std::optional<std::string> species_number_key(std::string_view state, const std::optional<std::string>& validated,
                                              std::string_view genus, std::string_view epithet);
std::optional<std::uint32_t> species_number(const SpeciesNumberMap& numbers, const std::optional<std::string>& key);

// The file name of a path: the text after its last "/" or "\"; none when
// the path is none or ends in a separator.
std::optional<std::string> filename_of(const std::optional<std::string>& path);

// A number as JSON: null when absent or not finite.
nlohmann::json number_or_null(std::optional<double> v);

}  // namespace quillo_tauri::server::detections
