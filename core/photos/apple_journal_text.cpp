/*
 * Reads the scan's journal and the poison list from text already in memory, and turns the list
 * back into text. The three readers share for_each_line, so they treat line endings alike. Nothing
 * here touches a file or keeps state between calls.
 */
#include "core/photos/apple_journal_text.h"

#include <algorithm>

#include "core/text/text.h"

namespace quillo_core::apple_photos {

namespace {

// Calls `f` with every line of `text` split on "\n", a trailing "\r" dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        // A final newline leaves an empty rest that ends the loop, so "a\nb\n" gives two lines,
        // not three.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

bool journal_ended(std::string_view journal) {
    bool ended = false;
    for_each_line(journal, [&](std::string_view line) {
        if (quillo_core::taxonomy::trim_unicode(line) == "E") ended = true;
    });
    return ended;
}

std::vector<std::string> journal_suspects(std::string_view journal) {
    std::vector<std::string> list;
    std::string last;
    bool named = false;
    for_each_line(journal, [&](std::string_view line) {
        const auto sp = line.find(' ');
        if (sp == std::string_view::npos) return;
        const std::string_view tag = line.substr(0, sp);
        const std::string_view id = line.substr(sp + 1);
        // A line cut short right after its space names no photo; keeping
        // it would poison and report a photo without an identifier.
        if (id.empty()) return;
        // Recorded before the tag is examined, so a line with any other tag also counts as the
        // last one naming a photo.
        last.assign(id);
        named = true;
        if (tag == "S") {
            list.emplace_back(id);
        } else if (tag == "D") {
            // Removes one entry only: a photo started twice stays listed until its second "D".
            if (auto it = std::find(list.begin(), list.end(), id); it != list.end()) list.erase(it);
        }
    });
    // For "S a", "S b", "D a" the result is b, a: b never finished, and a was named last.
    if (named && std::find(list.begin(), list.end(), last) == list.end()) list.push_back(last);
    return list;
}

std::set<std::string> parse_poison_list(std::string_view text) {
    std::set<std::string> ids;
    for_each_line(text, [&](std::string_view line) {
        const std::string_view id = quillo_core::taxonomy::trim_unicode(line);
        if (!id.empty()) ids.emplace(id);
    });
    return ids;
}

std::string format_poison_list(const std::set<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        out += id;
        out += '\n';
    }
    return out;
}

}  // namespace quillo_core::apple_photos
