// The measuring kit for how the Photos library hands out pictures: a
// matrix of request strategies, a sweep telling local from cloud-only
// assets, a ladder of local sizes, a prefetch experiment, a long local-first
// run and a render test of edited photos. All blocking; the debug routes
// run them on blocking tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/photos/apple_library.h"

namespace quillo_tauri::server::apple_photos {

// The seven strategies of the matrix, in order.
const std::vector<RequestStrategy>& probe_matrix_strategies();

std::vector<ProbeResult> probe_matrix(PhotoKitAccess& access, const std::string& id);
// {"scanned", "local", "cloud"} over the library's first `n` assets; stops
// at the fifth cloud-only one.
nlohmann::ordered_json probe_sweep(PhotoKitAccess& access, std::uint64_t n);
nlohmann::ordered_json probe_local_ladder(PhotoKitAccess& access, std::span<const std::string> ids,
                                          std::span<const std::uint32_t> sides);
nlohmann::ordered_json probe_prefetch(PhotoKitAccess& access, std::span<const std::string> ids,
                                      std::uint64_t wait_s, bool prefetch_hq);
// Each asset tried is journaled to `journal` before its render, so a run
// that crashes shows the asset in hand on its last line.
nlohmann::ordered_json probe_local_first(PhotoKitAccess& access, std::uint64_t n, std::uint64_t offset,
                                         std::span<const std::uint32_t> sides, const std::filesystem::path& journal);
nlohmann::ordered_json probe_edited(PhotoKitAccess& access, std::uint64_t n, std::int64_t version,
                                    std::uint32_t target, const std::filesystem::path& journal);

// The label of an access status for the status route.
const char* auth_status_label(int status);

}  // namespace quillo_tauri::server::apple_photos
