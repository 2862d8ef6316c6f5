#include "app/lightroom/registry.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include "app/images/images_state.h"
#include "app/analysis/identify_session.h"
#include "app/lightroom/lightroom_context.h"
#include "app/runtime/plugin_state.h"
#include "core/db/duckdb.h"
#include "core/store/catalogs.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/sources/scan_log.h"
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

std::optional<std::string> checked_catalog_path(std::string_view text) {
    if (has_control(text)) return std::nullopt;
    const std::string trimmed(quillo_core::taxonomy::trim_unicode(text));
    const fs::path path{trimmed};
    const std::string file = path.filename().string();
    const auto dot = file.rfind('.');
    // A name whose only dot is its first character has no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    if (!iequals_ascii(std::string_view(file).substr(dot + 1), "lrcat")) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return trimmed;
}

bool catalogue_lrcat_valide(std::string_view text) { return checked_catalog_path(text).has_value(); }

bool note_open_catalog(const server::LightroomContext& state, std::string_view name,
                       const std::optional<std::string>& path) {
    if (name.empty() || name == "unknown") return false;
    std::optional<std::string> kept;
    if (path) kept = checked_catalog_path(*path);

    auto& ids = *state.identify;
    if (state.plugin && server::bridge::set_reported_lr_catalog(*state.plugin, std::string(name), kept))
        adopt_registered_catalog_path(*state.writer, *state.plugin, std::string(name));
    // A change against the last report whose row was written, not the last
    // report seen: a write that failed is made by the next identical report.
    const bool changed = ids.lr_catalog_stored.with([&](const auto& stored) {
        return !stored || stored->first != name || (kept && stored->second != kept);
    });
    if (!changed) return true;
    auto w = state.writer->lock();
    const bool stored = quillo_core::best_effort(
        w->execute("INSERT INTO catalogs (name, path, kind, last_seen) VALUES (?, ?, 'lightroom', now()) "
                   "ON CONFLICT (name) DO UPDATE SET path = COALESCE(EXCLUDED.path, catalogs.path), last_seen = now()",
                   quillo_core::db::params(std::string(name), kept)),
        fmt::format("lightroom catalog {}: row not stored", name));
    if (stored)
        ids.lr_catalog_stored.with([&](auto& last) {
            std::optional<std::string> path_now = kept;
            if (!path_now && last && last->first == name) path_now = last->second;
            last = std::pair{std::string(name), std::move(path_now)};
        });
    return true;
}

void adopt_registered_catalog_path(quillo_core::db::WriterDb& writer, server::bridge::PluginState& plugin,
                                   const std::string& name) {
    std::optional<std::string> path;
    {
        auto w = writer.lock();
        auto row = quillo_core::store::catalog_row(*w, name);
        if (!row) {
            quillo_core::applog::durable(fmt::format("lightroom catalog {}: registered path not read ({})",
                                                     quillo_core::debug_quoted(name), row.error().to_string()));
            return;
        }
        if (*row && !(*row)->path.empty()) path = (*row)->path;
    }
    if (path) server::bridge::adopt_reported_lr_catalog_path(plugin, name, std::move(*path));
}

bool same_catalog_file(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // The file system tells the rest: one file by two names (a link, a
    // "." or ".." on the way) is one catalog; two names that differ only in
    // letter case are two files here.
    std::error_code ec;
    return fs::equivalent(fs::path(std::string(a)), fs::path(std::string(b)), ec) && !ec;
}

std::optional<std::string> lrcat_path_for(const server::LightroomContext& state, const std::optional<std::string>& name) {
    if (!name || trim_ascii(*name).empty()) {
        auto path = server::bridge::reported_lr_catalog_path(state.plugin.get());
        if (!path || path->empty()) return std::nullopt;
        return path;
    }
    auto w = state.writer->lock();
    auto row = quillo_core::store::catalog_row(*w, *name);
    if (!row || !*row || (*row)->path.empty()) return std::nullopt;
    return (*row)->path;
}

}  // namespace quillo_tauri::lrcat
