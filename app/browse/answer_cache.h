// Answers of the browsing views kept for the data generation they were read
// in: an ask repeated while the database has not changed is answered from
// memory, and any write (which moves the generation) makes every kept answer
// unreachable. Only answers read whole are kept: a caller never puts one
// whose statements failed.
//
// Bounded by entries and by an estimate of their bytes; the least recently
// used goes first. An answer of an older generation is never served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/http/http.h"
#include "core/browse/browse_filter.h"
#include "core/browse/browse_query.h"

namespace quillo_tauri::server::browse {

template <class V>
class GenerationCache {
public:
    GenerationCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // The answer kept for `key` in exactly `generation`, or null.
    std::shared_ptr<const V> get(const std::string& key, std::uint64_t generation) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.generation != generation) return nullptr;
        it->second.last_used = ++uses_;
        return it->second.value;
    }

    // Keeps `value`, read in `generation`, of about `bytes` bytes. An answer
    // larger than the whole bound is not kept; neither is one of a generation
    // older than one already kept (a newer answer was read meanwhile).
    void put(const std::string& key, std::uint64_t generation, std::shared_ptr<const V> value, std::size_t bytes) {
        if (!value || bytes > max_bytes_ || max_entries_ == 0) return;
        std::lock_guard lock(mu_);
        if (generation < newest_) return;
        if (generation > newest_) {
            // Nothing older can be served again.
            newest_ = generation;
            for (auto it = entries_.begin(); it != entries_.end();)
                if (it->second.generation < generation) {
                    bytes_ -= it->second.bytes;
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
        }
        if (auto it = entries_.find(key); it != entries_.end()) {
            bytes_ -= it->second.bytes;
            entries_.erase(it);
        }
        while (!entries_.empty() && (entries_.size() + 1 > max_entries_ || bytes_ + bytes > max_bytes_)) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.last_used < oldest->second.last_used) oldest = it;
            bytes_ -= oldest->second.bytes;
            entries_.erase(oldest);
        }
        entries_.emplace(key, Entry{std::move(value), generation, bytes, ++uses_});
        bytes_ += bytes;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

private:
    struct Entry {
        std::shared_ptr<const V> value;
        std::uint64_t generation = 0;
        std::size_t bytes = 0;
        std::uint64_t last_used = 0;
    };
    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t newest_ = 0;
    std::uint64_t uses_ = 0;
};

// The kept answers of the grid (its shots before they are rendered, since a
// shot's thumbnail versions and species number are read when it is sent),
// of the filter panel and of the species tree, as their JSON text.
struct BrowseAnswers {
    GenerationCache<quillo_core::browse::BrowseAnswer> shots{64, 64u << 20};
    // The grid's species count by the ask without its order and limit: the
    // same filter's other pages and orders count the same species.
    GenerationCache<std::uint64_t> species{256, 256 * 64};
    GenerationCache<std::string> options{64, 8u << 20};
    GenerationCache<std::string> trees{32, 32u << 20};
};

// The route, every parameter in key order and the threshold the answer was
// counted with, each part entered with its length so that no two asks share
// a key. GET and POST of the same parameters share one.
std::string answer_key(std::string_view route, const quillo_core::browse::Params& params, float threshold);

// 200 "application/json" with a kept answer's text as it is.
Response json_body(const std::string& body);

// About how many bytes a kept grid answer holds.
std::size_t answer_bytes(const quillo_core::browse::BrowseAnswer& answer);

}  // namespace quillo_tauri::server::browse
