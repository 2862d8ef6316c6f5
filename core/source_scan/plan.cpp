/*
 * Compares the photos the database knows with the files a walk found and sorts the differences
 * into lists of work. Both planners start from KnownTables and let a walked file claim a known
 * photo at most once; photos left unclaimed at the end form the retire list.
 * collapse_raw_jpeg_pairs filters a walk, and hold_unreadable_retires shortens the retire list of
 * a finished plan. These steps work on the given lists alone, while adopt_dropped writes to the
 * database and looks for sidecars on disk.
 */
#include "core/source_scan/plan.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/applog.h"
#include "core/image_source.h"
#include "core/source.h"
#include "core/source_scan/dop_locate.h"
#include "core/taxonomy/text.h"

namespace quillo_core::source_scan {

namespace {

// Keeps all 64 bits of a signed database value; sidecar_sig_of casts back, so a stored -1 compares
// equal to itself and prints as "-1".
std::uint64_t u64_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Recognises a file without its path. Size and mtime belong to the key because a file system may
// give a freed inode number to another file.
struct StatKey {
    std::uint64_t ino, size, mtime;
    bool operator==(const StatKey&) const = default;
};
// Each field is mixed into the hash of those before it, so equal numbers in different fields do
// not simply cancel out as they would under a plain XOR.
struct StatKeyHash {
    std::size_t operator()(const StatKey& k) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(k.ino);
        h ^= std::hash<std::uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::uint64_t>{}(k.mtime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// The tables both planners start from: the known photos by path and by
// inode (the later in the list wins a tie), and the identifiers claimed.
struct KnownTables {
    // The keys are views and the values pointers into the list given to the constructor, so that
    // list must outlive the tables and must not be changed or reallocated meanwhile.
    std::unordered_map<std::string_view, const KnownFile*> by_path;
    std::unordered_map<std::uint64_t, const KnownFile*> by_ino;
    std::unordered_set<std::string_view> claimed;

    explicit KnownTables(const std::vector<KnownFile>& known) {
        by_path.reserve(known.size());
        by_ino.reserve(known.size());
        claimed.reserve(known.size());
        for (const KnownFile& k : known) {
            by_path.insert_or_assign(k.path, &k);
            // Inode 0 means that none is recorded. Indexing it would let unrelated photos match
            // each other.
            if (k.ino != 0) by_ino.insert_or_assign(k.ino, &k);
        }
    }

    const KnownFile* at_path(std::string_view path) const {
        const auto it = by_path.find(path);
        return it == by_path.end() ? nullptr : it->second;
    }
    const KnownFile* with_ino(std::uint64_t ino) const {
        if (ino == 0) return nullptr;
        const auto it = by_ino.find(ino);
        return it == by_ino.end() ? nullptr : it->second;
    }
    bool is_claimed(const KnownFile& k) const { return claimed.contains(k.lr_id); }
    // Claims go by lr_id, not by path: once claimed, a photo can be neither matched again nor
    // retired.
    void claim(const KnownFile& k) { claimed.insert(k.lr_id); }

    std::vector<std::string> unclaimed(const std::vector<KnownFile>& known) const {
        std::vector<std::string> out;
        for (const KnownFile& k : known)
            if (!claimed.contains(k.lr_id)) out.push_back(k.lr_id);
        return out;
    }
};

// A photo with no stored signature counts as unchanged while there is no sidecar. A stored
// "absent" gives the same answer through the comparison, since a missing sidecar yields that text.
bool xmp_unchanged(const KnownFile& k, const ScannedFile& s) {
    if (k.sidecar_sig) return *k.sidecar_sig == sidecar_sig_of(s.sidecar);
    return !s.sidecar.has_value();
}

// Text before the last "/" (the parent folder), and the file name after it.
std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The stem and the final extension of a file name (a leading dot does not
// start an extension).
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::string_view()};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A stem of plain ASCII takes the cheap path; one byte at or above 0x80 sends the whole text
// through the Unicode version.
std::string full_lower(std::string_view s) {
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? ascii_lower(s) : taxonomy::unicode_lower(s);
}

}  // namespace

// Columns are read by position: lr_id, path, mtime, size, inode, sidecar signature, dop signature,
// pending flag. A query that feeds this must select them in that order.
KnownFile known_file_of(const db::Row& row) {
    return KnownFile{
        .lr_id = row.str(0),
        .path = row.str(1),
        .sidecar_sig = row.opt_str(5),
        .dop_sig = row.opt_str(6),
        .mtime = u64_of(row.i64(2)),
        .size = u64_of(row.i64(3)),
        .ino = u64_of(row.i64(4)),
        .dxo_pending = row.boolean(7),
    };
}

std::string sidecar_sig_of(const std::optional<SidecarStat>& stat) {
    if (!stat) return "absent";
    // A sidecar with mtime 1700000000 and size 512 gives "1700000000:512". Signatures are compared
    // as text with stored ones, so another format here would make every photo with a sidecar look
    // changed.
    return fmt::format("{}:{}", static_cast<std::int64_t>(stat->mtime), static_cast<std::int64_t>(stat->size));
}

std::string sidecar_sig_of(const std::optional<FileStat>& stat) {
    if (!stat) return "absent";
    return sidecar_sig_of(std::optional<SidecarStat>(SidecarStat{stat->mtime, stat->size}));
}

std::string sidecar_sig_of(std::nullopt_t) { return "absent"; }

IngestItem ingest_of(const ScannedFile& s) {
    return IngestItem{
        .lr_id = source::new_folder_lr_id(s.rel_dir, s.path, s.ino, s.mtime, s.size),
        .path = s.path,
        .rel_dir = s.rel_dir,
        .mtime = s.mtime,
        .size = s.size,
        .ino = s.ino,
    };
}

IngestItem companion_ingest(const ScannedFile& jpeg) { return ingest_of(jpeg); }

// A pending photo counts as changed whatever its sidecar says. Without a stored signature the
// appearance of a sidecar is the change; with one, a removed sidecar shows too, as "absent"
// differs from "mtime:size".
bool dop_changed(const KnownFile& k, const ScannedFile& s) {
    if (k.dxo_pending) return true;
    if (!k.dop_sig) return s.dop.has_value();
    return *k.dop_sig != sidecar_sig_of(s.dop);
}

// Keeps the photo's id but takes path, folder and signatures from the walk. The known inode
// survives when the walk has none, so that a refresh does not lose the means to recognise a later
// move.
RefreshItem refresh_of(const KnownFile& k, const ScannedFile& s, bool file_changed) {
    return RefreshItem{
        .lr_id = k.lr_id,
        .path = s.path,
        .rel_dir = s.rel_dir,
        .sidecar_sig = sidecar_sig_of(s.sidecar),
        .dop_sig = sidecar_sig_of(s.dop),
        .mtime = s.mtime,
        .size = s.size,
        .ino = s.ino != 0 ? s.ino : k.ino,
        .file_changed = file_changed,
        .dop_changed = dop_changed(k, s),
    };
}

// Groups raw and JPEG files by folder and stem and sets aside the surplus half of a pair. In a
// pair new to the library the raws stay and the JPEGs go; once some member is known, the known
// members stay and the others go. Files outside such a pair pass through in walk order.
CollapsedWalk collapse_raw_jpeg_pairs(const std::vector<KnownFile>& known,
                                      const std::vector<ScannedFile>& walked) {
    std::unordered_set<std::string_view> known_paths;
    std::unordered_set<StatKey, StatKeyHash> known_stats;
    known_paths.reserve(known.size());
    for (const KnownFile& k : known) {
        known_paths.insert(k.path);
        if (k.ino != 0) known_stats.insert(StatKey{k.ino, k.size, k.mtime});
    }
    const auto is_known = [&](const ScannedFile& f) {
        // The second test catches a known file that was moved or renamed: its path is new, but
        // inode, size and mtime still agree.
        return known_paths.contains(f.path) ||
               (f.ino != 0 && known_stats.contains(StatKey{f.ino, f.size, f.mtime}));
    };

    struct Group {
        std::vector<std::size_t> raws, jpegs;
    };
    std::unordered_map<std::string, Group> groups;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const auto [parent, name] = split_parent(walked[i].path);
        const auto [stem, ext_raw] = split_ext(name);
        if (ext_raw.empty()) continue;
        const std::string ext = ascii_lower(ext_raw);
        const bool jpeg = ext == "jpg" || ext == "jpeg";
        const bool raw = !jpeg && image_source::is_raw_ext(ext);
        if (!jpeg && !raw) continue;
        std::string key(parent);
        // A NUL cannot occur in a path, so folder and stem cannot run together into the key of
        // another pair.
        key.push_back('\0');
        // Case is folded in the stem but not in the folder: "a/IMG_1" and "a/img_1" share a group,
        // "A/img_1" does not.
        key += full_lower(stem);
        Group& g = groups[std::move(key)];
        (raw ? g.raws : g.jpegs).push_back(i);
    }

    CollapsedWalk out;
    std::vector<bool> aside(walked.size(), false);
    bool any_aside = false;
    // Needs a non-empty list, which the check at the top of the loop below ensures. Choosing by
    // path makes the result independent of the order of the walk.
    const auto smallest = [&](const std::vector<std::size_t>& idx) {
        return *std::min_element(idx.begin(), idx.end(),
                                 [&](std::size_t a, std::size_t b) { return walked[a].path < walked[b].path; });
    };
    for (const auto& [key, g] : groups) {
        if (g.raws.empty() || g.jpegs.empty()) continue;
        const bool some_known = std::any_of(g.raws.begin(), g.raws.end(), [&](std::size_t i) { return is_known(walked[i]); }) ||
                                std::any_of(g.jpegs.begin(), g.jpegs.end(), [&](std::size_t i) { return is_known(walked[i]); });
        if (!some_known) {
            for (std::size_t j : g.jpegs) aside[j] = true;
            // With several raws or JPEGs in one group, one fallback is recorded: the JPEG with the
            // smallest path, under the raw with the smallest path. The other JPEGs are set aside
            // without an entry.
            out.fallbacks.insert_or_assign(walked[smallest(g.raws)].path, walked[smallest(g.jpegs)]);
            any_aside = true;
        } else {
            // A known raw with a known JPEG keeps both, so neither is retired by the collapse. A
            // newcomer beside a known file is left out and gets no fallback entry.
            for (const auto* list : {&g.raws, &g.jpegs})
                for (std::size_t i : *list)
                    if (!is_known(walked[i])) aside[i] = any_aside = true;
        }
    }
    if (!any_aside) {
        out.files = walked;
        return out;
    }
    out.files.reserve(walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i)
        if (!aside[i]) out.files.push_back(walked[i]);
    return out;
}

// Tries for each walked file the known photo at its path, then the one with its inode, and
// otherwise ingests it as new. When two walked files fit the same photo, the earlier in the walk
// gets it.
ScanPlan plan_scan(const std::vector<KnownFile>& known, const std::vector<ScannedFile>& walked) {
    KnownTables t(known);
    // Collected before the main loop because the test for a replaced file must see the whole walk:
    // the known inode may turn up at a later path.
    std::unordered_set<std::uint64_t> walked_inos;
    walked_inos.reserve(walked.size());
    for (const ScannedFile& s : walked)
        if (s.ino != 0) walked_inos.insert(s.ino);

    ScanPlan plan;
    for (const ScannedFile& s : walked) {
        if (const KnownFile* k = t.at_path(s.path)) {
            const bool same = k->mtime == s.mtime && k->size == s.size;
            // The known file lives on elsewhere and this path now holds another file.
            const bool replaced = !same && k->ino != 0 && walked_inos.contains(k->ino) && s.ino != 0 && s.ino != k->ino;
            // Say the photo at a.jpg has inode 5, and the walk finds a changed a.jpg with inode 9
            // and b.jpg with inode 5. Then a.jpg does not claim the photo, and b.jpg can take it
            // below as a move. If inode 5 is nowhere in the walk, as after an editor saved through
            // a new file, a.jpg claims the photo and is refreshed.
            if (!replaced && !t.is_claimed(*k)) {
                t.claim(*k);
                if (!same) {
                    plan.refresh.push_back(refresh_of(*k, s, true));
                } else if (!xmp_unchanged(*k, s) || dop_changed(*k, s)) {
                    // The image itself is the same and just a sidecar differs, hence the false for
                    // file_changed.
                    plan.refresh.push_back(refresh_of(*k, s, false));
                } else {
                    ++plan.unchanged;
                    // Records the inode of an otherwise unchanged photo, since without it a later
                    // move would look like one photo retired and another ingested.
                    if (k->ino == 0 && s.ino != 0) plan.ino_backfill.emplace_back(k->lr_id, s.ino);
                }
                continue;
            }
        }
        // An inode match counts as a move when size and mtime agree too. A file both moved and
        // edited is therefore ingested as new, and its old entry is retired unless another file
        // claims it.
        if (const KnownFile* k = t.with_ino(s.ino);
            k != nullptr && k->size == s.size && k->mtime == s.mtime && !t.is_claimed(*k)) {
            t.claim(*k);
            plan.moves.push_back(MoveItem{k->lr_id, s.path, s.rel_dir, s.mtime, s.size, s.ino});
            continue;
        }
        plan.ingest.push_back(ingest_of(s));
    }
    plan.retire = t.unclaimed(known);
    return plan;
}

// Puts every walked file on the ingest list, known photos under their present id, and leaves the
// refresh and move lists empty. Unlike plan_scan it accepts an inode match without comparing size
// or mtime, so a file moved and edited keeps its id here.
ScanPlan plan_rescan_full(const std::vector<KnownFile>& known, const std::vector<ScannedFile>& walked) {
    KnownTables t(known);
    ScanPlan plan;
    plan.ingest.reserve(walked.size());
    for (const ScannedFile& s : walked) {
        const KnownFile* k = t.at_path(s.path);
        if (k != nullptr && t.is_claimed(*k)) k = nullptr;
        if (k == nullptr) {
            k = t.with_ino(s.ino);
            if (k != nullptr && t.is_claimed(*k)) k = nullptr;
        }
        if (k != nullptr) {
            t.claim(*k);
            plan.ingest.push_back(IngestItem{k->lr_id, s.path, s.rel_dir, s.mtime, s.size, s.ino});
        } else {
            plan.ingest.push_back(ingest_of(s));
        }
    }
    plan.retire = t.unclaimed(known);
    return plan;
}

// Takes photos at or below an unreadable path off the retire list, because their absence from the
// walk does not show that they are gone. Returns how many ids were removed.
std::size_t hold_unreadable_retires(ScanPlan& plan, const std::vector<KnownFile>& known,
                                    const std::vector<UnreadablePath>& unreadable) {
    if (unreadable.empty() || plan.retire.empty()) return 0;
    std::unordered_set<std::string_view> roots;
    for (const UnreadablePath& u : unreadable) {
        // Trailing separators go so that "/p/a/" and "/p/a" are one root. The root "/" becomes the
        // empty text, which the prefix before the first slash of an absolute path matches.
        std::string_view p = u.path;
        while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
        roots.insert(p);
    }
    const auto held = [&](std::string_view path) {
        if (path.empty()) return false;
        if (roots.contains(path)) return true;
        // Tests whole leading folders: for "/p/ab/x.jpg" these are "", "/p" and "/p/ab", so an
        // unreadable "/p/a" does not hold it.
        for (std::size_t i = 0; i < path.size(); ++i)
            if ((path[i] == '/' || path[i] == '\\') && roots.contains(path.substr(0, i))) return true;
        return false;
    };
    std::unordered_set<std::string_view> held_ids;
    for (const KnownFile& k : known)
        if (held(k.path)) held_ids.insert(k.lr_id);
    if (held_ids.empty()) return 0;
    const std::size_t before = plan.retire.size();
    std::erase_if(plan.retire, [&](const std::string& id) { return held_ids.contains(id); });
    return before - plan.retire.size();
}

// Takes over files that are already photos in `independent_by_path`: such a photo keeps its lr_id
// and moves to this source, and its item leaves the ingest list. An item whose takeover fails
// stays on the list.
void adopt_dropped(std::vector<IngestItem>& ingest,
                   const std::unordered_map<std::string, KnownFile>& independent_by_path,
                   const WithWriter& with_writer, const std::string& source,
                   std::optional<std::int64_t> session_id, std::uint64_t& adopted,
                   std::vector<RefreshItem>& refresh) {
    if (independent_by_path.empty()) return;
    std::vector<IngestItem> kept;
    kept.reserve(ingest.size());
    for (IngestItem& item : ingest) {
        const auto it = independent_by_path.find(item.path);
        if (it == independent_by_path.end()) {
            kept.push_back(std::move(item));
            continue;
        }
        const KnownFile& d = it->second;
        // The photo and its boxes move together, out of the drop session:
        // removing that session later must not take a folder photo with it.
        Result<> handed = fail("writer not run");
        // `handed` starts as a failure and is read right after this call, so with_writer must run
        // the callback before it returns; if it does not run it, the item counts as not adopted.
        with_writer([&](db::Connection& conn) {
            // The inner function returns a Result, which the callback itself does not, so a failed
            // step or commit ends up in `handed`.
            handed = [&]() -> Result<> {
                auto tx = TRY(db::Transaction::begin(conn));
                const std::int64_t n = TRY(conn.execute(
                    "UPDATE images SET catalog = ?, rel_dir = ?, file_ino = ?, session_id = ? WHERE lr_id = ?",
                    db::params(source, item.rel_dir, item.ino, session_id, d.lr_id)));
                // No row changed means that the photo was deleted since the map was built; leaving
                // here skips the commit.
                if (n == 0) return fail("photo {} no longer exists", d.lr_id);
                TRY(conn.execute("UPDATE detections SET session_id = ? "
                                 "WHERE image_id IN (SELECT id FROM images WHERE lr_id = ?)",
                                 db::params(session_id, d.lr_id)));
                return tx.commit();
            }();
        });
        if (!handed) {
            applog::durable(fmt::format("source scan {}: dropped file {} not adopted ({})", source, item.path,
                                        handed.error().message()));
            kept.push_back(std::move(item));
            continue;
        }
        ++adopted;
        if (d.mtime == item.mtime && d.size == item.size) {
            with_writer([&](db::Connection& conn) {
                (void)conn.execute("UPDATE images SET file_mtime = ?, file_size = ? WHERE lr_id = ?",
                                   db::params(item.mtime, item.size, d.lr_id));
            });
        } else {
            // An ingest item carries no sidecar data, so the sidecar is looked up on disk now;
            // when there is none, the signature becomes "absent".
            std::optional<FileStat> dop_stat;
            if (const auto dop = find_dop_path(item.path)) dop_stat = file_stat_quick(*dop);
            refresh.push_back(RefreshItem{
                .lr_id = d.lr_id,
                .path = item.path,
                .rel_dir = item.rel_dir,
                .sidecar_sig = d.sidecar_sig.value_or(std::string()),
                .dop_sig = sidecar_sig_of(dop_stat),
                .mtime = item.mtime,
                .size = item.size,
                .ino = item.ino,
                .file_changed = true,
                .dop_changed = true,
            });
        }
    }
    ingest = std::move(kept);
}

}  // namespace quillo_core::source_scan
