// What the benchmarks share: the fixtures folder and a decoded fixture photo.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "core/inference/detector.h"

namespace quillo_bench {

// The fixtures cache that bootstrap fills ($QUILLO_FIXTURES or ~/.cache/quillo-fixtures).
inline std::filesystem::path fixtures() {
    if (const char* d = std::getenv("QUILLO_FIXTURES"); d && *d) return d;
    return std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".cache/quillo-fixtures";
}

// The JPEG at `rel` under the fixtures folder, decoded; none when it is
// missing or does not decode.
inline std::optional<quillo_core::inference::RgbaImage> decode_fixture(const std::filesystem::path& rel) {
    std::ifstream in(fixtures() / rel, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto r = quillo_core::inference::decode_jpeg_bytes(bytes);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace quillo_bench
