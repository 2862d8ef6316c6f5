// Crop embeddings kept per detection (`detection_embeddings`), so that a
// burst stack can be given one species without running the encoder again.
// A stored vector is IEEE 754 binary16, 2 bytes little-endian per value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::stack_species {

// The tag of the encoder every writer and reader uses.
inline constexpr std::string_view kEmbeddingModel = "bioclip-2.5-vith14";

// Each value to binary16 (round to nearest, ties to even; beyond the range
// an infinity), 2 bytes little-endian.
std::vector<std::uint8_t> encode_embedding(std::span<const float> values);
// The reverse; none for a blob of odd length.
std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob);

float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

// Replaces the rows of the listed detections (distinct ids) on the caller's
// writer connection. Outside a transaction the delete and the insert run in
// one of their own, so a failed insert never loses the old rows; inside the
// caller's transaction they join it.
Result<> store_embeddings(db::Connection& conn, std::string_view model,
                          std::span<const std::pair<std::int64_t, std::vector<float>>> rows);

// Adds the rows of detections that have none yet (boxes inserted in the
// caller's transaction), without looking for old rows to replace.
Result<> insert_new_embeddings(db::Connection& conn, std::string_view model,
                               std::span<const std::pair<std::int64_t, std::vector<float>>> rows);

}  // namespace quillo_core::stack_species
