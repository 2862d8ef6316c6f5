/*
 * Keeps one random id in the settings: a call reads the stored value first, and creates and stores
 * a new one only when there is none.
 */
#include "core/share/install_id.h"

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "core/migrations/settings.h"

namespace quillo_core::share {

namespace {
constexpr std::string_view kKey = "install_id";
}

std::string new_uuid_v4() {
    std::random_device rd;
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 4) {
        std::uint32_t r = rd();
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // Sets the version and variant bits: byte 6 of 0xAB becomes 0x4B, and byte 8 of 0xFF becomes
    // 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

std::optional<std::string> stored_install_id(db::Connection& conn) {
    std::string v = database_migrations::get_setting(conn, kKey, "");
    // An empty setting counts as no id, so `install_id` replaces it.
    if (v.empty()) return std::nullopt;
    return v;
}

Result<std::string> install_id(db::Connection& writer) {
    if (auto v = stored_install_id(writer)) return *v;
    std::string id = new_uuid_v4();
    // Stored before it is returned, so later calls find the same id.
    TRY_CTX("store the installation id", database_migrations::set_setting(writer, kKey, id));
    return id;
}

}  // namespace quillo_core::share
