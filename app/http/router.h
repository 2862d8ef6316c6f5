// Routes: method + path pattern → handler, with per-route options.
//
// Patterns are split on "/": a segment is a literal, a parameter "{name}"
// (one segment, percent-decoded) or, last only, a wildcard "{*name}" (the
// rest of the path). A literal beats a parameter, which beats a wildcard.
// GET routes also answer HEAD (the server drops the body). A router can be
// mounted inside another under a prefix (`nest`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/http.h"

namespace quillo_tauri::server {

// Body limit of every route that sets none of its own.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
// The routes that take larger bodies.
inline constexpr std::size_t kIdentifyBodyLimit = 134'217'728;         // POST /identify
inline constexpr std::size_t kImageHiresBodyLimit = 128u * 1024 * 1024;  // POST /image-hires
inline constexpr std::size_t kCollectionsSyncBodyLimit = 67'108'864;   // POST /collections/sync
inline constexpr std::size_t kReportBugBodyLimit = 116'042'408;        // POST /report-bug

// What the server checks and decodes before the handler runs.
enum class BodyKind {
    any,        // the raw bytes, unchecked
    json,       // Content-Type application/json; parsed strictly into Request::json
    multipart,  // Content-Type multipart/form-data with a boundary
};

// Who may call the route (see local_auth.h).
enum class Access {
    token,            // the installation's token in the X-Quillo-Token header
    token_or_cookie,  // same, or the token cookie (images loaded by <img>)
    open,             // no token: reads no user data and changes nothing
};

// Where a route's work runs once the middleware let the request through.
enum class Lane {
    io,     // on the I/O thread, at once: reads only memory (no database, no
            // disk, no lock that may be held long)
    light,  // the blocking pool's small lane of its own: short reads the
            // interface polls, which heavy listings must never hold up
    heavy,  // the blocking pool's main lane: listings, scans, model runs
};

struct RouteOptions {
    std::optional<std::size_t> body_limit;
    BodyKind body = BodyKind::any;
    Access access = Access::token;
    Lane lane = Lane::heavy;

    // Chainable setters: RouteOptions().json().limit(64 << 20).
    RouteOptions& limit(std::size_t bytes) { body_limit = bytes; return *this; }
    RouteOptions& json() { body = BodyKind::json; return *this; }
    RouteOptions& multipart() { body = BodyKind::multipart; return *this; }
    RouteOptions& open() { access = Access::open; return *this; }
    RouteOptions& image() { access = Access::token_or_cookie; return *this; }
    RouteOptions& on_io_thread() { lane = Lane::io; return *this; }
    RouteOptions& light() { lane = Lane::light; return *this; }
};

struct RouteSegment {
    enum Kind { literal, param, wildcard } kind;
    std::string text;  // the literal, or the parameter's name
};

struct RouteEntry {
    std::string method;
    std::string pattern;
    std::vector<RouteSegment> segments;
    Handler handler;
    RouteOptions options;

    std::size_t body_limit() const { return options.body_limit.value_or(kDefaultBodyLimit); }
};

struct RouteMatch {
    enum Kind { found, not_found, method_not_allowed, bad_path } kind = not_found;
    const RouteEntry* route = nullptr;
    PathParams params;
    std::string allow;  // for method_not_allowed: "GET,HEAD,POST"
    std::string error;  // for bad_path: why a parameter did not decode
};

class Router {
public:
    Router() = default;

    // The one way to add a route: by its method. Registering the same
    // method and pattern twice is a programming error.
    Router& get(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("GET", pattern, std::move(h), o); }
    Router& post(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("POST", pattern, std::move(h), o); }
    Router& put(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("PUT", pattern, std::move(h), o); }
    Router& patch(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("PATCH", pattern, std::move(h), o); }
    Router& del(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("DELETE", pattern, std::move(h), o); }

    // Mounts every route of `inner` under `prefix` ("/v1").
    Router& nest(std::string_view prefix, const Router& inner);

    // Finds the route for a method and a raw (still percent-encoded) path.
    RouteMatch match(std::string_view method, std::string_view path) const;

    const std::vector<RouteEntry>& routes() const { return routes_; }

    // Replaces every route's handler with what `wrap` makes of the route;
    // methods, patterns and options stay.
    void wrap_handlers(const std::function<Handler(const RouteEntry&)>& wrap) {
        for (auto& r : routes_) r.handler = wrap(r);
    }

private:
    Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options);

    std::vector<RouteEntry> routes_;
};

// Percent-decodes a path segment (no "+" rule); none when malformed or not UTF-8.
std::optional<std::string> percent_decode_path(std::string_view s);

}  // namespace quillo_tauri::server
