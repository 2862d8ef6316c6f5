// The port of the local server: fixed once at start-up (default 3947,
// QUILLO_PORT overrides) and read everywhere afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace quillo_tauri::server::port {

inline constexpr std::uint16_t kDefaultPort = 3947;

// A write-once slot; readers can tell whether it has been fixed.
class PortSlot {
public:
    // Fixes the port; false (and no change) when it was already fixed.
    bool set(std::uint16_t port);
    std::optional<std::uint16_t> get() const;

private:
    std::atomic<std::uint32_t> value_{0};  // port + 1; 0 while unset
};

extern PortSlot PORT;

// The port asked for by QUILLO_PORT (1..65535), else kDefaultPort. A value
// that is not a port is ignored with a durable line.
std::uint16_t port_from_env();

// Fixes PORT from the environment unless already fixed; returns it.
std::uint16_t fix();

// "http://127.0.0.1:{port}", with 3947 while no port has been fixed.
std::string base_url();

}  // namespace quillo_tauri::server::port
