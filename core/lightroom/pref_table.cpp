/*
 * Converts between a list of entries and the table text, one entry a line. The writer and the
 * reader do no escaping, so text from elsewhere goes through lua_escape_pref_entry before it is
 * formatted.
 */
#include "core/lightroom/pref_table.h"

namespace quillo_core::lrcat {

std::vector<std::string> parse_pref_table(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto open = line.find("[\"");
        if (open == std::string_view::npos) continue;
        // The first closing mark ends the entry, so one that held a raw "] would be cut short
        // there.
        const auto close = line.find("\"]", open + 2);
        if (close == std::string_view::npos) continue;
        entries.emplace_back(line.substr(open + 2, close - open - 2));
    }
    return entries;
}

std::string format_pref_table(const std::vector<std::string>& entries) {
    std::string out = "t = {\n";
    for (const auto& e : entries) {
        out += "\t[\"";
        out += e;
        out += "\"] = true,\n";
    }
    out += "}";
    return out;
}

std::string lua_escape_pref_entry(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            // All three digits are needed: Lua reads up to three after the backslash, so a shorter
            // \34 would absorb a digit that follows the quote.
            case '"': out += "\\034"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace quillo_core::lrcat
