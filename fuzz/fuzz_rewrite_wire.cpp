// The stored form of a keyword rewrite, read back as the flush does, then
// applied to its own paths. Every input is accepted; the checks are what
// the flush and the rewrite rely on: a wire read back writes the same text
// again, and a rewrite ends with every wanted path once and adds nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/keyword_rewrite/keyword_rewrite.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace kr = quillo_core::keyword_rewrite;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto wire = kr::RewriteWire::from_json(text);
    if (!wire) {
        check(!wire.error().message().empty());
        return 0;
    }
    const std::string again = wire->to_json();
    check(again.starts_with("{\"keywords\":["));
    const auto back = kr::RewriteWire::from_json(again);
    check(back && *back == *wire && back->to_json() == again);

    // The shapes as the plug-in sees them, and the wire's own keywords both
    // as the photo's paths and as the wanted lineages.
    kr::QuilloShapes shapes;
    for (const auto& c : wire->chains) shapes.push_chain(kr::split_path(c));
    for (const auto& g : wire->groups) shapes.push_group(kr::split_path(g));
    for (const auto& l : wire->leaves) shapes.push_unique(l);
    std::vector<kr::Names> lineages;
    for (const auto& k : wire->keywords) lineages.push_back(kr::split_path(k));
    std::vector<std::string> current = wire->keywords;
    current.insert(current.end(), wire->leaves.begin(), wire->leaves.end());

    const auto result = kr::rewrite_paths(current, lineages, wire->roots, shapes);
    check(std::set<std::string>(result.begin(), result.end()).size() == result.size());
    for (const auto& k : wire->keywords) check(std::find(result.begin(), result.end(), k) != result.end());
    for (const auto& p : result)
        check(std::find(current.begin(), current.end(), p) != current.end());
    // Applying the rewrite again changes nothing.
    check(kr::rewrite_paths(result, lineages, wire->roots, shapes) == result);
    return 0;
}
