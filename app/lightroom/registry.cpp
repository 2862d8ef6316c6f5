#include "app/lightroom/registry.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/images/images_state.h"
#include "app/analysis/identify_session.h"
#include "app/lightroom/lightroom_context.h"
#include "core/db/duckdb.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::lrcat {

namespace fs = std::filesystem;
using quillo_core::taxonomy::iequals_ascii;
using quillo_core::taxonomy::trim_ascii;

namespace {

// A control character: below U+0020, or U+007F to U+009F (C1 controls are
// two bytes in UTF-8, C2 80..C2 9F).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool catalogue_lrcat_valide(std::string_view text) {
    if (has_control(text)) return false;
    const std::string_view trimmed = trim_ascii(text);
    const fs::path path{std::string(trimmed)};
    const std::string file = path.filename().string();
    const auto dot = file.rfind('.');
    // A name whose only dot is its first character has no extension.
    if (dot == std::string::npos || dot == 0) return false;
    if (!iequals_ascii(std::string_view(file).substr(dot + 1), "lrcat")) return false;
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool note_open_catalog(const server::LightroomContext& state, std::string_view name,
                       const std::optional<std::string>& path) {
    if (name.empty() || name == "unknown") return false;
    std::optional<std::string> kept;
    if (path && catalogue_lrcat_valide(*path)) kept = std::string(trim_ascii(*path));

    auto& ids = *state.identify;
    bool changed = false;
    ids.lr_catalog_name.with([&](std::optional<std::string>& current) {
        ids.lr_catalog_path.with([&](std::optional<std::string>& current_path) {
            changed = !current || *current != name || (kept && (!current_path || *current_path != *kept));
            if (kept) current_path = kept;
        });
        current = std::string(name);
    });
    // The local high-resolution builds read the open catalog's previews.
    if (kept && state.images) state.images->open_catalog_path.set(kept);
    if (!changed) return true;
    auto w = state.writer->lock();
    quillo_core::best_effort(
        w->execute("INSERT INTO catalogs (name, path, kind, last_seen) VALUES (?, ?, 'lightroom', now()) "
                   "ON CONFLICT (name) DO UPDATE SET path = COALESCE(EXCLUDED.path, catalogs.path), last_seen = now()",
                   quillo_core::db::params(std::string(name), kept)),
        fmt::format("lightroom catalog {}: row not stored", name));
    return true;
}

}  // namespace quillo_tauri::lrcat
