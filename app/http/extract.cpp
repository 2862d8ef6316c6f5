/*
 * Turns the raw parts of a request into checked values or a rejection carrying status and text.
 * `prepare` drives it: it decodes the query, strictly or with the last value winning depending on
 * the route's handler, then checks the body according to the route's declared kind. JSON goes
 * through a content type test and a parse whose callback watches depth and repeated keys;
 * multipart requests have just their boundary checked here. The first rejection ends the work, so
 * a bad query is reported before a bad body.
 */
#include "app/http/extract.h"
#include "app/http/map_query.h"

#include <algorithm>
#include <set>
#include <vector>

#include "app/http/router.h"
#include "core/text/text.h"

namespace quillo_tauri::server::extract {

using quillo_core::taxonomy::ascii_lower;
using quillo_core::taxonomy::hex_digit;
using quillo_core::taxonomy::trim_ascii;
using quillo_core::taxonomy::trim_chars;
using quillo_core::taxonomy::valid_utf8;

namespace {

// Form decoding of one query component: "+" is a space, "%XX" a byte.
std::optional<std::string> form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1
            // = 65, the letter A.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own increment steps past the percent sign.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string lower_trim(std::string_view s) { return ascii_lower(trim_ascii(s)); }

Rejection query_rejection(std::string_view why) {
    return Rejection{400, fmt::format("Failed to deserialize query string: {}", why)};
}

Rejection parse_rejection(std::string_view why) {
    return Rejection{400, fmt::format("Failed to parse the request body as JSON: {}", why)};
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string strip_exception_tag(std::string what) {
    // Text without the closing "] " is returned unchanged.
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
}

// The query's pairs; a repeated key is refused, or keeps its last value.
Extracted<QueryMap> parse_query_with(std::string_view raw, bool last_wins) {
    QueryMap out;
    // Pairs are split before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value. Empty pairs, as in "a=1&&b=2", are skipped, and a key without "=" gets an empty
    // value.
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) return std::unexpected(query_rejection("invalid percent-encoding"));
        // Checked after decoding, because escapes can produce arbitrary bytes.
        if (!valid_utf8(*key) || !valid_utf8(*value)) return std::unexpected(query_rejection("invalid UTF-8"));
        // Keys are compared in decoded form, so "a=1&%61=2" repeats `a`: refused in strict mode,
        // and 2 in the other.
        if (auto it = out.find(*key); it != out.end()) {
            if (!last_wins) return std::unexpected(query_rejection(fmt::format("duplicate field `{}`", *key)));
            it->second = std::move(*value);
            continue;
        }
        out.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace

Extracted<QueryMap> parse_query(std::string_view raw) { return parse_query_with(raw, false); }

Extracted<QueryMap> parse_query_last_wins(std::string_view raw) { return parse_query_with(raw, true); }

// `target` matches the exact stored type, so a `MapQueryHandler` wrapped in another callable is
// not recognized and its route gets the strict query parse.
bool reads_query_as_map(const RouteEntry& route) { return route.handler.target<MapQueryHandler>() != nullptr; }

// Returns the first listed key met a second time: with `a` listed, "b=1&b=2&a=3&a=4" gives `a`.
// Keys that cannot be decoded are passed over rather than refused, and values are not looked at.
std::optional<std::string> repeated_query_key(std::string_view raw, std::initializer_list<std::string_view> keys) {
    std::set<std::string, std::less<>> seen;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (pair.empty()) continue;
        auto key = form_decode(pair.substr(0, pair.find('=')));
        if (!key || std::find(keys.begin(), keys.end(), *key) == keys.end()) continue;
        if (!seen.insert(*key).second) return key;
    }
    return std::nullopt;
}

// Parameters are cut off and case is ignored, so "Application/JSON; charset=utf-8" is accepted, as
// is "application/problem+json". A missing header is not.
bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string mime = lower_trim(content_type->substr(0, content_type->find(';')));
    if (mime == "application/json") return true;
    return mime.starts_with("application/") && mime.ends_with("+json");
}

Extracted<json> parse_json_strict(std::string_view body) {
    // One set of keys per open object, innermost last. Thus {"a":{"a":1}} is accepted while
    // {"a":1,"a":2} is a duplicate, which the library by itself would let through.
    std::vector<std::set<std::string, std::less<>>> keys;
    std::optional<std::string> duplicate;
    bool too_deep = false;
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
        switch (ev) {
            case json::parse_event_t::object_start:
                // The root has depth 0, so 128 nested levels are accepted and the 129th sets the
                // flag. Arrays and objects count alike.
                if (depth >= kMaxJsonDepth) too_deep = true;
                keys.emplace_back();
                break;
            case json::parse_event_t::array_start:
                if (depth >= kMaxJsonDepth) too_deep = true;
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && parsed.is_string()) {
                    const auto& k = parsed.get_ref<const std::string&>();
                    if (!keys.back().insert(k).second && !duplicate) duplicate = k;
                }
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            default:
                break;
        }
        // Keeps the value; returning false would make the parser discard it. Problems are recorded
        // in the flags and judged after the parse, so a syntax error is reported ahead of depth,
        // and depth ahead of a duplicate.
        return true;
    };
    json doc;
    try {
        doc = json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        return std::unexpected(parse_rejection(strip_exception_tag(e.what())));
    }
    if (too_deep) return std::unexpected(parse_rejection("recursion limit exceeded"));
    if (duplicate)
        return std::unexpected(body_shape_rejection(quillo_core::Error(fmt::format("duplicate field `{}`", *duplicate))));
    return doc;
}

Extracted<json> json_body(const Request& req) {
    if (!is_json_content_type(req.header("content-type")))
        return std::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
    return parse_json_strict(req.body);
}

Extracted<std::string> multipart_boundary(const Request& req) {
    Rejection bad{400, "Invalid `boundary` for `multipart/form-data` request"};
    auto ct = req.header("content-type");
    if (!ct) return std::unexpected(bad);
    std::string_view v = *ct;
    auto semi = v.find(';');
    // A type without parameters is refused at once, as it cannot carry a boundary.
    if (lower_trim(v.substr(0, semi)) != "multipart/form-data" || semi == std::string_view::npos)
        return std::unexpected(bad);
    std::string_view params = v.substr(semi + 1);
    while (!params.empty()) {
        auto next = params.find(';');
        std::string_view p = params.substr(0, next);
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        auto eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_trim(p.substr(0, eq)) != "boundary") continue;
        std::string_view b = p.substr(eq + 1);
        b = trim_chars(b, " ");
        // The size test keeps a lone quote from being taken as both ends. The limit of 70 below
        // applies to the unquoted text, and the first boundary parameter decides the result.
        if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
        if (b.empty() || b.size() > 70) return std::unexpected(bad);
        return std::string(b);
    }
    return std::unexpected(bad);
}

// Fills `req.query` even without a matched route; the body checks need the route's options. For
// JSON the parsed document is stored in `req.json`, where `json_as` reads it.
std::optional<Rejection> prepare(Request& req) {
    auto q = req.route && reads_query_as_map(*req.route) ? parse_query_last_wins(req.raw_query)
                                                         : parse_query(req.raw_query);
    if (!q) return q.error();
    req.query = std::move(*q);
    if (!req.route) return std::nullopt;
    switch (req.route->options.body) {
        case BodyKind::json: {
            auto j = json_body(req);
            if (!j) return j.error();
            req.json = std::make_shared<const json>(std::move(*j));
            break;
        }
        case BodyKind::multipart: {
            // Checked for validity alone; the boundary itself is not stored in the request.
            auto b = multipart_boundary(req);
            if (!b) return b.error();
            break;
        }
        case BodyKind::any:
            break;
    }
    return std::nullopt;
}

Rejection body_shape_rejection(const quillo_core::Error& why) {
    return Rejection{422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why.to_string())};
}

namespace detail {
// Names the kind found in "invalid type" messages. Signed and unsigned numbers share one word,
// while 1.0 is reported as floating point even though its value is whole.
std::string_view json_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::number_float: return "floating point";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}
}  // namespace detail

}  // namespace quillo_tauri::server::extract
