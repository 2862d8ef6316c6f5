/*
 * Translates requests and render outcomes to JSON lines and back. ReplyReader works in layers:
 * next() looks for the marked line through line(), then takes a frame's pixels through exact(),
 * and both draw on one buffer refilled by fill(). Bytes read beyond a line feed stay in that
 * buffer, so line and pixels must go through the same reader, in stream order. It does not search
 * for a new starting point after a failure.
 */
#include "app/photos/apple_helper_wire.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillo_tauri::server::apple_helper {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quillo_core::fail;

std::string errno_text(int e) { return std::strerror(e); }

std::string trim_right(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return std::string(s.substr(0, end));
}

}  // namespace

// ---- wire format

std::string request_line(const Request& r) {
    ordered_json j;
    j["id"] = r.id;
    j["target"] = r.target;
    j["analyse"] = r.analyse;
    // The dump escapes line feeds inside the id, so the request stays on one line; invalid UTF-8
    // is replaced instead of throwing.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only text that is not JSON is an error. A field that is missing or of the wrong type keeps its
// default, so {"id":"A","target":-5} asks for A at 800, and a bare 42 gives an entirely default
// request.
std::expected<Request, std::string> parse_request(std::string_view line) {
    json j;
    try {
        j = json::parse(line);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    Request r;
    if (!j.is_object()) return r;
    if (auto it = j.find("id"); it != j.end() && it->is_string()) r.id = it->get<std::string>();
    if (auto it = j.find("target"); it != j.end() && it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // A value beyond 32 bits is ignored rather than cut: 4294967296 leaves 800, not 0.
        if (v <= UINT32_MAX) r.target = static_cast<std::uint32_t>(v);
    }
    if (auto it = j.find("analyse"); it != j.end() && it->is_boolean()) r.analyse = it->get<bool>();
    return r;
}

std::string reply_line(const quillo_core::Result<Rendered>& outcome) {
    ordered_json j;
    if (!outcome) {
        std::string msg = outcome.error().to_string();
        // Message text only: no "x" found becomes no 'x' found.
        for (char& c : msg) {
            if (c == '"') c = '\'';
            if (c == '\n') c = ' ';
        }
        j["kind"] = "error";
        j["msg"] = msg;
    } else if (const auto* f = outcome->frame()) {
        j["kind"] = "frame";
        j["w"] = f->width;
        j["h"] = f->height;
        // The reader accepts nothing but 4 * w * h here: a 2x3 frame must announce 24.
        j["len"] = static_cast<std::uint64_t>(f->rgba.size());
        j["in_cloud"] = f->in_cloud;
    } else {
        const auto* u = outcome->unavailable();
        j["kind"] = "unavailable";
        j["in_cloud"] = u->in_cloud;
        j["degraded"] = u->degraded;
    }
    return std::string(kMarker) + j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Overwrites the buffer, so call it only when pos_ == len_. The end of the stream is a success
// that leaves len_ at 0; callers have to check for it.
quillo_core::Result<> ReplyReader::fill() {
    for (;;) {
        const long n = read_(buf_, sizeof buf_);
        // read_ can be any callable and may fail without setting errno; EIO then stands in.
        if (n < 0) return fail("{}", errno_text(errno ? errno : EIO));
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return {};
    }
}

quillo_core::Result<std::optional<std::string>> ReplyReader::line() {
    std::string out;
    for (;;) {
        if (pos_ == len_) {
            TRY(fill());
            if (len_ == 0) {
                // At the end of the stream, text without a line feed is still returned as a last
                // line; only an empty remainder gives none.
                if (out.empty()) return std::optional<std::string>{};
                return std::optional<std::string>{std::move(out)};
            }
        }
        const auto* start = buf_ + pos_;
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', len_ - pos_));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
        // Tested before appending, so out never grows past kMaxLine however long the line runs.
        if (out.size() + take > kMaxLine) return fail("helper: reply line longer than {} bytes", kMaxLine);
        out.append(reinterpret_cast<const char*>(start), take);
        pos_ += take;
        if (nl) {
            // Steps over the line feed, leaving pos_ on the first pixel byte when a frame follows.
            ++pos_;
            return std::optional<std::string>{std::move(out)};
        }
    }
}

// Buffered bytes come first, to keep the stream order. For a frame of 40000 bytes with 8100
// already buffered, those are copied, and the other 31900 are read straight into out until fewer
// than 8192 are missing; that tail goes through the buffer.
quillo_core::Result<> ReplyReader::exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (pos_ == len_) {
            // Large remainders go straight into the frame, past the buffer.
            if (n >= sizeof buf_) {
                const long r = read_(out, n);
                if (r < 0) return fail("{}", errno_text(errno ? errno : EIO));
                if (r == 0) return fail("failed to fill whole buffer");
                out += r;
                n -= static_cast<std::size_t>(r);
                continue;
            }
            TRY(fill());
            if (len_ == 0) return fail("failed to fill whole buffer");
        }
        // Takes no more than the frame needs; what lies beyond belongs to the next line.
        const std::size_t take = std::min(n, len_ - pos_);
        std::memcpy(out, buf_ + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
    return {};
}

quillo_core::Result<Rendered> ReplyReader::next() {
    std::string payload;
    for (;;) {
        auto l = TRY(line());
        if (!l) return fail("helper PhotoKit mort (tube ferme)");
        std::string t = trim_right(*l);
        if (t.size() >= kMarker.size() && std::string_view(t).starts_with(kMarker)) {
            payload = t.substr(kMarker.size());
            break;
        }
        // Anything else printed to the child's standard output ends up here instead of breaking
        // the exchange.
        if (!t.empty() && stray_) stray_(t);
    }
    json j;
    try {
        j = json::parse(payload);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    // A payload that is no object gives an empty kind and falls through to the last failure, so
    // the two helpers below are only used on an object. They turn absent or mistyped fields into
    // false and 0, and a size of 0 is refused.
    auto kind = j.is_object() && j.contains("kind") && j["kind"].is_string() ? j["kind"].get<std::string>() : "";
    auto boolean = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
    auto unsigned_of = [&](const char* k) -> std::uint64_t {
        return j.contains(k) && j[k].is_number_unsigned() ? j[k].get<std::uint64_t>() : 0;
    };
    if (kind == "unavailable") return Rendered{Rendered::Unavailable{boolean("in_cloud"), boolean("degraded")}};
    if (kind == "frame") {
        // The sides are bounded before the product is formed, so 4 * w * h is at most 4 * 16384 *
        // 16384 = 1073741824 and cannot overflow.
        const std::uint64_t w = unsigned_of("w"), h = unsigned_of("h"), len = unsigned_of("len");
        // The size is checked before anything is allocated: a child that
        // announces more than its picture could hold is not believed.
        if (w == 0 || h == 0 || w > kMaxFrameSide || h > kMaxFrameSide || len != 4 * w * h)
            return fail("helper: bad frame size {}x{} len {}", w, h, len);
        Rendered::Frame f;
        f.width = static_cast<std::uint32_t>(w);
        f.height = static_cast<std::uint32_t>(h);
        f.in_cloud = boolean("in_cloud");
        f.rgba.resize(len);
        // Fails if the stream ends early, so a partly filled frame is never returned.
        TRY(exact(f.rgba.data(), f.rgba.size()));
        return Rendered{std::move(f)};
    }
    if (kind == "error") {
        const std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "?";
        return fail("helper: {}", msg);
    }
    return fail("reponse de helper inattendue: {}", payload);
}

}  // namespace quillo_tauri::server::apple_helper
