#include "app/sources/add.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/batch/import_switches.h"
#include "app/cloud/google_pick.h"
#include "app/cloud/source_add.h"
#include "core/db/gate.h"
#include "app/http/extract.h"
#include "app/photos/apple_source.h"
#include "app/sources/folder_scan.h"
#include "app/sources/catalog_names.h"
#include "app/sources/lookup.h"
#include "app/sources/sources_context.h"
#include "core/support/applog.h"
#include "core/sources/path_text.h"
#include "core/sources/source_scan/walk.h"
#include "core/text/text.h"

namespace quillo_tauri::server::source {

namespace db = quillo_core::db;
namespace ex = quillo_tauri::server::extract;
namespace fs = std::filesystem;
using nlohmann::json;
using quillo_core::applog::durable;

namespace {

json refusal(std::string_view code) { return json{{"ok", false}, {"error", code}}; }

// The folder's canonical path (links and relative parts resolved), or the
// path as given when that fails; as path text, which reads back to the
// exact bytes however the folder is named.
std::string root_of(const std::string& bytes) {
    std::error_code ec;
    fs::path canon = fs::canonical(bytes, ec);
    return quillo_core::path_text::path_text(ec ? bytes : canon.native());
}

// The root's last component, or "Folder" for the file-system root.
std::string wanted_name(const std::string& root) {
    std::string last;
    for (const auto& c : fs::path(root)) {
        auto s = c.native();
        if (!s.empty() && s != "." && s != "/") last = s;
    }
    if (last.empty() || last == "..") return "Folder";
    return last;
}

json add_folder_source(const SourcesContext& state, const std::string& raw_path) {
    // The client sends the path's text form; the folder is looked up by
    // its bytes.
    const std::string path = quillo_core::path_text::path_bytes(quillo_core::taxonomy::trim_unicode(raw_path));
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec)) return refusal("not a directory");
    const std::string root = root_of(path);

    std::string name;
    {
        // One holding covers the look-up, the overlap test and the insert,
        // so two requests for one folder make one source.
        auto w = state.writer->lock();
        auto existing = w->query_str(
            "SELECT name FROM catalogs WHERE path = ? AND COALESCE(kind,'lightroom') = 'folder'", db::params(root));
        if (existing && *existing) {
            name = **existing;
        } else {
            if (auto other = overlapping_folder_source(*w, root))
                return json{{"ok", false}, {"error", "overlapping_source"}, {"conflict", *other}};
            name = dedupe_catalog_name(*w, wanted_name(root));
            if (auto ins = w->execute("INSERT INTO catalogs (name, path, kind) VALUES (?, ?, 'folder')",
                                      db::params(name, root));
                !ins) {
                // Without its row the scan would run for a source that does
                // not exist: say so instead of answering success.
                durable(fmt::format("source add {:?}: not registered ({})", root, ins.error().to_string()));
                return refusal("source_not_saved");
            }
        }
    }

    const std::uint64_t id = queue_folder_scan(state, name, root, false, {});
    return json{{"ok", true}, {"name", name}, {"queued", is_queued(state, id)}};
}

}  // namespace

quillo_core::Result<SourceAddBody> decode_source_add_body(const json& body) {
    SourceAddBody b;
    b.path = TRY(ex::optional_field<std::string>(body, "path"));
    b.kind = TRY(ex::optional_field<std::string>(body, "kind"));
    if (auto albums = TRY(ex::optional_field<json>(body, "albums"))) {
        if (!albums->is_array())
            return quillo_core::fail("albums: invalid type: {}, expected a sequence", ex::detail::json_kind(*albums));
        std::vector<std::string> list;
        for (const auto& a : *albums) {
            if (!a.is_string())
                return quillo_core::fail("albums: invalid type: {}, expected a string", ex::detail::json_kind(a));
            list.push_back(a.get<std::string>());
        }
        b.albums = std::move(list);
    }
    return b;
}

json add_source(const SourcesContext& state, const SourceAddBody& body) {
    const SourceKind kind = SourceKind::from_kind(body.kind.value_or("folder"));
    const auto code = static_cast<SourceKindCode>(static_cast<std::uint8_t>(kind.value));
    // Checked before the path is even looked at.
    if (!import_on(state, code)) return forbidden_source(code);
    switch (kind) {
        case SourceKind::Apple: return apple_photos::add_apple_source_in_chain(state, body.albums, std::nullopt);
        case SourceKind::Google: return google_source::add_google_source(state);
        case SourceKind::LrCloud: return lrcloud_source::add_source(state, body.albums);
        default:
            // Every other kind (a Lightroom catalog, independent files, the
            // sibling application, an unknown word) is added as a folder.
            return add_folder_source(state, body.path.value_or(""));
    }
}

}  // namespace quillo_tauri::server::source
