/*
 * Loads the usearch shards from disk and turns a query embedding into a list of distinct catalog
 * keys, nearest first. load_index_set picks the files and load_index maps each one, after which
 * Neighbours::search_shards queries the shards in turn and merges their hits. Searches may run
 * concurrently on one shard: a counter in its Impl hands out a limited number of slots and makes
 * further callers wait. Failures travel back as Result errors, and a single failing shard fails
 * the whole load or search.
 */
#include "core/recognition/bioclip/index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>

#include <usearch/index_dense.hpp>

#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_core::bioclip {
namespace {

namespace us = unum::usearch;

// Search contexts reserved per shard; callers past this count wait for a
// free one instead of failing ("Reserve capacity ahead of searches!").
constexpr std::size_t kSearchContexts = 64;

// Takes the message out of a usearch error so its destructor does not throw.
std::string take_error(us::error_t& e) {
    const char* m = e.release();
    return m ? std::string(m) : std::string("unknown error");
}

}  // namespace

// Lives on the heap because a mutex and a condition variable cannot be moved, while Shard must be
// movable to sit in a vector. mu guards free_contexts, not the index.
struct Shard::Impl {
    us::index_dense_t index;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable std::size_t free_contexts = 0;
};

Shard::Shard() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as unique_ptr needs for destroying it.
Shard::~Shard() = default;
Shard::Shard(Shard&&) noexcept = default;
Shard& Shard::operator=(Shard&&) noexcept = default;

std::size_t Shard::size() const { return impl_->index.size(); }
std::size_t Shard::expansion_search() const { return impl_->index.expansion_search(); }

// Blocks while all slots are taken, then returns at most the wanted number of hits. The same key
// may occur several times.
Result<std::vector<Shard::Hit>> Shard::search(std::span<const float> query, std::size_t wanted) const {
    // usearch receives a bare pointer and reads as many floats as the index has dimensions, so a
    // shorter query would be read past its end.
    if (query.size() != impl_->index.dimensions())
        return fail("query of {} values for an index of {} dimensions", query.size(), impl_->index.dimensions());
    {
        std::unique_lock lock(impl_->mu);
        // The predicate is checked again after each wake-up, so a spurious one cannot take a slot
        // that is not free.
        impl_->cv.wait(lock, [&] { return impl_->free_contexts > 0; });
        --impl_->free_contexts;
    }
    // Gives the slot back on every way out, including the error return and an exception. Without
    // it each failed search would cost one slot until callers waited forever.
    struct Release {
        const Impl* impl;
        ~Release() {
            {
                std::lock_guard lock(impl->mu);
                ++impl->free_contexts;
            }
            // Notified after the lock is released, so the woken thread does not run straight into
            // a held mutex. One slot came free, so one waiter is enough.
            impl->cv.notify_one();
        }
    } release{impl_.get()};

    auto result = impl_->index.search(query.data(), wanted);
    if (!result) return fail("{}", take_error(result.error));
    std::vector<us::default_key_t> keys(result.size());
    std::vector<us::distance_punned_t> dists(result.size());
    // Copied out while the slot is still held; n is the number of entries actually written and
    // sizes the hits.
    const std::size_t n = result.dump_to(keys.data(), dists.data());
    std::vector<Hit> hits(n);
    for (std::size_t i = 0; i < n; ++i) hits[i] = {static_cast<std::uint64_t>(keys[i]), static_cast<float>(dists[i])};
    return hits;
}

Result<Neighbours> Neighbours::search_shards(std::span<const Shard> shards, std::span<const float> query,
                                             std::size_t width) {
    Neighbours out;
    if (shards.size() == 1) {
        // A shard may hold several vectors per key (one label, several
        // reference crops): a key counts once, at its nearest distance, or
        // the ranking would list one taxon several times.
        auto hits = TRY_CTX("usearch search", shards[0].search(query, width));
        // Duplicates are removed after the search, so fewer than width keys can come back: hits
        // for keys 7, 7, 9 give 7, 9.
        std::unordered_set<std::uint64_t> seen;
        for (const auto& h : hits) {
            if (!seen.insert(h.key).second) continue;
            out.keys.push_back(h.key);
            out.distances.push_back(h.distance);
        }
        return out;
    }
    // Each shard is asked for the full width, since the nearest neighbours may all lie in one of
    // them.
    std::vector<Shard::Hit> all;
    for (const auto& shard : shards) {
        auto hits = TRY_CTX("usearch search", shard.search(query, width));
        all.insert(all.end(), hits.begin(), hits.end());
    }
    // Stable, so equal distances keep the order of the shards and results repeat from run to run.
    std::stable_sort(all.begin(), all.end(), [](const Shard::Hit& a, const Shard::Hit& b) {
        // IEEE total order: -NaN < -inf < … < inf < NaN.
        auto key = [](float f) {
            std::int32_t i;
            std::memcpy(&i, &f, sizeof i);
            // Float bits read as an integer order positive values correctly but negative ones
            // backwards. Flipping the lower 31 bits of a negative value reverses that: -2 then
            // sorts below -1. A plain < on floats would give std::stable_sort an invalid ordering
            // once a NaN appeared.
            return i < 0 ? (i ^ INT32_MAX) : i;
        };
        return key(a.distance) < key(b.distance);
    });
    std::unordered_set<std::uint64_t> seen;
    for (const auto& h : all) {
        // Counts distinct keys, not hits: with width 3, sorted keys 4, 4, 8, 2, 5 give 4, 8, 2. A
        // key found in two shards keeps its nearer distance.
        if (out.keys.size() >= width) break;
        if (!seen.insert(h.key).second) continue;
        out.keys.push_back(h.key);
        out.distances.push_back(h.distance);
    }
    return out;
}

// Returns the folder itself, ready for load_index_set, when it holds the main or the legacy shard.
// Other shards alone do not qualify, and a path that cannot be queried counts as absent.
std::optional<std::filesystem::path> index_source(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / kMainShard, ec)) return folder;
    if (std::filesystem::is_regular_file(folder / kLegacyShard, ec)) return folder;
    return std::nullopt;
}

// "128" and "+128" give 128, and "0" keeps the current value. Unset, empty, "-5", "12a" or a
// number too large for 64 bits give the default.
std::size_t expansion_from_env(std::size_t current) {
    const char* raw = std::getenv("QUILLO_EF_SEARCH");
    if (!raw) return kDefaultExpansion;
    std::string_view s(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kDefaultExpansion;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return kDefaultExpansion;
    return v == 0 ? current : static_cast<std::size_t>(v);
}

// An expected size of 0 skips the comparison at the end. The number compared is that of vectors,
// not of distinct keys.
Result<Shard> load_index(const std::filesystem::path& path, std::size_t expected) {
    Shard shard;
    us::index_dense_config_t config;  // connectivity and expansions at the library's defaults
    us::metric_punned_t metric(kEmbeddingDim, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
    auto made = us::index_dense_t::make(metric, config, us::default_free_value<us::default_key_t>(),
                                        us::index_limits_t(0, kSearchContexts));
    if (!made) return fail("usearch new: {}", take_error(made.error));
    shard.impl_->index = std::move(made.index);

    const std::string text = path.string();  // paths are bytes on Linux; usearch takes them as they are
    const auto started = std::chrono::steady_clock::now();
    // Maps the file instead of reading it into memory, so its contents must stay unchanged for as
    // long as the shard lives.
    auto viewed = shard.impl_->index.view(us::memory_mapped_file_t(text.c_str()));
    if (!viewed) return fail("usearch view {}: {}", text, take_error(viewed.error));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string name = path.has_filename() ? path.filename().string() : text;
    applog::durable(fmt::format("usearch view {} in {}ms ({} vectors)", name, ms, shard.size()));

    const std::size_t before = shard.impl_->index.expansion_search();
    const std::size_t after = expansion_from_env(before);
    shard.impl_->index.change_expansion_search(after);
    applog::durable(fmt::format("usearch ef_search {} -> {} (overfetch k={})", before, after, kSearchWidth));

    // Taken from the index after the view, so the counter matches what it really offers. At least
    // one slot, or the first search would wait forever.
    shard.impl_->free_contexts = std::max<std::size_t>(1, shard.impl_->index.limits().threads_search);
    if (expected != 0 && shard.size() != expected)
        return fail("index/catalog size mismatch: {} vs {}", shard.size(), expected);
    return shard;
}

// Accepts one index file or a folder of shards. In a folder the extension is compared without
// regard to case, and finding no shard is an error rather than an empty set.
Result<LoadedIndex> load_index_set(const std::filesystem::path& path, std::size_t catalog_size) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_regular_file(path, ec)) {
        files.push_back(path);
    } else if (!std::filesystem::is_directory(path, ec)) {
        return fail("index introuvable: {}", path.string());
    } else {
        std::filesystem::directory_iterator it(path, ec);
        if (ec) return std::unexpected(Error(ec.message()).context(fmt::format("lecture du dossier de fragments {}", path.string())));
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto ext = it->path().extension().string();
            if (taxonomy::iequals_ascii(ext, ".usearch")) files.push_back(it->path());
        }
        // The legacy file is dropped only beside other shards; alone it is still the index.
        if (files.size() > 1) {
            const auto before = files.size();
            std::erase_if(files, [](const auto& p) { return p.filename() == kLegacyShard; });
            if (files.size() != before)
                applog::durable(fmt::format("\n[bioclip] {} ignore: des fragments sont presents (migration incomplete ?)",
                                            kLegacyShard));
        }
        // Directory order is unspecified. Sorting fixes the shard order, which decides between
        // equal distances in search_shards.
        std::sort(files.begin(), files.end());
    }
    if (files.empty()) return fail("aucun fragment d'index charge depuis {}", path.string());

    LoadedIndex set;
    for (const auto& f : files) {
        // The legacy shard is the one checked against the catalog size, and it counts as covering
        // insects, as does the insect shard. Any other file name leaves the flag as it is.
        const bool legacy = f.filename() == kLegacyShard;
        set.shards.push_back(TRY(load_index(f, legacy ? catalog_size : 0)));
        if (legacy || f.filename() == kInsectShard) set.insects = true;
    }
    return set;
}

// Proves a file usable by loading it as a shard, then releases it and returns its vector count. No
// catalog size is compared.
Result<std::size_t> check_index_file(const std::filesystem::path& path) {
    auto shard = TRY(load_index(path, 0));
    return shard.size();
}

}  // namespace quillo_core::bioclip
