/*
 * Builds error replies for the species-list routes and serialises resolved candidates, reordered
 * and marked when a list is active.
 */
#include "app/taxonomy/species_lists.h"

#include "app/taxonomy/replies.h"

namespace quillo_tauri::server {

using nlohmann::json;

Response species_list_error(unsigned status, std::string message) { return error_reply(status, std::move(message)); }

Response species_list_error(unsigned status, const quillo_core::Error& error) {
    return error_reply(status, error, "species lists");
}

std::vector<json> candidates_with_species_list(std::span<const quillo_core::taxonomy::ResolvedCandidate> candidates,
                                               const std::optional<quillo_core::species_lists::ActiveList>& active) {
    std::vector<json> values;
    values.reserve(candidates.size());
    for (const auto& c : candidates) {
        try {
            values.push_back(quillo_core::taxonomy::to_json(c));
        } catch (const json::exception&) {
            // The null keeps the candidate's place, so that `values[i]` still belongs to
            // `candidates[i]` when `relegate` hands back indices below.
            values.emplace_back(nullptr);
        }
    }
    if (!active) return values;
    std::vector<json> out;
    out.reserve(values.size());
    for (const auto& [index, outside] : quillo_core::species_lists::relegate(candidates, *active)) {
        // The move relies on `relegate` naming an index at most once: a second mention would find
        // the value already moved from.
        json v = std::move(values[index]);
        if (v.is_object()) v["outside_list"] = outside;
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace quillo_tauri::server
