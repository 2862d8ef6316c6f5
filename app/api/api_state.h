// The external API's own slice of server state.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quillo_tauri::server::v1 {

struct ApiState {
    // The installation id as this process answers it, under `mu`. `stored`
    // says whether the database holds it; an id that could not be stored is
    // still kept here, so that every reply of one run carries the same id,
    // and offered to the database again on the next need.
    std::mutex mu;
    std::optional<std::string> install_id;
    bool stored = false;
};

}  // namespace quillo_tauri::server::v1
