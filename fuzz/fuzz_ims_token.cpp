// Adobe sign-in answers: the token answer, the dead-grant rule and the
// API's error bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cloud/wire.h"

// Runs the same bytes through the token, dead-grant and error-body readers, trapping when an
// answer breaks its contract; a refused token answer must be of kind Unexpected.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace lc = quillo_core::lrcloud;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The last clock leaves room for only five more seconds, so adding a longer lifetime unclamped
    // would overflow.
    for (std::int64_t now : {std::int64_t{0}, std::int64_t{1'700'000'000}, INT64_MAX - 5}) {
        auto t = lc::parse_token_response(bytes, now);
        if (t) {
            if (t->access_token.empty()) __builtin_trap();
            if (t->refresh_token && t->refresh_token->empty()) __builtin_trap();
            // At least one second of life, never wrapped around.
            if (t->expires_at <= now) __builtin_trap();
        } else if (t.error().kind != lc::ApiError::Kind::Unexpected) {
            __builtin_trap();
        }
    }
    // No body may turn 200 or 500 into a dead grant, while 401 must be one whatever the body.
    for (long status : {200L, 400L, 401L, 403L, 499L, 500L})
        if (lc::is_dead_grant(status, bytes) && (status < 400 || status > 499)) __builtin_trap();
    if (!lc::is_dead_grant(401, bytes)) __builtin_trap();
    auto e = lc::parse_error_body(bytes);
    // A missing code or message is absent, never an empty string.
    if ((e.code && e.code->empty()) || (e.message && e.message->empty())) __builtin_trap();
    (void)lc::ApiError::http(400, e.code, e.message).to_string();
    return 0;
}
