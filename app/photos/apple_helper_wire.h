// The helper child's wire format: one JSON request line from the parent,
// a marked reply line from the child (and, for a frame, exactly the
// announced pixel bytes after it). Pure over its streams, so that both
// ends and the fuzzers share one reading of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/photos/apple_library.h"
#include "core/support/error.h"

namespace quillo_tauri::server::apple_helper {

using apple_photos::Rendered;

inline constexpr std::string_view kMarker = "#QUILLO-PK#";
// A frame is at most this many pixels on a side; any other size announced
// by the child fails the request before anything is allocated.
inline constexpr std::uint64_t kMaxFrameSide = 16384;
// A reply or stray line longer than this fails the request.
inline constexpr std::size_t kMaxLine = 1 << 20;

// The request line (without its line feed) and the child's reading of one.
struct Request {
    std::string id;
    std::uint32_t target = 800;
    bool analyse = false;
};
std::string request_line(const Request& r);
// The request of a line, or the parser's message when it is not JSON.
std::expected<Request, std::string> parse_request(std::string_view line);
// The child's reply line to a render outcome (marker, JSON, line feed); a
// frame's pixel bytes follow it on the stream.
std::string reply_line(const quillo_core::Result<Rendered>& outcome);

// Reads one reply from a stream of the child's output, as the parent does:
// stray lines go to `stray` (without their trailing white space), blank
// lines are skipped. `read` fills the buffer and answers the bytes read, 0
// at the end, a negative value on error.
class ReplyReader {
public:
    using ReadFn = std::function<long(std::uint8_t* buf, std::size_t len)>;
    using StrayFn = std::function<void(std::string_view line)>;
    ReplyReader(ReadFn read, StrayFn stray) : read_(std::move(read)), stray_(std::move(stray)) {}
    quillo_core::Result<Rendered> next();

private:
    // One line without its line feed; none at the end of the stream.
    quillo_core::Result<std::optional<std::string>> line();
    quillo_core::Result<> exact(std::uint8_t* out, std::size_t n);
    quillo_core::Result<> fill();
    ReadFn read_;
    StrayFn stray_;
    std::uint8_t buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
};

}  // namespace quillo_tauri::server::apple_helper
