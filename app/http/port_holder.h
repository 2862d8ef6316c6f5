// Which process listens on a TCP port: /proc/net/tcp{,6} gives the
// listening socket's inode, /proc/<pid>/fd finds the process holding it.
// Best effort: processes of other users cannot be inspected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillo_tauri::server {

struct PortHolder {
    int pid = 0;
    std::string name;  // /proc/<pid>/comm
};

std::optional<PortHolder> find_port_holder(std::uint16_t port,
                                           const std::filesystem::path& proc_root = "/proc");

}  // namespace quillo_tauri::server
