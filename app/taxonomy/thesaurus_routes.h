// The keyword thesaurus dialog's routes: GET /thesaurus (the stored
// thesaurus), PUT /thesaurus (save the reviewed leaves) and POST
// /thesaurus/import (a draft from a keyword file or a catalog's keyword
// tree, merged with the stored mappings; an import never writes).
//
// Every answer is 200 with {"ok": true, ...} or {"ok": false, "error": code
// or message}; the work runs on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/taxonomy/taxonomy_context.h"
#include "core/support/error.h"
#include "core/thesaurus/model.h"

namespace quillo_tauri::server::thesaurus {

// The largest keyword file an import reads.
inline constexpr std::size_t kMaxThesaurusFile = 16u * 1024 * 1024;

struct ImportBody {
    std::string source;  // "csv" or "lrcat"
    std::optional<std::string> path;
    std::optional<std::string> catalog;
};

// {"resolved", "manual", "unresolved", "notSpecies", "leaves"}.
nlohmann::json counts(std::span<const quillo_core::thesaurus::MappedLeaf> leaves);

// The bytes of a keyword file: only a regular file of at most
// kMaxThesaurusFile bytes, opened without blocking (a FIFO, a device or a
// folder is refused before anything is read), of a keyword-file kind (a
// text or CSV export, by its name and by the name of the file it opens),
// and lying in none of `refused` (folders or files, followed through
// links).
quillo_core::Result<std::string> read_keyword_file(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> refused = {});

// What an import never reads: the data folder, the support folder (the
// local API token, the secret store) and the configuration file.
std::vector<std::filesystem::path> own_files(const TaxonomyContext& ctx);

nlohmann::json thesaurus_get(const TaxonomyContext& ctx);
nlohmann::json save_leaves(const TaxonomyContext& ctx, std::vector<quillo_core::thesaurus::MappedLeaf> leaves);
// The leaves an import draft's answer carries, from the first: its counts
// say how many the whole draft holds. The draft comes back whole in a save,
// so the bound sits far above any real keyword list (a world list of birds
// is about 11,000 names) and only cuts a catalog built to flood the answer.
inline constexpr std::size_t kDraftFirstPage = 50'000;
// A failure ({"ok": false, ...}), or the draft's answer as a stream of its
// text: only the leaves' keywords are held, each record written out as the
// client takes it.
using DraftAnswer = std::variant<nlohmann::json, std::shared_ptr<BodyStream>>;
DraftAnswer import_draft_reply(const TaxonomyContext& ctx, const ImportBody& body);
// The same answer read whole.
nlohmann::json import_draft(const TaxonomyContext& ctx, const ImportBody& body);

void register_routes(Router& router, const TaxonomyContext& ctx);

}  // namespace quillo_tauri::server::thesaurus
