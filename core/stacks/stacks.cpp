#include "core/stacks/stacks.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/migrations/settings.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_core::stacks {

namespace dm = database_migrations;

std::int64_t gap_from_text(std::string_view text) {
    const auto v = dm::parse_setting_i64(text).value_or(500);
    return std::clamp(v, bursts::kMinGapMs, bursts::kMaxGapMs);
}

StackSettings StackSettings::load(db::Connection& conn) {
    StackSettings s;
    s.enabled = dm::get_setting(conn, "stacks_enabled", "1") == "1";
    s.gap_ms = gap_from_text(dm::get_setting(conn, "stack_gap_ms", "500"));
    return s;
}

const Stack* StackIndex::stack_of(std::string_view lr_id) const {
    const auto it = by_member.find(std::string(lr_id));
    return it == by_member.end() ? nullptr : &stacks[it->second];
}

bool StackCache::note_failure(const std::string& message) {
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
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string_view last_component(std::string_view path) {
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
    std::string fp;
    for (const auto& c : cats)
        fp += fmt::format("{}:{}:{};", c.path, mtime_ms(c.path), mtime_ms(lrcat::wal_path_of(c.path).string()));
    return {std::move(cats), std::move(fp)};
}

std::optional<std::unordered_map<std::string, LrcatFacts>> read_lrcat_facts(const std::string& path) {
    auto cat = lrcat::open_catalog(path);
    if (!cat) return std::nullopt;
    std::unordered_map<std::string, LrcatFacts> facts;
    facts.reserve(1024);
    std::string key;  // one buffer for the lookups of the second and third query
    catalog_rows(cat->get(),
                 "SELECT i.id_global, i.captureTime, s.id_global, CAST(COALESCE(si.position, 0) AS INTEGER) "
                 "FROM Adobe_images i LEFT JOIN AgLibraryFolderStackImage si ON si.image = i.id_local "
                 "LEFT JOIN AgLibraryFolderStack s ON s.id_local = si.stack",
                 [&](lrcat::Row& r) {
                     auto id = r.text(0);
                     LrcatFacts f;
                     f.capture_time = r.text_or_null(1);
                     f.stack_id = r.text_or_null(2);
                     f.position = r.integer(3);
                     if (!r.ok()) return false;
                     facts[std::move(id)] = std::move(f);
                     return true;
                 });
    catalog_rows(cat->get(),
                 "SELECT i.id_global, cm.value, f.idx_filename FROM Adobe_images i "
                 "LEFT JOIN AgLibraryFile f ON f.id_local = i.rootFile "
                 "LEFT JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
                 "LEFT JOIN AgInternedExifCameraModel cm ON cm.id_local = e.cameraModelRef",
                 [&](lrcat::Row& r) {
                     auto id = r.view_or_null(0);
                     auto model = r.text_or_null(1);
                     auto file = r.text_or_null(2);
                     if (!r.ok() || !id) return false;
                     key.assign(*id);
                     auto it = facts.find(key);
                     if (it == facts.end()) return false;
                     if (model && !taxonomy::trim_unicode(*model).empty()) it->second.model = std::move(model);
                     else it->second.model.reset();
                     if (file && !file->empty()) it->second.file_name = std::move(file);
                     else it->second.file_name.reset();
                     return true;
                 });
    catalog_rows(cat->get(),
                 "SELECT i.id_global, sn.value FROM Adobe_images i "
                 "JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
                 "JOIN AgInternedExifCameraSN sn ON sn.id_local = e.cameraSNRef",
                 [&](lrcat::Row& r) {
                     auto id = r.view_or_null(0);
                     auto serial = r.text_or_null(1);
                     if (!r.ok() || !id) return false;
                     key.assign(*id);
                     auto it = facts.find(key);
                     if (it == facts.end()) return false;
                     it->second.serial = bursts::serial_key(serial);
                     return true;
                 });
    return facts;
}

Result<StackIndex> compute(db::Connection& conn, std::int64_t gap_ms, float threshold) {
    auto [catalogs, fingerprint] = lrcat_fingerprint(conn);
    (void)fingerprint;

    // Boxes that count: detected confidently enough, not rejected.
    constexpr std::string_view kBox =
        "d.id IS NOT NULL AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) "
        "AND COALESCE(d.state, '') <> 'rejected'";
    const auto sql = fmt::format(
        "SELECT i.lr_id, COALESCE(i.catalog, ''), i.camera_make, i.camera_model, CAST(i.captured_at AS VARCHAR), "
        "COALESCE(i.lr_path, ''), i.camera_serial, COUNT(*) FILTER (WHERE {0}), "
        "MAX(COALESCE(d.focus_score_advanced, d.focus_score, 0) + 0.001 * COALESCE(d.rtdetr_confidence, 0)) "
        "FILTER (WHERE {0}), bool_or(x.lr_id IS NOT NULL), bool_or(c.lr_id IS NOT NULL) "
        "FROM images i LEFT JOIN detections d ON d.image_id = i.id "
        "LEFT JOIN stack_exclusions x ON x.lr_id = i.lr_id LEFT JOIN stack_covers c ON c.lr_id = i.lr_id "
        "WHERE i.lr_id IS NOT NULL "
        "GROUP BY i.lr_id, i.catalog, i.camera_make, i.camera_model, i.captured_at, i.lr_path, i.camera_serial",
        kBox);
    auto result = conn.query(sql, db::params(static_cast<double>(threshold), static_cast<double>(threshold)));
    if (!result) return std::unexpected(result.error());
    std::vector<bursts::BurstPhoto> photos;
    TRY(result->for_each([&](const db::Row& r) {
        auto lr_id = r.opt_str(0);
        if (!lr_id) return true;
        bursts::BurstPhoto p;
        p.lr_id = std::move(*lr_id);
        p.catalog = r.str(1);
        p.camera = bursts::camera_key(r.opt_str(2), r.opt_str(3));
        if (auto t = r.opt_text(4)) {
            p.capture_ms = bursts::parse_capture_ms(*t);
            p.subsec = p.capture_ms && bursts::has_subsec(*t);
        }
        p.file_name = std::string(last_component(r.str(5)));
        p.serial = bursts::serial_key(r.opt_str(6));
        p.animal_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.i64(7), 0, UINT32_MAX));
        p.sharpness = static_cast<float>(r.f64(8, 0.0));
        p.excluded = r.boolean(9);
        p.cover = r.boolean(10);
        photos.push_back(std::move(p));
        return true;
    }));

    // The catalogs' own facts win over what the database stored.
    for (const auto& cat : catalogs) {
        const bool used = std::ranges::any_of(photos, [&](const auto& p) { return p.catalog == cat.name; });
        if (!used) continue;
        auto facts = read_lrcat_facts(cat.path);
        if (!facts) continue;
        for (auto& p : photos) {
            if (p.catalog != cat.name) continue;
            const auto it = facts->find(p.lr_id);
            if (it == facts->end()) continue;
            const auto& f = it->second;
            if (f.capture_time)
                if (auto ms = bursts::parse_capture_ms(*f.capture_time)) {
                    p.capture_ms = ms;
                    p.subsec = bursts::has_subsec(*f.capture_time);
                }
            if (f.model) p.camera = bursts::camera_key(std::nullopt, f.model);
            if (f.serial) p.serial = f.serial;
            if (f.file_name) p.file_name = *f.file_name;
            if (f.stack_id) p.native_key = f.stack_id;
            p.native_position = f.position;
        }
    }

    StackIndex index;
    index.stacks = bursts::group(photos, gap_ms);
    std::size_t members = 0;
    for (const auto& st : index.stacks) members += st.members.size();
    index.by_member.reserve(members);
    for (std::size_t i = 0; i < index.stacks.size(); ++i)
        for (const auto& m : index.stacks[i].members) index.by_member.emplace(m, i);
    index.catalog_of.reserve(photos.size());
    index.animal_count_of.reserve(photos.size());
    for (auto& p : photos) {
        index.animal_count_of.emplace(p.lr_id, p.animal_count);
        index.catalog_of.emplace(std::move(p.lr_id), std::move(p.catalog));
    }
    return index;
}

void mark_meta_rev(db::Connection& conn, std::string_view catalog) {
    best_effort(dm::set_setting(conn, fmt::format("meta_rev:{}", catalog), std::to_string(kCurrentMetaRev)),
                fmt::format("source scan {}: metadata revision not stored", catalog));
}

bool stacks_intro_due(db::Connection& conn, bool enabled) {
    if (!enabled) return false;
    if (!dm::get_setting(conn, "stacks_enabled", "").empty()) return false;
    return dm::get_setting(conn, "stacks_intro_seen", "") != "1";
}

std::map<std::string, StackFollow, std::less<>> expand_with(const StackIndex& index,
                                                             std::vector<std::string>& lr_ids) {
    std::map<std::string, StackFollow, std::less<>> marks;
    const std::set<std::string, std::less<>> given(lr_ids.begin(), lr_ids.end());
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
            auto [it, fresh] = marks.try_emplace(m, StackFollow::SameCount);
            if (fresh) added.push_back(m);
            // Differing counts, or exactly one unknown: the decision stays put.
            if (count_of(m) != own) it->second = StackFollow::OtherCount;
        }
    }
    lr_ids.insert(lr_ids.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return marks;
}

}  // namespace quillo_core::stacks
