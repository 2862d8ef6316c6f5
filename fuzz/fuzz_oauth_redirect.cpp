// The browser's return to the loopback sign-in listener: request bytes to
// answer page and result. The first line of the input is the expected state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cloud/oauth_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace g = quillo_core::google;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view state;
    if (const auto lf = bytes.find('\n'); lf != std::string_view::npos) {
        state = bytes.substr(0, lf);
        bytes.remove_prefix(lf + 1);
    }
    auto out = g::read_redirect(bytes, state);
    if (!out) return 0;
    const std::string_view body = g::page_body(out->page);
    // A complete answer: the status of its page and a length that is the body's.
    const std::string head = std::string("HTTP/1.1 ") + std::string(g::page_status(out->page)) +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (out->answer != head + std::string(body)) __builtin_trap();
    // A code is handed over only with the connected page, and the other way round.
    if (out->result.has_value() != (out->page == g::RedirectPage::Connected)) __builtin_trap();
    if (out->result && !g::equal_constant_time(state, state)) __builtin_trap();
    return 0;
}
