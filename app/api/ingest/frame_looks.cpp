/*
 * Decoded looks are kept in a map keyed by digest, beside a queue of the same digests in insertion
 * order that decides which entry goes first. One mutex guards both, so they change together.
 */
#include "app/api/ingest/frame_looks.h"

#include <cstring>

#include <blake3.h>

namespace quillo_tauri::server::v1_ingest {

FrameDigest frame_digest(std::span<const std::uint8_t> bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    FrameDigest d{};
    blake3_hasher_finalize(&h, d.data(), d.size());
    return d;
}

std::size_t FrameLooks::DigestHash::operator()(const FrameDigest& d) const noexcept {
    std::size_t v = 0;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
}

std::optional<FrameLook> FrameLooks::find(const FrameDigest& d) const {
    const std::lock_guard lock(mu_);
    const auto it = looks_.find(d);
    if (it == looks_.end()) return std::nullopt;
    return it->second;
}

void FrameLooks::remember(const FrameDigest& d, FrameLook look) {
    if (capacity_ == 0) return;
    const std::lock_guard lock(mu_);
    const auto [it, added] = looks_.insert_or_assign(d, look);
    // A digest already held has its look replaced but keeps its place: queued twice, it would be
    // counted twice against capacity_ and its entry erased early.
    if (!added) return;
    order_.push_back(d);
    while (order_.size() > capacity_) {
        looks_.erase(order_.front());
        order_.pop_front();
    }
}

std::size_t FrameLooks::size() const {
    const std::lock_guard lock(mu_);
    return looks_.size();
}

}  // namespace quillo_tauri::server::v1_ingest
