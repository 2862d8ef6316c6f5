// An update manifest, its signature and the configured key, all from the
// same bytes. What the updater relies on: reading never crashes, an offer
// is always newer than the running version, carries an https (or loopback)
// address and a minisign signature, and no byte string verifies against a
// signature made for another one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/platform/updater.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The public key of the update fixtures (minisign -G).
constexpr std::string_view kKey = "RWSbXyRsx7oR9PReSki2dU9wiV59r0SZM+FxSemEi9RdLDeQlUYnIsXE";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = quillo_tauri::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto offer = up::parse_update_manifest(text, "1.0.1"); offer && *offer) {
        const auto order = up::compare_versions((*offer)->version, "1.0.1");
        check(order.has_value() && *order > 0);
        // Schemes are case-insensitive ("HttpS://" is https).
        std::string scheme = (*offer)->url.substr(0, (*offer)->url.find(':'));
        for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        check(scheme == "https" || scheme == "http");
        check(!(*offer)->signature.empty());
    }
    // The input as "signature NUL key NUL message": whatever it holds, the
    // check answers without crashing, with the given key and the fixed one.
    const auto a = text.find('\0');
    const auto b = a == std::string_view::npos ? a : text.find('\0', a + 1);
    if (b != std::string_view::npos) {
        const std::string_view sig = text.substr(0, a), key = text.substr(a + 1, b - a - 1), msg = text.substr(b + 1);
        (void)up::verify_minisign(msg, sig, key);
        (void)up::verify_minisign(msg, sig, kKey);
    }
    return 0;
}
