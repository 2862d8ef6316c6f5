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


std::string decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;  // a last odd byte is no unit
    auto unit = [&](std::size_t i) -> char16_t {
        const std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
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
    std::string_view v = trim_right_of(line.substr(at), " \r");
    const auto start = v.find_first_not_of(' ');
    v = start == std::string_view::npos ? std::string_view{} : v.substr(start);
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
    line.depth = std::min(raw.find_first_not_of('\t'), raw.size());
    std::string_view name = taxonomy::trim_unicode(raw);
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
            raw = std::string(trim_right_of(raw_lines[i], " \r"));
        }
        // A blank line is no keyword; brackets around blanks still make one.
        if (taxonomy::trim_unicode(raw).empty()) continue;
        lines.push_back(read_line(raw));
    }

    std::vector<std::size_t> keywords;  // indexes of the non-synonym lines
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].synonym) keywords.push_back(i);
    if (keywords.empty()) return std::unexpected(Error(std::string(kEmptyThesaurus)).with_code(std::string(kEmptyThesaurus)));

    std::vector<ThesaurusLeaf> leaves;
    std::vector<std::pair<std::size_t, std::string>> stack;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        const Line& line = lines[keywords[k]];
        while (!stack.empty() && stack.back().first >= line.depth) stack.pop_back();
        stack.emplace_back(line.depth, line.name);
        const bool last = k + 1 == keywords.size();
        if (!last && lines[keywords[k + 1]].depth > line.depth) continue;  // an inner keyword
        ThesaurusLeaf leaf;
        for (const auto& entry : stack) leaf.segments.push_back(entry.second);
        const std::size_t end = last ? lines.size() : keywords[k + 1];
        for (std::size_t s = keywords[k] + 1; s < end; ++s) leaf.synonyms.push_back(lines[s].name);
        leaves.push_back(std::move(leaf));
    }
    return dedup_leaves(std::move(leaves));
}

std::vector<ThesaurusLeaf> leaves_from_tree(std::span<const KeywordNode> nodes,
                                            const std::map<std::int64_t, std::vector<std::string>>& synonyms,
                                            TreeRepairs* repairs) {
    // Nodes by index: each keyword's parent as an index (or none), and
    // whether any record names it as its parent.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::unordered_map<std::int64_t, std::size_t> index_of;
    index_of.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) index_of.emplace(nodes[i].id, i);
    std::vector<std::size_t> parent(nodes.size(), kNone);
    std::vector<bool> has_child(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].parent) continue;
        const auto it = index_of.find(*nodes[i].parent);
        if (it == index_of.end()) continue;
        parent[i] = it->second;
        has_child[it->second] = true;
    }
    // Each cycle of parents is found once (a keyword has one parent, so a
    // walk up meets at most one) and cut at its keyword of the smallest id.
    {
        enum : unsigned char { unseen, on_walk, settled };
        std::vector<unsigned char> mark(nodes.size(), unseen);
        std::vector<std::size_t> walk;
        for (std::size_t start = 0; start < nodes.size(); ++start) {
            walk.clear();
            std::size_t at = start;
            while (at != kNone && mark[at] == unseen) {
                mark[at] = on_walk;
                walk.push_back(at);
                at = parent[at];
            }
            if (at != kNone && mark[at] == on_walk) {
                std::size_t cut = at;
                for (std::size_t k = at; (k = parent[k]) != at;)
                    if (nodes[k].id < nodes[cut].id) cut = k;
                parent[cut] = kNone;
                if (repairs) {
                    if (repairs->cycles++ == 0) repairs->first_cut = nodes[cut].id;
                }
            }
            for (std::size_t k : walk) mark[k] = settled;
        }
    }

    struct Keyed {
        std::string key;
        ThesaurusLeaf leaf;
    };
    std::vector<Keyed> found;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& n = nodes[i];
        if (!n.name) continue;
        const std::string_view name = taxonomy::trim_unicode(*n.name);
        if (name.empty() || has_child[index_of.find(n.id)->second]) continue;
        ThesaurusLeaf leaf;
        leaf.segments.emplace_back(name);
        std::size_t up = parent[i];
        for (int step = 0; up != kNone && step < kMaxAncestorSteps; ++step) {
            if (nodes[up].name) {
                const std::string_view above = taxonomy::trim_unicode(*nodes[up].name);
                if (!above.empty()) leaf.segments.emplace_back(above);
            }
            up = parent[up];
        }
        std::reverse(leaf.segments.begin(), leaf.segments.end());
        if (const auto s = synonyms.find(n.id); s != synonyms.end()) leaf.synonyms = s->second;
        std::string key = path_key(leaf.segments);
        found.push_back({std::move(key), std::move(leaf)});
    }
    std::stable_sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

    // Sorted by key: a repeated path is the one just before.
    std::vector<ThesaurusLeaf> leaves;
    leaves.reserve(found.size());
    for (std::size_t k = 0; k < found.size(); ++k)
        if (k == 0 || found[k].key != found[k - 1].key) leaves.push_back(std::move(found[k].leaf));
    return leaves;
}

std::vector<ThesaurusLeaf> dedup_leaves(std::vector<ThesaurusLeaf> leaves) {
    std::unordered_set<std::string> seen;
    std::vector<ThesaurusLeaf> out;
    out.reserve(leaves.size());
    for (auto& leaf : leaves)
        if (seen.insert(path_key(leaf.segments)).second) out.push_back(std::move(leaf));
    return out;
}

}  // namespace quillo_core::thesaurus
