// Reference embeddings in the identification engine's embedding space: a
// domestic dog and two felids. Stored as little-endian IEEE floats (4,096
// bytes per vector), decoded once. This build carries none, so the dog
// corrections that read them stay off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillo_core::breed {

using Embedding = std::vector<float>;

// Splits little-endian float bytes into vectors of `dim` values; none when
// the length is not a whole number of vectors.
std::optional<std::vector<Embedding>> decode_embeddings(std::span<const std::uint8_t> bytes, std::size_t dim);

// The dog reference vector, or null when the build carries none.
std::shared_ptr<const Embedding> dog_prototype();
// The felid reference vectors (none in this build).
std::shared_ptr<const std::vector<Embedding>> felid_prototypes();

// Highest dot product with the felid vectors of the embedding's length.
std::optional<float> cosine_to_felids(std::span<const float> embedding);
std::optional<float> cosine_to_felids(std::span<const float> embedding, std::span<const Embedding> felids);

}  // namespace quillo_core::breed
