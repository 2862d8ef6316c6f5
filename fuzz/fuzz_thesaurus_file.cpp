// Keyword thesaurus files: the bytes of an import file decoded and parsed as
// the import does. Every input is accepted; the checks are the promises the
// resolver and the stored table rely on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "core/text/text.h"
#include "core/thesaurus/thesaurus_file.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace th = quillo_core::thesaurus;
    const std::string text = th::decode_text(std::span<const std::uint8_t>(data, size));
    check(quillo_core::taxonomy::valid_utf8(text));

    const auto leaves = th::parse_thesaurus(text);
    if (!leaves) {
        check(leaves.error().message() == th::kEmptyThesaurus);
        return 0;
    }
    check(!leaves->empty());
    std::unordered_set<std::string> keys;
    for (const auto& leaf : *leaves) {
        check(!leaf.segments.empty());
        check(keys.insert(th::path_key(leaf.segments)).second);
        for (const auto& s : leaf.segments) check(quillo_core::taxonomy::trim_unicode(s).size() == s.size());
    }
    return 0;
}
