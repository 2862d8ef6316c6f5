#include "app/taxonomy/thesaurus_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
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

// The first page of a draft: a catalog of hundreds of thousands of leaves
// would make an answer of hundreds of megabytes; the counts give the whole.
json first_page_json(std::span<const MappedLeaf> leaves) {
    return leaves_json(leaves.first(std::min(leaves.size(), kDraftFirstPage)));
}

std::string_view trimmed(std::string_view s) { return quillo_core::taxonomy::trim_unicode(s); }


// The leaves of a catalog's keyword tree, or the error code of the reply.
std::expected<std::vector<th::ThesaurusLeaf>, std::string> read_catalog_thesaurus(const TaxonomyContext& ctx,
                                                                                  const std::string& name) {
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
    th::TreeRepairs repairs;
    auto leaves = th::leaves_from_tree(tree->nodes, tree->synonyms, &repairs);
    if (repairs.cycles > 0)
        quillo_core::applog::durable(fmt::format("[thesaurus] {}: {} keyword parent cycle(s) cut, the first at keyword {}",
                                                 name, repairs.cycles, repairs.first_cut.value_or(0)));
    return leaves;
}

}  // namespace

json counts(std::span<const MappedLeaf> leaves) {
    std::uint64_t resolved = 0, manual = 0, unresolved = 0, not_species = 0;
    for (const auto& l : leaves) switch (l.status) {
            case Status::resolved: ++resolved; break;
            case Status::manual: ++manual; break;
            case Status::unresolved: ++unresolved; break;
            case Status::not_species: ++not_species; break;
        }
    return {{"leaves", leaves.size()},
            {"manual", manual},
            {"notSpecies", not_species},
            {"resolved", resolved},
            {"unresolved", unresolved}};
}

namespace {

// The kinds a keyword export comes in: text (an indented keyword list) or CSV.
bool keyword_file_kind(const fs::path& p) {
    std::string ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".txt" || ext == ".csv";
}

// Whether `file` is `root` or lies inside it (both absolute, without links).
bool within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return quillo_core::fail("{}", std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return quillo_core::fail("{}", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return quillo_core::fail("not a regular file");
    // The file actually opened, whatever links led to it: a link named
    // like an export may point at a secret.
    std::error_code ec;
    const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return quillo_core::fail("cannot tell which file was opened: {}", ec.message());
    if (!keyword_file_kind(opened)) return quillo_core::fail("not a keyword file (a .txt or .csv export)");
    for (const auto& root : refused) {
        std::error_code rec;
        const fs::path real = fs::weakly_canonical(root, rec);
        if (within(opened, rec ? root : real)) return quillo_core::fail("the program's own files are not keyword files");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxThesaurusFile)
        return quillo_core::fail("file larger than {} bytes", kMaxThesaurusFile);
    std::string out;
    out.resize(kMaxThesaurusFile + 1);
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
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
    auto want = [&](const std::optional<std::string>& s) {
        if (s && seen.insert(*s).second) names.push_back(*s);
    };
    for (const auto& l : leaves) {
        want(l.scientific);
        for (const auto& a : l.alternatives) want(a.scientific);
    }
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

json save_leaves(const TaxonomyContext& ctx, std::vector<MappedLeaf> leaves) {
    const std::size_t received = leaves.size();
    std::vector<std::int64_t> ids;
    for (const auto& l : leaves)
        if (l.status == Status::manual && l.node_id) ids.push_back(*l.node_id);
    {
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
            l.path_key = th::path_key(l.segments);
            switch (l.status) {
                case Status::manual: {
                    l.method = th::Method::manual;
                    l.warning.reset();
                    auto it = l.node_id ? found.find(*l.node_id) : found.end();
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
        auto w = ctx.writer->lock();
        if (auto r = store::save_thesaurus(*w, leaves); !r) return failure(r.error().to_string());
    }
    std::size_t mapped = 0;
    for (const auto& l : leaves)
        if ((l.status == Status::resolved || l.status == Status::manual) && l.scientific) ++mapped;
    quillo_core::applog::durable(fmt::format("[thesaurus] saved {} leaves, {} mapped", received, mapped));
    return {{"counts", counts(leaves)}, {"ok", true}, {"saved", received}};
}

json import_draft(const TaxonomyContext& ctx, const ImportBody& body) {
    std::vector<th::ThesaurusLeaf> leaves;
    std::string label;
    if (body.source == "lrcat") {
        if (!body.catalog || trimmed(*body.catalog).empty()) return failure("missing_catalog");
        auto read = read_catalog_thesaurus(ctx, *body.catalog);
        if (!read) return failure(read.error());
        leaves = std::move(*read);
        label = "lrcat:" + *body.catalog;
    } else if (body.source == "csv") {
        if (!body.path || trimmed(*body.path).empty()) return failure("missing_path");
        const fs::path path = *body.path;
        auto bytes = read_keyword_file(path, own_files(ctx));
        if (!bytes) return failure("read: " + bytes.error().to_string());
        const std::string text = th::decode_text(
            {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        auto parsed = th::parse_thesaurus(text);
        if (!parsed) return failure(parsed.error().to_string());
        leaves = std::move(*parsed);
        label = "csv:" + quillo_core::taxonomy::utf8_lossy(path.filename().string());
    } else {
        return failure("unknown_source");
    }
    if (leaves.empty()) return failure(std::string(th::kEmptyThesaurus));

    std::vector<MappedLeaf> stored;
    {
        auto r = ctx.read_pool->lock();
        auto loaded = store::load_thesaurus(*r);
        if (!loaded) return failure(loaded.error().to_string());
        stored = std::move(*loaded);
    }
    std::vector<th::Resolution> resolutions;
    {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return failure("taxonomy_not_ready");
        auto r = th::resolve(leaves, *ctx.taxonomy->db);
        if (!r) return failure(r.error().to_string());
        resolutions = std::move(*r);
    }
    auto merged = th::merge_reimport(stored, th::to_mapped(leaves, resolutions, label));
    quillo_core::applog::durable(fmt::format("[thesaurus] import {}: {} leaves, {} added, {} removed, {} moved, {} manual kept",
                                             label, merged.leaves.size(), merged.stats.added, merged.stats.removed,
                                             merged.stats.moved, merged.stats.kept_manual));
    return {{"counts", counts(merged.leaves)},
            {"firstImport", stored.empty()},
            {"leaves", first_page_json(merged.leaves)},
            {"ok", true},
            {"source", label},
            {"stats", th::to_json(merged.stats)}};
}

namespace {

// Runs a reply on the blocking pool; a failure inside it is an {"ok": false} reply.
Handler json_work(BlockingPool& pool, std::function<json(Request&)> fn) {
    return blocking_handler(pool, [fn = std::move(fn)](Request& req) {
        try {
            return Response::json(fn(req));
        } catch (const std::exception& e) {
            quillo_core::applog::durable(fmt::format("[thesaurus] worker failed: {}", e.what()));
            return Response::json(failure(e.what()));
        }
    });
}

quillo_core::Result<std::vector<MappedLeaf>> decode_save(const json& body) {
    auto arr = TRY(extract::field<json>(body, "leaves"));
    if (!arr.is_array()) return quillo_core::fail("leaves: invalid type: {}, expected a sequence", extract::detail::json_kind(arr));
    std::vector<MappedLeaf> out;
    for (const auto& j : arr) out.push_back(TRY_CTX("leaves", th::mapped_leaf_from_json(j)));
    return out;
}

quillo_core::Result<ImportBody> decode_import(const json& body) {
    ImportBody b;
    b.source = TRY(extract::field<std::string>(body, "source"));
    b.path = TRY(extract::optional_field<std::string>(body, "path"));
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    return b;
}

}  // namespace

void register_routes(Router& router, const TaxonomyContext& ctx) {
    router.get("/thesaurus", json_work(*ctx.blocking, [ctx](Request&) { return thesaurus_get(ctx); }));
    router.put("/thesaurus",
               extract::with_json<std::vector<MappedLeaf>>(
                   decode_save,
                   [ctx](Request& req, std::vector<MappedLeaf> leaves, Responder res) {
                       auto shared = std::make_shared<std::vector<MappedLeaf>>(std::move(leaves));
                       json_work(*ctx.blocking, [ctx, shared](Request&) { return save_leaves(ctx, std::move(*shared)); })(
                           req, std::move(res));
                   }),
               RouteOptions().json());
    router.post("/thesaurus/import",
                extract::with_json<ImportBody>(decode_import,
                                               [ctx](Request& req, ImportBody body, Responder res) {
                                                   json_work(*ctx.blocking, [ctx, body](Request&) {
                                                       return import_draft(ctx, body);
                                                   })(req, std::move(res));
                                               }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::thesaurus
