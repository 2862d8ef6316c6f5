// What tells one model file apart from another that replaced it: its name,
// size and modification time. Work recorded under one model's identity is
// not taken as done by another.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillo_tauri::server {

// "<file name>:<size>:<mtime in ns>" for a file, "<name>:<mtime in ns>" for
// a folder (a replaced shard renames into it); none when it cannot be read.
std::optional<std::string> model_file_identity(const std::filesystem::path& path);

}  // namespace quillo_tauri::server
