/*
 * Decodes reference vectors from bytes in the program and compares embeddings with them. Both
 * accessors decode on their first call and hand out the same shared object afterwards. An absent
 * dog vector shows as a null pointer, absent felids as an empty list, so callers test the two
 * differently.
 */
#include "core/recognition/breed/prototypes.h"

#include <bit>
#include <cstring>

namespace quillo_core::breed {
namespace {

constexpr std::size_t kDim = 1024;
// The stored vectors: 4,096 bytes each. Empty in this build (they belong to
// the shipped encoder's embedding space, which this build does not have).
constexpr std::span<const std::uint8_t> kDogBytes{};
constexpr std::span<const std::uint8_t> kFelidBytes{};

}  // namespace

std::optional<std::vector<Embedding>> decode_embeddings(std::span<const std::uint8_t> bytes, std::size_t dim) {
    // The zero test comes first because the remainder would otherwise divide by zero. Empty input
    // passes and gives an empty list, not nullopt.
    if (dim == 0 || bytes.size() % (dim * 4) != 0) return std::nullopt;
    std::vector<Embedding> out(bytes.size() / (dim * 4), Embedding(dim));
    for (std::size_t i = 0; i < bytes.size() / 4; ++i) {
        // Assembled byte by byte so the result does not depend on the machine's byte order: 00 00
        // 80 3F gives 0x3F800000, which is 1.0.
        std::uint32_t u = static_cast<std::uint32_t>(bytes[i * 4]) | static_cast<std::uint32_t>(bytes[i * 4 + 1]) << 8 |
                          static_cast<std::uint32_t>(bytes[i * 4 + 2]) << 16 |
                          static_cast<std::uint32_t>(bytes[i * 4 + 3]) << 24;
        out[i / dim][i % dim] = std::bit_cast<float>(u);
    }
    return out;
}

std::shared_ptr<const Embedding> dog_prototype() {
    static const std::shared_ptr<const Embedding> proto = []() -> std::shared_ptr<const Embedding> {
        auto v = decode_embeddings(kDogBytes, kDim);
        // Anything but exactly one vector counts as no prototype.
        if (!v || v->size() != 1) return nullptr;
        return std::make_shared<const Embedding>(std::move((*v)[0]));
    }();
    return proto;
}

std::shared_ptr<const std::vector<Embedding>> felid_prototypes() {
    static const auto protos = [] {
        auto v = decode_embeddings(kFelidBytes, kDim);
        return std::make_shared<const std::vector<Embedding>>(v ? std::move(*v) : std::vector<Embedding>{});
    }();
    return protos;
}

// The dot product equals the cosine only for vectors of unit length; nothing is normalised here.
// None means no vector of matching length was found.
std::optional<float> cosine_to_felids(std::span<const float> embedding, std::span<const Embedding> felids) {
    std::optional<float> best;
    for (const auto& f : felids) {
        if (f.size() != embedding.size()) continue;
        float dot = 0;
        for (std::size_t i = 0; i < f.size(); ++i) dot += embedding[i] * f[i];
        if (!best || dot > *best) best = dot;
    }
    return best;
}

std::optional<float> cosine_to_felids(std::span<const float> embedding) {
    // The pointer is never null, so it can be dereferenced without a test.
    return cosine_to_felids(embedding, *felid_prototypes());
}

}  // namespace quillo_core::breed
