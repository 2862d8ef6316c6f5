// Downloads one relief pack from the pack server: resumes the partial file,
// gives up after a stall, honours a cancel between chunks, checks the
// published SHA-256 and installs the pack by an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/http_get.h"
#include "app/terrain/terrain_state.h"

namespace quillo_terrain {

// Why a download ends when no address is configured.
inline constexpr std::string_view kNoResourceServer = "no resource server address configured";

// QUILLO_TERRAIN_URL when set and not blank (verbatim), else the configured
// resource server's address followed by "terrain/"; always ending in "/".
std::optional<std::string> base_url();

// The pack's total size from Content-Range (its part after the last "/"),
// else offset + Content-Length, else nothing.
std::optional<std::uint64_t> total_from(const quillo_tauri::server::ResponseHead& head, std::uint64_t offset);

// The file's SHA-256 in lowercase hexadecimal, read in 1 MiB blocks.
quillo_core::Result<std::string> sha256_file(const fs::path& path);

// The first word of a digest file, lowercased, when it is 64 hex digits.
std::optional<std::string> parse_sha256(std::string_view text);

// The most a pack's body may hold: its nominal size plus as much again.
// A body that runs past it (or past the size the answer declares) is no
// pack, and is not kept.
std::uint64_t body_cap(std::uint64_t nominal_bytes);

// Whether a pack file can be installed: it opens as a relief pack and is
// as long as its index says; the reason otherwise.
quillo_core::Result<> check_pack_file(const fs::path& path);

// Fetches a pack into dir/pack-download/{file}.partial and installs it as
// dir/{file}; returns the installed path. A body past its cap, or a file
// that is no whole relief pack, is removed rather than installed.
quillo_core::Result<fs::path> download_part(const fs::path& dir, const std::string& file_name,
                                            std::uint64_t nominal_bytes, const std::string& base,
                                            TerrainState& state);

}  // namespace quillo_terrain
