/*
 * Settles the server's port from the environment and keeps it in one atomic slot, from which the
 * base URL is built.
 */
#include "app/http/port.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_tauri::server::port {

PortSlot PORT;

bool PortSlot::set(std::uint16_t port) {
    std::uint32_t expected = 0;
    // Storing port + 1 keeps 0 for "unset": 3947 is held as 3948. The compare-exchange lets one of
    // several concurrent callers win.
    return value_.compare_exchange_strong(expected, std::uint32_t{port} + 1);
}

std::optional<std::uint16_t> PortSlot::get() const {
    std::uint32_t v = value_.load();
    if (v == 0) return std::nullopt;
    return static_cast<std::uint16_t>(v - 1);
}

std::uint16_t port_from_env() {
    const char* raw = std::getenv("QUILLO_PORT");
    if (!raw) return kDefaultPort;
    std::string_view s(raw);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "80x" is refused, as are an empty value and an overflow.
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) {
        quillo_core::applog::durable(fmt::format("QUILLO_PORT=\"{}\" is not a port; using {}", s, kDefaultPort));
        return kDefaultPort;
    }
    return static_cast<std::uint16_t>(v);
}

std::uint16_t fix() {
    PORT.set(port_from_env());
    // Never empty here: either this `set` or an earlier one succeeded.
    return *PORT.get();
}

std::string base_url() {
    return fmt::format("http://127.0.0.1:{}", PORT.get().value_or(kDefaultPort));
}

}  // namespace quillo_tauri::server::port
