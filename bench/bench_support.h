// What the benchmarks share: the fixtures folder and a decoded fixture photo.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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

// A fresh folder under the system's temporary one for a benchmark's
// library ("quillo-{name}-XXXXXX"), made the home folder so nothing the
// run writes lands in the user's; none when it cannot be made. The
// fixtures folder stays the user's cache.
inline std::optional<std::filesystem::path> bench_home(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("quillo-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    if (!std::getenv("QUILLO_FIXTURES")) ::setenv("QUILLO_FIXTURES", fixtures().c_str(), 1);
    ::setenv("HOME", tmpl.c_str(), 1);
    return std::filesystem::path(tmpl);
}

}  // namespace quillo_bench
