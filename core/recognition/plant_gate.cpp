/*
 * Loads a linear classifier from a JSON document held in the program and scores crop embeddings
 * with it. for_encoder ties the steps together: it looks at the environment switch, has embedded()
 * hand the document to parse(), and drops a gate trained for another encoder. parse() checks the
 * document before it returns a gate, so score() can rely on one weight per embedding dimension.
 * Comparing the score with threshold() is left to the caller.
 */
#include "core/recognition/plant_gate.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/support/applog.h"

namespace quillo_core::plant_gate {
namespace {

// The trained gate document. Empty: no weights ship with this build, so the
// gate stays off (and says so) until a trained asset is placed here.
constexpr std::string_view kEmbeddedAsset = "";

}  // namespace

Result<PlantGate> PlantGate::parse(std::string_view json_text) {
    // A repeated member is refused: the parser would otherwise keep the last.
    std::set<std::string> seen;
    std::string repeated;
    // Depth 1 with a key event means a member name of the top-level object; names inside nested
    // values are not checked. The callback only notes the first repeated name and keeps every
    // value by returning true; the error is raised once parsing has ended.
    auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
            auto k = parsed.get<std::string>();
            if (!seen.insert(k).second && repeated.empty()) repeated = k;
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json_text.begin(), json_text.end(), cb);
    } catch (const nlohmann::json::exception& e) {
        return fail("{}", e.what());
    }
    if (!repeated.empty()) return fail("duplicate field `{}`", repeated);
    if (!doc.is_object()) return fail("plant_gate.json: expected an object");
    for (const char* key : {"format", "encoder_model_version", "embedding_dim", "threshold", "intercept", "weights"})
        if (!doc.contains(key)) return fail("missing field `{}`", key);

    const auto& format = doc["format"];
    // 1.0 is read as a float and -1 as a signed integer, so both are refused here.
    if (!format.is_number_unsigned()) return fail("invalid type for `format`");
    if (format.get<std::uint64_t>() != 1) return fail("plant_gate.json: unknown format {}", format.get<std::uint64_t>());
    if (!doc["encoder_model_version"].is_string()) return fail("invalid type for `encoder_model_version`");
    if (!doc["embedding_dim"].is_number_unsigned()) return fail("invalid type for `embedding_dim`");
    if (!doc["threshold"].is_number()) return fail("invalid type for `threshold`");
    if (!doc["intercept"].is_number()) return fail("invalid type for `intercept`");
    if (!doc["weights"].is_array()) return fail("invalid type for `weights`");

    PlantGate g;
    g.encoder_model_version_ = doc["encoder_model_version"].get<std::string>();
    g.threshold_ = static_cast<float>(doc["threshold"].get<double>());
    g.intercept_ = static_cast<float>(doc["intercept"].get<double>());
    for (const auto& w : doc["weights"]) {
        if (!w.is_number()) return fail("invalid type for `weights`");
        g.weights_.push_back(static_cast<float>(w.get<double>()));
    }
    const auto dim = doc["embedding_dim"].get<std::uint64_t>();
    // score() compares an embedding's length with weights_.size() alone, so this check is what
    // ties that length to embedding_dim.
    if (g.weights_.size() != dim) return fail("plant_gate.json: {} weights for dim {}", g.weights_.size(), dim);
    return g;
}

Result<PlantGate> PlantGate::embedded() {
    if (kEmbeddedAsset.empty()) return fail("no trained plant gate in this build");
    return parse(kEmbeddedAsset);
}

std::optional<PlantGate> PlantGate::for_encoder(const std::optional<std::string>& encoder_version) {
    // Only the exact texts "0" and "off" count; "OFF" or an unset variable does not switch the
    // gate off.
    if (const char* v = std::getenv("QUILLO_PLANT_GATE"); v && (std::string_view(v) == "0" || std::string_view(v) == "off")) {
        fmt::print(stderr, "[plant-gate] disabled by QUILLO_PLANT_GATE\n");
        return std::nullopt;
    }
    auto gate = embedded();
    if (!gate) {
        fmt::print(stderr, "[plant-gate] embedded asset unreadable, gate off: {}\n", gate.error().to_string());
        if (kEmbeddedAsset.empty()) applog::durable("[plant-gate] gate off: this build carries no trained plant gate");
        return std::nullopt;
    }
    // Weights have a meaning only in the embedding space they were trained in, so the versions
    // must match exactly. With no encoder version given there is nothing to compare and the gate
    // is returned.
    if (encoder_version && *encoder_version != gate->encoder_model_version_) {
        fmt::print(stderr, "[plant-gate] trained for encoder {}, loaded encoder is {}: gate off until retrained\n",
                   gate->encoder_model_version_, *encoder_version);
        return std::nullopt;
    }
    return std::move(*gate);
}

std::optional<float> PlantGate::score(std::span<const float> x) const {
    if (x.size() != weights_.size()) return std::nullopt;
    double ss = 0, dot = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Summed in double: a float component of 1e20 squares to 1e40, past the range of float.
        ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        dot += static_cast<double>(x[i]) * static_cast<double>(weights_[i]);
    }
    const double norm = std::sqrt(ss);
    // A NaN in x reaches ss and makes the norm not finite, so it ends here too.
    if (ss == 0.0 || !std::isfinite(norm)) return std::nullopt;
    // Dividing by the norm makes the length of x irrelevant: for x = (3, 4), weights (1, 0) and
    // intercept 0.5, ss is 25, dot is 3 and the score is 0.5 + 3/5 = 1.1. No sigmoid is applied,
    // so this is not a probability.
    const float s = intercept_ + static_cast<float>(dot / norm);
    if (!std::isfinite(s)) return std::nullopt;
    return s;
}

}  // namespace quillo_core::plant_gate
