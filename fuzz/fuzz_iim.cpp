// The IPTC-IIM block among Photoshop resources: the resource and dataset
// parsers and the update that rewrites the block. What the update writes
// must parse again, carry the fields given and the digest of its block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/metadata/iptc/iim.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace iptc = quillo_core::iptc;
    const std::span<const std::uint8_t> bytes(data, size);

    if (const auto resources = iptc::parse_resources(bytes)) {
        const auto again = iptc::parse_resources(iptc::serialize_resources(*resources));
        check(again.has_value() && again->size() == resources->size());
    }
    if (const auto datasets = iptc::parse_iim(bytes)) {
        const auto again = iptc::parse_iim(iptc::serialize_iim(*datasets));
        check(again.has_value() && again->size() == datasets->size());
    }
    (void)iptc::decode(bytes, size % 2 == 0);
    (void)iptc::read_resources(bytes);

    iptc::IimFields fields;
    fields.title = "Heron \xC3\xA9";
    fields.keywords = {"b", "a", "b"};
    fields.country = "Peru";
    fields.headline = "H";
    const auto updated = iptc::update_resources(bytes, fields);
    if (updated) {
        const auto resources = iptc::parse_resources(updated->first);
        check(resources.has_value());
        const auto iim = std::find_if(resources->begin(), resources->end(),
                                      [](const iptc::Resource& r) {
                                          return r.id == iptc::kIimResourceId &&
                                                 std::equal(r.signature.begin(), r.signature.end(), "8BIM");
                                      });
        check(iim != resources->end() && iptc::md5(iim->data) == updated->second);
        check(iptc::read_resources(updated->first) == fields);
        // A second update of what the first wrote changes nothing.
        const auto twice = iptc::update_resources(updated->first, fields);
        check(twice.has_value() && twice->first == updated->first);
    }
    return 0;
}
