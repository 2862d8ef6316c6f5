/*
 * Registers routes as parsed segments and picks the most specific one for a method and path.
 * Patterns and request paths are cut by the same `split_path`, so they compare segment by segment.
 * Mistakes in the route table throw at registration, while `match` reports a request's problems in
 * its result. Percent-decoding comes last, on the captured values alone.
 */
#include "app/http/router.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::taxonomy::hex_digit;
using quillo_core::taxonomy::valid_utf8;

namespace {

// One leading slash is dropped, and "/" gives no segments. Other empty segments are kept: "/a/"
// gives "a" and "", so it differs from "/a".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return out;
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::vector<RouteSegment> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::logic_error(fmt::format("route pattern must start with '/': {}", pattern));
    std::vector<RouteSegment> segs;
    auto parts = split_path(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            std::string_view name = p.substr(1, p.size() - 2);
            if (!name.empty() && name.front() == '*') {
                // `matches` stops at a wildcard, so segments after it would never be checked.
                if (i + 1 != parts.size())
                    throw std::logic_error(fmt::format("wildcard must be last: {}", pattern));
                segs.push_back({RouteSegment::wildcard, std::string(name.substr(1))});
            } else {
                segs.push_back({RouteSegment::param, std::string(name)});
            }
        } else {
            segs.push_back({RouteSegment::literal, std::string(p)});
        }
    }
    return segs;
}

// Rank of a route for a path it matches: lower is more specific.
std::vector<int> rank(const RouteEntry& r) {
    // The vectors compare from left to right, so the first differing segment decides, by the
    // numeric order of the kinds in `RouteSegment`. A vector that is a prefix of another is lower:
    // for "/a", the route "/a" wins over "/a/{*rest}".
    std::vector<int> out;
    for (const auto& s : r.segments) out.push_back(static_cast<int>(s.kind));
    return out;
}

bool matches(const RouteEntry& r, const std::vector<std::string_view>& parts) {
    const auto& segs = r.segments;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].kind == RouteSegment::wildcard) return true;  // matches the rest, even empty
        if (i >= parts.size()) return false;
        // Literals are compared with the raw text, so a percent-encoded spelling of a literal does
        // not match it.
        if (segs[i].kind == RouteSegment::literal && segs[i].text != parts[i]) return false;
        if (segs[i].kind == RouteSegment::param && parts[i].empty()) return false;
    }
    // Without a wildcard the lengths must agree, which refuses a path with segments left over.
    return segs.size() == parts.size();
}

}  // namespace

std::optional<std::string> percent_decode_path(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two digits must follow: "%41" gives "A", while "%4" at the end is refused.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the decoded whole, because one character may be spread over several escapes.
    if (!valid_utf8(out)) return std::nullopt;
    return out;
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
    for (const auto& r : routes_) {
        // Compares the pattern text. "/a/{x}" and "/a/{y}" can both be registered; their ranks are
        // equal, and `match` keeps the earlier one.
        if (r.method == method && r.pattern == pattern)
            throw std::logic_error(fmt::format("route registered twice: {} {}", method, pattern));
    }
    routes_.push_back(RouteEntry{std::string(method), std::string(pattern), parse_pattern(pattern),
                                 std::move(handler), options});
    return *this;
}

Router& Router::nest(std::string_view prefix, const Router& inner) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    for (const auto& r : inner.routes_) {
        // With the prefix "/api/", the inner "/" becomes "/api" and "/x" becomes "/api/x". Routes
        // are copied now, so those added to `inner` later do not appear here.
        std::string pattern = r.pattern == "/" ? p : p + r.pattern;
        route(r.method, pattern, r.handler, r.options);
    }
    return *this;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    RouteMatch m;
    auto parts = split_path(path);
    const RouteEntry* best = nullptr;
    const RouteEntry* best_get = nullptr;
    std::vector<std::string> allowed;
    auto better = [](const RouteEntry* a, const RouteEntry* b) { return !b || rank(*a) < rank(*b); };
    for (const auto& r : routes_) {
        if (!matches(r, parts)) continue;
        // Methods are collected from every route that fits the path, to tell an unknown path from
        // a known one asked with the wrong method.
        allowed.push_back(r.method);
        if (r.method == method && better(&r, best)) best = &r;
        if (method == "HEAD" && r.method == "GET" && better(&r, best_get)) best_get = &r;
    }
    // GET stands in for HEAD only when no HEAD route fits, even if the GET route is more specific.
    if (!best) best = best_get;
    if (!best) {
        if (allowed.empty()) return m;
        // HEAD is listed wherever GET is, in line with the fallback above. Sorting must come
        // before `unique`, which removes only neighbouring duplicates.
        if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.push_back("HEAD");
        std::sort(allowed.begin(), allowed.end());
        allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
        m.kind = RouteMatch::method_not_allowed;
        m.allow = fmt::format("{}", fmt::join(allowed, ","));
        return m;
    }
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
        const auto& seg = best->segments[i];
        if (seg.kind == RouteSegment::literal) continue;
        std::string raw;
        if (seg.kind == RouteSegment::param) {
            raw = std::string(parts[i]);
        } else {
            // Puts the slashes back: "/files/a/b" under "/files/{*p}" gives "a/b", and nothing
            // after the prefix gives an empty value.
            for (std::size_t k = i; k < parts.size(); ++k) {
                if (k > i) raw += '/';
                raw += parts[k];
            }
        }
        // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" reaches the
        // parameter as "a/b".
        auto decoded = percent_decode_path(raw);
        if (!decoded) {
            m.kind = RouteMatch::bad_path;
            m.error = fmt::format("Invalid URL: Cannot parse `{}` as a percent-encoded UTF-8 text", seg.text);
            m.route = best;
            return m;
        }
        m.params.emplace(seg.text, std::move(*decoded));
    }
    m.kind = RouteMatch::found;
    // Points to an entry held by this router, which must outlive the match.
    m.route = best;
    return m;
}

}  // namespace quillo_tauri::server
