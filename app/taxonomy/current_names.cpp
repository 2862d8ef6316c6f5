/*
 * Sorts and deduplicates the given names, then asks the taxonomy for their current nodes chunk by
 * chunk under one hold of the slot's lock, gathering the accepted names in a map.
 */
#include "app/taxonomy/current_names.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

std::map<std::string, std::string> current_names(TaxonomySlot& taxonomy, std::span<const std::string> names) {
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::map<std::string, std::string> out;
    std::lock_guard lock(taxonomy.mu);
    if (!taxonomy.db) return out;
    // With a chunk of 500, 1200 distinct names are asked as 500, 500 and 200; the min keeps the
    // last span inside the vector.
    for (std::size_t at = 0; at < sorted.size(); at += kCurrentNameChunk) {
        const std::span<const std::string> chunk(sorted.data() + at, std::min(kCurrentNameChunk, sorted.size() - at));
        auto nodes = taxonomy.db->current_nodes(chunk);
        if (!nodes) {
            quillo_core::applog::durable(
                fmt::format("[taxonomy] current names of {} name(s) not read: {}", chunk.size(), nodes.error().to_string()));
            continue;
        }
        for (auto& [name, node] : *nodes) out[name] = node.scientific_name;
    }
    return out;
}

}  // namespace quillo_tauri::server
