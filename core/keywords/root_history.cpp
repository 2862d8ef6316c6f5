/*
 * Keeps the list of earlier root keywords as one JSON text in the settings. Every update reads the
 * whole list, changes it in memory and writes it back, so a stored value that reads as empty is
 * replaced by the next remembered root.
 */
#include "core/keywords/root_history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_core::keyword_rewrite {

namespace {
constexpr std::string_view kHistoryKey = "keyword_root_history";
}

std::vector<std::string> root_history(db::Connection& conn) {
    const std::string text = database_migrations::get_setting(conn, kHistoryKey, "[]");
    // With exceptions off, malformed text parses to a discarded value, which is not an array and
    // so gives an empty list.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!parsed.is_array()) return out;
    for (const auto& entry : parsed) {
        // A single entry that is not text rejects the whole list, including the entries already
        // read.
        if (!entry.is_string()) return {};
        out.push_back(entry.get<std::string>());
    }
    return out;
}

void remember_root(db::Connection& conn, std::string_view previous) {
    const std::string root(taxonomy::trim_unicode(previous));
    if (root == kDefaultRoot) return;
    std::vector<std::string> history = root_history(conn);
    // Erasing first turns a repeated root into a move: B added to A, B gives B, A.
    std::erase(history, root);
    history.insert(history.begin(), root);
    if (history.size() > kMaxRootHistory) history.resize(kMaxRootHistory);
    // Without the replace handler, `dump` would throw on text that is not valid UTF-8.
    const std::string text = nlohmann::json(history).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto r = database_migrations::set_setting(conn, kHistoryKey, text); !r)
        applog::durable("[keywords] cannot store the root keyword history: " + r.error().to_string());
}

}  // namespace quillo_core::keyword_rewrite
