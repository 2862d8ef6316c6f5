/*
 * Turns a host's declaration into a catalog row and, when a Vantor UUID comes with it, an entry in
 * that row's JSON array of links. The paths of the known catalogs are probed first; then the
 * writer is locked and the declaration resolves to an existing source, a new one or a refusal.
 * Row, link and journal entry share one transaction, so a failure on the way returns before the
 * commit. `link_source` runs the same link step alone, for a source that already exists.
 */
#include "app/api/declared_sources.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "app/api/api_error.h"
#include "app/http/extract.h"
#include "app/runtime/journal.h"
#include "core/sources/path_text.h"
#include "core/store/catalogs.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;
namespace db = quillo_core::db;
namespace store = quillo_core::store;

namespace {

constexpr std::string_view kVantor = "vantor";

// Non-objects, missing keys and non-string values compare as unequal, so stored array elements of
// odd shape can be tested too. The `is_string` test has to come before `get_ref`, which throws on
// a type mismatch.
bool is_text_equal(const json& obj, std::string_view key, std::string_view want) {
    if (!obj.is_object()) return false;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The stored array, or an empty one for a NULL column or text that is not
// a JSON array; a failed read is an error, never an empty list, so that a
// write built on it cannot drop the links the source has.
quillo_core::Result<std::vector<json>> read_links(db::Connection& conn, std::string_view name) {
    const auto text = TRY(store::links_text(conn, name));
    std::vector<json> out;
    if (!text) return out;
    // The `false` turns parse exceptions off: malformed text comes back as a discarded value,
    // which the next test catches.
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return out;
    for (auto& e : parsed) out.push_back(std::move(e));
    return out;
}

// The first element for (app, source_uuid): the one an upsert rewrites.
std::vector<json>::iterator link_for(std::vector<json>& links, std::string_view app, std::string_view source_uuid) {
    return std::find_if(links.begin(), links.end(), [&](const json& e) {
        return is_text_equal(e, "app", app) && is_text_equal(e, "sourceUuid", source_uuid);
    });
}

// A path the declaration may store: absolute and free of control characters.
bool usable_path(const std::optional<std::string>& path) {
    if (!path) return true;  // absence is the resolution's to judge
    if (quillo_core::path_text::control_char_refusal("catalog_path", *path)) return false;
    const std::string_view trimmed = quillo_core::taxonomy::trim_unicode(*path);
    // Trimming serves this test only: "  /photos" passes, "photos/a" fails, and a blank path
    // passes just as an absent one does.
    return trimmed.empty() || trimmed.front() == '/';
}

}  // namespace

std::string_view host_kind_name(HostKind kind) {
    switch (kind) {
        case HostKind::lightroom: return "lightroom";
        case HostKind::folder: return "folder";
        case HostKind::apple: return "apple";
        case HostKind::vantor: return "vantor";
    }
    // Reached only by a value that matches no case above.
    return "folder";
}

quillo_core::Result<DeclareBody> decode_declare_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct DeclareBody", extract::detail::json_kind(body));
    DeclareBody out;
    const auto kind = TRY(extract::field<std::string>(body, "kind"));
    // The match is exact, so "Folder" is refused, and an unknown kind ends the decoding before the
    // remaining fields are read.
    if (kind == "lightroom") out.kind = HostKind::lightroom;
    else if (kind == "folder") out.kind = HostKind::folder;
    else if (kind == "apple") out.kind = HostKind::apple;
    else if (kind == "vantor") out.kind = HostKind::vantor;
    else
        return quillo_core::fail("kind: unknown variant `{}`, expected one of `lightroom`, `folder`, `apple`, `vantor`",
                                 kind);
    out.catalog_path = TRY(extract::optional_field<std::string>(body, "catalog_path"));
    out.vantor_source_uuid = TRY(extract::optional_field<std::string>(body, "vantor_source_uuid"));
    out.label = TRY(extract::optional_field<std::string>(body, "label")).value_or("");
    return out;
}

quillo_core::Result<LinkSourceBody> decode_link_source_body(const json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct LinkSourceBody", extract::detail::json_kind(body));
    LinkSourceBody out;
    out.app = TRY(extract::optional_field<std::string>(body, "app")).value_or(std::string(kVantor));
    // Blankness is not tested here; `link_source` does that once it has found the source.
    out.source_uuid = TRY(extract::field<std::string>(body, "source_uuid"));
    out.label = TRY(extract::optional_field<std::string>(body, "label")).value_or("");
    return out;
}

// A failed read looks like an empty list here. `declare` and `settled_declaration` therefore ask
// the store directly, since they must tell the two apart.
std::vector<KnownCatalog> known_catalogs(db::Connection& conn) {
    return store::known_catalogs(conn).value_or(std::vector<KnownCatalog>{});
}

// For display only: a failed read shows as no links, so a write must start from `read_links`
// instead.
std::vector<json> links_of(db::Connection& conn, std::string_view name) {
    return read_links(conn, name).value_or(std::vector<json>{});
}

// Rewrites the whole array with this link added or replaced. The result is true when something was
// written and false when the link already stood with this label. Inside a caller's transaction
// nothing is committed here, so after an error the caller must leave its transaction uncommitted.
quillo_core::Result<bool> upsert_link(db::Connection& writer, quillo_core::sync::Signal& journal_writes,
                                      std::string_view name, std::string_view app, std::string_view source_uuid,
                                      std::string_view label) {
    std::optional<db::Transaction> own;
    // `declare` arrives with a transaction open and `link_source` without one; only in the second
    // case does this function begin, and later commit, its own.
    if (!writer.in_transaction()) own.emplace(TRY(db::Transaction::begin(writer)));
    std::vector<json> links = TRY(read_links(writer, name));
    const json link{{"app", app}, {"label", label}, {"sourceUuid", source_uuid}};
    if (auto it = link_for(links, app, source_uuid); it != links.end()) {
        // An unchanged label returns before the store and the journal are touched, so a host that
        // repeats its declaration adds no journal rows.
        if (is_text_equal(*it, "label", label)) return false;
        *it = link;
    } else {
        links.push_back(link);
    }
    if (!TRY(store::store_links(writer, name, json(links).dump())))
        return quillo_core::fail("no source named {}", name);
    // The journal row belongs to the same transaction as the array, so a link is not committed
    // without the change entry that announces it.
    if (!journal::insert(writer, journal_writes, std::nullopt, std::string(name), journal::ChangeKind::catalog_linked,
                         std::nullopt, link))
        return quillo_core::fail("the journal row of the link was not appended");
    if (own) TRY_CTX("commit the link", own->commit());
    return true;
}

namespace {

// Shared by `settled_declaration` and `declare`, so that both judge a declaration by the same
// rules.
quillo_core::vantor_link::DeclaredSource resolve(const std::vector<KnownCatalog>& catalogs, const DeclareBody& body,
                                                 const std::function<bool(std::string_view)>& path_exists) {
    return quillo_core::vantor_link::resolve_declared(
        catalogs, {body.kind, body.label, body.catalog_path, body.vantor_source_uuid}, path_exists);
}

// For the other kinds `catalog_path` is neither checked nor stored: a new row gets an empty path.
bool declares_path(HostKind kind) { return kind == HostKind::lightroom || kind == HostKind::folder; }

}  // namespace

// Tells, without writing, whether `declare` would find nothing to change, and returns the source's
// name if so. An empty result covers a refusal, a new source, a link to write and a failed read
// alike, so it must not be taken for an error.
std::optional<std::string> settled_declaration(db::Connection& conn, const DeclareBody& body,
                                               const std::function<bool(std::string_view)>& path_exists) {
    using quillo_core::vantor_link::DeclaredSource;
    if (declares_path(body.kind) && !usable_path(body.catalog_path)) return std::nullopt;
    auto catalogs = store::known_catalogs(conn);
    if (!catalogs) return std::nullopt;
    const DeclaredSource resolved = resolve(*catalogs, body, path_exists);
    const auto* existing = std::get_if<DeclaredSource::Existing>(&resolved.outcome);
    if (!existing) return std::nullopt;
    // The same condition guards the link step in `declare`. With a UUID given, a stored label "A"
    // against a declared "B" is not settled, because `declare` would rewrite that link.
    if (body.vantor_source_uuid && !body.vantor_source_uuid->empty()) {
        auto links = read_links(conn, existing->name);
        if (!links) return std::nullopt;
        const auto it = link_for(*links, kVantor, *body.vantor_source_uuid);
        if (it == links->end() || !is_text_equal(*it, "label", body.label)) return std::nullopt;
    }
    return existing->name;
}

// Finds or creates the source, then links it. The catalog list is read inside the transaction that
// inserts the row, so the decision and the write rest on the same state.
std::expected<Declared, DeclareRefusal> declare(db::Connection& writer, quillo_core::sync::Signal& journal_writes,
                                                const DeclareBody& body,
                                                const std::function<bool(std::string_view)>& path_exists) {
    using quillo_core::vantor_link::DeclaredSource;
    const bool with_path = declares_path(body.kind);
    // This code also answers a path that is present but relative or holds control characters.
    if (with_path && !usable_path(body.catalog_path)) return std::unexpected(DeclareRefusal{"path_required"});
    auto tx = db::Transaction::begin(writer);
    if (!tx) return std::unexpected(DeclareRefusal{"insert_failed"});
    // A listing that failed would make every declaration a new source.
    auto catalogs = store::known_catalogs(writer);
    if (!catalogs) return std::unexpected(DeclareRefusal{"insert_failed"});
    const DeclaredSource resolved = resolve(*catalogs, body, path_exists);
    if (const auto* refused = std::get_if<DeclaredSource::Rejected>(&resolved.outcome))
        return std::unexpected(DeclareRefusal{refused->code});
    Declared out;
    if (const auto* fresh = std::get_if<DeclaredSource::New>(&resolved.outcome)) {
        store::NewDeclaredSource row;
        row.name = fresh->name;
        row.path = with_path ? body.catalog_path.value_or("") : "";
        row.kind = std::string(host_kind_name(body.kind));
        if (body.kind == HostKind::apple) row.provider_ref = "system";
        if (body.kind == HostKind::vantor)
            row.provider_ref = quillo_core::vantor_link::vantor_provider_ref(body.vantor_source_uuid.value_or(""));
        // Folder sources are the one kind stored with `scan_armed` off.
        row.scan_armed = body.kind != HostKind::folder;
        if (auto r = store::insert_declared_source(writer, row); !r) {
            quillo_core::applog::durable(fmt::format("declare source: {}", r.error().to_string()));
            return std::unexpected(DeclareRefusal{"insert_failed"});
        }
        out = {fresh->name, true};
    } else {
        // Refusals and new sources are handled above; `std::get` would throw on an alternative
        // other than `Existing`.
        out = {std::get<DeclaredSource::Existing>(resolved.outcome).name, false};
    }
    if (body.vantor_source_uuid && !body.vantor_source_uuid->empty()) {
        if (auto r = upsert_link(writer, journal_writes, out.name, kVantor, *body.vantor_source_uuid, body.label); !r) {
            quillo_core::applog::durable(fmt::format("declare source: link: {}", r.error().to_string()));
            // For a new source the uncommitted row is lost along with its link, so the whole
            // declaration counts as not inserted. For an existing source only the link failed,
            // which the flag reports in place of a code.
            return std::unexpected(out.created ? DeclareRefusal{"insert_failed"} : DeclareRefusal{"", true});
        }
    }
    if (auto r = tx->commit(); !r) {
        quillo_core::applog::durable(fmt::format("declare source: {}", r.error().to_string()));
        return std::unexpected(out.created ? DeclareRefusal{"insert_failed"} : DeclareRefusal{"", true});
    }
    return out;
}

// Takes a snapshot of which known catalog paths exist; later calls read the map and do not touch
// the disk. With "/a" on disk and "/b" gone, "/a" gives true and "/b" false, while an unlisted
// "/c" gives false even if it exists.
std::function<bool(std::string_view)> catalog_paths_on_disk(quillo_core::db::ReadPool& readers) {
    auto present = std::make_shared<std::map<std::string, bool, std::less<>>>();
    {
        auto r = readers.lock();
        for (const auto& c : known_catalogs(*r))
            if (c.path) present->emplace(*c.path, false);
    }
    // The reader was released with the block above, so a slow volume does not keep it occupied. A
    // probe that ends in an error counts as absent.
    for (auto& [path, there] : *present) {
        std::error_code ec;
        there = std::filesystem::exists(std::filesystem::path(quillo_core::path_text::path_bytes(path)), ec) && !ec;
    }
    // Copies of the returned function share one map through the pointer, which also keeps it alive
    // after this call returns.
    return [present](std::string_view path) {
        const auto it = present->find(path);
        return it != present->end() && it->second;
    };
}

Response declare_source(const ApiContext& ctx, const DeclareBody& body) {
    // The paths are probed before the writer is taken: a slow disk must not
    // hold every other write up.
    const auto present = catalog_paths_on_disk(*ctx.read_pool);
    auto w = ctx.writer->lock();
    auto result = declare(*w, *ctx.journal_writes, body, present);
    if (!result) {
        if (result.error().links_not_stored) return errors::reply(errors::links_not_stored);
        return api_error_details(400, result.error().code, errors::kDeclarationIncomplete);
    }
    return Response::json(json{{"created", result->created}, {"id", result->name}, {"kind", host_kind_name(body.kind)}});
}

Response link_source(const ApiContext& ctx, std::string_view id, const LinkSourceBody& body) {
    auto w = ctx.writer->lock();
    const auto exists = store::catalog_exists(*w, id);
    // A failed lookup gets the same reply as an unknown id.
    if (!exists || !*exists) return errors::reply(errors::source_not_found);
    if (quillo_core::taxonomy::trim_unicode(body.source_uuid).empty()) return errors::reply(errors::source_uuid_required);
    const auto changed = upsert_link(*w, *ctx.journal_writes, id, body.app, body.source_uuid, body.label);
    if (!changed) {
        quillo_core::applog::durable(fmt::format("source links of {}: {}", id, changed.error().to_string()));
        return errors::reply(errors::links_not_stored);
    }
    // The writer is still locked, so the links listed are those left by this call. Sending the
    // same link twice gives `changed` true, then false, with the same list.
    return Response::json(json{{"changed", *changed}, {"id", id}, {"links", links_of(*w, id)}});
}

}  // namespace quillo_tauri::server::v1
