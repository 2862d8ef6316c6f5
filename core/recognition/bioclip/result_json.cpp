/*
 * Turns candidates into the JSON text that is stored. candidates_to_store builds an array through
 * species_result_json, which passes its floats through f32_json. ordered_json keeps insertion
 * order, so the order of the assignments is the order of the keys in the text.
 */
#include "core/recognition/bioclip/result_json.h"

#include <cmath>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/support/float_cast.h"

namespace quillo_core::bioclip {

nlohmann::ordered_json f32_json(float v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return nullptr;
    return float_cast::shortest_double(v);
}

nlohmann::ordered_json species_result_json(const SpeciesResult& r) {
    nlohmann::ordered_json o;
    o["label"] = r.label;
    // The taxonomy is a sorted map: its members keep alphabetical order.
    auto tax = nlohmann::ordered_json::object();
    // A taxonomy that is not an object is written as {}.
    if (r.taxonomy.is_object())
        for (const auto& [k, v] : r.taxonomy.items()) tax[k] = nlohmann::ordered_json(v);
    o["taxonomy"] = std::move(tax);
    o["commonName"] = r.commonName ? nlohmann::ordered_json(*r.commonName) : nlohmann::ordered_json(nullptr);
    o["confidence"] = f32_json(r.confidence);
    o["cosineSimilarity"] = f32_json(r.cosineSimilarity);
    o["catalogId"] = r.catalogId;
    // Written only when true; rescale_candidates_json reads a missing flag as false.
    if (r.viaDogPrototype) o["viaDogPrototype"] = true;
    if (r.dogPrototypeCos) o["dogPrototypeCos"] = f32_json(*r.dogPrototypeCos);
    return o;
}

std::string candidates_to_store(std::span<const SpeciesResult> list) {
    if (list.empty()) return "null";
    try {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& r : list) arr.push_back(species_result_json(r));
        // dump throws on invalid UTF-8, so one bad string turns the whole list into "null".
        return arr.dump();
    } catch (const std::exception&) {
        // Text that is not valid UTF-8 cannot be written as JSON.
        return "null";
    }
}

}  // namespace quillo_core::bioclip
