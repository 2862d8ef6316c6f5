/*
 * Answers repeated tile requests from memory, through a list ordered by use and a hash map from
 * each key to its list node. The list, the map and the byte count describe the same entries, so
 * they change together under one mutex. cached_tile_bytes looks here first and builds outside the
 * lock.
 */
#include "core/terrain/tile_cache.h"

#include <functional>

#include "core/terrain/payload.h"

namespace quillo_core::terrain {

std::size_t TileCache::KeyHash::operator()(const TileKey& k) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(k.packs);
    const std::uint64_t pos = (std::uint64_t{k.z} << 56) ^ (std::uint64_t{k.x} << 28) ^ k.y;
    return h ^ (std::hash<std::uint64_t>{}(pos) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

TilePayload TileCache::get(const TileKey& key) {
    std::lock_guard lock(mu_);
    const auto it = at_.find(key);
    if (it == at_.end()) return nullptr;
    // Splicing moves the node without copying it, so the iterator stored in at_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->bytes;
}

void TileCache::put(const TileKey& key, TilePayload bytes) {
    if (!bytes) return;
    const std::size_t size = bytes->size();
    std::lock_guard lock(mu_);
    // The old entry goes before the size check, so an oversized replacement still removes it.
    if (const auto it = at_.find(key); it != at_.end()) {
        bytes_ -= it->second->bytes->size();
        order_.erase(it->second);
        at_.erase(it);
    }
    if (size > max_bytes_) return;
    order_.push_front(Entry{key, std::move(bytes)});
    at_.emplace(key, order_.begin());
    bytes_ += size;
    // The new entry fits the bound alone, so the loop stops before reaching it.
    while (bytes_ > max_bytes_) {
        const Entry& last = order_.back();
        bytes_ -= last.bytes->size();
        // Must precede pop_back, which destroys the key that last refers to.
        at_.erase(last.key);
        order_.pop_back();
    }
}

std::size_t TileCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t TileCache::size() const {
    std::lock_guard lock(mu_);
    return at_.size();
}

Result<TilePayload> cached_tile_bytes(TerrariumSource& source, TileCache& cache, const GeoTile& tile) {
    // The revision is read before the build: a pack added meanwhile makes
    // the tile kept under the older packs, which no later request asks for.
    const TileKey key{source.revision(), tile.z, tile.x, tile.y};
    if (auto kept = cache.get(key)) return kept;
    auto built = TRY(payload::tile_bytes(source, tile));
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(built));
    cache.put(key, bytes);
    return bytes;
}

}  // namespace quillo_core::terrain
