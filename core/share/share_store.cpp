/*
 * Moves two JSON objects in and out of the settings table as text; the public functions only bind
 * a key, and for writes a size limit, to read_object and write_object.
 */
#include "core/share/share_store.h"

#include "core/migrations/settings.h"

namespace quillo_core::share {
namespace {

using nlohmann::json;
namespace dm = database_migrations;

json read_object(db::Connection& conn, std::string_view key) {
    const std::string text = dm::get_setting(conn, key, "");
    // With exceptions off, text that does not parse gives a discarded value; that is not an
    // object, so it reads as null.
    json v = json::parse(text, nullptr, false);
    return v.is_object() ? v : json(nullptr);
}

std::optional<std::string> write_object(db::Connection& conn, std::string_view key, const json& value,
                                        std::size_t max) {
    if (!value.is_object()) return "not_an_object";
    const std::string text = value.dump();
    // The limit counts bytes of the dumped text, and a text of exactly max bytes is still stored.
    if (text.size() > max) return "too_large";
    if (!dm::set_setting(conn, key, text)) return "write_failed";
    return std::nullopt;
}

}  // namespace

json share_presets_read(db::Connection& conn) { return read_object(conn, kSharePresetsKey); }
json share_history_read(db::Connection& conn) { return read_object(conn, kShareHistoryKey); }

std::optional<std::string> share_presets_write(db::Connection& conn, const json& value) {
    return write_object(conn, kSharePresetsKey, value, kSharePresetsMax);
}
std::optional<std::string> share_history_write(db::Connection& conn, const json& value) {
    return write_object(conn, kShareHistoryKey, value, kShareHistoryMax);
}

}  // namespace quillo_core::share
