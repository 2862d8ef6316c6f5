// Request extraction: strict decoding of queries, path parameters and JSON
// bodies, refused before the handler with the plain-text rejections the
// interface and the plug-in already know.
//
// The server runs `prepare` on every request before the middleware chain
// (query, path, and the route's declared body kind); handlers then read
// typed values with `path_param`, `query_field` and, for JSON bodies, a
// decoder built from `field` / `optional_field`, usually through `with_json`.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "core/support/error.h"

namespace quillo_tauri::server::extract {

using nlohmann::json;

struct Rejection {
    unsigned status = 400;
    std::string text;
    Response response() const { return Response::text(status, text); }
};

template <class T>
using Extracted = std::expected<T, Rejection>;

inline constexpr int kMaxJsonDepth = 128;

// "a=1&b=x%20y" → pairs; a repeated key, a bad escape or text that is not
// UTF-8 is refused (400 "Failed to deserialize query string: ...").
Extracted<QueryMap> parse_query(std::string_view raw);

// application/json, or any application/*+json.
bool is_json_content_type(std::optional<std::string_view> content_type);

// Parses a JSON document strictly: invalid JSON, nesting deeper than
// kMaxJsonDepth (400 "Failed to parse the request body as JSON: ...") and
// a key repeated within one object (422 "Failed to deserialize the JSON body
// into the target type: duplicate field `k`") are refused.
Extracted<json> parse_json_strict(std::string_view body);

// The JSON body of a request: content type (415), then parse_json_strict.
Extracted<json> json_body(const Request& req);

// The boundary of a multipart/form-data request, or the 400 rejection.
Extracted<std::string> multipart_boundary(const Request& req);

// Everything the server checks before the chain: path decoding is done by
// the router; this decodes the query and the route's declared body kind.
// Returns the rejection to send, or nothing when the request may go on.
std::optional<Rejection> prepare(Request& req);

// --- typed values ---------------------------------------------------------

namespace detail {
template <class T>
constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else return "string";
}

// Parses text as T: integers in decimal within T's range, floats, "true"/"false".
template <class T>
std::optional<T> parse_text(std::string_view s) {
    if constexpr (std::is_same_v<T, std::string>) {
        return std::string(s);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (s == "true") return true;
        if (s == "false") return false;
        return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        T v{};
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        return v;
    } else {
        static_assert(std::is_floating_point_v<T>);
        T v{};
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        return v;
    }
}

std::string_view json_kind(const json& v);

template <class T>
quillo_core::Result<T> from_json_value(const json& v, std::string_view key) {
    auto bad = [&](std::string_view expected) {
        return quillo_core::fail("{}: invalid type: {}, expected {}", key, json_kind(v), expected);
    };
    if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return bad("a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return bad("a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return quillo_core::fail("{}: invalid value: integer `{}`, expected {}", key, u, type_name<T>());
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if (!std::in_range<T>(i))
                return quillo_core::fail("{}: invalid value: integer `{}`, expected {}", key, i, type_name<T>());
            return static_cast<T>(i);
        }
        return bad(fmt::format("{}", type_name<T>()));
    } else {
        static_assert(std::is_floating_point_v<T>);
        if (!v.is_number()) return bad(fmt::format("{}", type_name<T>()));
        return static_cast<T>(v.get<double>());
    }
}
}  // namespace detail

// A required field of a JSON object.
template <class T>
quillo_core::Result<T> field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return quillo_core::fail("invalid type: {}, expected an object", detail::json_kind(obj));
    auto it = obj.find(key);
    if (it == obj.end()) return quillo_core::fail("missing field `{}`", key);
    return detail::from_json_value<T>(*it, key);
}

// An optional field: absent or null gives none.
template <class T>
quillo_core::Result<std::optional<T>> optional_field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return quillo_core::fail("invalid type: {}, expected an object", detail::json_kind(obj));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<T>();
    auto v = detail::from_json_value<T>(*it, key);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
}

// A list field whose every element is a T; absent gives none (the caller
// decides whether it is required), null counts as absent.
template <class T>
quillo_core::Result<std::optional<std::vector<T>>> optional_list_field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return quillo_core::fail("invalid type: {}, expected an object", detail::json_kind(obj));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::vector<T>>();
    if (!it->is_array())
        return quillo_core::fail("{}: invalid type: {}, expected a sequence", key, detail::json_kind(*it));
    std::vector<T> out;
    out.reserve(it->size());
    for (const auto& e : *it) {
        auto v = detail::from_json_value<T>(e, key);
        if (!v) return std::unexpected(std::move(v).error());
        out.push_back(std::move(*v));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

// A required list field of Ts.
template <class T>
quillo_core::Result<std::vector<T>> list_field(const json& obj, std::string_view key) {
    auto v = optional_list_field<T>(obj, key);
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return quillo_core::fail("missing field `{}`", key);
    return std::move(**v);
}

// 422 "Failed to deserialize the JSON body into the target type: <why>".
Rejection body_shape_rejection(const quillo_core::Error& why);

// Decodes the request's parsed JSON body (route option BodyKind::json).
template <class T, class Decode>
Extracted<T> json_as(const Request& req, Decode&& decode) {
    static const json null_value;
    const json& body = req.json ? *req.json : null_value;
    quillo_core::Result<T> r = decode(body);
    if (!r) return std::unexpected(body_shape_rejection(r.error()));
    return std::move(*r);
}

// A handler whose JSON body is decoded before it runs; a body of the wrong
// shape is answered 422 and the handler never sees it.
template <class T, class Decode, class Fn>
Handler with_json(Decode decode, Fn fn) {
    return [decode = std::move(decode), fn = std::move(fn)](Request& req, Responder res) {
        auto v = json_as<T>(req, decode);
        if (!v) {
            res.send(v.error().response());
            return;
        }
        fn(req, std::move(*v), std::move(res));
    };
}

// A typed path parameter (400 "Invalid URL: Cannot parse `name` with value `v` to a `u32`").
template <class T>
Extracted<T> path_param(const Request& req, std::string_view name) {
    std::string_view raw = req.param(name);
    auto v = detail::parse_text<T>(raw);
    if (!v)
        return std::unexpected(Rejection{
            400, fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `{}`", name, raw,
                             detail::type_name<T>())});
    return std::move(*v);
}

// A typed query value; absent gives none, unparsable is refused with 400.
template <class T>
Extracted<std::optional<T>> query_field(const Request& req, std::string_view name) {
    auto raw = req.query_value(name);
    if (!raw) return std::optional<T>();
    auto v = detail::parse_text<T>(*raw);
    if (!v)
        return std::unexpected(Rejection{
            400, fmt::format("Failed to deserialize query string: {}: invalid value `{}`, expected {}", name, *raw,
                             detail::type_name<T>())});
    return std::optional<T>(std::move(*v));
}

}  // namespace quillo_tauri::server::extract
