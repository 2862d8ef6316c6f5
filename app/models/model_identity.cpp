/*
 * Builds the identity from file system metadata alone, without opening the file; a query that
 * fails on the way gives none, not a partial string.
 */
#include "app/models/model_identity.h"

#include <chrono>

#include <fmt/format.h>

namespace quillo_tauri::server {

namespace fs = std::filesystem;

std::optional<std::string> model_file_identity(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    const std::string name = path.filename().string();
    // A folder returns before the size is asked for, since file_size is not meaningful for one.
    if (fs::is_directory(status)) return fmt::format("{}:{}", name, ns);
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return fmt::format("{}:{}:{}", name, size, ns);
}

}  // namespace quillo_tauri::server
