/*
 * Parses JSON text under stricter rules than the library's own and reads typed members out of the
 * result. parse_raw_json watches the parser's events to refuse repeated keys and deep nesting,
 * which the finished document could no longer show or might be too deep to build. The typed
 * readers look a member up through find_member and name it by its dotted path when they refuse it.
 * Except for boolean_or, they treat null as absent.
 */
#include "app/api/ingest/raw_json.h"

#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;

namespace {

// Depth counts from 0 at the outermost container, so 128 nested levels pass and the 129th, at
// depth 128, is refused.
constexpr int kMaxDepth = 128;

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
// without the library's tag.
std::string reader_text(const char* what) {
    std::string_view s(what);
    if (s.starts_with("[json.exception.")) {
        // A message without the closing bracket is kept whole.
        const auto close = s.find("] ");
        if (close != std::string_view::npos) s.remove_prefix(close + 2);
    }
    return std::string(s);
}

// "host" and "kind" give `host.kind`; an empty path gives the key alone, as for top-level members.
std::string member(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return std::string(path) + "." + std::string(key);
}

// Null when the key is missing and also when `obj` is no object. The pointer is into `obj` and
// lasts only as long as that is left unchanged.
const json* find_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string_view kind_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::number_float: return "floating point";
        // The library stores 5 as unsigned and -5 as signed; messages make no difference between
        // them.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

Result<json> parse_raw_json(std::string_view text) {
    // One set for each object still open. In `{"a":{"a":1},"a":2}` the inner `a` goes into a
    // second set that is dropped at its closing brace, and the last `a` then collides in the
    // first.
    std::vector<std::set<std::string, std::less<>>> keys;
    std::optional<std::string> duplicate;
    bool too_deep = false;
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
        switch (ev) {
            case json::parse_event_t::object_start:
                if (depth >= kMaxDepth) too_deep = true;
                keys.emplace_back();
                break;
            case json::parse_event_t::array_start:
                // Arrays count towards the depth but open no key set, as they have no keys of
                // their own.
                if (depth >= kMaxDepth) too_deep = true;
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && parsed.is_string()) {
                    const auto& k = parsed.get_ref<const std::string&>();
                    // A failed insert means the key was seen before in this object. Only the first
                    // repeat is kept for the message.
                    if (!keys.back().insert(k).second && !duplicate) duplicate = k;
                }
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            default:
                break;
        }
        // Stop building as soon as the text is refused anyway.
        return !too_deep && !duplicate;
    };
    json doc;
    try {
        // Comments, empty text and anything but white space after the value make the parser throw.
        doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        // Once a refusal is noted, a later syntax error does not replace it: `{"a":1,"a":2`
        // reports the duplicate field, not the missing brace.
        if (!too_deep && !duplicate) return fail("{}", reader_text(e.what()));
    }
    // Reached after a normal return as well, because a callback that returns false discards values
    // without raising an error. Depth is reported ahead of a duplicate.
    if (too_deep) return fail("recursion limit exceeded");
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return doc;
}

Result<std::optional<std::string>> opt_text(const json& obj, std::string_view key, std::string_view path) {
    const json* v = find_member(obj, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail("{}: invalid type: {}, expected a string", member(path, key), kind_name(*v));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::int64_t>> opt_i64(const json& obj, std::string_view key, std::string_view path) {
    const json* v = find_member(obj, key);
    if (!v || v->is_null()) return std::optional<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Non-negative numbers arrive unsigned, so 9223372036854775808 has to be stopped here,
        // before the cast would turn it negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("{}: invalid value: integer `{}`, expected i64", member(path, key), u);
        return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    // Left for negative numbers. 1e3 is a floating-point value to the library and is refused
    // below.
    if (v->is_number_integer()) return std::optional<std::int64_t>(v->get<std::int64_t>());
    return fail("{}: invalid type: {}, expected i64", member(path, key), kind_name(*v));
}

Result<std::optional<std::int32_t>> opt_i32(const json& obj, std::string_view key, std::string_view path) {
    const json* v = find_member(obj, key);
    if (!v || v->is_null()) return std::optional<std::int32_t>();
    if (v->is_number_integer()) {
        // Compared in the type it is stored in: 18446744073709551615 read as a signed number would
        // become -1 and seem to fit.
        const bool fits = v->is_number_unsigned()
                              ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                              : std::in_range<std::int32_t>(v->get<std::int64_t>());
        if (!fits) return fail("{}: invalid value: integer `{}`, expected i32", member(path, key), v->dump());
        return std::optional<std::int32_t>(static_cast<std::int32_t>(v->get<std::int64_t>()));
    }
    return fail("{}: invalid type: {}, expected i32", member(path, key), kind_name(*v));
}

Result<std::optional<double>> opt_f64(const json& obj, std::string_view key, std::string_view path) {
    const json* v = find_member(obj, key);
    if (!v || v->is_null()) return std::optional<double>();
    // Integers are accepted too and converted to double.
    if (!v->is_number()) return fail("{}: invalid type: {}, expected f64", member(path, key), kind_name(*v));
    return std::optional<double>(v->get<double>());
}

Result<bool> boolean_or(const json& obj, std::string_view key, std::string_view path, bool fallback) {
    const json* v = find_member(obj, key);
    // Only an absent member takes the fallback; null fails the boolean test below and is refused.
    if (!v) return fallback;
    if (!v->is_boolean()) return fail("{}: invalid type: {}, expected a boolean", member(path, key), kind_name(*v));
    return v->get<bool>();
}

}  // namespace quillo_tauri::server::v1_ingest
