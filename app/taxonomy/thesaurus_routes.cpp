/*
 * Serves the keyword thesaurus: returns the stored leaves, saves edited ones, and drafts an import
 * from a Lightroom catalog or a keyword file. A draft is resolved against the installed taxonomy,
 * merged with the stored manual mappings and streamed to the client, but not stored; storing
 * happens in `save_leaves`. The read connection, the taxonomy slot and the writer are each locked
 * in a scope of their own and released before the next is taken. The routes run this work on the
 * blocking pool and turn failures and exceptions into {"ok": false} replies.
 */
#include "app/taxonomy/thesaurus_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/sources/source.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/keyword_tree.h"
#include "core/store/catalogs.h"
#include "core/store/thesaurus_leaves.h"
#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/text/text.h"
#include "core/thesaurus/merge.h"
#include "core/thesaurus/resolve.h"
#include "core/thesaurus/thesaurus_file.h"

namespace quillo_tauri::server::thesaurus {

namespace th = quillo_core::thesaurus;
namespace store = quillo_core::store;
namespace fs = std::filesystem;
using nlohmann::json;
using th::MappedLeaf;
using th::Status;

namespace {

json failure(std::string error) { return {{"error", std::move(error)}, {"ok", false}}; }

json leaves_json(std::span<const MappedLeaf> leaves) {
    json arr = json::array();
    for (const auto& l : leaves) arr.push_back(th::to_json(l));
    return arr;
}

std::string_view trimmed(std::string_view s) { return quillo_core::taxonomy::trim_unicode(s); }


// The leaves of a catalog's keyword tree, or the error code of the reply.
std::expected<th::LeafPaths, std::string> read_catalog_thesaurus(const TaxonomyContext& ctx, const std::string& name) {
    // The row is moved out of the locked scope, so the read connection is back in the pool before
    // the catalog file is touched, which may take long.
    std::optional<store::CatalogRow> row;
    {
        auto r = ctx.read_pool->lock();
        auto found = store::catalog_row(*r, name);
        if (!found || !*found) return std::unexpected("unknown_catalog");
        row = std::move(**found);
    }
    if (row->path.empty() || !quillo_core::source::is_lightroom_kind(row->kind)) return std::unexpected("not_lightroom");
    const fs::path path = row->path;
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected("catalog_unreachable");

    auto cat = quillo_core::lrcat::open_catalog_live(path);
    if (!cat) {
        // Reading the file as it lies is only sound when no write-ahead log
        // holds changes it would miss.
        if (fs::exists(quillo_core::lrcat::wal_path_of(path), ec)) return std::unexpected("lightroom_open_wal");
        quillo_core::applog::write_stderr(fmt::format("[thesaurus] live open of {} failed ({}), reading the file as it is\n",
                                                      path.string(), cat.error().to_string()));
        cat = quillo_core::lrcat::open_sqlite_immutable(path);
        if (!cat) return std::unexpected("lrcat: " + cat.error().to_string());
    }
    auto tree = quillo_core::lrcat::read_keyword_tree(cat->get());
    if (!tree) return std::unexpected("lrcat: " + tree.error().to_string());
    // Lets go of the catalog as soon as its keywords are read; the steps below work from `tree`
    // alone.
    cat = {};
    th::TreeRepairs repairs;
    auto leaves = th::leaf_paths_from_tree(tree->records, tree->synonyms, &repairs);
    // The records are done with before the leaves are resolved.
    tree = {};
    if (repairs.cycles > 0)
        quillo_core::applog::durable(fmt::format("[thesaurus] {}: {} keyword parent cycle(s) cut, the first at keyword {}",
                                                 name, repairs.cycles, repairs.first_cut.value_or(0)));
    return leaves;
}

// Asks for each status through a callback, so a draft can be counted without building a
// `MappedLeaf` for every leaf, while `counts` reads the statuses from a finished list.
json counts_of(std::size_t leaves, const std::function<Status(std::size_t)>& status_of) {
    std::uint64_t resolved = 0, manual = 0, unresolved = 0, not_species = 0;
    for (std::size_t i = 0; i < leaves; ++i) switch (status_of(i)) {
            case Status::resolved: ++resolved; break;
            case Status::manual: ++manual; break;
            case Status::unresolved: ++unresolved; break;
            case Status::not_species: ++not_species; break;
        }
    return {{"leaves", leaves},
            {"manual", manual},
            {"notSpecies", not_species},
            {"resolved", resolved},
            {"unresolved", unresolved}};
}

// Invalid UTF-8 is replaced instead of making `dump` throw. `DraftReply` measures and writes its
// text through this one function, which keeps the announced size equal to the bytes sent.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An import's draft: its leaves with their ancestors shared, their
// resolutions, and the hand-made mappings the stored thesaurus gives them.
// A leaf's record is spelled out only while its answer is written.
struct Draft {
    // `resolutions` and `merge.carried` are indexed like `leaves`; an entry of `merge.carried` is
    // an index into `stored`, or `kNone` when no manual mapping carries over.
    th::LeafPaths leaves;
    th::Resolutions resolutions;
    std::vector<MappedLeaf> stored;
    th::MergePlan merge;
    std::string label;

    // A carried mapping outranks the taxonomy's resolution: a leaf found unresolved but carried
    // counts as manual. The counts come from here and the records from `leaf`, so a change to one
    // has to be matched in the other.
    Status status(std::size_t i) const {
        return merge.carried[i] != th::MergePlan::kNone ? Status::manual : resolutions[i].status;
    }
    MappedLeaf leaf(std::size_t i) const {
        const auto synonyms = leaves.synonyms(i);
        MappedLeaf m = th::to_mapped_leaf(leaves.segments(i), {synonyms.begin(), synonyms.end()}, resolutions[i], label);
        if (merge.carried[i] != th::MergePlan::kNone) th::carry_manual(m, stored[merge.carried[i]]);
        return m;
    }
};

// The answer of an import, written leaf by leaf as the client takes it: the
// first page of a hostile catalog's draft is a hundred megabytes of text.
// Its bytes are those of the whole answer's compact dump.
class DraftReply final : public BodyStream {
public:
    // Builds each leaf of the first page once only to measure it, then drops the text, so the size
    // is known without holding the page in memory. `next` builds the same leaves again, so the
    // draft must not change in between.
    explicit DraftReply(Draft draft) : draft_(std::move(draft)) {
        // Only the listed leaves are cut to the first page; the counts in the head cover the whole
        // draft.
        page_ = std::min(draft_.leaves.size(), kDraftFirstPage);
        // Keys in byte order: counts, firstImport, leaves, ok, source, stats.
        head_ = "{\"counts\":" +
                json_text(counts_of(draft_.leaves.size(), [&](std::size_t i) { return draft_.status(i); })) +
                ",\"firstImport\":" + (draft_.stored.empty() ? "true" : "false") + ",\"leaves\":[";
        tail_ = "],\"ok\":true,\"source\":" + json_text(draft_.label) +
                ",\"stats\":" + json_text(th::to_json(draft_.merge.stats)) + "}";
        // Adds the commas between leaves: a page of three needs two. The zero case is separate
        // because `page_ - 1` is unsigned and would wrap around.
        size_ = head_.size() + tail_.size() + (page_ == 0 ? 0 : page_ - 1);
        for (std::size_t i = 0; i < page_; ++i) size_ += json_text(th::to_json(draft_.leaf(i))).size();
    }

    std::size_t size() const override { return size_; }

    std::string_view next() override {
        buffer_.clear();
        if (!head_sent_) {
            buffer_ += head_;
            head_sent_ = true;
        }
        // The limit is tested before a record is added, so a record is never split and a piece may
        // run past `kBuffer`. With 65,000 bytes buffered, under the limit of 65,536, a 2,000-byte
        // record still goes in with its comma, giving 67,001.
        for (; next_ < page_ && buffer_.size() < kBuffer; ++next_) {
            if (next_) buffer_ += ',';
            buffer_ += json_text(th::to_json(draft_.leaf(next_)));
        }
        // When the last records have filled the buffer, the tail waits for another call. After it
        // has gone out, a further call returns an empty view.
        if (next_ == page_ && !tail_sent_ && buffer_.size() < kBuffer) {
            buffer_ += tail_;
            tail_sent_ = true;
        }
        // The view points into `buffer_`, which the next call clears, so the caller must be done
        // with a piece before asking for another.
        return buffer_;
    }

private:
    // Pieces are written on the server's network thread: a few dozen
    // records each keeps every call short.
    static constexpr std::size_t kBuffer = 64 << 10;
    Draft draft_;
    std::size_t page_ = 0, size_ = 0, next_ = 0;
    std::string head_, tail_, buffer_;
    bool head_sent_ = false, tail_sent_ = false;
};

// The kinds a keyword export comes in: text (an indented keyword list) or CSV.
bool keyword_file_kind(const fs::path& p) {
    std::string ext = p.extension().string();
    // The cast to unsigned char is required: `std::tolower` is undefined for the negative values
    // that bytes above 127 give where `char` is signed. "Birds.CSV" is thus accepted like
    // "birds.csv".
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".txt" || ext == ".csv";
}

// Whether `file` is `root` or lies inside it (both absolute, without links).
bool within(const fs::path& file, const fs::path& root) {
    // Compares whole components, not text, so "/data/app2/a.txt" is not inside "/data/app". A root
    // written "/data/" ends in an empty component, where the file "/data/a.txt" has "a.txt";
    // without the break below, the two would count as different.
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

json counts(std::span<const MappedLeaf> leaves) {
    return counts_of(leaves.size(), [&](std::size_t i) { return leaves[i].status; });
}

// The paths `read_keyword_file` refuses: a folder stands for everything below it, the
// configuration file for itself. An empty `data_dir` is left out, because an empty root has no
// components and `within` would find every file inside it.
std::vector<fs::path> own_files(const TaxonomyContext& ctx) {
    std::vector<fs::path> out;
    if (!ctx.data_dir.empty()) out.push_back(ctx.data_dir);
    out.push_back(quillo_core::config::app_support_dir());
    if (auto config = quillo_core::config::config_file_path()) out.push_back(*config);
    return out;
}

quillo_core::Result<std::string> read_keyword_file(const fs::path& path, std::span<const fs::path> refused) {
    if (!keyword_file_kind(path)) return quillo_core::fail("not a keyword file (a .txt or .csv export)");
    // Looked at before it is opened, so that opening has no side effect on
    // a device, and again once open, in case the path changed meanwhile.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return quillo_core::fail("{}", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return quillo_core::fail("not a regular file");
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path's place since the
    // `stat`, O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC closes
    // the descriptor in programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return quillo_core::fail("{}", std::strerror(errno));
    // Closes the descriptor on every return below, the failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return quillo_core::fail("{}", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return quillo_core::fail("not a regular file");
    // The file actually opened, whatever links led to it: a link named
    // like an export may point at a secret.
    std::error_code ec;
    // On Linux this link gives the absolute path of the open file with links already followed,
    // which is the form `within` needs. For a file deleted meanwhile the kernel appends "
    // (deleted)", so the extension no longer matches and the file is refused.
    const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return quillo_core::fail("cannot tell which file was opened: {}", ec.message());
    if (!keyword_file_kind(opened)) return quillo_core::fail("not a keyword file (a .txt or .csv export)");
    for (const auto& root : refused) {
        std::error_code rec;
        // The roots may contain links too, so they are resolved before the comparison; a part that
        // does not exist yet is no error. If resolving fails, the root is compared as given and
        // not skipped.
        const fs::path real = fs::weakly_canonical(root, rec);
        if (within(opened, rec ? root : real)) return quillo_core::fail("the program's own files are not keyword files");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxThesaurusFile)
        return quillo_core::fail("file larger than {} bytes", kMaxThesaurusFile);
    std::string out;
    // The buffer has room for one byte more than the limit. A file of exactly the limit ends with
    // `have` equal to it and passes, while a longer one fills the extra byte and is caught after
    // the loop.
    out.resize(kMaxThesaurusFile + 1);
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            // A signal that interrupts the read before any data arrives is no failure; the same
            // read is tried again.
            if (errno == EINTR) continue;
            return quillo_core::fail("{}", std::strerror(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // A file that grew past the limit while it was read is refused too.
    if (have > kMaxThesaurusFile) return quillo_core::fail("file larger than {} bytes", kMaxThesaurusFile);
    out.resize(have);
    return out;
}

// The refreshed node ids go into the reply only; the stored thesaurus keeps its old ones until the
// client saves.
json thesaurus_get(const TaxonomyContext& ctx) {
    std::vector<MappedLeaf> leaves;
    {
        auto r = ctx.read_pool->lock();
        auto loaded = store::load_thesaurus(*r);
        if (!loaded) return failure(loaded.error().to_string());
        leaves = std::move(*loaded);
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    // Collects each scientific name once, whether it comes from a leaf or from one of its
    // alternatives, so that a single look-up serves them all.
    auto want = [&](const std::optional<std::string>& s) {
        if (s && seen.insert(*s).second) names.push_back(*s);
    };
    for (const auto& l : leaves) {
        want(l.scientific);
        for (const auto& a : l.alternatives) want(a.scientific);
    }
    // Without names the taxonomy's mutex is not taken, so an empty thesaurus does not wait behind
    // a long pass that holds it.
    if (!names.empty()) {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (ctx.taxonomy->db) {
            // Ids follow the taxonomy's current nodes; a failed look-up keeps the stored ones.
            if (auto ids = ctx.taxonomy->db->node_ids_for(names)) {
                for (auto& l : leaves) {
                    if (l.scientific)
                        if (auto it = ids->find(*l.scientific); it != ids->end()) l.node_id = it->second;
                    for (auto& a : l.alternatives)
                        if (auto it = ids->find(a.scientific); it != ids->end()) a.node_id = it->second;
                }
            }
        }
    }
    return {{"counts", counts(leaves)}, {"leaves", leaves_json(leaves)}, {"ok", true}};
}

// For a manual leaf the node id decides: name and form are taken from the taxonomy again, whatever
// the client sent with them. A resolved leaf is stored as received apart from its path key.
json save_leaves(const TaxonomyContext& ctx, std::vector<MappedLeaf> leaves) {
    const std::size_t received = leaves.size();
    std::vector<std::int64_t> ids;
    for (const auto& l : leaves)
        if (l.status == Status::manual && l.node_id) ids.push_back(*l.node_id);
    {
        // Deferred, so that a save without manual ids needs neither the lock nor an installed
        // taxonomy. Once taken, it is held through the loop, since checking a form uses the handle
        // again.
        std::unique_lock lock(ctx.taxonomy->mu, std::defer_lock);
        std::map<std::int64_t, quillo_core::thesaurus::ThesaurusCandidate> found;
        if (!ids.empty()) {
            lock.lock();
            if (!ctx.taxonomy->db) return failure("taxonomy_not_ready");
            auto r = ctx.taxonomy->db->thesaurus_species_by_id(ids);
            if (!r) return failure(r.error().to_string());
            found = std::move(*r);
        }
        for (auto& l : leaves) {
            // Computed from the segments, so a key sent by the client has no effect.
            l.path_key = th::path_key(l.segments);
            switch (l.status) {
                case Status::manual: {
                    l.method = th::Method::manual;
                    l.warning.reset();
                    auto it = l.node_id ? found.find(*l.node_id) : found.end();
                    // A manual leaf without an id, or with one the taxonomy does not return, is
                    // still saved as manual but loses id, name and form, and so is not counted as
                    // mapped in the log.
                    if (it == found.end()) {
                        l.node_id.reset();
                        l.scientific.reset();
                        l.form.reset();
                        break;
                    }
                    l.node_id = it->second.node_id;
                    l.scientific = it->second.scientific;
                    std::optional<std::string> form;
                    if (l.form) {
                        const std::string f(trimmed(*l.form));
                        // `db` needs no check here: a hit in `found` means that ids were looked
                        // up, hence that the lock is held and a handle is installed. A blank form,
                        // or one that does not belong to the species, is dropped.
                        if (!f.empty() && ctx.taxonomy->db->is_form_of(f, it->second.scientific))
                            form = quillo_core::taxonomy::normalize_scientific(f);
                    }
                    l.form = std::move(form);
                    break;
                }
                case Status::unresolved:
                case Status::not_species: l.form.reset(); break;
                case Status::resolved: break;
            }
        }
    }
    {
        // The writer is locked only after the taxonomy scope has ended: the lock order forbids
        // taking it while the slot's mutex is held.
        auto w = ctx.writer->lock();
        if (auto r = store::save_thesaurus(*w, leaves); !r) return failure(r.error().to_string());
    }
    std::size_t mapped = 0;
    for (const auto& l : leaves)
        if ((l.status == Status::resolved || l.status == Status::manual) && l.scientific) ++mapped;
    quillo_core::applog::durable(fmt::format("[thesaurus] saved {} leaves, {} mapped", received, mapped));
    return {{"counts", counts(leaves)}, {"ok", true}, {"saved", received}};
}

// The early returns hand back the JSON alternative of the answer. The stream is created last, once
// loading, resolving and merging have succeeded, so those failures can still be reported as an
// ordinary reply.
DraftAnswer import_draft_reply(const TaxonomyContext& ctx, const ImportBody& body) {
    Draft draft;
    if (body.source == "lrcat") {
        if (!body.catalog || trimmed(*body.catalog).empty()) return failure("missing_catalog");
        auto read = read_catalog_thesaurus(ctx, *body.catalog);
        if (!read) return failure(read.error());
        draft.leaves = std::move(*read);
        draft.label = "lrcat:" + *body.catalog;
    } else if (body.source == "csv") {
        if (!body.path || trimmed(*body.path).empty()) return failure("missing_path");
        const fs::path path = *body.path;
        auto bytes = read_keyword_file(path, own_files(ctx));
        if (!bytes) return failure("read: " + bytes.error().to_string());
        const std::string text = th::decode_text(
            {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        auto parsed = th::parse_thesaurus(text);
        if (!parsed) return failure(parsed.error().to_string());
        draft.leaves = th::LeafPaths::of(*parsed);
        // The label takes the file's name without its folder: "/tmp/birds.csv" becomes
        // "csv:birds.csv". The lossy conversion is there because a file name on Linux need not be
        // valid UTF-8.
        draft.label = "csv:" + quillo_core::taxonomy::utf8_lossy(path.filename().string());
    } else {
        return failure("unknown_source");
    }
    if (draft.leaves.size() == 0) return failure(std::string(th::kEmptyThesaurus));

    {
        auto r = ctx.read_pool->lock();
        auto loaded = store::load_thesaurus(*r);
        if (!loaded) return failure(loaded.error().to_string());
        draft.stored = std::move(*loaded);
    }
    {
        // The handle stays locked for the whole resolution, so an install, which takes the same
        // mutex, waits until it is done.
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return failure("taxonomy_not_ready");
        auto r = th::resolve(draft.leaves, *ctx.taxonomy->db);
        if (!r) return failure(r.error().to_string());
        draft.resolutions = std::move(*r);
    }
    // The plan works on indices and asks for keys and names through the callbacks, so no full
    // records are built for it. A leaf with an empty path has no last segment and is given an
    // empty name.
    draft.merge = th::plan_reimport(
        draft.stored, draft.leaves.size(), [&](std::size_t i) { return draft.leaves.path_key(i); },
        [&](std::size_t i) {
            return draft.leaves.length(i) == 0 ? std::string() : th::leaf_name(draft.leaves.last(i));
        });
    const auto& stats = draft.merge.stats;
    quillo_core::applog::durable(fmt::format("[thesaurus] import {}: {} leaves, {} added, {} removed, {} moved, {} manual kept",
                                             draft.label, draft.leaves.size(), stats.added, stats.removed, stats.moved,
                                             stats.kept_manual));
    // `stats` refers into `draft` and must not be used after this move.
    return std::make_shared<DraftReply>(std::move(draft));
}

// Gives the same answer as one JSON value by draining the stream and parsing it, so the whole text
// is in memory at once, unlike on the streamed route.
json import_draft(const TaxonomyContext& ctx, const ImportBody& body) {
    auto answer = import_draft_reply(ctx, body);
    if (auto* failed = std::get_if<json>(&answer)) return std::move(*failed);
    return json::parse(read_all(*std::get<std::shared_ptr<BodyStream>>(answer)));
}

namespace {

// Runs a reply on the blocking pool; a failure inside it is an {"ok": false} reply.
Handler json_work(BlockingPool& pool, std::function<json(Request&)> fn) {
    // The exception is caught inside the work itself, and its text goes both to the durable log
    // and into the reply.
    return blocking_handler(pool, [fn = std::move(fn)](Request& req) {
        try {
            return Response::json(fn(req));
        } catch (const std::exception& e) {
            quillo_core::applog::durable(fmt::format("[thesaurus] worker failed: {}", e.what()));
            return Response::json(failure(e.what()));
        }
    });
}

// The first leaf that does not decode ends the call with an error, so a list is taken whole or not
// at all. An empty array is valid and reaches `save_leaves` as an empty list.
quillo_core::Result<std::vector<MappedLeaf>> decode_save(const json& body) {
    auto arr = TRY(extract::field<json>(body, "leaves"));
    if (!arr.is_array()) return quillo_core::fail("leaves: invalid type: {}, expected a sequence", extract::detail::json_kind(arr));
    std::vector<MappedLeaf> out;
    for (const auto& j : arr) out.push_back(TRY_CTX("leaves", th::mapped_leaf_from_json(j)));
    return out;
}

// Only `source` is required here. Whether `path` or `catalog` is needed depends on it, and
// `import_draft_reply` checks that, answering with a code such as "missing_path".
quillo_core::Result<ImportBody> decode_import(const json& body) {
    ImportBody b;
    b.source = TRY(extract::field<std::string>(body, "source"));
    b.path = TRY(extract::optional_field<std::string>(body, "path"));
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    return b;
}

}  // namespace

// The handlers capture `ctx` by value; its shared pointers keep the databases, the slot and the
// pool alive for as long as a handler exists.
void register_routes(Router& router, const TaxonomyContext& ctx) {
    router.get("/thesaurus", json_work(*ctx.blocking, [ctx](Request&) { return thesaurus_get(ctx); }));
    router.put("/thesaurus",
               extract::with_json<std::vector<MappedLeaf>>(
                   decode_save,
                   [ctx](Request& req, std::vector<MappedLeaf> leaves, Responder res) {
                       // `std::function` wants a copyable callable, and the lambda's captures are
                       // const inside it. Behind a shared pointer the list is not copied along and
                       // can still be moved out; that leaves it empty, so the work may run only
                       // once per request.
                       auto shared = std::make_shared<std::vector<MappedLeaf>>(std::move(leaves));
                       json_work(*ctx.blocking, [ctx, shared](Request&) { return save_leaves(ctx, std::move(*shared)); })(
                           req, std::move(res));
                   }),
               RouteOptions().json());
    router.post("/thesaurus/import",
                extract::with_json<ImportBody>(decode_import,
                                               [ctx](Request& req, ImportBody body, Responder res) {
                                                   // Does not use `json_work`, because that wraps a
                                                   // JSON value and this answer may be a stream. The
                                                   // try block covers building the draft; the calls to
                                                   // `next` come after the handler has returned and lie
                                                   // outside it.
                                                   blocking_handler(*ctx.blocking, [ctx, body](Request&) {
                                                       try {
                                                           auto answer = import_draft_reply(ctx, body);
                                                           if (auto* failed = std::get_if<json>(&answer))
                                                               return Response::json(*failed);
                                                           Response r;
                                                           r.headers.emplace_back("content-type", "application/json");
                                                           r.stream = std::get<std::shared_ptr<BodyStream>>(std::move(answer));
                                                           return r;
                                                       } catch (const std::exception& e) {
                                                           quillo_core::applog::durable(
                                                               fmt::format("[thesaurus] worker failed: {}", e.what()));
                                                           return Response::json(failure(e.what()));
                                                       }
                                                   })(req, std::move(res));
                                               }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::thesaurus
