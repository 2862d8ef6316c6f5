// Small shards, frames and catalogs for the recognition engine tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <usearch/index_dense.hpp>

#include "core/recognition/bioclip/catalog.h"

namespace quillo_test {

using Vec = std::vector<float>;

// A unit vector of 1024 values with the given leading components.
inline Vec unit(std::initializer_list<float> head) {
    // Starts from zeros, so components not given stay 0. The list may hold at most 1024 values.
    Vec v(1024, 0.0f);
    std::size_t i = 0;
    for (float x : head) v[i++] = x;
    float s = 0;
    for (float x : v) s += x * x;
    // An all-zero vector is returned as it is, since dividing by its length would give NaN. For
    // example {1, 0.3, 0} has length 1.044 and becomes {0.958, 0.287, 0}.
    if (s > 0)
        for (float& x : v) x /= std::sqrt(s);
    return v;
}

// Writes a usearch shard (cosine, f32, 1024 dims) from one thread.
// `multi` allows several vectors under one key.
inline void write_shard(const std::filesystem::path& path, const std::vector<std::pair<std::uint64_t, Vec>>& rows,
                        bool multi = false) {
    namespace us = unum::usearch;
    us::metric_punned_t metric(1024, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
    us::index_dense_config_t config;
    config.multi = multi;
    auto made = us::index_dense_t::make(metric, config);
    if (!made) throw std::runtime_error(made.error.release());
    auto index = std::move(made.index);
    // usearch needs room reserved before add. The extra slot keeps the request above zero for an
    // empty shard, and the 1 is the single adding thread.
    index.try_reserve(us::index_limits_t(rows.size() + 1, 1));
    // Keys are catalog row numbers in the engine tests. Without `multi`, a repeated key makes add
    // fail, which ends in the throw below.
    for (const auto& [key, v] : rows) {
        auto r = index.add(key, v.data());
        if (!r) throw std::runtime_error(r.error.release());
    }
    auto saved = index.save(path.c_str());
    if (!saved) throw std::runtime_error(saved.error.release());
}

// Ranks run from kingdom down to epithet, seven in all, and an unset one stands for a missing
// rank.
inline quillo_core::bioclip::CatalogLabel row(std::vector<std::optional<std::string>> ranks,
                                              std::optional<std::string> common = std::nullopt) {
    return {std::move(ranks), std::move(common)};
}

inline quillo_core::bioclip::CatalogLabel species(std::string kingdom, std::string genus, std::string epithet,
                                                  std::optional<std::string> common = std::nullopt) {
    // Phylum to family are the same for each species built here, the cat included, so rows differ
    // by kingdom, genus, epithet and common name.
    return row({kingdom, "Chordata", "Mammalia", "Carnivora", "Canidae", genus, epithet}, std::move(common));
}

// A solid RGBA frame.
inline std::vector<std::uint8_t> solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                             std::uint8_t b) {
    std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < f.size(); i += 4) {
        f[i] = r;
        f[i + 1] = g;
        f[i + 2] = b;
        f[i + 3] = 255;
    }
    return f;
}

}  // namespace quillo_test
