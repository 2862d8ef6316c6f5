/*
 * Builds the picker's tree from the catalog and turns it into JSON. read_tree first resolves the
 * application's ids to local image ids, and that one set decides what counts as done in the
 * folders, collections and imports. Folder photos are tallied before the folder rows are read,
 * because each row looks up its tally. Folder nodes grow by splitting path text, while collection
 * nodes grow by following parent ids. A failing statement ends the whole read through TRY, so a
 * caller gets a full tree or an error.
 */
#include "core/lightroom/catalog_tree.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/lightroom/photos.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/text/text.h"

namespace quillo_core::lrcat {

using nlohmann::json;

namespace {

// Compared with a collection's creationId; any other text, the empty one included, is treated as
// an ordinary collection.
constexpr std::string_view kSetKind = "com.adobe.ag.library.group";
constexpr std::string_view kSmartKind = "com.adobe.ag.library.smart_collection";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Stable sort by the Unicode lower-case form of a key, then bytes.
template <class T, class Key>
void sort_by_lower(std::vector<T>& items, Key key) {
    // Each key is lowered once and carries its item's index, so the sort never touches the items.
    // Only the lowered text is compared: "Trip" and "trip" tie and keep their incoming order.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(taxonomy::unicode_lower(key(items[i])), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // Each index occurs once, so no item is moved from twice.
    for (const auto& [_, i] : keys) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// The folder node over the records of its root whose path starts with the
// prefix; each level passes its children only the records below them.
LrTreeNode folder_node(std::int64_t root, const std::string& prefix, const std::string& title,
                       const std::vector<const FolderRecord*>& below) {
    // Every record in `below` must start with `prefix`; both the caller's filter and the recursion
    // see to that. The resulting count and done cover the folder itself and everything beneath it.
    LrTreeNode node;
    node.id = "f:" + std::to_string(root) + ":" + prefix;
    node.title = title;
    std::uint64_t count = 0, done = 0;
    std::map<std::string, std::vector<const FolderRecord*>> children;  // byte order
    for (const FolderRecord* f : below) {
        // The folder's own row adds the photos lying directly in it. If no row has this exact
        // path, the node still exists and holds just its children's sums.
        if (f->path == prefix) {
            count += f->count;
            done += f->known;
            continue;
        }
        // With prefix "2023/" and path "2023/May/Trip/", the rest is "May/Trip/" and the record is
        // filed under "May". The substr relies on the path being at least as long as the prefix.
        const std::string_view rest = std::string_view(f->path).substr(prefix.size());
        const std::string_view first = rest.substr(0, rest.find('/'));
        if (!first.empty()) children[std::string(first)].push_back(f);
    }
    for (auto& [name, records] : children) {
        const std::string child_prefix = prefix + name + "/";
        std::vector<const FolderRecord*> inside;
        for (const FolderRecord* f : records)
            if (f->path.starts_with(child_prefix) || f->path == child_prefix) inside.push_back(f);
        // The child prefix is longer than this one, so the recursion ends. folder_node sets a
        // count on each node it returns, which is why the dereference below needs no check.
        LrTreeNode c = folder_node(root, child_prefix, name, inside);
        count += *c.count;
        done += c.done;
        node.children.push_back(std::move(c));
    }
    node.count = count;
    node.done = done;
    return node;
}

struct CollectionRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent;
    std::string kind;
};

// The working data for turning collection rows into nodes. `children` holds pointers into the
// caller's row vector and `known` is a reference, so both the vector and the set must outlive this
// object, and the vector must not be reordered or grown once the pointers are taken.
struct CollectionBuild {
    std::unordered_map<std::int64_t, std::vector<const CollectionRow*>> children;
    // Each collection's member photos, sorted, once each.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> members;
    const std::unordered_set<std::int64_t>& known;

    // contains yields a bool that adds 0 or 1. A repeated id would be counted again, so callers
    // pass lists without duplicates.
    std::uint64_t known_of(const std::vector<std::int64_t>& photos) const {
        std::uint64_t n = 0;
        for (auto p : photos) n += known.contains(p);
        return n;
    }

    // Adds the members of every node below `n` to `photos`; true when one of
    // them is dynamic.
    bool collect(const LrTreeNode& n, std::vector<std::int64_t>& photos) const {
        bool dynamic = false;
        for (const auto& c : n.children) {
            dynamic = dynamic || c.dynamic;
            // The substr drops the "c:" that build put before the number, so a change to that id
            // format has to be made here too.
            if (auto it = members.find(std::stoll(c.id.substr(2))); it != members.end())
                photos.insert(photos.end(), it->second.begin(), it->second.end());
            // The recursive call stands first: with `dynamic` on the left, || would skip the call
            // once a smart collection had been seen, and the photos below would be lost.
            dynamic = collect(c, photos) || dynamic;
        }
        return dynamic;
    }

    // Children are built before the kind is examined, because a set's totals are gathered by
    // walking the finished child nodes.
    LrTreeNode build(const CollectionRow& row) const {
        LrTreeNode node;
        node.id = "c:" + std::to_string(row.id);
        node.title = row.name;
        if (auto it = children.find(row.id); it != children.end())
            for (const CollectionRow* c : it->second) node.children.push_back(build(*c));
        // Looking at direct children is enough, since each child's flag already reflects what lies
        // below it.
        const bool child_dynamic =
            std::any_of(node.children.begin(), node.children.end(), [](const LrTreeNode& c) { return c.dynamic; });
        if (row.kind == kSetKind) {
            std::vector<std::int64_t> photos;
            const bool dynamic_below = collect(node, photos);
            // A photo may sit in several collections of one set and must count once: members
            // {1,2,3} and {3,4} give 4, not 5. unique drops neighbours only, hence the sort.
            std::sort(photos.begin(), photos.end());
            photos.erase(std::unique(photos.begin(), photos.end()), photos.end());
            // With a smart collection below, the size is unknown and count stays unset; done still
            // reports the known photos among the stored members.
            if (!dynamic_below) node.count = photos.size();
            node.done = known_of(photos);
            node.group = true;
            node.dynamic = child_dynamic;
        } else if (row.kind == kSmartKind) {
            // Count stays unset and done stays 0, even if the member table has rows for this
            // collection.
            node.dynamic = true;
        } else {
            // A collection without member rows is absent from the map and gets count 0, not an
            // unset one. The count covers its own photos, not those of collections nested in it.
            static const std::vector<std::int64_t> kNone;
            auto it = members.find(row.id);
            const auto& photos = it == members.end() ? kNone : it->second;
            node.count = photos.size();
            node.done = known_of(photos);
            node.dynamic = child_dynamic;
        }
        return node;
    }
};

}  // namespace

// An unset count becomes null, which keeps "cannot tell" apart from 0.
json to_json(const LrTreeNode& n) {
    json children = json::array();
    for (const auto& c : n.children) children.push_back(to_json(c));
    return {{"id", n.id},
            {"title", n.title},
            {"count", n.count ? json(*n.count) : json(nullptr)},
            {"group", n.group},
            {"dynamic", n.dynamic},
            {"done", n.done},
            {"children", std::move(children)}};
}

json to_json(const LrTree& t) {
    auto list = [](const std::vector<LrTreeNode>& nodes) {
        // Starting from an array makes an empty list come out as [] and not as null.
        json out = json::array();
        for (const auto& n : nodes) out.push_back(to_json(n));
        return out;
    };
    return {{"folders", list(t.folders)},
            {"collections", list(t.collections)},
            {"imports", list(t.imports)},
            {"total", t.total},
            {"done", t.done}};
}

// "/Volumes/Photos/" gives "Photos"; an empty path or one made of slashes alone gives an empty
// string.
std::string last_path_segment(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A non-empty prefix has to end in "/": "2023" would also match "2023-old/". An empty prefix
// selects all the folders of the root.
LrTreeNode build_folder_node(std::int64_t root, const std::string& prefix, const std::string& title,
                             const std::vector<FolderRecord>& folders) {
    std::vector<const FolderRecord*> below;
    for (const auto& f : folders)
        if (f.root == root && f.path.starts_with(prefix)) below.push_back(&f);
    return folder_node(root, prefix, title, below);
}

Result<std::vector<LrTreeNode>> read_collection_tree(sqlite3* catalog, const std::unordered_set<std::int64_t>& known) {
    auto rows_st = TRY(prepare(catalog,
                                    "SELECT CAST(id_local AS INTEGER), COALESCE(name,''), parent, COALESCE(creationId,''), "
                                    "COALESCE(CAST(systemOnly AS INTEGER), 0) FROM AgLibraryCollection"));
    std::vector<CollectionRow> rows;
    TRY(whole(each_row(rows_st.get(), [&](Row& r) {
        auto id = r.integer_or_null(0);
        auto name = r.text_or_null(1);
        auto kind = r.text_or_null(3);
        auto system = r.integer_or_null(4);
        // Null is a legal parent, that of a top-level collection, so it is left out of the check
        // below.
        auto parent = r.integer_or_null(2);
        if (!r.ok() || !id || !name || !kind || !system) return false;
        // Lightroom's own collections (the quick collection and the like)
        // are not the user's.
        if (*system != 0) return true;
        rows.push_back({*id, std::move(*name), parent, std::move(*kind)});
        return true;
    })));
    auto members_st =
        TRY(prepare(catalog, "SELECT CAST(collection AS INTEGER), CAST(image AS INTEGER) FROM AgLibraryCollectionImage"));
    CollectionBuild b{{}, {}, known};
    TRY(whole(each_row(members_st.get(), [&](Row& r) {
        auto c = r.integer_or_null(0);
        auto i = r.integer_or_null(1);
        if (!r.ok() || !c || !i) return false;
        b.members[*c].push_back(*i);
        return true;
    })));
    // The same photo may be listed twice for a collection; node counts are taken from the list's
    // size, so duplicates must go first.
    for (auto& [_, photos] : b.members) {
        std::sort(photos.begin(), photos.end());
        photos.erase(std::unique(photos.begin(), photos.end()), photos.end());
    }
    // Sorting comes before any pointer into `rows` is taken, as it moves the elements. Siblings
    // are then filed in this order, so no level needs sorting again.
    sort_by_lower(rows, [](const CollectionRow& r) -> const std::string& { return r.name; });
    std::unordered_set<std::int64_t> present;
    for (const auto& r : rows) present.insert(r.id);
    std::vector<const CollectionRow*> top;
    for (const auto& r : rows) {
        // A collection whose parent was not kept, for example a system one skipped above, is shown
        // at the top level instead of vanishing.
        if (r.parent && present.contains(*r.parent))
            b.children[*r.parent].push_back(&r);
        else
            top.push_back(&r);
    }
    std::vector<LrTreeNode> out;
    for (const CollectionRow* r : top) out.push_back(b.build(*r));
    return out;
}

Result<std::vector<LrTreeNode>> read_import_sessions(sqlite3* catalog, const std::unordered_set<std::int64_t>& known) {
    auto photos_st =
        TRY(prepare(catalog, "SELECT CAST(\"import\" AS INTEGER), CAST(image AS INTEGER) FROM AgLibraryImportImage"));
    // Filled before the imports are read, because the second query looks up each import here.
    std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> counts;  // photos, known
    TRY(whole(each_row(photos_st.get(), [&](Row& r) {
        auto imp = r.integer_or_null(0);
        auto img = r.integer_or_null(1);
        if (!r.ok() || !imp || !img) return false;
        auto& c = counts[*imp];
        ++c.first;
        c.second += known.contains(*img);
        return true;
    })));
    auto imports_st = TRY(
        prepare(catalog, "SELECT CAST(id_local AS INTEGER), COALESCE(name,''), COALESCE(importDate,'') FROM AgLibraryImport"));
    std::vector<std::pair<std::string, LrTreeNode>> dated;
    TRY(whole(each_row(imports_st.get(), [&](Row& r) {
        auto id = r.integer_or_null(0);
        auto name = r.text_or_null(1);
        auto date = r.text_or_null(2);
        if (!r.ok() || !id || !name || !date) return false;
        auto it = counts.find(*id);
        // An import with no photos is left out, which is not a read error.
        if (it == counts.end()) return true;
        LrTreeNode n;
        n.id = "i:" + std::to_string(*id);
        // The title copies the date rather than moving it, since the date is still needed as the
        // sort key.
        n.title = blank(*name) ? *date : *name;
        n.count = it->second.first;
        n.done = it->second.second;
        dated.emplace_back(std::move(*date), std::move(n));
        return true;
    })));
    // Dates are compared as text, descending: "2024-05-02" comes before "2023-12-31". A missing
    // date is the empty string and sorts last; equal dates keep their row order.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<LrTreeNode> out;
    out.reserve(dated.size());
    for (auto& [_, n] : dated) out.push_back(std::move(n));
    return out;
}

Result<LrTree> read_tree(sqlite3* catalog, const std::unordered_set<std::string>& known) {
    LrTree tree;
    const auto locals = TRY_CTX("known photos", known_locals(catalog, known));

    // Tallies only the photos directly in each folder; folder_node adds up the levels. The join
    // yields a row per image, so images sharing one file count separately.
    std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> per_folder;  // photos, known
    {
        auto st = TRY_CTX("photos per folder",
                          prepare(catalog, "SELECT CAST(f.folder AS INTEGER), CAST(i.id_local AS INTEGER) FROM "
                                                "AgLibraryFile f JOIN Adobe_images i ON i.rootFile = f.id_local"));
        TRY(whole(each_row(st.get(), [&](Row& r) {
            auto folder = r.integer_or_null(0);
            auto image = r.integer_or_null(1);
            if (!r.ok() || !folder || !image) return false;
            auto& c = per_folder[*folder];
            ++c.first;
            c.second += locals.contains(*image);
            return true;
        })));
    }
    std::vector<std::pair<std::int64_t, std::string>> roots;
    {
        auto st = TRY_CTX("root folders",
                          prepare(catalog, "SELECT CAST(id_local AS INTEGER), COALESCE(name,''), "
                                                "COALESCE(absolutePath,'') FROM AgLibraryRootFolder"));
        TRY(whole(each_row(st.get(), [&](Row& r) {
            auto id = r.integer_or_null(0);
            auto name = r.text_or_null(1);
            auto abs = r.text_or_null(2);
            if (!r.ok() || !id || !name || !abs) return false;
            // A root with a blank name takes the last part of its absolute path.
            roots.emplace_back(*id, blank(*name) ? last_path_segment(*abs) : std::move(*name));
            return true;
        })));
    }
    sort_by_lower(roots, [](const auto& r) -> const std::string& { return r.second; });
    std::unordered_map<std::int64_t, std::vector<FolderRecord>> by_root;
    {
        auto st = TRY_CTX("folders",
                          prepare(catalog, "SELECT CAST(rootFolder AS INTEGER), COALESCE(pathFromRoot,''), "
                                                "CAST(id_local AS INTEGER) FROM AgLibraryFolder"));
        TRY(whole(each_row(st.get(), [&](Row& r) {
            auto root = r.integer_or_null(0);
            auto path = r.text_or_null(1);
            auto id = r.integer_or_null(2);
            if (!r.ok() || !root || !path || !id) return false;
            auto it = per_folder.find(*id);
            // A folder without photos is kept with zero counts, so it can still appear beneath a
            // root that is shown.
            const auto counts = it == per_folder.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : it->second;
            by_root[*root].push_back({std::move(*path), *root, counts.first, counts.second});
            return true;
        })));
    }
    for (const auto& [id, title] : roots) {
        auto it = by_root.find(id);
        // Roots without folder rows are skipped here, and those whose whole subtree holds no photo
        // are dropped below.
        if (it == by_root.end()) continue;
        LrTreeNode node = build_folder_node(id, "", title, it->second);
        if (node.count.value_or(0) > 0) tree.folders.push_back(std::move(node));
    }
    tree.collections = TRY_CTX("collections", read_collection_tree(catalog, locals));
    tree.imports = TRY_CTX("imports", read_import_sessions(catalog, locals));
    // Clamped before the cast, as -1 would turn into 18446744073709551615.
    tree.total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TRY_CTX("photo count", count_photos(catalog))));
    // Taken from the resolved ids, not summed over nodes, where a photo in two collections would
    // count twice.
    tree.done = locals.size();
    return tree;
}

}  // namespace quillo_core::lrcat
