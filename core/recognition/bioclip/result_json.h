// The stored form of classifier candidates: one JSON object per
// SpeciesResult, keys in a fixed order, 32-bit floats in their shortest
// decimal form (non-finite ones as null). The text kept in
// `detections.candidates` is the compact array of these objects.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/recognition/bioclip/engine.h"

namespace quillo_core::bioclip {

// A 32-bit float as a JSON number printed with the fewest digits that read
// back as the same float; null when not finite.
nlohmann::ordered_json f32_json(float v);

// {"label","taxonomy","commonName","confidence","cosineSimilarity","catalogId"
// [,"viaDogPrototype":true][,"dogPrototypeCos"]}. The embedding is never written.
nlohmann::ordered_json species_result_json(const SpeciesResult& r);

// The compact JSON array of the list; "null" for an empty list or when it
// cannot be written.
std::string candidates_to_store(std::span<const SpeciesResult> list);

}  // namespace quillo_core::bioclip
