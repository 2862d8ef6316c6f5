// The Photos scan's crash-safety files, as any bytes a dying process or a
// user's editor may leave: the suspect rule and the poison-list reader never
// fail, every suspect is a non-empty piece of one line, and a list read back from
// its own writing is the same list.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/photos/apple_journal_text.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ap = quillo_core::apple_photos;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)ap::journal_ended(text);
    const auto suspects = ap::journal_suspects(text);
    for (const auto& id : suspects) {
        check(!id.empty());
        check(id.find('\n') == std::string::npos);
        check(text.find(id) != std::string_view::npos);
    }

    const auto poison = ap::parse_poison_list(text);
    for (const auto& id : poison) {
        check(!id.empty());
        check(id.find('\n') == std::string::npos);
    }
    check(ap::parse_poison_list(ap::format_poison_list(poison)) == poison);
    return 0;
}
