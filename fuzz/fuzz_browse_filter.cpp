// Browse parameters as any bytes a query string or a JSON body may carry:
// the filter never fails, keeps the shape its readers rely on, and the
// statement built from it carries exactly one bind per placeholder, so no
// parameter value can ever reach the SQL text.
//
// Input: lines of "key=value". A key of one byte 0x01..0x7f followed by
// nothing else names one of the known parameters (so the fuzzer reaches
// them without guessing their spelling); any other key is taken as is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/browse/browse_filter.h"
#include "core/browse/browse_query.h"
#include "core/text/text.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::string_view kKeys[] = {
    "session", "since_days", "limit", "min_rating", "threshold", "iucn", "iucn_min", "iucn_max", "identified",
    "animals", "order", "classes", "ids", "fams", "groups", "species", "breed", "breeds", "focus", "color",
    "colors", "country", "country_code", "place", "places", "text_places", "from", "to", "catalog", "dir", "lens",
    "camera", "rating", "format", "focal_op", "focal_min", "focal_max", "individuals", "species_count",
    "ident_conf"};

// Placeholders outside quoted SQL text.
std::size_t placeholders(std::string_view sql) {
    std::size_t n = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            ++n;
        }
    }
    check(quote == 0);
    return n;
}

bool blank(std::string_view s) { return quillo_core::taxonomy::trim_unicode(s).empty(); }

// An optional text of the filter is the parameter exactly as received.
void as_received(const quillo_core::browse::Params& p, std::string_view key, const std::optional<std::string>& v) {
    const auto it = p.find(key);
    if (!v) {
        check(it == p.end() || it->second.empty());
        return;
    }
    check(it != p.end() && it->second == *v && !v->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace b = quillo_core::browse;
    if (size < 1) return 0;
    const float threshold = static_cast<float>(data[0]) / 255.0f;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    b::Params params;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const std::size_t eq = line.find('=');
        std::string key(line.substr(0, eq));
        const std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
        if (key.size() == 1 && key[0] > 0 && static_cast<unsigned char>(key[0]) < 0x80)
            key = std::string(kKeys[static_cast<unsigned char>(key[0]) % std::size(kKeys)]);
        params.insert_or_assign(std::move(key), value);
    }

    const b::BrowseFilter f = b::build_browse_filter(params, threshold);

    check(f.threshold && *f.threshold == threshold);
    check(!f.section_map);
    check(f.order <= 4);
    for (const auto& c : f.classes) check(!blank(c));
    for (const auto& id : f.ids) check(!blank(id));
    if (f.species) check(!f.species->empty() && f.species->find('|') == std::string::npos);
    if (f.breed) {
        check(!f.breed->empty());
        check(quillo_core::taxonomy::trim_unicode(*f.breed) == *f.breed);
    }
    as_received(params, "focus", f.focus);
    as_received(params, "color", f.color);
    as_received(params, "country", f.country);
    as_received(params, "country_code", f.country_code);
    as_received(params, "place", f.place);
    as_received(params, "from", f.from);
    as_received(params, "to", f.to);
    as_received(params, "catalog", f.catalog);
    as_received(params, "dir", f.dir);
    as_received(params, "lens", f.lens);
    as_received(params, "camera", f.camera);

    check(placeholders(f.scope_clause) == f.scope_binds.size());
    check(placeholders(f.det_clause) == f.det_binds.size());

    for (const auto& select : {b::kFullDetectionSelect, b::kLightSelect}) {
        const b::BoundQuery plain = b::with_animal_query(select, f, std::nullopt);
        check(placeholders(plain.sql) == plain.binds.size());
        const b::BoundQuery some = b::with_animal_query(select, f, std::vector<std::string>{"a", "b"});
        check(placeholders(some.sql) == some.binds.size());
        check(some.binds.size() == plain.binds.size() + 1);
    }
    return 0;
}
