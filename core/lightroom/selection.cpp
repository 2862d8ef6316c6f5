/*
 * Turns a list of ticked node identifiers into the sorted id_global values of the photos they
 * designate. Identifiers are split by kind; folders, collections and imports then add local image
 * ids to one shared hash set, and a last query maps that set to global ids. Imports run last
 * because their virtual copy step starts from everything gathered so far. A row with an unexpected
 * storage class is left out, while a listing cut short fails the call. The rest reads and writes
 * the selection as JSON and finds covered smart collections in a tree already in memory.
 */
#include "core/lightroom/selection.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/lightroom/catalog_tree.h"
#include "core/lightroom/sqlite_rows.h"

namespace quillo_core::lrcat {

using nlohmann::json;

namespace {

// An empty string counts as blank too, since there is no character to find.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// For n = 3 this gives "?,?,?"; the caller adds the parentheses.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// `sql` must hold one "?" per id: ids[0] goes to parameter 1, because SQLite counts from 1, and a
// parameter left unbound would read as NULL.
Result<Stmt> prepare_bound(sqlite3* db, const std::string& sql, std::span<const std::int64_t> ids) {
    auto st = TRY(prepare(db, sql));
    for (std::size_t i = 0; i < ids.size(); ++i) TRY(bind_int(st.get(), static_cast<int>(i + 1), ids[i]));
    return st;
}

// Runs `head` + "(" placeholders ")" + `tail` over `ids` in chunks and adds
// every integer of the first column to `out`.
Result<> gather_ints(sqlite3* db, const std::string& head, const std::string& tail,
                     const std::vector<std::int64_t>& ids, std::unordered_set<std::int64_t>& out) {
    // With 2000 ids and chunks of 900 the statements bind 900, 900 and 200 ids, so the number of
    // parameters stays bounded. An empty `ids` runs no statement at all.
    for (std::size_t at = 0; at < ids.size(); at += kSelectionChunk) {
        const std::size_t n = std::min(kSelectionChunk, ids.size() - at);
        auto st = TRY(prepare_bound(db, head + placeholders(n) + ")" + tail, std::span(ids).subspan(at, n)));
        TRY(whole(each_row(st.get(), [&](Row& r) {
            const auto v = r.integer(0);
            // A bad read answers 0, so this check keeps a false id 0 out of the set; each_row
            // still counts the row as skipped.
            if (r.ok()) out.insert(v);
            return true;
        })));
    }
    return {};
}

Result<> folder_photos(sqlite3* db, const std::vector<FolderNode>& nodes, std::unordered_set<std::int64_t>& out) {
    // The casts let an id stored as a real, such as 42.0, pass Row::integer, which accepts only
    // integers. A NULL stays NULL under the cast, so a folder without a root is skipped; a NULL
    // path becomes the empty string, which only an empty ticked path matches.
    auto st = TRY(prepare(
        db, "SELECT CAST(id_local AS INTEGER), CAST(rootFolder AS INTEGER), COALESCE(pathFromRoot,'') FROM AgLibraryFolder"));
    std::vector<std::int64_t> chosen;
    TRY(whole(each_row(st.get(), [&](Row& r) {
        const auto id = r.integer(0);
        const auto root = r.integer(1);
        const auto path = r.text(2);
        if (!r.ok()) return false;
        // The byte prefix takes in sub-folders: "2023/06/" matches itself and "2023/06/15/". Its
        // closing "/" is what keeps "2023/061/" out.
        for (const auto& n : nodes)
            if (n.root == root && path.starts_with(n.path)) {
                chosen.push_back(id);
                // One match is enough; going on would list a folder twice when ticked nodes
                // overlap.
                break;
            }
        return true;
    })));
    return gather_ints(db,
                       "SELECT CAST(i.id_local AS INTEGER) FROM Adobe_images i JOIN AgLibraryFile f ON f.id_local = "
                       "i.rootFile WHERE CAST(f.folder AS INTEGER) IN (",
                       "", chosen, out);
}

// Loads the parent links once and widens the ticked ids to all nested collections in memory, then
// fetches the images through the shared chunked query.
Result<> collection_photos(sqlite3* db, const std::vector<std::int64_t>& ticked,
                           std::unordered_set<std::int64_t>& out) {
    auto st = TRY(prepare(db, "SELECT CAST(id_local AS INTEGER), parent FROM AgLibraryCollection"));
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;
    TRY(whole(each_row(st.get(), [&](Row& r) {
        const auto id = r.integer(0);
        const auto parent = r.integer_or_null(1);
        if (!r.ok()) return false;
        rows.emplace_back(id, parent);
        return true;
    })));
    std::set<std::int64_t> set(ticked.begin(), ticked.end());
    // Each pass adds the children of what the set holds; at most one pass a
    // row, so parent links that form a cycle still end the search.
    for (std::size_t pass = 0; pass < rows.size(); ++pass) {
        bool added = false;
        // With 1 ticked and rows (3, parent 2), (2, parent 1), the first pass adds 2 and the
        // second adds 3; in the other row order one pass finds both. insert().second is true only
        // for a new id, so a pass that finds nothing new ends the loop.
        for (const auto& [id, parent] : rows)
            if (parent && set.contains(*parent) && set.insert(id).second) added = true;
        if (!added) break;
    }
    const std::vector<std::int64_t> ids(set.begin(), set.end());
    return gather_ints(db, "SELECT CAST(image AS INTEGER) FROM AgLibraryCollectionImage WHERE CAST(collection AS INTEGER) IN (",
                       "", ids, out);
}

}  // namespace

std::optional<std::int64_t> parse_node_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign ends up here too and is refused like an empty text.
    if (text.empty()) return std::nullopt;
    // Accumulated negatively so that the smallest value reads too.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tested before multiplying, since signed overflow is undefined. For d = 8 the bound is
        // -922337203685477580, so that v may still become exactly the minimum; for d = 9 the
        // division truncates to -922337203685477579 and the same v is refused.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
        // an overflow.
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

ParsedNodes parse_nodes(const std::vector<std::string>& nodes) {
    ParsedNodes out;
    for (const std::string& node : nodes) {
        // substr(2) throws on a shorter text, so such identifiers are dropped first.
        if (node.size() < 2) continue;
        const std::string_view prefix = std::string_view(node).substr(0, 2);
        const std::string_view rest = std::string_view(node).substr(2);
        if (prefix == "f:") {
            const auto colon = rest.find(':');
            // "f:12:2023/06/" gives root 12 and path "2023/06/". Without a second ":" `colon` is
            // npos, so the whole rest is read as the root and the path stays empty.
            const auto root = parse_node_number(rest.substr(0, colon));
            if (!root) continue;
            out.folders.push_back({*root, colon == std::string_view::npos ? std::string() : std::string(rest.substr(colon + 1))});
        } else if (prefix == "c:" || prefix == "i:") {
            const auto id = parse_node_number(rest);
            if (!id) continue;
            (prefix == "c:" ? out.collections : out.imports).push_back(*id);
        }
    }
    return out;
}

Result<LrSelection> LrSelection::from_json(const json& v) {
    if (!v.is_object()) return fail("selection: expected an object");
    LrSelection s;
    auto it = v.find("nodes");
    if (it == v.end()) return s;
    // An explicit null is not a missing key and is refused here.
    if (!it->is_array()) return fail("selection.nodes: expected an array of strings");
    for (const auto& n : *it) {
        if (!n.is_string()) return fail("selection.nodes: expected an array of strings");
        s.nodes.push_back(n.get<std::string>());
    }
    return s;
}

Result<LrSelection> LrSelection::from_text(std::string_view text) {
    bool repeated = false;
    int seen = 0;
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        // Depth 1 is a key of the outermost object, so a "nodes" key inside a nested value does
        // not count. The check has to happen during parsing, because the finished object holds one
        // value per key.
        if (depth == 1 && ev == json::parse_event_t::key && parsed.is_string() &&
            parsed.get_ref<const std::string&>() == "nodes" && ++seen > 1)
            repeated = true;
        // Answering true keeps every value; the callback only watches.
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("selection: not JSON");
    if (repeated) return fail("selection: duplicate field `nodes`");
    return from_json(doc);
}

json LrSelection::to_json() const { return {{"nodes", nodes}}; }

bool LrSelection::is_empty() const {
    return std::all_of(nodes.begin(), nodes.end(), [](const std::string& n) { return blank(n); });
}

std::vector<std::string> LrSelection::dynamic_collection_ids(const LrTree& tree) const {
    const std::set<std::string, std::less<>> ticked(nodes.begin(), nodes.end());
    std::set<std::string> out;
    // A tick covers all levels below it, so the flag is handed down the recursion. The lambda
    // receives itself as `self` because it cannot name itself.
    auto walk = [&](auto&& self, const LrTreeNode& n, bool parent_covered) -> void {
        const bool covered = parent_covered || ticked.contains(n.id);
        // Only nodes without children count, and "c:57" is stored as "57".
        if (covered && n.dynamic && n.children.empty() && n.id.starts_with("c:")) out.insert(n.id.substr(2));
        for (const auto& c : n.children) self(self, c, covered);
    };
    for (const auto& n : tree.collections) walk(walk, n, false);
    return {out.begin(), out.end()};
}

Result<std::vector<std::string>> resolve_selection(sqlite3* catalog, const LrSelection& selection) {
    const ParsedNodes parsed = parse_nodes(selection.nodes);
    std::unordered_set<std::int64_t> photos;
    if (!parsed.folders.empty()) TRY_CTX("folders", folder_photos(catalog, parsed.folders, photos));
    if (!parsed.collections.empty()) TRY_CTX("collections", collection_photos(catalog, parsed.collections, photos));
    if (!parsed.imports.empty()) {
        TRY_CTX("imports", gather_ints(catalog,
                                       "SELECT CAST(image AS INTEGER) FROM AgLibraryImportImage WHERE CAST(\"import\" "
                                       "AS INTEGER) IN (",
                                       "", parsed.imports, photos));
        // A virtual copy shares its master's file but is a row of its own;
        // an import names only the masters it brought in.
        const std::vector<std::int64_t> gathered(photos.begin(), photos.end());
        TRY_CTX("virtual copies",
                gather_ints(catalog, "SELECT CAST(id_local AS INTEGER) FROM Adobe_images WHERE CAST(masterImage AS INTEGER) IN (",
                            "", gathered, photos));
    }
    std::vector<std::string> out;
    if (photos.empty()) return out;
    const std::vector<std::int64_t> ids(photos.begin(), photos.end());
    for (std::size_t at = 0; at < ids.size(); at += kSelectionChunk) {
        const std::size_t n = std::min(kSelectionChunk, ids.size() - at);
        auto st = TRY_CTX("global ids",
                          prepare_bound(catalog,
                                        "SELECT id_global FROM Adobe_images WHERE CAST(id_local AS INTEGER) IN (" +
                                            placeholders(n) + ") AND id_global IS NOT NULL",
                                        std::span(ids).subspan(at, n)));
        TRY(whole(each_row(st.get(), [&](Row& r) {
            auto g = r.text(0);
            if (!r.ok()) return false;
            out.push_back(std::move(g));
            return true;
        })));
    }
    // The hash set yields ids in no fixed order, so sorting makes the answer repeatable. It must
    // come before unique, which removes only neighbouring repeats.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace quillo_core::lrcat
