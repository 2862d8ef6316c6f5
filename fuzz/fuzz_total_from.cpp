// What a pack server says about the pack: the Content-Range and
// Content-Length of a response head, and the text of its ".sha256" file.
// Input: 8 bytes of offset, 8 of length, then the Content-Range value up to
// the first newline and the digest text after it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/terrain/pack_download.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    const std::uint64_t offset = word(data), length = word(data + 8);
    const std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);
    const std::size_t nl = rest.find('\n');
    const std::string_view range = rest.substr(0, nl);
    const std::string_view digest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    quillo_tauri::server::ResponseHead head;
    head.content_length = length;
    if (!(offset & 1)) head.content_range = std::string(range);
    const auto total = quillo_terrain::total_from(head, offset);
    bool visible = true;
    for (unsigned char c : range) visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7f));
    if (!head.content_range || !visible) {
        // From the length alone: the sum, or nothing when it wraps.
        std::uint64_t sum = 0;
        const bool wraps = __builtin_add_overflow(offset, length, &sum);
        check(wraps ? !total : total == sum);
    } else if (total) {
        // The digits after the last "/" (bar spaces and a "+"), never more.
        const std::size_t slash = range.rfind('/');
        const std::size_t room = slash == std::string_view::npos ? range.size() : range.size() - slash - 1;
        check(std::to_string(*total).size() <= room);
    }

    const auto hex = quillo_terrain::parse_sha256(digest);
    if (hex) {
        check(hex->size() == 64);
        for (char c : *hex) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        check(quillo_terrain::parse_sha256(*hex) == hex);
    }
    return 0;
}
