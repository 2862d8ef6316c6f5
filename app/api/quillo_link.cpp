/*
 * Turns link text into one of three requests and tells whether a launch stays hidden.
 * parse_quillo_url splits the URL, reduces the authority to a lower-case host and lets that host
 * choose the request; only "open" reads the query. launches_in_background uses the same parser, so
 * both agree on what a link is. Nothing here looks up photos, so an identifier in a link need not
 * exist.
 */
#include "app/api/quillo_link.h"

#include <algorithm>

#include "core/cloud/wire.h"
#include "core/text/text.h"

namespace quillo_tauri::server::v1 {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The host of an authority: without user information and port; none when
// the port is not a number.
std::optional<std::string> host_of(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // "me@Open:80" ends as "open", "open:" passes with its empty port, and "open:8x" gives none.
    // An authority starting with a bracket is left whole, since the colons of an IPv6 address are
    // not port marks.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.starts_with('[')) {
        const std::string_view port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        authority = authority.substr(0, colon);
    }
    std::string host(authority);
    std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
    return host;
}

void append_ids(std::vector<std::string>& ids, std::string_view value) {
    std::size_t at = 0;
    while (true) {
        // Pieces are trimmed and empty ones skipped, so "a, ,b" adds a and b. The piece after the
        // last comma is handled before the loop ends.
        const std::size_t comma = value.find(',', at);
        const std::string_view piece = quillo_core::taxonomy::trim_unicode(
            value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (!piece.empty()) ids.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
}

}  // namespace

std::optional<QuilloLink> parse_quillo_url(std::string_view text) {
    auto url = quillo_core::lrcloud::parse_url_ref(text);
    if (!url || url->scheme != "quillo" || !url->authority) return std::nullopt;
    const std::optional<std::string> host = host_of(*url->authority);
    if (!host || host->empty()) return std::nullopt;
    const bool no_path = url->path.empty() || url->path == "/";

    if (*host == "home") return no_path ? std::optional<QuilloLink>(QuilloLink{QuilloLink::Home{}}) : std::nullopt;
    if (*host == "background")
        return no_path ? std::optional<QuilloLink>(QuilloLink{QuilloLink::Background{}}) : std::nullopt;
    if (*host != "open") return std::nullopt;

    QuilloLink::Open open;
    for (const auto& [key, value] : quillo_core::lrcloud::query_pairs(url->query.value_or(""))) {
        // Repeated ids keys add up, whereas a later focus replaces an earlier one.
        if (key == "ids")
            append_ids(open.ids, value);
        else if (key == "focus")
            open.focus = value;
    }
    if (open.ids.size() > kMaxLinkIds) open.ids.resize(kMaxLinkIds);
    // This has to follow the cut above: a focus found only beyond the first kMaxLinkIds
    // identifiers is dropped, which keeps focus one of ids.
    if (open.focus && std::find(open.ids.begin(), open.ids.end(), *open.focus) == open.ids.end()) open.focus.reset();
    if (open.ids.empty()) return std::nullopt;
    return QuilloLink{std::move(open)};
}

bool launches_in_background(const std::vector<std::string>& launch_urls) {
    return std::any_of(launch_urls.begin(), launch_urls.end(), [](const std::string& url) {
        const auto link = parse_quillo_url(url);
        return link && std::holds_alternative<QuilloLink::Background>(link->value);
    });
}

}  // namespace quillo_tauri::server::v1
