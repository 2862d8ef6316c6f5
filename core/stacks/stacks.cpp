/*
 * Gathers the facts of the photos from the application database and, on other threads, from the
 * catalogs, then lets catalog values replace stored ones before `bursts::group` forms the stacks.
 * `compute` drives this: it starts the catalog reader, streams the database rows, joins, merges in
 * slices and fills the index. Catalog texts are views into arenas owned by `CatalogFacts`, so
 * whatever a photo keeps must be copied before those facts are dropped. An exception on a worker
 * thread is carried across as an `exception_ptr` and raised after the join. `expand_with` reads a
 * finished index to widen a selection to whole stacks.
 */
#include "core/stacks/stacks.h"

#include <sys/stat.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/migrations/settings.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_core::stacks {

namespace dm = database_migrations;

std::int64_t gap_from_text(std::string_view text) {
    // The default applies before the clamp: "abc" becomes 500, while a number out of range moves
    // to the nearer bound, so "9000" becomes 5000.
    const auto v = dm::parse_setting_i64(text).value_or(500);
    return std::clamp(v, bursts::kMinGapMs, bursts::kMaxGapMs);
}

StackSettings StackSettings::load(db::Connection& conn) {
    StackSettings s;
    s.enabled = dm::get_setting(conn, "stacks_enabled", "1") == "1";
    s.gap_ms = gap_from_text(dm::get_setting(conn, "stack_gap_ms", "500"));
    return s;
}

// The maps take raw pointers to the arenas, so the arenas must stay declared before the maps:
// members are built in declaration order and destroyed in reverse. Moving an index moves the
// `shared_ptr`s but not the arenas, so those pointers stay good.
StackIndex::StackIndex()
    : member_arena(std::make_shared<std::pmr::monotonic_buffer_resource>()),
      photo_arena(std::make_shared<std::pmr::monotonic_buffer_resource>()),
      by_member(member_arena.get()),
      catalog_of(photo_arena.get()),
      animal_count_of(photo_arena.get()) {}

// The pointer leads into `stacks` and lasts only as long as the index does and that vector is left
// alone.
const Stack* StackIndex::stack_of(std::string_view lr_id) const {
    const auto it = by_member.find(lr_id);
    return it == by_member.end() ? nullptr : &stacks[it->second];
}

bool StackCache::note_failure(const std::string& message) {
    // Comparing and storing happen inside one `with` call. Only the latest message is remembered:
    // A, A, B, A gives true, false, true, true.
    return last_failure.with([&](std::optional<std::string>& last) {
        if (last && *last == message) return false;
        last = message;
        return true;
    });
}

namespace {

// Whole milliseconds of a file's modification time; 0 when it cannot be read.
std::int64_t mtime_ms(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Seconds are widened before the multiplication, and the nanoseconds are cut, not rounded: 12
    // s and 345,999,999 ns give 12345.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string_view last_component(std::string_view path) {
    // Both separators count, whatever platform wrote the path: "C:\a\b.NEF" gives "b.NEF". The
    // result is a view into the argument, and is empty when the path ends in a separator.
    const auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Runs one catalog query, handing every row to `take`; a query that does
// not prepare adds nothing, and rows that do not convert are left out.
template <class Take>
void catalog_rows(sqlite3* db, std::string_view sql, Take&& take) {
    auto st = lrcat::prepare(db, sql);
    if (!st) return;
    (void)lrcat::each_row(st->get(), std::forward<Take>(take));
}

}  // namespace

std::pair<std::vector<CatalogFile>, std::string> lrcat_fingerprint(db::Connection& conn) {
    std::vector<CatalogFile> cats;
    auto rows = conn.query(
        "SELECT name, path FROM catalogs WHERE COALESCE(kind,'lightroom') = 'lightroom' AND path IS NOT NULL "
        "AND path <> ''");
    if (rows) {
        auto all = rows->rows();
        if (all)
            for (const auto& r : *all) {
                auto name = r.opt_str(0);
                auto path = r.opt_str(1);
                if (name && path) cats.push_back({std::move(*name), std::move(*path)});
            }
    }
    // The "-wal" time is needed because SQLite in WAL mode writes there first: the catalog file
    // itself can keep its old time until a checkpoint.
    std::string fp;
    for (const auto& c : cats)
        fp += fmt::format("{}:{}:{};", c.path, mtime_ms(c.path), mtime_ms(lrcat::wal_path_of(c.path).string()));
    return {std::move(cats), std::move(fp)};
}

// The arenas sit behind `unique_ptr` so that their addresses survive a move of the whole object:
// `at_` holds a raw pointer to the first, and the entries hold views into both. Each starts with a
// 1 MiB block.
CatalogFacts::CatalogFacts()
    : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(std::size_t{1} << 20)),
      side_arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(std::size_t{1} << 20)),
      at_(arena_.get()) {}

const LrcatFacts* CatalogFacts::find(std::string_view lr_id) const {
    const auto it = at_.find(lr_id);
    return it == at_.end() ? nullptr : &entries_[it->second].second;
}

LrcatFacts* CatalogFacts::find_from(std::string_view lr_id, std::size_t& hint) {
    // When rows come in entry order, one comparison settles each lookup and the hint steps on.
    // After a hit through the map the hint restarts behind that entry, so a match at position 7
    // makes 8 the next guess. An unknown id leaves the hint where it was.
    if (hint < entries_.size() && entries_[hint].first == lr_id) return &entries_[hint++].second;
    const auto it = at_.find(lr_id);
    if (it == at_.end()) return nullptr;
    hint = it->second + 1;
    return &entries_[it->second].second;
}

namespace {

// A copy of the text in the arena, which outlives the statement's row.
std::string_view keep_in(std::pmr::memory_resource& arena, std::string_view text) {
    // No allocation for empty text. Otherwise the bytes are copied without a terminator, so the
    // view's data must not be used as a C string.
    if (text.empty()) return {};
    auto* at = static_cast<char*>(arena.allocate(text.size(), 1));
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

std::optional<std::string_view> keep_in(std::pmr::memory_resource& arena, std::optional<std::string_view> text) {
    // Absent and empty stay distinct: an empty text comes back as a present, empty view.
    if (!text) return std::nullopt;
    return keep_in(arena, *text);
}

// The rows of the model and serial queries as they came, texts kept.
struct ModelRow {
    std::string_view id;
    std::optional<std::string_view> model;  // its trimmed text is not empty
    std::optional<std::string_view> file_name;  // not empty
};
struct SerialRow {
    std::string_view id;
    std::optional<std::string_view> serial;  // from serial_key
};
// Buffered because the photo entries these rows belong to may still be under construction on
// another thread. The texts live in the arena handed to `read_side_rows`.
struct SideRows {
    std::vector<ModelRow> models;
    std::vector<SerialRow> serials;
};

SideRows read_side_rows(sqlite3* db, std::pmr::memory_resource& arena) {
    SideRows out;
    // Left joins give a row even for a photo without a model, as its file name is still wanted.
    // The serial query below uses inner joins, so photos without a serial give no row there.
    catalog_rows(db,
                 "SELECT i.id_global, cm.value, f.idx_filename FROM Adobe_images i "
                 "LEFT JOIN AgLibraryFile f ON f.id_local = i.rootFile "
                 "LEFT JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
                 "LEFT JOIN AgInternedExifCameraModel cm ON cm.id_local = e.cameraModelRef",
                 [&](lrcat::Row& r) {
                     const auto id = r.view_or_null(0);
                     const auto model = r.view_or_null(1);
                     const auto file = r.view_or_null(2);
                     if (!r.ok() || !id) return false;
                     ModelRow row{keep_in(arena, *id), std::nullopt, std::nullopt};
                     // Trimming only decides whether there is a model at all; the text is kept as
                     // it was, surrounding spaces included.
                     if (model && !taxonomy::trim_unicode(*model).empty()) row.model = keep_in(arena, *model);
                     if (file && !file->empty()) row.file_name = keep_in(arena, *file);
                     out.models.push_back(row);
                     return true;
                 });
    catalog_rows(db,
                 "SELECT i.id_global, sn.value FROM Adobe_images i "
                 "JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
                 "JOIN AgInternedExifCameraSN sn ON sn.id_local = e.cameraSNRef",
                 [&](lrcat::Row& r) {
                     const auto id = r.view_or_null(0);
                     const auto serial = r.view_or_null(1);
                     if (!r.ok() || !id) return false;
                     out.serials.push_back({keep_in(arena, *id), keep_in(arena, bursts::serial_key(serial))});
                     return true;
                 });
    return out;
}

}  // namespace

std::string_view CatalogFacts::keep(std::string_view text) { return keep_in(*arena_, text); }

// Two threads fill one `CatalogFacts`, which works because they share no mutable part: the side
// reader touches only `side_arena_`, while this thread owns `arena_`, `entries_` and `at_`. A
// monotonic arena has no locking, so one arena for both would be a data race.
std::optional<CatalogFacts> read_lrcat_facts(const std::string& path) {
    auto cat = lrcat::open_catalog(path);
    if (!cat) return std::nullopt;
    CatalogFacts out;

    // The model and serial queries run on a connection of their own beside
    // the photo query; their rows are applied after it, in their order, as
    // if the three had run one after the other. Without a second
    // connection they run on the first one, after it.
    std::optional<SideRows> side;
    std::exception_ptr side_failed;
    // Declared after `out`, `side` and `side_failed`, so that if the photo query throws, the
    // thread is joined before what it writes to is destroyed. An exception leaving the thread
    // function would end the process, hence the catch.
    std::jthread side_reader([&] {
        ::pthread_setname_np(::pthread_self(), "stack-lrcat-b");
        try {
            if (auto second = lrcat::open_catalog(path)) side = read_side_rows(second->get(), *out.side_arena_);
        } catch (...) {
            side_failed = std::current_exception();
        }
    });

    // Room for every photo up front: the entries are many and large.
    catalog_rows(cat->get(), "SELECT COUNT(*) FROM Adobe_images", [&](lrcat::Row& r) {
        // The count is only a hint for room, capped at 16,777,216; a larger catalog still loads.
        // Reserving matters for `at_` because a monotonic arena does not reuse the bucket tables a
        // growing map leaves behind.
        const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(r.integer(0), 0, 1 << 24));
        out.entries_.reserve(n);
        out.at_.reserve(n);
        return true;
    });
    catalog_rows(cat->get(),
                 "SELECT i.id_global, i.captureTime, s.id_global, CAST(COALESCE(si.position, 0) AS INTEGER) "
                 "FROM Adobe_images i LEFT JOIN AgLibraryFolderStackImage si ON si.image = i.id_local "
                 "LEFT JOIN AgLibraryFolderStack s ON s.id_local = si.stack",
                 [&](lrcat::Row& r) {
                     const auto id = r.view_or_null(0);
                     const auto capture = r.view_or_null(1);
                     const auto stack = r.view_or_null(2);
                     const auto position = r.integer(3);
                     if (!r.ok() || !id) return false;
                     LrcatFacts f;
                     f.capture_time = keep_in(*out.arena_, capture);
                     f.stack_id = keep_in(*out.arena_, stack);
                     f.position = position;
                     // A photo in two folder stacks comes twice: its last row
                     // stands. Such rows come together, so the last entry is
                     // the one to try first.
                     if (!out.entries_.empty() && out.entries_.back().first == *id) {
                         // The whole entry is replaced, not merged: rows for stacks S1 and then S2
                         // leave the S2 id and position. Comparing with the last entry first also
                         // avoids keeping the id's text a second time.
                         out.entries_.back().second = f;
                         return true;
                     }
                     // The map key is itself a view, so the id must be in the arena before it is
                     // inserted; a key pointing into the row would dangle at the next step. `at_`
                     // and `entries_` share this one copy.
                     const auto kept = out.keep(*id);
                     const auto [it, fresh] = out.at_.try_emplace(kept, static_cast<std::uint32_t>(out.entries_.size()));
                     if (fresh)
                         out.entries_.emplace_back(kept, f);
                     else
                         out.entries_[it->second].second = f;
                     return true;
                 });

    // Joining is what makes `side` and `side_failed` readable here. `side` is still empty when the
    // second connection did not open, and the rows are then read on the first.
    side_reader.join();
    if (side_failed) std::rethrow_exception(side_failed);
    if (!side) side = read_side_rows(cat->get(), *out.side_arena_);
    // Both passes start at the first entry because each query walks the photos from the beginning.
    // A row whose id the photo query did not deliver is passed over.
    std::size_t hint = 0;
    for (const auto& row : side->models)
        if (LrcatFacts* f = out.find_from(row.id, hint)) {
            f->model = row.model;
            f->file_name = row.file_name;
        }
    hint = 0;
    for (const auto& row : side->serials)
        if (LrcatFacts* f = out.find_from(row.id, hint)) f->serial = row.serial;
    return out;
}

namespace {

// Boxes that count: detected confidently enough, not rejected. Each photo's
// boxes are counted before the photos are joined: a photo is one row of
// `images` (its lr_id is unique there), so no outer grouping is needed.
constexpr std::string_view kPhotoFactsSql =
    "SELECT i.lr_id, COALESCE(i.catalog, ''), i.camera_make, i.camera_model, CAST(i.captured_at AS VARCHAR), "
    "COALESCE(i.lr_path, ''), i.camera_serial, COALESCE(b.boxes, 0), b.sharpest, x.lr_id IS NOT NULL, "
    "c.lr_id IS NOT NULL FROM images i "
    "LEFT JOIN (SELECT d.image_id, COUNT(*) AS boxes, "
    "MAX(COALESCE(d.focus_score_advanced, d.focus_score, 0) + 0.001 * COALESCE(d.rtdetr_confidence, 0)) AS sharpest "
    "FROM detections d WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) "
    "AND COALESCE(d.state, '') <> 'rejected' GROUP BY d.image_id) b ON b.image_id = i.id "
    "LEFT JOIN stack_exclusions x ON x.lr_id = i.lr_id LEFT JOIN stack_covers c ON c.lr_id = i.lr_id "
    "WHERE i.lr_id IS NOT NULL";

// The photos of one result chunk, read where they lie.
void take_photos(const db::Chunk& chunk, std::vector<bursts::BurstPhoto>& photos) {
    // The column numbers follow the select list of `kPhotoFactsSql`; the two must change together.
    for (std::size_t row = 0; row < chunk.size(); ++row) {
        const auto lr_id = chunk.opt_text(0, row);
        if (!lr_id) continue;
        bursts::BurstPhoto& p = photos.emplace_back();
        p.lr_id = *lr_id;
        p.catalog = chunk.opt_text(1, row).value_or("");
        p.camera = bursts::camera_key(chunk.opt_text(2, row), chunk.opt_text(3, row));
        if (const auto t = chunk.opt_text(4, row)) {
            p.capture_ms = bursts::parse_capture_ms(*t);
            // Set only when the time parsed, so a photo without a capture time does not claim
            // sub-second precision.
            p.subsec = p.capture_ms && bursts::has_subsec(*t);
        }
        p.file_name = last_component(chunk.opt_text(5, row).value_or(""));
        p.serial = bursts::serial_key(chunk.opt_text(6, row));
        p.animal_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(chunk.opt_i64(7, row).value_or(0), 0,
                                                                            UINT32_MAX));
        // The value of the best counted box: its focus score plus a thousandth of its confidence.
        // Focus 0.5 with confidence 0.9 gives 0.5009, so confidence mainly decides between
        // near-equal scores. A photo without counted boxes gets 0.
        p.sharpness = static_cast<float>(chunk.opt_f64(8, row).value_or(0.0));
        p.excluded = chunk.opt_bool(9, row).value_or(false);
        p.cover = chunk.opt_bool(10, row).value_or(false);
    }
}

// Runs `fn(from, to)` over `parts` consecutive slices of [0, n), each on
// its own thread but the first, which runs on the caller's; the first
// failure is raised again once every slice has ended.
template <class Fn>
void in_slices(std::size_t n, std::size_t parts, const char* name, Fn&& fn) {
    // Small inputs get fewer threads, and there is at least one slice even for n = 0. With n =
    // 10,000 and 4 parts asked for, 10,000 / 4096 + 1 = 3 slices of 3334: [0, 3334), [3334, 6668)
    // and [6668, 10,000).
    parts = std::max<std::size_t>(1, std::min(parts, n / 4096 + 1));
    const std::size_t per = (n + parts - 1) / parts;
    // One slot per slice, each written by a single thread, so no lock is needed. The inner scope
    // ends by joining the threads, which must happen before the slots are read. With several
    // failures the lowest slice wins, not the earliest in time.
    std::vector<std::exception_ptr> failed(parts);
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < parts; ++k)
            threads.emplace_back([&, k] {
                ::pthread_setname_np(::pthread_self(), name);
                try {
                    fn(std::min(n, k * per), std::min(n, (k + 1) * per));
                } catch (...) {
                    failed[k] = std::current_exception();
                }
            });
        try {
            fn(std::size_t{0}, std::min(n, per));
        } catch (...) {
            failed[0] = std::current_exception();
        }
    }
    for (auto& e : failed)
        if (e) std::rethrow_exception(e);
}

// The catalog's own facts win over what the database stored.
void apply_catalog_facts(const CatalogFacts& facts, const std::string& catalog,
                         std::span<bursts::BurstPhoto> photos) {
    for (auto& p : photos) {
        if (p.catalog != catalog) continue;
        const LrcatFacts* f = facts.find(p.lr_id);
        if (!f) continue;
        // A catalog time that does not parse leaves the stored time and its sub-second flag as a
        // pair. The fields below are replaced only where the catalog has a value, except the
        // position, which is always taken.
        if (f->capture_time)
            if (auto ms = bursts::parse_capture_ms(*f->capture_time)) {
                p.capture_ms = ms;
                p.subsec = bursts::has_subsec(*f->capture_time);
            }
        if (f->model) p.camera = bursts::camera_key(std::nullopt, f->model);
        // Copied into an owned string because `compute` drops the facts, and the arena under this
        // view, before grouping.
        if (f->serial) p.serial = std::string(*f->serial);
        if (f->file_name) p.file_name = *f->file_name;
        if (f->stack_id) p.native_key = std::string(*f->stack_id);
        p.native_position = f->position;
    }
}

}  // namespace

Result<StackIndex> compute(db::Connection& conn, std::int64_t gap_ms, float threshold) {
    auto [catalogs, fingerprint] = lrcat_fingerprint(conn);
    (void)fingerprint;

    // Only the catalogs that photos belong to are opened.
    std::set<std::string, std::less<>> with_photos;
    std::size_t expected = 0;  // photos to make room for
    {
        auto names = TRY(conn.query(
            "SELECT COALESCE(catalog, ''), COUNT(*) FROM images WHERE lr_id IS NOT NULL GROUP BY 1"));
        TRY(names.for_each([&](const db::Row& r) {
            with_photos.insert(r.str(0));
            expected += static_cast<std::size_t>(std::max<std::int64_t>(r.i64(1), 0));
            return true;
        }));
    }
    // This must come before `facts` is sized and the reader starts: `facts[i]` belongs to
    // `catalogs[i]`, and the thread indexes both vectors, so neither may change length afterwards.
    std::erase_if(catalogs, [&](const CatalogFile& c) { return !with_photos.contains(c.name); });

    // The catalogs are read on their own thread while the database answers:
    // both are full scans of about the same cost.
    std::vector<std::optional<CatalogFacts>> facts(catalogs.size());
    std::exception_ptr reader_failed;
    // Declared after everything the thread uses: a `TRY` below can return early, and the
    // destructor then joins the reader while `catalogs`, `facts` and `reader_failed` still exist.
    std::jthread reader;
    if (!catalogs.empty())
        reader = std::jthread([&] {
            ::pthread_setname_np(::pthread_self(), "stack-lrcat");
            try {
                // The slots are empty, so this move-constructs the facts and `at_` stays on the
                // arena it was built with.
                for (std::size_t i = 0; i < catalogs.size(); ++i) facts[i] = read_lrcat_facts(catalogs[i].path);
            } catch (...) {
                reader_failed = std::current_exception();
            }
        });

    std::vector<bursts::BurstPhoto> photos;
    photos.reserve(std::min<std::size_t>(expected, std::size_t{1} << 24));
    {
        auto st = TRY(conn.prepare(kPhotoFactsSql));
        TRY(st.bind_all(db::params(static_cast<double>(threshold))));
        auto result = TRY(st.execute());
        for (;;) {
            auto chunk = TRY(result.next_chunk());
            if (!chunk) break;
            take_photos(*chunk, photos);
        }
    }

    if (reader.joinable()) reader.join();
    if (reader_failed) std::rethrow_exception(reader_failed);
    // Each photo takes its facts apart from the others: the lookups run in
    // slices side by side.
    in_slices(photos.size(), 4, "stack-merge", [&](std::size_t from, std::size_t to) {
        const std::span<bursts::BurstPhoto> slice(photos.data() + from, to - from);
        // `facts` is only read here and the slices do not overlap, so no locking is needed. Photos
        // of a catalog that did not open keep the database's values.
        for (std::size_t i = 0; i < catalogs.size(); ++i)
            if (facts[i]) apply_catalog_facts(*facts[i], catalogs[i].name, slice);
    });
    facts.clear();

    StackIndex index;
    {
        // The photo maps need only the photos: they are filled beside the
        // grouping, each a hundred thousand entries for a large library.
        std::exception_ptr maps_failed;
        // This thread fills the two maps on `photo_arena`, while the caller fills `stacks` and
        // `by_member` on `member_arena`; a map moved to the other arena would be a race. Both
        // sides read `photos`, so nothing may alter it before the join.
        std::jthread maps([&] {
            ::pthread_setname_np(::pthread_self(), "stack-index");
            try {
                index.catalog_of.reserve(photos.size());
                index.animal_count_of.reserve(photos.size());
                for (const auto& p : photos) {
                    index.animal_count_of.emplace(p.lr_id, p.animal_count);
                    index.catalog_of.emplace(p.lr_id, p.catalog);
                }
            } catch (...) {
                maps_failed = std::current_exception();
            }
        });
        index.stacks = bursts::group(photos, gap_ms);
        // Counted first so that `by_member` is sized once, again because its arena does not take
        // back outgrown tables.
        std::size_t members = 0;
        for (const auto& st : index.stacks) members += st.members.size();
        index.by_member.reserve(members);
        for (std::size_t i = 0; i < index.stacks.size(); ++i)
            for (const auto& m : index.stacks[i].members) index.by_member.emplace(m, i);
        maps.join();
        if (maps_failed) std::rethrow_exception(maps_failed);
    }
    return index;
}

void mark_meta_rev(db::Connection& conn, std::string_view catalog) {
    best_effort(dm::set_setting(conn, fmt::format("meta_rev:{}", catalog), std::to_string(kCurrentMetaRev)),
                fmt::format("source scan {}: metadata revision not stored", catalog));
}

bool stacks_intro_due(db::Connection& conn, bool enabled) {
    if (!enabled) return false;
    // Any stored choice, even "1", rules the introduction out; being on is not enough, it has to
    // be on by default.
    if (!dm::get_setting(conn, "stacks_enabled", "").empty()) return false;
    return dm::get_setting(conn, "stacks_intro_seen", "") != "1";
}

std::map<std::string, StackFollow, std::less<>> expand_with(const StackIndex& index,
                                                             std::vector<std::string>& lr_ids) {
    std::map<std::string, StackFollow, std::less<>> marks;
    // A snapshot of the list as passed in: frames the caller already chose are neither added again
    // nor marked.
    const std::set<std::string, std::less<>> given(lr_ids.begin(), lr_ids.end());
    // Collected apart because growing `lr_ids` inside the loop over it would invalidate the
    // iteration.
    std::vector<std::string> added;
    auto count_of = [&](const std::string& id) -> std::optional<std::uint32_t> {
        const auto it = index.animal_count_of.find(id);
        if (it == index.animal_count_of.end()) return std::nullopt;
        return it->second;
    };
    for (const auto& origin : lr_ids) {
        const Stack* stack = index.stack_of(origin);
        if (!stack) continue;
        const auto own = count_of(origin);
        for (const auto& m : stack->members) {
            if (given.contains(m)) continue;
            // The mark starts as SameCount and can only turn into OtherCount, so one differing
            // origin is enough. With counts A 2, B 2, C 1 and A given, B is SameCount and C
            // OtherCount; with A and C given, B ends as OtherCount. Two unknown counts compare
            // equal.
            auto [it, fresh] = marks.try_emplace(m, StackFollow::SameCount);
            if (fresh) added.push_back(m);
            // Differing counts, or exactly one unknown: the decision stays put.
            if (count_of(m) != own) it->second = StackFollow::OtherCount;
        }
    }
    // Moving the strings out is fine, as `marks` holds its own copies of the ids. The list keeps
    // first-seen order, while the map is sorted by id.
    lr_ids.insert(lr_ids.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return marks;
}

}  // namespace quillo_core::stacks
