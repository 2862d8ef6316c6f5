// A plug-in action read from any text. What the queue relies on: an action
// the reader accepts writes a text that reads back to the same action and
// writes the same text again (a fixed point), and a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/runtime/pending_action.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bridge = quillo_tauri::server::bridge;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto action = bridge::parse_pending_action(text);
    if (!action) {
        check(!action.error().message().empty());
        return 0;
    }
    const std::string written = bridge::write_pending_action(*action).dump();
    const auto back = bridge::parse_pending_action(written);
    check(back.has_value());
    check(back->index() == action->index());
    check(bridge::write_pending_action(*back).dump() == written);
    return 0;
}
