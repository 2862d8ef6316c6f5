#include "app/bridge/orphans.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/images/thumb_cache.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "core/db/duckdb.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/sources/scan_log.h"
#include "core/sources/source.h"
#include "core/store/catalogs.h"
#include "core/store/source_photos.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;
namespace fs = std::filesystem;
namespace db = quillo_core::db;
using quillo_core::source::SourceKind;

namespace {

// Progress is published every this many files of the file phase.
constexpr std::size_t kFileProgressStep = 32;

constexpr std::string_view kNotReadable = "catalog not readable — open it in Lightroom first";
constexpr std::string_view kUnrelated = "catalog shares no photo with this source — relinked to another catalog?";

std::string_view refusal_text(OrphanRefusal r) {
    return r == OrphanRefusal::unrelated ? kUnrelated : kNotReadable;
}

struct OrphanRemoveBody {
    std::string catalog;
};

quillo_core::Result<OrphanRemoveBody> decode_remove(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected an object", extract::detail::json_kind(body));
    return OrphanRemoveBody{TRY(extract::field<std::string>(body, "catalog"))};
}

void publish(const SourcesContext& state, const std::string& target, std::string_view phase, std::uint64_t done,
             std::uint64_t total) {
    state.gates->removal_progress.with(
        [&](RemovalProgress& p) { p.set(target, std::string(phase), done, total); });
}

void reset_progress(const SourcesContext& state) {
    state.gates->removal_progress.with([](RemovalProgress& p) { p.finish(); });
}

json refused(const std::string& catalog, std::string_view error) {
    return {{"ok", false}, {"catalog", catalog}, {"error", error}};
}

// The photo ids of a catalog file as a set. The ids are read first, their
// bytes packed in one buffer; the open-addressing table over them is built
// once their number is known. Each slot holds the top half of the id's hash
// beside its index, and both building and looking up fetch the slots a few
// ids ahead: 100,000 ids are then a few allocations and far fewer waits on
// memory than a string and a node each.
class IdSet {
public:
    bool empty() const { return ids_.empty(); }

    // False when the set cannot take another id (its indexes are 32-bit):
    // the reader then refuses the file rather than read it short.
    bool add(std::string_view id) {
        if (ids_.size() >= kMaxIds || id.size() > UINT32_MAX) return false;
        ids_.push_back({bytes_.size(), static_cast<std::uint32_t>(id.size())});
        bytes_.append(id);
        return true;
    }

    void build() {
        std::size_t cap = 1024;
        while (cap < ids_.size() * 2) cap *= 2;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
        std::vector<std::uint64_t> hashes(ids_.size());
        for (std::size_t k = 0; k < ids_.size(); ++k) hashes[k] = hash(text(k));
        for (std::size_t k = 0; k < ids_.size(); ++k) {
            if (k + kAhead < ids_.size()) prefetch(hashes[k + kAhead]);
            const std::uint64_t h = hashes[k];
            for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
                std::uint64_t& slot = slots_[at];
                if (slot == 0) {
                    slot = (h & kTagMask) | (k + 1);
                    break;
                }
                if (same(slot, h, text(k))) break;  // a repeated id
            }
        }
    }

    static std::uint64_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

    // Calls `answer(k, held)` for k in 0..n, `held` telling whether the set
    // holds `text_of(k)`, whose `hash` is `hash_of(k)`.
    template <class Text, class Hash, class Answer>
    void contains_hashed(std::size_t n, Text&& text_of, Hash&& hash_of, Answer&& answer) const {
        if (slots_.empty()) {
            for (std::size_t k = 0; k < n; ++k) answer(k, false);
            return;
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kAhead < n) prefetch(hash_of(k + kAhead));
            answer(k, find(text_of(k), hash_of(k)));
        }
    }

private:
    static constexpr std::size_t kAhead = 16;
    static constexpr std::size_t kMaxIds = UINT32_MAX - 1;
    static constexpr std::uint64_t kTagMask = 0xffffffff00000000ull;

    struct Entry {
        std::size_t begin;
        std::uint32_t size;
    };

    std::string_view text(std::size_t k) const { return std::string_view(bytes_).substr(ids_[k].begin, ids_[k].size); }
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
    bool same(std::uint64_t slot, std::uint64_t h, std::string_view id) const {
        return (slot & kTagMask) == (h & kTagMask) && text((slot & ~kTagMask) - 1) == id;
    }

    bool find(std::string_view id, std::uint64_t h) const {
        for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0) return false;
            if (same(slot, h, id)) return true;
        }
    }

    std::string bytes_;
    std::vector<Entry> ids_;
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
};

// Every non-NULL global id of the catalog file. None when stepping stops
// early or an id is not text: a short set would read as photos removed
// from the catalog.
std::optional<IdSet> catalog_photo_ids(sqlite3* file) {
    auto st = quillo_core::lrcat::prepare(file, "SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL");
    if (!st) return std::nullopt;
    IdSet ids;
    const auto read = quillo_core::lrcat::each_row(st->get(), [&](quillo_core::lrcat::Row& r) {
        auto id = r.view_or_null(0);
        return r.ok() && id && ids.add(*id);
    });
    if (!read.complete() || read.skipped > 0) return std::nullopt;
    ids.build();
    return ids;
}

// The stored photos' row ids, `lr_id`s and paths, the texts packed in one
// buffer: they are kept while the catalog file is still being read, so the
// orphans' paths need no second read.
class StoredIds {
public:
    void add(const quillo_core::store::SourcePhotoId& p) {
        // Hashed here, while the catalog file is still being read.
        Entry e{p.image_id, bytes_.size(), p.lr_id.size(), 0, false, IdSet::hash(p.lr_id)};
        bytes_.append(p.lr_id);
        if (p.lr_path) {
            e.path_size = p.lr_path->size();
            e.has_path = true;
            bytes_.append(*p.lr_path);
        }
        entries_.push_back(e);
    }
    std::size_t size() const { return entries_.size(); }
    std::int64_t image_id(std::size_t k) const { return entries_[k].image_id; }
    std::uint64_t hash(std::size_t k) const { return entries_[k].hash; }
    std::string_view text(std::size_t k) const {
        return std::string_view(bytes_).substr(entries_[k].begin, entries_[k].size);
    }
    std::optional<std::string> path(std::size_t k) const {
        const Entry& e = entries_[k];
        if (!e.has_path) return std::nullopt;
        return std::string(std::string_view(bytes_).substr(e.begin + e.size, e.path_size));
    }
private:
    struct Entry {
        std::int64_t image_id;
        std::size_t begin;
        std::size_t size;
        std::size_t path_size;
        bool has_path;
        std::uint64_t hash;
    };
    std::string bytes_;
    std::vector<Entry> entries_;
};

}  // namespace

json Orphan::to_json() const {
    json filename = nullptr;
    if (lr_path) {
        const std::string name = fs::path(*lr_path).filename().string();
        if (!name.empty()) filename = name;
    }
    return {{"lrId", lr_id},
            {"lrPath", lr_path ? json(*lr_path) : json(nullptr)},
            {"filename", std::move(filename)},
            {"detections", detections}};
}

OrphanScan compute_orphans(db::Connection& conn, const std::string& catalog) {
    return compute_orphans(conn, catalog, quillo_core::store::each_source_photo_id);
}

OrphanScan compute_orphans(db::Connection& conn, const std::string& catalog, const StoredIdReader& read_stored) {
    OrphanScan out;
    out.refused = OrphanRefusal::not_readable;
    auto row = quillo_core::store::catalog_row(conn, catalog);
    if (!row || !*row || (*row)->path.empty()) return out;

    // The catalog file's ids are read on a thread of their own while the
    // stored ids are read here: the two reads touch different files and
    // take about as long as each other. What the reader throws leaves the
    // file unread; a throw here joins the reader on the way out.
    std::optional<IdSet> ids;
    std::jthread file_reader([&ids, path = (*row)->path] {
        try {
            if (auto file = quillo_core::lrcat::open_sqlite_immutable(path)) ids = catalog_photo_ids(file->get());
        } catch (const std::exception& e) {
            ids.reset();
            quillo_core::applog::durable(fmt::format("orphans: catalog {} not read ({})", quillo_core::debug_quoted(path),
                                                     e.what()));
        } catch (...) {
            ids.reset();
            quillo_core::applog::durable(fmt::format("orphans: catalog {} not read", quillo_core::debug_quoted(path)));
        }
    });
    StoredIds stored;
    auto read = read_stored(
        conn, catalog, [&](std::span<const quillo_core::store::SourcePhotoId> batch) {
            for (const auto& p : batch) stored.add(p);
        });
    file_reader.join();
    // An empty or partial set would turn the unread photos into orphans.
    if (!ids || ids->empty() || !read) return out;

    // The ids alone first: a source keeps most of its photos, and only the
    // orphans need their path and boxes read.
    std::vector<std::size_t> missing;
    ids->contains_hashed(
        stored.size(), [&](std::size_t k) { return stored.text(k); }, [&](std::size_t k) { return stored.hash(k); },
        [&](std::size_t k, bool held) {
            if (!held) missing.push_back(k);
        });
    if (stored.size() > 0 && missing.size() == stored.size()) {
        out.refused = OrphanRefusal::unrelated;
        return out;
    }
    // In the database's order, as the photos were stored.
    std::sort(missing.begin(), missing.end(),
              [&](std::size_t a, std::size_t b) { return stored.image_id(a) < stored.image_id(b); });
    std::vector<std::int64_t> image_ids;
    image_ids.reserve(missing.size());
    for (std::size_t k : missing) image_ids.push_back(stored.image_id(k));
    auto counts = quillo_core::store::box_counts_of(conn, image_ids);
    if (!counts) return out;
    std::unordered_map<std::int64_t, std::int64_t> boxes(counts->begin(), counts->end());
    out.refused.reset();
    out.orphans.reserve(missing.size());
    for (std::size_t k : missing) {
        const auto n = boxes.find(stored.image_id(k));
        out.orphans.push_back(
            Orphan{std::string(stored.text(k)), stored.path(k), n == boxes.end() ? 0 : n->second});
    }
    return out;
}

quillo_core::Result<RemovedCounts> remove_orphan_rows(db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                                                      const std::vector<std::string>& lr_ids) {
    auto removed = remove_images_by_lr_ids(conn, journal_writes, lr_ids);
    if (!removed) return quillo_core::fail("delete orphan images: {}", removed.error().to_string());
    // Boxes whose photo went some other way go too.
    if (auto strays = conn.execute(
            "DELETE FROM detections WHERE image_id IS NOT NULL AND image_id NOT IN (SELECT id FROM images)")) {
        removed->detections += static_cast<std::uint64_t>(std::max<std::int64_t>(0, *strays));
        if (*strays > 0) quillo_core::best_effort(conn.exec("CHECKPOINT"), "orphan removal: checkpoint");
    } else {
        quillo_core::applog::durable(
            fmt::format("orphan removal: boxes without a photo not cleared ({})", strays.error().to_string()));
    }
    return removed;
}

void remove_orphan_files(const fs::path& thumbnails_dir, const std::vector<std::string>& lr_ids,
                         const std::function<void(std::uint64_t done)>& progress) {
    for (std::size_t i = 0; i < lr_ids.size(); ++i) {
        const std::string key = images::cache_key(lr_ids[i]);
        std::error_code ec;
        fs::remove(images::thumb_path_for(thumbnails_dir, key, false), ec);
        fs::remove(images::thumb_path_for(thumbnails_dir, key, true), ec);
        if (i % kFileProgressStep == 0) progress(i);
    }
}

json handle_orphans(const SourcesContext& state, const std::optional<std::string>& catalog) {
    const std::string name = catalog.value_or(std::string());
    json list = json::array();
    if (name.empty()) return {{"catalog", name}, {"reachable", false}, {"count", 0}, {"orphans", list}};
    OrphanScan scan;
    {
        // A listing needs no writer: the catalog file is read without
        // holding up the program's writes.
        auto r = state.read_pool->lock();
        scan = compute_orphans(*r, name);
    }
    for (const auto& o : scan.orphans) list.push_back(o.to_json());
    return {{"catalog", name}, {"reachable", !scan.refused}, {"count", scan.orphans.size()}, {"orphans", list}};
}

json handle_orphans_remove(const SourcesContext& state, const std::string& catalog) {
    return handle_orphans_remove(state, catalog, quillo_core::store::each_source_photo_id);
}

json handle_orphans_remove(const SourcesContext& state, const std::string& catalog, const StoredIdReader& read_stored) {
    if (catalog.empty()) return {{"ok", false}, {"error", "missing catalog"}};
    const std::string target = "orphans: " + catalog;
    // However the removal ends (an answer, a refusal or a throw), the
    // progress it published stops reading as a removal under way.
    struct ProgressReset {
        const SourcesContext& state;
        bool armed = true;
        void now() {
            if (armed) reset_progress(state);
            armed = false;
        }
        ~ProgressReset() { now(); }
    } progress_reset{state};
    publish(state, target, "database", 0, 0);

    std::vector<std::string> ids;
    RemovedCounts counts;
    std::optional<std::string> failure;
    // A throw (memory running out as the ids are kept) ends the database
    // phase as a failure: the locks are released on the way out and the
    // transaction of the removal, when one was open, is rolled back.
    try {
        auto gate = state.gates->removal_gate.write();
        auto w = state.writer->lock();
        db::Connection& conn = w.conn();
        auto kind = conn.query_str("SELECT COALESCE(kind, 'lightroom') FROM catalogs WHERE name = ?",
                                   db::params(catalog));
        const std::string kind_text = kind && *kind ? **kind : std::string("lightroom");
        if (SourceKind::from_kind(kind_text) != SourceKind::Lightroom) {
            failure = "orphan cleanup applies to Lightroom catalogs only";
        } else {
            OrphanScan scan = compute_orphans(conn, catalog, read_stored);
            if (scan.refused) {
                failure = std::string(refusal_text(*scan.refused));
            } else {
                ids.reserve(scan.orphans.size());
                for (auto& o : scan.orphans) ids.push_back(std::move(o.lr_id));
                auto removed = remove_orphan_rows(conn, *state.journal_writes, ids);
                if (removed)
                    counts = *removed;
                else
                    failure = removed.error().to_string();
            }
        }
    } catch (const std::exception& e) {
        failure = fmt::format("orphan removal failed: {}", e.what());
        quillo_core::applog::durable(fmt::format("orphans of {}: {}", quillo_core::debug_quoted(catalog), *failure));
    } catch (...) {
        failure = std::string("orphan removal failed");
        quillo_core::applog::durable(fmt::format("orphans of {}: {}", quillo_core::debug_quoted(catalog), *failure));
    }
    if (failure) {
        progress_reset.now();
        return refused(catalog, *failure);
    }

    // The cached images go once the locks are released: deleting files
    // must not hold up the other writers. The rows are gone by now, so a
    // throw here leaves the remaining files in place, like files that
    // cannot be deleted, and the answer still tells what was removed.
    const std::uint64_t total = ids.size();
    try {
        publish(state, target, "thumbnails", 0, total);
        remove_orphan_files(state.thumbnails_dir, ids,
                            [&](std::uint64_t done) { publish(state, target, "thumbnails", done, total); });
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("orphan removal of {}: cached images not all removed ({})",
                                                 quillo_core::debug_quoted(catalog), e.what()));
    } catch (...) {
        quillo_core::applog::durable(fmt::format("orphan removal of {}: cached images not all removed",
                                                 quillo_core::debug_quoted(catalog)));
    }
    progress_reset.now();
    quillo_core::applog::write_stderr(fmt::format("[quillo] removed {} orphan(s) from {}: {} detections\n",
                                                  counts.images, quillo_core::debug_quoted(catalog),
                                                  counts.detections));
    state.events->send(UIEvent{UIEvent::DataChanged{}});
    return {{"ok", true}, {"catalog", catalog}, {"images", counts.images}, {"detections", counts.detections}};
}

void register_orphan_routes(Router& router, const SourcesContext& state) {
    router.get("/orphans", blocking_handler(*state.blocking, [state](Request& req) {
                   auto catalog = extract::query_field<std::string>(req, "catalog");
                   if (!catalog) return catalog.error().response();
                   return Response::json(handle_orphans(state, *catalog));
               }));
    router.post("/orphans/remove", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = extract::json_as<OrphanRemoveBody>(req, decode_remove);
                    if (!body) return body.error().response();
                    return Response::json(handle_orphans_remove(state, body->catalog));
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::bridge
