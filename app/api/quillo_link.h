// Links of the application's own scheme, "quillo://": what an outside
// application (or the desktop, at launch) asks the program to show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillo_tauri::server::v1 {

// At most this many photo identifiers are taken from one link.
inline constexpr std::size_t kMaxLinkIds = 5000;

struct QuilloLink {
    // Show these photos: 1 to kMaxLinkIds identifiers (`images.lr_id`), none
    // empty, duplicates kept; `focus` is one of them when present.
    struct Open {
        std::vector<std::string> ids;
        std::optional<std::string> focus;
        bool operator==(const Open&) const = default;
    };
    // Show the home view.
    struct Home {
        bool operator==(const Home&) const = default;
    };
    // Run without showing the window.
    struct Background {
        bool operator==(const Background&) const = default;
    };

    std::variant<Open, Home, Background> value;
    bool operator==(const QuilloLink&) const = default;
};

// quillo://home and quillo://background (an optional final "/"), and
// quillo://open?ids=a,b&focus=b (any path after "open"); the host in any
// letter case. Anything else, or an open link without an identifier, is no
// link. Pure.
std::optional<QuilloLink> parse_quillo_url(std::string_view text);

// Whether a launch keeps its main window hidden: one of the URLs it was
// started with is a background link. Other links, and URLs that are no
// link at all, leave the window to be shown.
bool launches_in_background(const std::vector<std::string>& launch_urls);

}  // namespace quillo_tauri::server::v1
