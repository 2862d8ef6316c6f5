/*
 * Counts how many photos of a catalog were edited and which source would supply each one's pixels,
 * and separately reads the keyword paths of chosen photos. audit_catalog first loads the edited
 * ids and the root pixel uuids into sets, then passes over the photos once, looking each up there
 * and in the preview index. The audit carries on when a table or store cannot be read, while
 * read_keyword_paths returns an error. The latter loads the keyword hierarchy before it reads the
 * photo links, since it builds the paths from memory.
 */
#include "core/lightroom/audit.h"

#include <algorithm>
#include <optional>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/facts.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/text/text.h"

namespace quillo_core::lrcat {

namespace fs = std::filesystem;

namespace {

std::unordered_set<std::string> root_pixel_uuids(const fs::path& companion) {
    std::unordered_set<std::string> out;
    const fs::path store = companion / "root-pixels.db";
    std::error_code ec;
    if (!fs::exists(store, ec)) return out;
    // Opened as immutable, so SQLite takes no locks and creates no files beside the store.
    auto db = open_sqlite_immutable(store);
    if (!db) return out;
    auto st = prepare(db->get(), "SELECT uuid FROM RootPixels");
    if (!st) return out;
    each_row(st->get(), [&](Row& r) {
        auto u = r.text(0);
        if (!r.ok()) return false;
        out.insert(std::move(u));
        return true;
    });
    return out;
}

}  // namespace

std::unordered_set<std::int64_t> edited_image_ids(sqlite3* catalog) {
    std::unordered_set<std::int64_t> out;
    // Rows for images 7, 7 and 9 give only 7: a single history step does not count as an edit.
    auto st = prepare(catalog, "SELECT image FROM Adobe_libraryImageDevelopHistoryStep GROUP BY image HAVING count(*) > 1");
    if (!st) return out;
    each_row(st->get(), [&](Row& r) {
        const auto id = r.integer(0);
        if (!r.ok()) return false;
        out.insert(id);
        return true;
    });
    return out;
}

// Each photo adds one to edited or unedited, and one to exactly one of preview, original_decode,
// root_pixels and skip, so each group sums to photos. The order of the tests decides: a photo with
// a preview counts there even when its original file exists.
CatalogAudit audit_catalog(sqlite3* catalog, const fs::path& companion, std::span<const LrcatPhoto> photos,
                           const PreviewIndex& previews) {
    const auto edited = edited_image_ids(catalog);
    const auto roots = root_pixel_uuids(companion);
    CatalogAudit a;
    a.photos = photos.size();
    std::unordered_set<std::int64_t> seen;
    seen.reserve(photos.size());
    for (const auto& p : photos) {
        seen.insert(p.id_local);
        if (edited.contains(p.id_local))
            ++a.edited;
        else
            ++a.unedited;
        // An entry with an empty uuid is no usable preview, so the photo goes on to the next
        // sources. It is not an orphan either, since its id is already in seen.
        if (auto it = previews.find(p.id_local); it != previews.end() && !it->second.uuid.empty()) {
            ++a.preview;
            continue;
        }
        std::error_code ec;
        // With the error_code form, a path that cannot be examined counts as absent instead of
        // throwing.
        if (p.path && fs::exists(fs::path(*p.path), ec)) {
            ++a.original_decode;
            continue;
        }
        // Root pixels are matched by global id, unlike previews and edits, which go by local id.
        if (roots.contains(p.id_global))
            ++a.root_pixels;
        else
            ++a.skip;
    }
    // Needs the complete seen set, so it runs after the loop. With previews for 1, 2 and 5 and
    // photos 1 and 2, only 5 is an orphan.
    for (const auto& [id, e] : previews)
        if (!seen.contains(id)) ++a.orphan_previews;
    return a;
}

Result<KeywordPaths> read_keyword_paths(sqlite3* catalog, std::span<const std::string> ids) {
    struct Keyword {
        std::optional<std::string> name;  // trimmed, none when blank
        std::optional<std::int64_t> parent;
    };
    std::unordered_map<std::int64_t, Keyword> keywords;
    {
        auto st = TRY(prepare(catalog, "SELECT CAST(id_local AS INTEGER), name, CAST(parent AS INTEGER) FROM AgLibraryKeyword"));
        TRY_CTX("keywords", whole(each_row(st.get(), [&](Row& r) {
            const auto id = r.integer(0);
            auto name = r.text_or_null(1);
            auto parent = r.integer_or_null(2);
            if (!r.ok()) return false;
            Keyword k;
            if (name) {
                auto t = taxonomy::trim_unicode(*name);
                // A blank keyword still goes into the map with its parent, so that paths can climb
                // through it.
                if (!t.empty()) k.name = std::string(t);
            }
            k.parent = parent;
            keywords.insert_or_assign(id, std::move(k));
            return true;
        })));
    }
    // The path of a keyword: its names (blank ones left out) from the top of
    // the hierarchy down, at most kMaxKeywordDepth lookups (a cycle ends
    // there). Each keyword's path is walked once per call.
    auto path_of = [&](std::int64_t tag) {
        std::vector<std::string> path;
        std::optional<std::int64_t> at = tag;
        // With 3 "Robin" under a blank 2 under 1 "Birds", the walk collects Robin, Birds, and the
        // reversal gives Birds, Robin. A parent missing from the table ends the path there.
        for (int looked = 0; at && looked < kMaxKeywordDepth; ++looked) {
            auto it = keywords.find(*at);
            if (it == keywords.end()) break;
            if (it->second.name) path.push_back(*it->second.name);
            at = it->second.parent;
        }
        std::reverse(path.begin(), path.end());
        return path;
    };
    std::unordered_map<std::int64_t, std::vector<std::string>> paths;
    KeywordPaths out;
    out.reserve(ids.size());
    // Split because SQLite limits the bound parameters of one statement. The path cache is shared
    // by all chunks.
    for (auto chunk : chunks_of(ids, kIdsPerStatement)) {
        // Joined on the columns themselves, not on CASTs of them: SQLite
        // compares an id stored as integer text with the integer key all
        // the same, and only a plain column comparison lets it look the
        // links up by photo instead of scanning every link for each one.
        std::string sql =
            "SELECT i.id_global, CAST(ki.tag AS INTEGER) FROM AgLibraryKeywordImage ki JOIN Adobe_images i ON "
            "i.id_local = ki.image WHERE i.id_global IN (";
        sql += taxonomy::sql_placeholders(chunk.size());
        sql += ')';
        auto st = TRY(prepare(catalog, sql));
        // SQLite numbers bound parameters from 1.
        int n = 1;
        for (const auto& id : chunk) TRY(bind_text(st.get(), n++, id));
        TRY_CTX("keywords of photos", whole(each_row(st.get(), [&](Row& r) {
            auto id = r.text(0);
            const auto tag = r.integer(1);
            if (!r.ok()) return false;
            auto cached = paths.find(tag);
            if (cached == paths.end()) cached = paths.emplace(tag, path_of(tag)).first;
            const auto& path = cached->second;
            // A photo whose keywords all give empty paths gets no entry at all.
            if (path.empty()) return true;
            // Copied, not moved: the cached path serves every other photo with the same keyword.
            out[std::move(id)].push_back(path);
            return true;
        })));
    }
    return out;
}

}  // namespace quillo_core::lrcat
