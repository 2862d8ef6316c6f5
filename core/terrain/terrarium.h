// Decoded elevation tiles from the installed packs: which pack serves a
// zoom level, the Terrarium PNG decoding, and a bounded cache that lets
// neighbouring relief tiles share their source tiles.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/support/error.h"
#include "core/terrain/pack.h"

namespace quillo_core::terrain {

// A tile of a pack's Web Mercator grid: 2^z × 2^z tiles of 256² pixels,
// column 0 at −180°, row 0 at the northern edge.
struct SourceKey {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const SourceKey&) const = default;
};

inline constexpr std::size_t kSourceTileSide = 256;
inline constexpr std::size_t kSourceTilePixels = kSourceTileSide * kSourceTileSide;

// 65,536 elevations in metres, row-major from the north-west pixel.
struct SourceTile {
    std::vector<float> elevations;
};

// The elevations of one 256² Terrarium PNG: (R, G, B) stands for
// R·256 + G + B/256 − 32768 m; alpha is ignored.
Result<std::vector<float>> decode_terrarium(std::span<const std::uint8_t> png);

class TerrariumSource {
public:
    static constexpr std::size_t kCacheCapacity = 512;

    explicit TerrariumSource(std::vector<std::shared_ptr<Pack>> packs = {});
    ~TerrariumSource();
    TerrariumSource(const TerrariumSource&) = delete;
    TerrariumSource& operator=(const TerrariumSource&) = delete;

    // Appends a pack; a level it shares with an earlier pack stays served
    // by the earlier one.
    void add_pack(std::shared_ptr<Pack> pack);
    // Names the set of packs across the process: every source starts with
    // a value no other source had, and every pack added moves it to a new
    // one, so no two sets of packs ever share it.
    std::uint64_t revision() const;
    std::shared_ptr<Pack> pack_for(std::uint8_t z) const;
    // The highest z such that every level 0..z is covered (at most 30);
    // nothing when level 0 is not.
    std::optional<std::uint8_t> max_zoom() const;

    // The decoded tile, read and decoded at most once at a time per key on
    // the source's own decode threads. Errors are not kept: the next
    // request tries again.
    Result<std::shared_ptr<const SourceTile>> tile(SourceKey key);
    // The decoded tile when the cache already holds it (now the most
    // recently used), else null; never reads, decodes or waits for a load.
    std::shared_ptr<const SourceTile> kept(SourceKey key);

    class DecodePool;
    struct Cache;

private:
    Result<std::shared_ptr<const SourceTile>> load(SourceKey key);

    mutable std::shared_mutex packs_mutex_;
    std::vector<std::shared_ptr<Pack>> packs_;
    std::uint64_t revision_ = 0;  // guarded by packs_mutex_
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<DecodePool> pool_;
};

}  // namespace quillo_core::terrain
