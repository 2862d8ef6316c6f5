// Links from outside: redirect queries, Retry-After values and pagination
// links, which must never lead the credentials to another origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cloud/wire.h"
#include "core/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace lc = quillo_core::lrcloud;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The input splits into a page base and a link at the first newline.
    const auto nl = bytes.find('\n');
    const std::string_view first = bytes.substr(0, nl);
    const std::string_view second = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);

    for (const auto& [k, v] : lc::query_pairs(bytes)) (void)k, (void)v;
    if (auto ref = lc::parse_url_ref(first); ref && ref->query) (void)lc::query_pairs(*ref->query);
    (void)lc::form_decode(bytes);
    // Escaping then decoding gives the text back (invalid UTF-8 replaced).
    if (lc::form_decode(lc::form_escape(first)) != quillo_core::taxonomy::utf8_lossy(first)) __builtin_trap();
    if (auto ra = lc::retry_after_seconds(first)) {
        for (char c : first)
            if (static_cast<unsigned char>(c) > 0x7E) __builtin_trap();
        (void)*ra;
    }

    const std::string api = "https://lr.adobe.io/v2";
    const std::string current = api + "/catalogs/c/assets?limit=500";
    for (const std::optional<std::string>& base :
         {std::optional<std::string>(), std::optional<std::string>(std::string(first))}) {
        auto next = lc::resolve_next_link(api, current, base, second);
        if (!next) continue;
        if (lc::origin_of(*next) != lc::origin_of(api)) __builtin_trap();
        auto ref = lc::parse_url_ref(*next);
        if (!ref || ref->scheme != "https" || !ref->authority) __builtin_trap();
        // A resolved URL is absolute: resolving it again keeps its origin,
        // and once its dot segments are gone it no longer changes.
        auto again = lc::resolve_url(current, *next);
        if (!again || lc::origin_of(*again) != lc::origin_of(api)) __builtin_trap();
        auto third = lc::resolve_url(current, *again);
        if (!third || *third != *again) __builtin_trap();
    }
    return 0;
}
