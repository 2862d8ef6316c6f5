/*
 * Turns a keyword tree from two sources into one list of leaves, each a root-to-leaf path of names
 * with its synonyms. Import files go through decode_text, which makes UTF-8 of the raw bytes, and
 * then parse_thesaurus, which rebuilds the nesting from leading TABs with a stack. Catalog records
 * go into the columns of KeywordRecords, and leaf_paths_from_tree resolves parents, cuts cycles,
 * links named keywords and then collects the leaves, in that order, since each step relies on the
 * one before. Both ways drop repeated paths at the end; file leaves keep file order, catalog
 * leaves are sorted by path key.
 */
#include "core/thesaurus/thesaurus_file.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text/text.h"

namespace quillo_core::thesaurus {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// A walk up a catalog's keywords stops after this many ancestors.
constexpr int kMaxAncestorSteps = 64;


// Decodes what follows the byte-order mark, so the caller strips the mark and picks the byte order
// from it. The reserve is a first guess, not a limit: one unit of two bytes can become three bytes
// of UTF-8.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;  // a last odd byte is no unit
    auto unit = [&](std::size_t i) -> char16_t {
        const std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
        return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        // A high surrogate counts only together with the low one after it. D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i steps over the low half. If the next
        // unit is no low surrogate it is left in place and read on its own in the next round.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                taxonomy::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            out += kReplacement;
        else
            taxonomy::append_utf8(out, u);
    }
    return out;
}

// One line of an import file.
struct Line {
    std::string name;
    std::size_t depth = 0;
    bool synonym = false;
};

// The text without its trailing characters from the set; a text made up of nothing else comes back
// empty.
std::string_view trim_right_of(std::string_view s, std::string_view set) {
    const auto end = s.find_last_not_of(set);
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// The fifth column of a CSV row, unquoted; none for a row of fewer columns.
std::optional<std::string> csv_value(std::string_view line) {
    std::size_t at = 0;
    for (int commas = 0; commas < 4; ++commas) {
        const auto comma = line.find(',', at);
        if (comma == std::string_view::npos) return std::nullopt;
        at = comma + 1;
    }
    // The column runs to the end of the line, not to a next comma, so commas inside the keyword
    // survive. Leading spaces are cut but not TABs, because read_line counts those as the depth.
    std::string_view v = trim_right_of(line.substr(at), " \r");
    const auto start = v.find_first_not_of(' ');
    v = start == std::string_view::npos ? std::string_view{} : v.substr(start);
    // A value not wrapped in quotes on both sides is returned as it stands. Otherwise the outer
    // pair goes and each doubled quote becomes one: "x ""y""" yields x "y".
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    const std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
}

// The lines are views into the text, which must outlive them. A final line feed opens no extra
// empty line, and an empty text has no lines. A carriage return is removed only in front of a line
// feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lf = text.find('\n', at);
        std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    return lines;
}

// The keyword of a raw value: "[name]" (a keyword kept out of exports) and
// "{name}" (a synonym) lose their brackets.
Line read_line(std::string_view raw) {
    Line line;
    // The depth is counted on the raw value, before the trim takes the TABs away. The min covers a
    // value of nothing but TABs, where the search finds no other character and returns npos.
    line.depth = std::min(raw.find_first_not_of('\t'), raw.size());
    std::string_view name = taxonomy::trim_unicode(raw);
    // The size test leaves a bare "[]" or "{}" as a literal name. "\t[Birds]" becomes the name
    // Birds at depth 1, and "{Aves}" the synonym Aves.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = taxonomy::trim_unicode(name.substr(1, name.size() - 2));
    } else if (name.size() > 2 && name.front() == '{' && name.back() == '}') {
        name = taxonomy::trim_unicode(name.substr(1, name.size() - 2));
        line.synonym = true;
    }
    line.name = std::string(name);
    return line;
}

}  // namespace

// Without a UTF-16 mark the bytes are taken as UTF-8. The UTF-16 marks are dropped here, while
// parse_thesaurus removes a UTF-8 one.
std::string decode_text(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return decode_utf16(bytes.subspan(2), true);
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16(bytes.subspan(2), false);
    return taxonomy::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::vector<ThesaurusLeaf>> parse_thesaurus(std::string_view text) {
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
    const auto raw_lines = split_lines(text);

    bool csv = false;
    if (!raw_lines.empty()) {
        // The header after its leading white space; trailing white space
        // cannot matter to a prefix test.
        const std::string_view first = taxonomy::trim_unicode(raw_lines.front());
        // The header text is exactly 17 bytes long, so the columns after it do not matter, nor
        // does ASCII case. Only the first line is tested, and it is skipped as a row when it
        // matches.
        csv = taxonomy::ascii_lower(first.substr(0, 17)) == "include on export";
    }

    std::vector<Line> lines;
    lines.reserve(raw_lines.size());
    for (std::size_t i = csv ? 1 : 0; i < raw_lines.size(); ++i) {
        std::string raw;
        if (csv) {
            auto v = csv_value(raw_lines[i]);
            if (!v) continue;
            raw = std::move(*v);
        } else {
            // TABs are not in the set, so the leading ones reach read_line.
            raw = std::string(trim_right_of(raw_lines[i], " \r"));
        }
        // A blank line is no keyword; brackets around blanks still make one.
        if (taxonomy::trim_unicode(raw).empty()) continue;
        lines.push_back(read_line(raw));
    }

    // Nesting is decided between keywords alone; a synonym line between two of them must not look
    // like a child or a sibling.
    std::vector<std::size_t> keywords;  // indexes of the non-synonym lines
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].synonym) keywords.push_back(i);
    // A file that holds nothing but synonyms fails in the same way as an empty one.
    if (keywords.empty()) return std::unexpected(Error(std::string(kEmptyThesaurus)).with_code(std::string(kEmptyThesaurus)));

    std::vector<ThesaurusLeaf> leaves;
    // The open path as pairs of depth and name, with depths strictly rising from bottom to top.
    // For depths 0, 1, 2, 1 the fourth keyword pops the entries of depth 2 and 1 and lands under
    // the first. Gaps are allowed: depth 3 straight after depth 0 is a plain child.
    std::vector<std::pair<std::size_t, std::string>> stack;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        const Line& line = lines[keywords[k]];
        while (!stack.empty() && stack.back().first >= line.depth) stack.pop_back();
        stack.emplace_back(line.depth, line.name);
        const bool last = k + 1 == keywords.size();
        // The next keyword lies deeper, so this one is a parent and gives no leaf; synonyms listed
        // under it are not collected.
        if (!last && lines[keywords[k + 1]].depth > line.depth) continue;  // an inner keyword
        ThesaurusLeaf leaf;
        for (const auto& entry : stack) leaf.segments.push_back(entry.second);
        // Everything between a keyword and the next one is a synonym, because the keywords list
        // holds each line that is not. The last keyword takes the rest of the file.
        const std::size_t end = last ? lines.size() : keywords[k + 1];
        for (std::size_t s = keywords[k] + 1; s < end; ++s) leaf.synonyms.push_back(lines[s].name);
        leaves.push_back(std::move(leaf));
    }
    return dedup_leaves(std::move(leaves));
}

void KeywordRecords::reserve(std::size_t records, std::size_t name_bytes) {
    ids_.reserve(records);
    parents_.reserve(records);
    has_parent_.reserve(records);
    has_name_.reserve(records);
    name_end_.reserve(records);
    names_.reserve(name_bytes);
}

// Appends one entry to each column, so that one index fits them all. A missing parent is stored as
// 0 and told apart from a real id 0 by has_parent_. A missing name adds no bytes but still records
// the current end, which the next record needs as its start.
void KeywordRecords::add(std::int64_t id, std::optional<std::int64_t> parent, std::optional<std::string_view> name) {
    ids_.push_back(id);
    parents_.push_back(parent.value_or(0));
    has_parent_.push_back(parent.has_value());
    has_name_.push_back(name.has_value());
    if (name) names_ += *name;
    name_end_.push_back(static_cast<std::uint32_t>(names_.size()));
}

// The bytes lie between the previous record's end and this one's. The names "ab", none, "cd" have
// the ends 2, 2, 4, so the third is bytes 2 to 4. The flag separates no name from an empty one.
// The view points into names_ and does not outlast a later add.
std::optional<std::string_view> KeywordRecords::name(std::size_t i) const {
    if (!has_name_[i]) return std::nullopt;
    const std::uint32_t begin = i == 0 ? 0 : name_end_[i - 1];
    return std::string_view(names_).substr(begin, name_end_[i] - begin);
}

// Works on record indexes instead of ids, with kNone for no parent or no node. The cycles must be
// cut before the later loops, whose walks up the parents would otherwise not be sure to end at a
// root.
LeafPaths leaf_paths_from_tree(const KeywordRecords& records,
                               const std::map<std::int64_t, std::vector<std::string>>& synonyms,
                               TreeRepairs* repairs) {
    constexpr std::uint32_t kNone = LeafPaths::kNone;
    const std::size_t n = records.size();
    // Records by id, the first of a repeated id first: a parent id names
    // the first record that has it.
    std::vector<std::uint32_t> by_id(n);
    for (std::size_t i = 0; i < n; ++i) by_id[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(by_id.begin(), by_id.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return records.id(a) < records.id(b); });
    auto index_of = [&](std::int64_t id) {
        const auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                                         [&](std::uint32_t k, std::int64_t v) { return records.id(k) < v; });
        return it != by_id.end() && records.id(*it) == id ? *it : kNone;
    };
    // Each keyword's parent as an index (or none), and whether any record
    // names it as its parent.
    std::vector<std::uint32_t> parent(n, kNone);
    std::vector<bool> has_child(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const auto p = records.parent(i);
        if (!p) continue;
        const auto at = index_of(*p);
        // A parent id that no record has leaves the keyword a root.
        if (at == kNone) continue;
        parent[i] = at;
        has_child[at] = true;
    }
    // Each cycle of parents is found once (a keyword has one parent, so a
    // walk up meets at most one) and cut at its keyword of the smallest id.
    {
        // on_walk marks the current walk and settled the earlier ones. Meeting an on_walk keyword
        // therefore means the walk has closed on itself, while a settled one leads into a part
        // already checked.
        enum : unsigned char { unseen, on_walk, settled };
        std::vector<unsigned char> mark(n, unseen);
        std::vector<std::uint32_t> walk;
        for (std::size_t start = 0; start < n; ++start) {
            walk.clear();
            std::uint32_t at = static_cast<std::uint32_t>(start);
            while (at != kNone && mark[at] == unseen) {
                mark[at] = on_walk;
                walk.push_back(at);
                at = parent[at];
            }
            if (at != kNone && mark[at] == on_walk) {
                std::uint32_t cut = at;
                // Goes once round the cycle to find the smallest id, which makes the cut
                // independent of where the walk began. With parents 5 to 9, 9 to 2 and 2 to 5, the
                // link of 2 is removed and the chain from the root is 2, 9, 5. A keyword that is
                // its own parent ends the loop at once and is cut itself.
                for (std::uint32_t k = at; (k = parent[k]) != at;)
                    if (records.id(k) < records.id(cut)) cut = k;
                parent[cut] = kNone;
                if (repairs) {
                    if (repairs->cycles++ == 0) repairs->first_cut = records.id(cut);
                }
            }
            // Must follow the cycle test, and must happen for each walk, or a later walk would
            // take these marks for a cycle of its own.
            for (auto k : walk) mark[k] = settled;
        }
    }

    // Every named keyword once, under its nearest named ancestor: nameless
    // ones (the catalog's root keyword) give no segment.
    LeafPaths out;
    std::vector<std::uint32_t> node_of(n, kNone);
    {
        std::size_t bytes = 0, named = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (const auto name = records.name(i)) {
                bytes += name->size();
                ++named;
            }
        // An upper bound: the bytes are counted before trimming, and blank names are included
        // although they get no node.
        out.reserve(named, bytes);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto name = records.name(i);
        if (!name) continue;
        const std::string_view trimmed = taxonomy::trim_unicode(*name);
        // A name of nothing but white space is treated like a missing one and gives no segment.
        if (!trimmed.empty()) node_of[i] = out.add_node(trimmed);
    }
    {
        // nearest[k]: the closest named keyword at or above k.
        constexpr std::uint32_t kUnknown = kNone - 1;
        // Remembers the answer for each keyword passed, so long chains shared by many keywords are
        // climbed once. kUnknown is a value of its own because kNone is a real answer: no named
        // keyword above.
        std::vector<std::uint32_t> nearest(n, kUnknown);
        std::vector<std::uint32_t> walk;
        for (std::size_t start = 0; start < n; ++start) {
            walk.clear();
            std::uint32_t at = static_cast<std::uint32_t>(start);
            while (at != kNone && nearest[at] == kUnknown && node_of[at] == kNone) {
                walk.push_back(at);
                at = parent[at];
            }
            // The walk stopped past a root, at a named keyword, or at a nameless one whose answer
            // is known; in each case the keywords passed on the way share the result.
            const std::uint32_t found = at == kNone ? kNone : (node_of[at] != kNone ? at : nearest[at]);
            if (at != kNone && node_of[at] != kNone) nearest[at] = at;
            for (auto k : walk) nearest[k] = found;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (node_of[i] == kNone || parent[i] == kNone) continue;
            // With a named A, a nameless B under it and a named C under B, nearest[B] is A, so the
            // node of C hangs directly under that of A.
            const std::uint32_t above = nearest[parent[i]];
            if (above != kNone) out.set_parent(node_of[i], node_of[above]);
        }
    }

    // Every named keyword without children is a leaf; its path climbs at
    // most 64 steps, nameless keywords counting as steps.
    for (std::size_t i = 0; i < n; ++i) {
        // Children are attached to the first record of a repeated id, so the test asks that
        // record; a later record with the same id is then no leaf either.
        if (node_of[i] == kNone || has_child[index_of(records.id(i))]) continue;
        // The length counts the segments of the path, the keyword itself included, while the step
        // limit counts nameless ancestors too. A keyword with 70 ancestors, 10 nameless among the
        // nearest 64, gets 1 + 54 = 55.
        std::uint32_t length = 1;
        std::uint32_t up = parent[i];
        for (int step = 0; up != kNone && step < kMaxAncestorSteps; ++step) {
            if (node_of[up] != kNone) ++length;
            up = parent[up];
        }
        std::vector<std::string> syn;
        if (const auto s = synonyms.find(records.id(i)); s != synonyms.end()) syn = s->second;
        out.add_leaf(node_of[i], length, std::move(syn));
    }
    out.sort_unique_by_key();
    return out;
}

// Copies the nodes into columns and expands each shared path into a full list of segments, so both
// functions give the same leaves in the same order.
std::vector<ThesaurusLeaf> leaves_from_tree(std::span<const KeywordNode> nodes,
                                            const std::map<std::int64_t, std::vector<std::string>>& synonyms,
                                            TreeRepairs* repairs) {
    KeywordRecords records;
    for (const auto& node : nodes)
        records.add(node.id, node.parent,
                    node.name ? std::optional<std::string_view>(*node.name) : std::nullopt);
    const LeafPaths paths = leaf_paths_from_tree(records, synonyms, repairs);
    std::vector<ThesaurusLeaf> leaves;
    leaves.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) leaves.push_back(paths.leaf(i));
    return leaves;
}

// The first leaf of a path wins as a whole: synonyms of a later duplicate are dropped, not merged.
std::vector<ThesaurusLeaf> dedup_leaves(std::vector<ThesaurusLeaf> leaves) {
    std::unordered_set<std::string> seen;
    std::vector<ThesaurusLeaf> out;
    out.reserve(leaves.size());
    for (auto& leaf : leaves)
        if (seen.insert(path_key(leaf.segments)).second) out.push_back(std::move(leaf));
    return out;
}

}  // namespace quillo_core::thesaurus
