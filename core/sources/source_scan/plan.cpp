/*
 * Compares the photos known for a folder source with the files a walk found, and sorts the
 * differences into lists to ingest, refresh, move or retire. Both planners look a file up by path
 * first and by inode second, and claim a known photo when they match it, so that one photo is not
 * given to two files; what stays unclaimed is retired. The other steps work around that: one thins
 * out RAW and JPEG pairs in a walk, one takes photos under unreadable folders off the retire list,
 * and one hands already stored independent photos over to the source instead of ingesting them
 * again.
 */
#include "core/sources/source_scan/plan.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/decode/image_source.h"
#include "core/sources/source.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/text/text.h"

namespace quillo_core::source_scan {

namespace {

// A negative column value wraps around here, and the signed casts in sidecar_sig_of turn it back:
// -1 is still written as "-1".
std::uint64_t u64_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Recognises a file under a new path. Inode numbers can be reused, so size and modification time
// have to agree as well.
struct StatKey {
    std::uint64_t ino, size, mtime;
    bool operator==(const StatKey&) const = default;
};
struct StatKeyHash {
    std::size_t operator()(const StatKey& k) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(k.ino);
        // Mixing in shifts of the running hash makes the order of the fields count, so swapped
        // size and mtime values do not simply cancel out.
        h ^= std::hash<std::uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::uint64_t>{}(k.mtime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// Spreads every input bit over the result. FlatIndex picks a slot from the low bits, and inodes
// that differ mainly in their high bits would otherwise crowd into the same slots.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// An index must be filled and searched with the same hash; the precomputed path hashes in
// KnownTables therefore go through this function on both sides.
std::uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }
std::uint64_t hash_of(std::uint64_t v) { return mix64(v); }

// Runs `fn(begin, end)` over [0, n) cut into a few ranges, each on its own
// thread; a list too short to be worth a thread stays on the caller's.
// The ranges do not overlap, so `fn` may write the slots of its own range.
template <class Fn>
void parallel_ranges(std::size_t n, const Fn& fn) {
    constexpr std::size_t kMinRange = 8192;
    constexpr unsigned kMaxThreads = 8;
    // hardware_concurrency may give 0, hence the lower bound of 1. Fewer than 16384 entries give
    // at most one part and stay on the caller's thread.
    const std::size_t parts =
        std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads), n / kMinRange);
    if (parts <= 1) {
        fn(std::size_t{0}, n);
        return;
    }
    // Rounded up, so the last range takes the shorter rest: 20001 entries in 2 parts give a step
    // of 10001 and the ranges [0, 10001) and [10001, 20001).
    const std::size_t step = (n + parts - 1) / parts;
    // One slot per range, so threads can store a failure without a lock. An exception that left a
    // thread's function would end the process.
    std::vector<std::exception_ptr> errors(parts);
    std::vector<std::thread> threads;
    threads.reserve(parts - 1);
    std::size_t next = step;  // the first range not handed to a thread
    for (std::size_t p = 1; p < parts; ++p, next += step) {
        const std::size_t b = p * step, e = std::min(n, b + step);
        try {
            threads.emplace_back([&fn, &errors, p, b, e] {
                try {
                    fn(b, e);
                } catch (...) {
                    errors[p] = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the caller does the rest
        }
    }
    // A failure on this thread is held back too: leaving before the joins would destroy joinable
    // threads, which ends the process.
    try {
        fn(std::size_t{0}, step);
        // If a thread could not be started, next still points at the start of its range, because
        // the break skips the increment. After a complete loop it is at or past n.
        if (next < n) fn(next, n);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    // The threads use fn and errors from this stack frame, so all must have ended before anything
    // is rethrown. Of several failures, the one of the lowest range is reported.
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// An open-addressing index from a key to a position in a list, built once
// and read many times: far fewer cache misses than node-based hash tables
// on the hundred thousand rows of a large source. When two positions have
// the same key, the later one wins.
template <class Key>
class FlatIndex {
public:
    // Marks an empty slot, so a list must be short enough that no real position reaches this
    // value.
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // `key_at(i)` gives the key of position i; positions for which
    // `include(i)` is false are left out.
    template <class KeyAt, class Include>
    void build(std::size_t n, const KeyAt& key_at, const Include& include) {
        build_hashed(n, key_at, include, [&](std::size_t i) { return hash_of(key_at(i)); });
    }

    // The same with the hash of position i given by `hash_at(i)`.
    template <class KeyAt, class Include, class HashAt>
    void build_hashed(std::size_t n, const KeyAt& key_at, const Include& include, const HashAt& hash_at) {
        // A power of two lets mask_ replace a division, and at least twice n leaves half the slots
        // empty, so a probe is sure to meet an empty one. For n = 10 the size doubles from 16 to
        // 32 and the mask is 31.
        std::size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (!include(i)) continue;
            const Key k = key_at(i);
            // Has to equal hash_of(k), because find searches with that value.
            const std::uint64_t h = hash_at(i);
            for (std::size_t p = h & mask_;; p = (p + 1) & mask_) {
                Slot& slot = slots_[p];
                if (slot.pos == kNone) {
                    slot = Slot{h, static_cast<std::uint32_t>(i)};
                    break;
                }
                // The stored hash is compared first, which spares most reads of the key in the
                // list. Different keys with one hash are told apart by the key and take separate
                // slots.
                if (slot.hash == h && key_at(slot.pos) == k) {
                    slot.pos = static_cast<std::uint32_t>(i);
                    break;
                }
            }
        }
        built_ = true;
    }

    bool built() const { return built_; }

    template <class KeyAt>
    std::uint32_t find(const Key& k, const KeyAt& key_at) const {
        return find_hashed(k, hash_of(k), key_at);
    }

    // Reads only: several threads may look up at once.
    template <class KeyAt>
    std::uint32_t find_hashed(const Key& k, std::uint64_t h, const KeyAt& key_at) const {
        // An index not built yet has no slots to probe.
        if (slots_.empty()) return kNone;
        for (std::size_t p = h & mask_;; p = (p + 1) & mask_) {
            const Slot& slot = slots_[p];
            // Nothing is ever removed, so an empty slot proves that the key was not stored.
            if (slot.pos == kNone) return kNone;
            if (slot.hash == h && key_at(slot.pos) == k) return slot.pos;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t pos = kNone;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    bool built_ = false;
};

// The tables both planners start from: the known photos by path and by
// inode (the later in the list wins a tie), and which of them are claimed.
// The inode table is built on first use: an unchanged rescan never needs it.
class KnownTables {
public:
    // Keeps a reference to the list and gives out pointers into it, so the list must outlive this
    // object and must not change meanwhile.
    explicit KnownTables(const std::vector<KnownFile>& known) : known_(known), claimed_(known.size(), 0) {
        // Hashing the paths is most of the work of the table: it is spread
        // over threads, the table itself filled on this one.
        std::vector<std::uint64_t> hashes(known.size());
        parallel_ranges(known.size(), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) hashes[i] = hash_of(std::string_view(known[i].path));
        });
        by_path_.build_hashed(known.size(), path_at(), [](std::size_t) { return true; },
                              [&](std::size_t i) { return hashes[i]; });
    }

    // The known photo at each walked path (none: null), looked up on a few
    // threads at once.
    std::vector<const KnownFile*> at_paths(const std::vector<ScannedFile>& walked) const {
        // Entry i belongs to walked[i]; the threads write separate entries and only read the
        // index.
        std::vector<const KnownFile*> out(walked.size());
        parallel_ranges(walked.size(), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                const std::string_view p = walked[i].path;
                out[i] = ptr(by_path_.find_hashed(p, hash_of(p), path_at()));
            }
        });
        return out;
    }

    // Inode 0 stands for an unknown one and matches nothing. The first call may build the table,
    // so unlike at_paths this is not for several threads at once.
    const KnownFile* with_ino(std::uint64_t ino) {
        if (ino == 0) return nullptr;
        if (!by_ino_.built()) by_ino_.build(known_.size(), ino_at(), [&](std::size_t i) { return known_[i].ino != 0; });
        return ptr(by_ino_.find(ino, ino_at()));
    }

    // The reference must be to an element of the list itself: index_of works out the position from
    // its address, which a copy would not have.
    bool is_claimed(const KnownFile& k) const { return claimed_[index_of(k)] != 0; }
    void claim(const KnownFile& k) { claimed_[index_of(k)] = 1; }

    std::vector<std::string> unclaimed() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < known_.size(); ++i)
            if (claimed_[i] == 0) out.push_back(known_[i].lr_id);
        return out;
    }

private:
    struct PathAt {
        const std::vector<KnownFile>* known;
        std::string_view operator()(std::size_t i) const { return (*known)[i].path; }
    };
    struct InoAt {
        const std::vector<KnownFile>* known;
        std::uint64_t operator()(std::size_t i) const { return (*known)[i].ino; }
    };
    PathAt path_at() const { return PathAt{&known_}; }
    InoAt ino_at() const { return InoAt{&known_}; }

    const KnownFile* ptr(std::uint32_t pos) const {
        // kNone is the same for both key types, so this serves the path and the inode index alike.
        return pos == FlatIndex<std::string_view>::kNone ? nullptr : &known_[pos];
    }
    std::size_t index_of(const KnownFile& k) const { return static_cast<std::size_t>(&k - known_.data()); }

    const std::vector<KnownFile>& known_;
    std::vector<char> claimed_;
    FlatIndex<std::string_view> by_path_;
    FlatIndex<std::uint64_t> by_ino_;
};

// The non-zero inodes of the walk, collected on first use.
class WalkedInodes {
public:
    explicit WalkedInodes(const std::vector<ScannedFile>& walked) : walked_(walked) {}
    // Sorts the inodes once and then answers by binary search; the walk must not change after the
    // first call.
    bool contains(std::uint64_t ino) {
        if (!built_) {
            inos_.reserve(walked_.size());
            for (const ScannedFile& s : walked_)
                if (s.ino != 0) inos_.push_back(s.ino);
            std::sort(inos_.begin(), inos_.end());
            built_ = true;
        }
        return std::binary_search(inos_.begin(), inos_.end(), ino);
    }

private:
    const std::vector<ScannedFile>& walked_;
    std::vector<std::uint64_t> inos_;
    bool built_ = false;
};

// With no signature stored, a photo counts as unchanged only while it has no sidecar. A stored
// "absent" likewise equals the signature of a missing sidecar.
bool xmp_unchanged(const KnownFile& k, const ScannedFile& s) {
    if (k.sidecar_sig) return *k.sidecar_sig == sidecar_sig_of(s.sidecar);
    return !s.sidecar.has_value();
}

// Text before the last "/" (the parent folder), and the file name after it.
std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
    // "/a/b.jpg" gives "/a" and "b.jpg"; "b.jpg" alone gives an empty parent.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The stem and the final extension of a file name (a leading dot does not
// start an extension).
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
    // "a.tar.gz" gives "a.tar" and "gz", while ".hidden" has no extension. "photo." gives an empty
    // one, which callers cannot tell from none.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::string_view()};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

// Reads by position, so the query must select lr_id, path, mtime, size, inode, sidecar signature,
// dop signature and the pending flag in this order. Both signatures may be NULL.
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

// Signatures are compared as text, so the format must stay equal to what is stored. An mtime of
// 1700 and a size of 512 give "1700:512", which cannot be confused with "absent".
std::string sidecar_sig_of(const std::optional<SidecarStat>& stat) {
    if (!stat) return "absent";
    return fmt::format("{}:{}", static_cast<std::int64_t>(stat->mtime), static_cast<std::int64_t>(stat->size));
}

std::string sidecar_sig_of(const std::optional<FileStat>& stat) {
    if (!stat) return "absent";
    return sidecar_sig_of(std::optional<SidecarStat>(SidecarStat{stat->mtime, stat->size}));
}

// A bare std::nullopt would fit both optional overloads equally well and not compile without this
// one.
std::string sidecar_sig_of(std::nullopt_t) { return "absent"; }

// The identifier is made from the path and the stat values of this walk, so it suits a file
// without a known photo; matched files keep the lr_id they have.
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

// A pending photo counts as changed whatever its signature says. With no signature stored, only a
// dop file that is there now is a change.
bool dop_changed(const KnownFile& k, const ScannedFile& s) {
    if (k.dxo_pending) return true;
    if (!k.dop_sig) return s.dop.has_value();
    return *k.dop_sig != sidecar_sig_of(s.dop);
}

// Identity comes from the known photo, everything else from the walk. An inode the walk could not
// tell is filled from the known one, so a refresh does not lose it.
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

// Takes the walk by value so that its files can be moved into the result. In a group with no known
// file the RAWs stay and the JPEGs are set aside; once a file is known, the known ones stay and
// the new ones are set aside, whichever type they are. Files without a partner pass through.
CollapsedWalk collapse_raw_jpeg_pairs(const std::vector<KnownFile>& known, std::vector<ScannedFile> walked) {
    // Candidates: every RAW and JPEG with the hash of its group key (parent
    // folder text, fully lower-cased stem). Sorting the hashes brings each
    // group together without a hash table over the whole walk; only runs of
    // two or more are looked at closely.
    struct Candidate {
        std::uint64_t hash;
        std::uint32_t index;
        bool raw;
    };
    std::vector<Candidate> cands;
    cands.reserve(walked.size());
    // The group key of a file; empty when it is neither a RAW nor a JPEG.
    const auto group_key = [&](std::size_t i, std::string& key, bool& raw) {
        // The caller reuses one string for many files, so an earlier key must not survive the
        // early returns.
        key.clear();
        const auto [parent, name] = split_parent(walked[i].path);
        const auto [stem, ext_raw] = split_ext(name);
        if (ext_raw.empty()) return;
        const std::string ext = taxonomy::ascii_lower(ext_raw);
        const bool jpeg = ext == "jpg" || ext == "jpeg";
        raw = !jpeg && image_source::is_raw_ext(ext);
        if (!jpeg && !raw) return;
        key.append(parent);
        // Separates folder from stem and also keeps the key of a real candidate from being empty,
        // which is how callers recognise one.
        key.push_back('\0');
        key += taxonomy::unicode_lower(stem);
    };
    // The keys are made and hashed on a few threads, each into its own
    // slots; files that are neither RAW nor JPEG keep an empty slot.
    constexpr std::uint32_t kNoCandidate = 0xFFFFFFFFu;
    std::vector<Candidate> slots(walked.size(), Candidate{0, kNoCandidate, false});
    parallel_ranges(walked.size(), [&](std::size_t b, std::size_t e) {
        std::string key;
        for (std::size_t i = b; i < e; ++i) {
            bool raw = false;
            group_key(i, key, raw);
            if (!key.empty()) slots[i] = Candidate{hash_of(std::string_view(key)), static_cast<std::uint32_t>(i), raw};
        }
    });
    for (const Candidate& c : slots)
        if (c.index != kNoCandidate) cands.push_back(c);
    // The index breaks ties, so files of one hash stay in walk order and the result does not
    // depend on the sort.
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
    });

    // Known paths and stats, read only when a pair turns up.
    std::optional<std::unordered_set<std::string_view>> known_paths;
    std::unordered_set<StatKey, StatKeyHash> known_stats;
    // The second test catches a known photo that was moved or renamed: its path is new, but inode,
    // size and mtime still agree.
    const auto is_known = [&](const ScannedFile& f) {
        if (!known_paths) {
            known_paths.emplace();
            known_paths->reserve(known.size());
            for (const KnownFile& k : known) {
                known_paths->insert(k.path);
                if (k.ino != 0) known_stats.insert(StatKey{k.ino, k.size, k.mtime});
            }
        }
        return known_paths->contains(f.path) ||
               (f.ino != 0 && known_stats.contains(StatKey{f.ino, f.size, f.mtime}));
    };

    CollapsedWalk out;
    std::vector<char> aside(walked.size(), 0);
    bool any_aside = false;
    const auto smallest = [&](const std::vector<std::uint32_t>& idx) {
        // Picks by path rather than by position, so the choice does not depend on the order of the
        // walk.
        return *std::min_element(idx.begin(), idx.end(),
                                 [&](std::uint32_t a, std::uint32_t b) { return walked[a].path < walked[b].path; });
    };
    const auto handle_group = [&](const std::vector<std::uint32_t>& raws, const std::vector<std::uint32_t>& jpegs) {
        if (raws.empty() || jpegs.empty()) return;
        bool some_known = false;
        for (const auto* list : {&raws, &jpegs})
            for (std::uint32_t i : *list) some_known = some_known || is_known(walked[i]);
        if (!some_known) {
            for (std::uint32_t j : jpegs) aside[j] = 1;
            // One fallback per group, stored under its smallest RAW path: RAWs "/d/a.x" and
            // "/d/b.x" with one JPEG leave a single entry at "/d/a.x". The JPEG is copied, because
            // walked is still needed for later groups.
            out.fallbacks.insert_or_assign(walked[smallest(raws)].path, walked[smallest(jpegs)]);
            any_aside = true;
            return;
        }
        // A known file set aside would be missing from the walk, and the planner would then put
        // its photo on the retire list.
        for (const auto* list : {&raws, &jpegs})
            for (std::uint32_t i : *list)
                if (!is_known(walked[i])) aside[i] = 1, any_aside = true;
    };

    for (std::size_t run = 0; run < cands.size();) {
        std::size_t end = run + 1;
        while (end < cands.size() && cands[end].hash == cands[run].hash) ++end;
        // A single file cannot be a pair, so its key need not be built again.
        if (end - run >= 2) {
            // Exact groups within the run (a shared hash does not make a group).
            std::vector<std::string> keys(end - run);
            for (std::size_t c = run; c < end; ++c) {
                bool raw = false;
                group_key(cands[c].index, keys[c - run], raw);
            }
            std::vector<bool> done(end - run, false);
            // Compares each key with the later ones of the run; done keeps a file from entering
            // two groups. Runs are normally as short as one group.
            for (std::size_t a = run; a < end; ++a) {
                if (done[a - run]) continue;
                std::vector<std::uint32_t> raws, jpegs;
                for (std::size_t b = a; b < end; ++b) {
                    if (done[b - run] || keys[b - run] != keys[a - run]) continue;
                    done[b - run] = true;
                    (cands[b].raw ? raws : jpegs).push_back(cands[b].index);
                }
                handle_group(raws, jpegs);
            }
        }
        run = end;
    }

    if (!any_aside) {
        out.files = std::move(walked);
        return out;
    }
    // Moving the files out comes last, since the grouping above reads their paths. Their order is
    // kept.
    out.files.reserve(walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i)
        if (aside[i] == 0) out.files.push_back(std::move(walked[i]));
    return out;
}

// Goes through the walk once and puts each file into the first case that fits: known at this path,
// moved here, or new. A claim takes a photo out of the running for later files, so the order of
// the walk can decide between two that match it.
ScanPlan plan_scan(const std::vector<KnownFile>& known, const std::vector<ScannedFile>& walked) {
    KnownTables t(known);
    WalkedInodes walked_inos(walked);
    const std::vector<const KnownFile*> at_path = t.at_paths(walked);

    ScanPlan plan;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const ScannedFile& s = walked[i];
        // Suppose photo A was at "/a" with inode 10, and now "/a" has inode 11 with another size
        // while "/b" has inode 10. Then "/a" is not taken for an edited A but ingested, and "/b"
        // is recorded as the move of A, which keeps its identifier.
        if (const KnownFile* k = at_path[i]) {
            const bool same = k->mtime == s.mtime && k->size == s.size;
            // The known file lives on elsewhere and this path now holds another file.
            const bool replaced = !same && k->ino != 0 && s.ino != 0 && s.ino != k->ino && walked_inos.contains(k->ino);
            // The photo may be claimed already, when an earlier file in the walk matched it by
            // inode.
            if (!replaced && !t.is_claimed(*k)) {
                t.claim(*k);
                if (!same) {
                    plan.refresh.push_back(refresh_of(*k, s, true));
                } else if (!xmp_unchanged(*k, s) || dop_changed(*k, s)) {
                    plan.refresh.push_back(refresh_of(*k, s, false));
                } else {
                    ++plan.unchanged;
                    // The photo was stored without an inode; adding it now lets a later scan
                    // recognise a move.
                    if (k->ino == 0 && s.ino != 0) plan.ino_backfill.emplace_back(k->lr_id, s.ino);
                }
                continue;
            }
        }
        // The inode alone is not enough, as it may have been reused: a file with another size or
        // mtime is treated as new.
        if (const KnownFile* k = t.with_ino(s.ino);
            k != nullptr && k->size == s.size && k->mtime == s.mtime && !t.is_claimed(*k)) {
            t.claim(*k);
            plan.moves.push_back(MoveItem{k->lr_id, s.path, s.rel_dir, s.mtime, s.size, s.ino});
            continue;
        }
        plan.ingest.push_back(ingest_of(s));
    }
    // Complete only after the whole walk, because any file in it may still claim a photo.
    plan.retire = t.unclaimed();
    return plan;
}

// Puts every walked file on the ingest list, changed or not, but under its known identifier where
// one matches. Unlike plan_scan it accepts an inode match without comparing size and mtime, and it
// leaves the refresh and move lists empty.
ScanPlan plan_rescan_full(const std::vector<KnownFile>& known, const std::vector<ScannedFile>& walked) {
    KnownTables t(known);
    const std::vector<const KnownFile*> at_path = t.at_paths(walked);
    ScanPlan plan;
    plan.ingest.reserve(walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const ScannedFile& s = walked[i];
        const KnownFile* k = at_path[i];
        // A claimed photo is dropped here and again after the inode lookup, so no identifier
        // appears twice through a match.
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
    plan.retire = t.unclaimed();
    return plan;
}

std::size_t hold_unreadable_retires(ScanPlan& plan, const std::vector<KnownFile>& known,
                                    const std::vector<UnreadablePath>& unreadable) {
    if (unreadable.empty() || plan.retire.empty()) return 0;
    std::unordered_set<std::string_view> roots;
    for (const UnreadablePath& u : unreadable) {
        // Trailing separators go, because held looks up prefixes that end before one: "/v/a/" is
        // stored as "/v/a". A lone "/" becomes empty and so covers every path that starts with a
        // separator.
        std::string_view p = u.path;
        while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
        roots.insert(p);
    }
    // Tests the path and each of its parent folders. An unreadable "/v/a" holds "/v/a/x.jpg" but
    // not "/v/ab/x.jpg", since prefixes are cut only at separators.
    const auto held = [&](std::string_view path) {
        if (path.empty()) return false;
        if (roots.contains(path)) return true;
        for (std::size_t i = 0; i < path.size(); ++i)
            if ((path[i] == '/' || path[i] == '\\') && roots.contains(path.substr(0, i))) return true;
        return false;
    };
    std::unordered_set<std::string_view> held_ids;
    for (const KnownFile& k : known)
        if (held(k.path)) held_ids.insert(k.lr_id);
    if (held_ids.empty()) return 0;
    // held_ids also contains photos that were not about to be retired, so the result is counted
    // from the change in the list.
    const std::size_t before = plan.retire.size();
    std::erase_if(plan.retire, [&](const std::string& id) { return held_ids.contains(id); });
    return before - plan.retire.size();
}

// Looks for ingest items whose path already belongs to an independent photo and moves that photo's
// row into the source, keeping its lr_id. Adopted items leave the ingest list; adopted is added to
// and refresh appended to, neither is reset.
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
        // handed starts as a failure, so a writer that never runs this callback leaves the item to
        // be ingested normally.
        with_writer([&](db::Connection& conn) {
            // The inner function gives TRY something to return from, so a failed step ends up in
            // handed instead of leaving adopt_dropped.
            handed = [&]() -> Result<> {
                auto tx = TRY(db::Transaction::begin(conn));
                const std::int64_t n = TRY(conn.execute(
                    "UPDATE images SET catalog = ?, rel_dir = ?, file_ino = ?, session_id = ? WHERE lr_id = ?",
                    db::params(source, item.rel_dir, item.ino, session_id, d.lr_id)));
                // Returns before the commit when the row has gone since the list of independent
                // photos was read.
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
            // A failed adoption is no reason to lose the file: it stays on the ingest list.
            kept.push_back(std::move(item));
            continue;
        }
        ++adopted;
        // The content is the one already stored, so no refresh is queued. The result of this
        // update is ignored, as the adoption itself is already committed.
        if (d.mtime == item.mtime && d.size == item.size) {
            with_writer([&](db::Connection& conn) {
                (void)conn.execute("UPDATE images SET file_mtime = ?, file_size = ? WHERE lr_id = ?",
                                   db::params(item.mtime, item.size, d.lr_id));
            });
        } else {
            // An ingest item carries no dop details, so the file is looked up and its stat read
            // here; without one the signature becomes "absent".
            std::optional<FileStat> dop_stat;
            if (const auto dop = dop::find_dop(path_text::path_bytes(item.path)))
                dop_stat = file_stat_quick(dop->native());
            // The file changed since it was dropped, so both change flags are set. The sidecar
            // signature is carried over from the stored photo, not read again.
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
    // Replaced only at the end, because the loop moves items out of the old list. The kept ones
    // stay in their order.
    ingest = std::move(kept);
}

}  // namespace quillo_core::source_scan
