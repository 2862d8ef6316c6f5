// Lightroom cloud answers: the anti-hijacking prefix, the JSON reader, the
// three record readers and the develop signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cloud/model.h"
#include "core/cloud/wire.h"

namespace {

bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An absent date passes, since the readers may find none; one that is given must have exactly 19
// characters.
void check_date(const std::optional<std::string>& d) {
    if (d && d->size() != 19) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace m = quillo_core::lrcloud::model;
    namespace lc = quillo_core::lrcloud;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view rest = m::strip_json_prefix(bytes);
    // What is left must be a tail of the input: 6 bytes left of 10 must equal bytes 4 to 9. The
    // size test comes first so that the subtraction cannot wrap.
    if (rest.size() > bytes.size() || bytes.substr(bytes.size() - rest.size()) != rest) __builtin_trap();
    check_date(m::normalize_date(bytes));

    auto doc = lc::decode_json(bytes);
    if (!doc) return 0;
    const m::Json& v = *doc;
    // The document itself is tried as a record too, so a bare record needs no "resources" list
    // around it. The pointers lead into doc, which must stay alive and unchanged while they are
    // used.
    std::vector<const m::Json*> elements{&v};
    if (const m::Json* r = m::member(&v, "resources"); r && r->is_array())
        for (const auto& e : *r) elements.push_back(&e);
    for (const m::Json* e : elements) {
        // Nothing in the input says which kind a record is, so each element goes to all three
        // readers; a refusal is fine, an accepted record without an id is not.
        if (auto a = m::parse_account(*e); a && a->id.empty()) __builtin_trap();
        if (auto al = m::parse_album(*e)) {
            if (al->id.empty()) __builtin_trap();
            check_date(al->updated);
        }
        if (auto as = m::parse_asset(*e)) {
            if (as->id.empty()) __builtin_trap();
            check_date(as->updated);
            check_date(as->capture_date);
            if (as->develop_sig && !is_hex64(*as->develop_sig)) __builtin_trap();
            if (as->latitude && (*as->latitude < -90 || *as->latitude > 90)) __builtin_trap();
            if (as->width && *as->width == 0) __builtin_trap();
            // Equal neighbours pass here: the order is checked, not that each rendition occurs
            // once.
            if (!std::is_sorted(as->renditions.begin(), as->renditions.end())) __builtin_trap();
        }
    }
    // The canonical form reads back as the same document and hashes alike.
    std::string canon;
    m::canonical_json(v, canon);
    auto again = lc::decode_json(canon);
    if (!again) __builtin_trap();
    std::string canon2;
    m::canonical_json(*again, canon2);
    if (canon2 != canon) __builtin_trap();
    if (!is_hex64(m::canonical_hash(v)) || m::canonical_hash(*again) != m::canonical_hash(v)) __builtin_trap();
    // The earlier date check saw the raw text with its JSON quotes and escapes; this one sees the
    // decoded string. get_ref throws on any other type, hence the test before it.
    if (v.is_string()) check_date(m::normalize_date(v.get_ref<const std::string&>()));
    return 0;
}
