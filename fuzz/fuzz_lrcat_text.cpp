// The texts a catalog or the plug-in hands over: stored XMP packets (plain
// or 4 bytes then zlib, bombs included), single XMP values, colour labels
// and the plug-in's crop text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/lightroom/crop_text.h"
#include "core/lightroom/facts.h"
#include "core/lightroom/selection.h"
#include "core/lightroom/photos.h"
#include "core/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace lr = quillo_core::lrcat;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto packet = lr::xmp_packet_text(bytes)) {
        // Inflated at most the cap; a plain packet grows only by replaced bytes.
        if (packet->size() > std::max(lr::kMaxXmpBytes, 3 * size)) __builtin_trap();
        if (!quillo_core::taxonomy::valid_utf8(*packet)) __builtin_trap();
        if (auto v = lr::xmp_tag_value(*packet, "tiff:Make"); v && v->empty()) __builtin_trap();
    }
    // The first bytes name the tag, the rest is the packet.
    if (size > 0) {
        const std::size_t cut = std::min<std::size_t>(data[0] % 16, size - 1);
        const auto v = lr::xmp_tag_value(text.substr(1 + cut), text.substr(1, cut));
        if (v && (v->empty() || quillo_core::taxonomy::trim_unicode(*v) != *v)) __builtin_trap();
    }
    if (auto c = lr::canonical_color_label(text)) {
        if (*c != "red" && *c != "yellow" && *c != "green" && *c != "blue" && *c != "purple") __builtin_trap();
    }
    (void)lr::parse_lr_crop(text);
    // The node grammar: a number reads back as its own decimal text (but
    // for a leading "+" or zeros); a node read as a folder keeps its path.
    if (auto n = lr::parse_node_number(text)) {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (digits.find_first_not_of("-0123456789") != std::string_view::npos) __builtin_trap();
    }
    const auto parsed = lr::parse_nodes({std::string(text)});
    if (parsed.folders.size() + parsed.collections.size() + parsed.imports.size() > 1) __builtin_trap();
    if (!parsed.folders.empty() && !text.ends_with(parsed.folders[0].path)) __builtin_trap();
    (void)lr::LrSelection::from_text(text);
    return 0;
}
