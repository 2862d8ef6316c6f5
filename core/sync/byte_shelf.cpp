#include "core/sync/byte_shelf.h"

#include <utility>

namespace quillo_core::sync {

std::vector<std::uint8_t> ByteShelf::take(std::size_t n) {
    std::vector<std::uint8_t> out;
    {
        std::lock_guard lock(mu_);
        // The smallest spare that holds `n` bytes without growing, else the
        // largest one (it grows, filling only what it lacks).
        const auto better = [n](std::size_t a, std::size_t b) {
            const bool a_fits = a >= n, b_fits = b >= n;
            if (a_fits != b_fits) return a_fits;
            return a_fits ? a < b : a > b;
        };
        std::size_t pick = spares_.size();
        for (std::size_t i = 0; i < spares_.size(); ++i)
            if (pick == spares_.size() || better(spares_[i].size(), spares_[pick].size())) pick = i;
        if (pick < spares_.size()) {
            out = std::move(spares_[pick]);
            spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(pick));
        }
    }
    // A spare is kept at the size it was last used at: shrinking to `n`
    // writes nothing.
    out.resize(n);
    return out;
}

void ByteShelf::give(std::vector<std::uint8_t>&& b) {
    if (b.empty() || b.capacity() > max_bytes_) return;
    std::lock_guard lock(mu_);
    if (spares_.size() >= max_buffers_) return;
    spares_.push_back(std::move(b));
}

std::size_t ByteShelf::kept() const {
    std::lock_guard lock(mu_);
    return spares_.size();
}

}  // namespace quillo_core::sync
