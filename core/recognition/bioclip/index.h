// The neighbour index: usearch shards of 1024-float vectors under the cosine
// metric, memory-mapped read-only from their files. A vector's key is the
// catalog position of its row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::bioclip {

inline constexpr std::size_t kEmbeddingDim = 1024;
// The search width every ranking asks for; logged beside the expansion.
inline constexpr std::size_t kSearchWidth = 2048;
inline constexpr std::size_t kDefaultExpansion = 512;

inline constexpr const char* kMainShard = "f30b72.usearch";
inline constexpr const char* kInsectShard = "c1d9a4.usearch";
inline constexpr const char* kLegacyShard = "species.usearch";

// One viewed shard. Searches may run on any number of threads at once.
class Shard {
public:
    ~Shard();
    Shard(Shard&&) noexcept;
    Shard& operator=(Shard&&) noexcept;

    std::size_t size() const;
    std::size_t expansion_search() const;

    struct Hit {
        std::uint64_t key;
        float distance;
    };
    Result<std::vector<Hit>> search(std::span<const float> query, std::size_t wanted) const;

private:
    friend Result<Shard> load_index(const std::filesystem::path& path, std::size_t expected);
    Shard();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct LoadedIndex {
    std::vector<Shard> shards;
    bool insects = false;  // an insect shard or the legacy all-in-one file is loaded
};

struct Neighbours {
    std::vector<std::uint64_t> keys;
    std::vector<float> distances;  // cosine distances, nearest first

    // The `width` nearest keys over all shards; a key found in several
    // shards counts once, at its nearest distance.
    static Result<Neighbours> search_shards(std::span<const Shard> shards, std::span<const float> query,
                                            std::size_t width);
};

// The folder when it holds the main shard or, failing that, the legacy file.
std::optional<std::filesystem::path> index_source(const std::filesystem::path& folder);

// Views one shard; `expected` non-zero checks its vector count.
Result<Shard> load_index(const std::filesystem::path& path, std::size_t expected);
// One shard file, or every ".usearch" file of a folder.
Result<LoadedIndex> load_index_set(const std::filesystem::path& path, std::size_t catalog_size);
// The vector count of a shard file that loads; used before swapping one in.
Result<std::size_t> check_index_file(const std::filesystem::path& path);

// The expansion to use given the index's own value and QUILLO_EF_SEARCH.
std::size_t expansion_from_env(std::size_t current);

}  // namespace quillo_core::bioclip
