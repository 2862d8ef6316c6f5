// Bytes read as a Lightroom Classic catalog (and as its preview index):
// SQLite opens them read-only from memory, and every reader must answer a
// value or an error, never crash, loop or hand back a row it could not
// read strictly.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/lightroom/audit.h"
#include "core/lightroom/catalog_tree.h"
#include "core/lightroom/facts.h"
#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"
#include "core/lightroom/selection.h"

namespace {

namespace lr = quillo_core::lrcat;

struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close_v2(db); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (8u << 20)) return 0;
    Db d;
    if (sqlite3_open_v2(":memory:", &d.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 0;
    // SQLite owns (and frees) the copy; read-only: nothing may write it.
    auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(size ? size : 1));
    if (!buf) return 0;
    if (size) std::memcpy(buf, data, size);
    if (sqlite3_deserialize(d.db, "main", buf, static_cast<sqlite3_int64>(size), static_cast<sqlite3_int64>(size),
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
        return 0;
    // Damaged files must not make a statement run for ever.
    int steps = 0;
    sqlite3_progress_handler(d.db, 1000, [](void* n) { return ++*static_cast<int*>(n) > 20000 ? 1 : 0; }, &steps);

    std::vector<std::string> globals;
    std::vector<std::int64_t> locals;
    if (auto listing = lr::enumerate_photos(d.db)) {
        for (const auto& p : listing->photos) {
            if (p.rating && *p.rating <= 0) __builtin_trap();
            if (p.capture_time && p.capture_time->empty()) __builtin_trap();
            if (p.focal_mm && !(*p.focal_mm > 0 && *p.focal_mm < 100000)) __builtin_trap();
            if (p.iso && *p.iso == "0") __builtin_trap();
            if (globals.size() < 600) globals.push_back(p.id_global);
            if (locals.size() < 600) locals.push_back(p.id_local);
        }
    }
    (void)lr::count_photos(d.db);
    if (auto ids = lr::all_photo_ids(d.db)) {
        std::unordered_set<std::string> some(globals.begin(), globals.end());
        (void)lr::known_locals(d.db, some);
        if (auto folders = lr::folders_holding(d.db, some))
            for (std::size_t i = 1; i < folders->size(); ++i)
                if (!((*folders)[i - 1] < (*folders)[i])) __builtin_trap();
    }
    if (auto paths = lr::read_keyword_paths(d.db, globals))
        for (const auto& [id, list] : *paths)
            for (const auto& path : list)
                if (path.empty() || path.size() > static_cast<std::size_t>(lr::kMaxKeywordDepth)) __builtin_trap();
    (void)lr::read_places(d.db, globals);
    (void)lr::read_capture_times(d.db, globals);
    (void)lr::read_camera_makes(d.db, locals);
    (void)lr::edited_image_ids(d.db);
    if (!globals.empty()) (void)lr::frame_facts(d.db, globals.front());
    if (auto index = lr::preview_index(d.db))
        for (const auto& [id, e] : *index)
            if (!lr::valid_uuid(e.uuid) || !lr::valid_digest(e.digest)) __builtin_trap();
    // The tree, and a selection of every node it shows (its first 64 of
    // each kind): the selection's photos are sorted, once each.
    const std::unordered_set<std::string> known(globals.begin(), globals.end());
    if (auto tree = lr::read_tree(d.db, known)) {
        lr::LrSelection all;
        auto take = [&](auto&& self, const std::vector<lr::LrTreeNode>& nodes) -> void {
            for (const auto& n : nodes) {
                if (all.nodes.size() >= 192) return;
                if (n.count && n.done > *n.count) __builtin_trap();
                all.nodes.push_back(n.id);
                self(self, n.children);
            }
        };
        take(take, tree->folders);
        take(take, tree->collections);
        take(take, tree->imports);
        (void)all.dynamic_collection_ids(*tree);
        if (auto ids = lr::resolve_selection(d.db, all))
            for (std::size_t i = 1; i < ids->size(); ++i)
                if (!((*ids)[i - 1] < (*ids)[i])) __builtin_trap();
    }
    return 0;
}
