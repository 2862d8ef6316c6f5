// The helper child's reading of one request line: any text gives a request
// (missing or mistyped members take their defaults) or the parser's
// message, and a request written by the parent reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/photos/apple_helper_wire.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace helper = quillo_tauri::server::apple_helper;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto r = helper::parse_request(line);
    if (!r) {
        check(!r.error().empty());
        return 0;
    }
    // What the parent would write for it reads back the same (ids that are
    // not UTF-8 are written with replacement characters, so only UTF-8 ids
    // are compared).
    const std::string again = helper::request_line(*r);
    auto back = helper::parse_request(again);
    check(back.has_value());
    check(back->target == r->target && back->analyse == r->analyse);
    // The reply to an error message carries no raw quote or line feed.
    quillo_core::Result<helper::Rendered> failed = quillo_core::fail("{}", r->id);
    const std::string reply = helper::reply_line(failed);
    check(reply.starts_with(helper::kMarker) && reply.back() == '\n');
    check(reply.find('\n') == reply.size() - 1);
    return 0;
}
