// Built relief payloads kept in memory, so that a tile asked again is
// served from its bytes instead of being built anew: keyed by the packs
// that built it and its position, the least recently used given up first
// once the bytes kept pass the bound. Only built tiles are kept; a failed
// build leaves nothing, so the next request tries again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/support/error.h"
#include "core/terrain/geo_tile.h"
#include "core/terrain/terrarium.h"

namespace quillo_core::terrain {

struct TileKey {
    std::uint64_t packs = 0;  // TerrariumSource::revision of the packs that built it
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const TileKey&) const = default;
};

using TilePayload = std::shared_ptr<const std::vector<std::uint8_t>>;

class TileCache {
public:
    // About 190 tiles without water, 140 with.
    static constexpr std::size_t kDefaultBytes = 64u << 20;

    explicit TileCache(std::size_t max_bytes = kDefaultBytes) : max_bytes_(max_bytes) {}

    // The kept payload of `key`, now the most recently used; null when none.
    TilePayload get(const TileKey& key);
    // Keeps `bytes` for `key` (replacing what was kept), then gives up the
    // least recently used payloads until the bound holds. A payload larger
    // than the whole bound is not kept.
    void put(const TileKey& key, TilePayload bytes);

    std::size_t bytes() const;
    std::size_t size() const;

private:
    struct KeyHash {
        std::size_t operator()(const TileKey& k) const noexcept;
    };
    struct Entry {
        TileKey key;
        TilePayload bytes;
    };
    const std::size_t max_bytes_;
    mutable std::mutex mu_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<TileKey, std::list<Entry>::iterator, KeyHash> at_;
    std::size_t bytes_ = 0;
};

// The payload of `tile` (payload::tile_bytes over `source`) from `cache`
// when kept there for the source's packs, else built and kept.
Result<TilePayload> cached_tile_bytes(TerrariumSource& source, TileCache& cache, const GeoTile& tile);

}  // namespace quillo_core::terrain
