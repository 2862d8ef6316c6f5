// The Photos Picker's records and readings: session and page JSON, create
// times and durations. A page taken is whole; a reading never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cloud/google_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace g = quillo_core::google;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto s = g::parse_picker_session(bytes)) {
        // Whatever polling values the session carries, even none, the wait and the timeout must
        // come out as at least 1.
        if (g::poll_interval_seconds(s->polling_config) < 1) __builtin_trap();
        if (g::timeout_seconds(s->polling_config) < 1) __builtin_trap();
    }
    if (auto page = g::parse_media_items_page(bytes)) {
        for (const auto& it : page->media_items)
            if (it.create_time) {
                // A time that cannot be read gives no value and passes; a normalized one has 19 to
                // 23 characters, both ends included.
                if (auto t = g::normalize_create_time(*it.create_time); t && (t->size() < 19 || t->size() > 23))
                    __builtin_trap();
            }
    }
    if (auto t = g::normalize_create_time(bytes); t && (t->size() < 19 || t->size() > 23)) __builtin_trap();
    // The negated comparison also traps on a NaN, which a plain "less than 0" would let through.
    if (auto d = g::duration_seconds(bytes); d && !(*d >= 0)) __builtin_trap();
    (void)g::is_google_lr_id(bytes);
    (void)g::parse_google_token_response(bytes);
    // The input can be far longer than the cap, the text returned never.
    if (g::safe_error_text(bytes, {"x"}).size() > g::kErrorTextCap) __builtin_trap();
    return 0;
}
