// Source kinds and photo identifiers.
//
// Every photo row is keyed by a text `lr_id` unique across all sources, and
// every source is a `catalogs` row whose `kind` column names its kind. All
// code that branches on a kind goes through these functions rather than
// comparing texts of its own, so that every classifier agrees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::source {

// The closed set of source kinds. Wraps an enumeration so that the kind can
// carry its two readers (`SourceKind::from_lr_id`, `SourceKind::from_kind`)
// while still switching and comparing like a plain enum:
//   switch (SourceKind::from_kind(text)) { case SourceKind::Folder: ... }
struct SourceKind {
    enum Value : std::uint8_t {
        Lightroom = 0,
        Folder = 1,
        Apple = 2,
        Google = 3,
        LrCloud = 4,
        Independent = 5,
        Vantor = 6,
    };

    Value value = Lightroom;

    constexpr SourceKind() = default;
    constexpr SourceKind(Value v) : value(v) {}  // NOLINT: implicit on purpose
    constexpr operator Value() const { return value; }

    // The kind of a photo from its identifier alone: the first three bytes
    // compared exactly with "fp:"/"fs:", "ap:", "gp:", "lc:", "if:", "vt:";
    // anything else (shorter identifiers included) is Lightroom.
    static SourceKind from_lr_id(std::string_view lr_id);

    // The kind of a source from its `catalogs.kind` text: Unicode white
    // space trimmed, ASCII letters lower-cased, then compared exactly with
    // the canonical texts; anything else (empty and NULL included) is
    // Lightroom.
    static SourceKind from_kind(std::string_view kind);

    // The canonical `catalogs.kind` text of the kind: "lightroom", "folder",
    // "apple", "google", "lrcloud", "independent", "vantor". Writers of
    // `catalogs.kind` store this text, so that SQL comparing the column with
    // these words agrees with `from_kind`.
    std::string_view text() const;
};

// The canonical form of a `catalogs.kind` text: `from_kind(kind).text()`.
std::string canonical_kind(std::string_view kind);

// Whether a `catalogs.kind` text names a Lightroom Classic catalog: false
// for exactly "apple", "folder", "vantor", "google", "lrcloud" and
// "independent" (byte for byte, no trimming or case folding), true for any
// other text, the empty one included. Callers pass "lightroom" for NULL.
bool is_lightroom_kind(std::string_view kind);

// Rewrites every `catalogs.kind` that is not in canonical form (NULL and
// unknown texts become "lightroom"), so that SQL comparing the column with
// the canonical words classifies every source as `SourceKind::from_kind`
// does. Runs in one transaction on the writer connection (or inside the
// caller's); gives the number of rows rewritten.
Result<std::int64_t> normalize_catalog_kinds(db::Connection& writer);

// The name of the one `catalogs` row that holds the independent files.
inline constexpr std::string_view kIndependentCatalog = "__independent_files__";

// A new folder photo identifier: "fp:" and the 64 lowercase hex digits of
// BLAKE3(rel_dir 0 path 0 ino_le64 0 mtime_le64 0 size_le64). Unknown
// numbers are 0. Made once when the photo is first stored, never recomputed.
std::string new_folder_lr_id(std::string_view rel_dir, std::string_view path, std::uint64_t ino,
                             std::uint64_t mtime, std::uint64_t size);

// A new independent-file identifier: "if:" and the 64 lowercase hex digits
// of BLAKE3(path 0 mtime_le64 0 size_le64).
std::string new_independent_lr_id(std::string_view path, std::uint64_t mtime, std::uint64_t size);

}  // namespace quillo_core::source
