// The relief pack built from ETOPO5 (tools/terrain_pack_fixture): built once
// per machine into the fixtures cache, with the warped zoom-3 raster beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/build_paths.h"
#include "support/test_support.h"

namespace quillo_test {

// The folder holding terrain-base.pack, its .sha256 and warped/warped-z3.tif;
// none when it cannot be built here.
inline std::optional<std::filesystem::path> relief_pack_dir() {
    static const std::optional<std::filesystem::path> dir = []() -> std::optional<std::filesystem::path> {
        auto out = command_output({"bash", std::string(QUILLO_SOURCE_DIR) + "/tools/terrain_pack_fixture"});
        if (!out) return std::nullopt;
        while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
        std::filesystem::path p(*out);
        if (!std::filesystem::exists(p / "terrain-base.pack")) return std::nullopt;
        return p;
    }();
    return dir;
}

// Why the pack is missing, for QUILLO_NEED_FIXTURES.
inline std::optional<std::string> relief_pack_missing() {
    if (relief_pack_dir()) return std::nullopt;
    return std::string("the ETOPO5 relief pack could not be built: run scripts/bootstrap, then tools/terrain_pack_fixture");
}

}  // namespace quillo_test
