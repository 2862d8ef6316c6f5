// A logistic-regression gate on the crop embedding that recognises plants
// (and other non-animal organisms) the detector mistook for animals. Its
// weights are a JSON document compiled into the program; the gate is used
// only with the encoder it was trained for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::plant_gate {

class PlantGate {
public:
    // The compiled-in document. This build carries no trained weights, so it
    // fails until an asset is added.
    static Result<PlantGate> embedded();
    // Parses a gate document (format 1); exposed for the compiled-in asset
    // and for tests.
    static Result<PlantGate> parse(std::string_view json_text);
    // The gate for an encoder of the given model version, or none (switched
    // off, unreadable asset, or trained for another encoder). Says why on
    // standard error.
    static std::optional<PlantGate> for_encoder(const std::optional<std::string>& encoder_version);

    // intercept + (w · x)/‖x‖, or none for a wrong length, a zero or
    // overflowing norm, or a non-finite result.
    std::optional<float> score(std::span<const float> embedding) const;

    float threshold() const { return threshold_; }
    const std::string& encoder_model_version() const { return encoder_model_version_; }

private:
    std::vector<float> weights_;
    std::string encoder_model_version_;
    float intercept_ = 0;
    float threshold_ = 0;
};

}  // namespace quillo_core::plant_gate
