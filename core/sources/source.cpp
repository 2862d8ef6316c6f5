/*
 * Turns photo identifiers and stored kind texts into source kinds, and makes new photo identifiers
 * by hashing. Both readers fall back to Lightroom for anything they do not recognise, so
 * classifying has no failure case. The normalizing step reads the whole catalogs table first and
 * then writes back just the rows whose text differs from the canonical one.
 */
#include "core/sources/source.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <blake3.h>

#include "core/text/text.h"

namespace quillo_core::source {

namespace {

// Indexed by SourceKind::Value, so the order must match the enumeration; a kind added there needs
// its text at the same position here.
constexpr std::array<std::string_view, 7> kKindTexts = {
    "lightroom", "folder", "apple", "google", "lrcloud", "independent", "vantor",
};

// Feeds the number as eight bytes, lowest first, so the identifier does not depend on the byte
// order of the machine.
void put_le64(blake3_hasher& h, std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    blake3_hasher_update(&h, b.data(), b.size());
}

void put_text(blake3_hasher& h, std::string_view s) { blake3_hasher_update(&h, s.data(), s.size()); }

// A zero byte between fields keeps their borders in the hash: without it "ab" then "c" would hash
// like "a" then "bc".
void put_zero(blake3_hasher& h) {
    const std::uint8_t z = 0;
    blake3_hasher_update(&h, &z, 1);
}

std::string prefixed_hex(std::string_view prefix, blake3_hasher& h) {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(prefix);
    id.reserve(prefix.size() + 2 * out.size());
    // High half of each byte first: 0xAF becomes "af".
    for (std::uint8_t b : out) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0F]);
    }
    return id;
}

}  // namespace

SourceKind SourceKind::from_lr_id(std::string_view lr_id) {
    if (lr_id.size() < 3) return Lightroom;
    const std::string_view p = lr_id.substr(0, 3);
    if (p == "fp:" || p == "fs:") return Folder;
    if (p == "ap:") return Apple;
    if (p == "gp:") return Google;
    if (p == "lc:") return LrCloud;
    if (p == "if:") return Independent;
    if (p == "vt:") return Vantor;
    return Lightroom;
}

SourceKind SourceKind::from_kind(std::string_view kind) {
    const std::string k = taxonomy::ascii_lower(taxonomy::trim_unicode(kind));
    // Starts at 1 because index 0, Lightroom, is also the fallback below.
    for (std::size_t i = 1; i < kKindTexts.size(); ++i)
        if (k == kKindTexts[i]) return static_cast<Value>(i);
    return Lightroom;
}

std::string_view SourceKind::text() const {
    const auto i = static_cast<std::size_t>(value);
    return i < kKindTexts.size() ? kKindTexts[i] : kKindTexts[0];
}

std::string canonical_kind(std::string_view kind) { return std::string(SourceKind::from_kind(kind).text()); }

// Stricter than from_kind: " Apple" is Apple there but counts as Lightroom here, until
// normalize_catalog_kinds has rewritten it as "apple".
bool is_lightroom_kind(std::string_view kind) {
    static constexpr std::string_view kOthers[] = {"apple", "folder", "vantor", "google", "lrcloud", "independent"};
    for (auto k : kOthers)
        if (kind == k) return false;
    return true;
}

Result<std::int64_t> normalize_catalog_kinds(db::Connection& writer) {
    std::vector<std::pair<std::string, std::string>> changes;  // name, canonical kind
    {
        // The inner scope ends the read and releases its rows before the same connection runs the
        // updates.
        auto rows = TRY_CTX("read source kinds", writer.query("SELECT name, kind FROM catalogs"));
        TRY_CTX("read source kinds", rows.for_each([&](const db::Row& r) {
            const std::optional<std::string> kind = r.opt_str(1);
            const std::string canonical = canonical_kind(kind.value_or(std::string()));
            // A NULL kind is unequal to any text, so it is rewritten as "lightroom" too.
            if (kind != canonical) changes.emplace_back(r.str(0), canonical);
            return true;
        }));
    }
    if (changes.empty()) return 0;
    // Inside a caller's transaction tx stays empty and the commit is left to the caller.
    const bool own_tx = !writer.in_transaction();
    std::optional<db::Transaction> tx;
    if (own_tx) tx.emplace(TRY(db::Transaction::begin(writer)));
    for (const auto& [name, kind] : changes)
        TRY_CTX("store canonical source kind",
                writer.execute("UPDATE catalogs SET kind = ? WHERE name = ?", db::params(kind, name)));
    if (tx) TRY(tx->commit());
    return static_cast<std::int64_t>(changes.size());
}

std::string new_folder_lr_id(std::string_view rel_dir, std::string_view path, std::uint64_t ino,
                             std::uint64_t mtime, std::uint64_t size) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    put_text(h, rel_dir);
    put_zero(h);
    put_text(h, path);
    put_zero(h);
    put_le64(h, ino);
    put_zero(h);
    put_le64(h, mtime);
    put_zero(h);
    put_le64(h, size);
    return prefixed_hex("fp:", h);
}

std::string new_independent_lr_id(std::string_view path, std::uint64_t mtime, std::uint64_t size) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    put_text(h, path);
    put_zero(h);
    put_le64(h, mtime);
    put_zero(h);
    put_le64(h, size);
    return prefixed_hex("if:", h);
}

}  // namespace quillo_core::source
