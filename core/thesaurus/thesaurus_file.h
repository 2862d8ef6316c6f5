// The photographer's keyword tree as it arrives: the bytes of an exported
// keyword file, the text and CSV export formats, and a catalog's keyword
// records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"
#include "core/thesaurus/leaf_paths.h"
#include "core/thesaurus/model.h"

namespace quillo_core::thesaurus {

// The error text of a file without any keyword line; the dialog shows it as is.
inline constexpr std::string_view kEmptyThesaurus = "empty_thesaurus";

// The bytes of an import file as UTF-8 text: UTF-16 when a byte-order mark
// says so (either byte order), UTF-8 otherwise. Invalid sequences and
// unpaired surrogates become U+FFFD; a UTF-8 byte-order mark is kept.
std::string decode_text(std::span<const std::uint8_t> bytes);

// The leaves of a keyword text file (one keyword a line, nesting by leading
// TABs, synonyms in braces) or of a CSV export (the keyword in the fifth
// column), told apart by the CSV header. Leaves come in file order without
// duplicate paths; a file without any keyword fails with kEmptyThesaurus.
Result<std::vector<ThesaurusLeaf>> parse_thesaurus(std::string_view text);

// One keyword record of a catalog.
struct KeywordNode {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent;
    std::optional<std::string> name;  // the catalog's root keyword has none
};

// A catalog's keyword records held column by column: what a list of
// KeywordNode says, without the room each optional text takes.
class KeywordRecords {
public:
    void reserve(std::size_t records, std::size_t name_bytes);
    void add(std::int64_t id, std::optional<std::int64_t> parent, std::optional<std::string_view> name);
    std::size_t size() const { return ids_.size(); }
    std::int64_t id(std::size_t i) const { return ids_[i]; }
    std::optional<std::int64_t> parent(std::size_t i) const {
        return has_parent_[i] ? std::optional<std::int64_t>(parents_[i]) : std::nullopt;
    }
    std::optional<std::string_view> name(std::size_t i) const;

private:
    std::vector<std::int64_t> ids_, parents_;
    std::vector<bool> has_parent_, has_name_;
    std::vector<std::uint32_t> name_end_;
    std::string names_;
};

// What leaves_from_tree had to mend in a catalog's tree.
struct TreeRepairs {
    std::size_t cycles = 0;                    // parent cycles cut
    std::optional<std::int64_t> first_cut;     // the keyword made a root in the first of them
};

// The leaves of a catalog's keyword tree: every named keyword without
// children, its path up through the named ancestors (at most 64 steps),
// sorted by path key and without duplicate paths. `synonyms` maps a keyword
// id to its synonyms. A cycle of parents is cut once, at its keyword of
// the smallest id, which becomes a root for every path through it, so no
// path repeats a keyword; `repairs` (when given) says what was cut.
std::vector<ThesaurusLeaf> leaves_from_tree(std::span<const KeywordNode> nodes,
                                            const std::map<std::int64_t, std::vector<std::string>>& synonyms,
                                            TreeRepairs* repairs = nullptr);

// The same leaves with their ancestors shared, from the records as columns.
LeafPaths leaf_paths_from_tree(const KeywordRecords& records,
                               const std::map<std::int64_t, std::vector<std::string>>& synonyms,
                               TreeRepairs* repairs = nullptr);

// The leaves in their order, each path key only at its first occurrence.
std::vector<ThesaurusLeaf> dedup_leaves(std::vector<ThesaurusLeaf> leaves);

}  // namespace quillo_core::thesaurus
