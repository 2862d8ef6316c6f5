// Species from a Lightroom Classic catalog's keywords: which species each
// photo's keywords name, and the import that validates the boxes still
// waiting for review with those species (or only reports what it would do).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "core/db/gate.h"
#include "core/lightroom/audit.h"
#include "core/lightroom/keyword_species.h"

namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server {

class BlockingPool;
struct TaxonomySlot;
struct SettingsMirrors;

namespace lr_keyword_import {

struct KwImportContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    std::shared_ptr<BlockingPool> blocking;

    KwImportContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, KwImportContext>)
    KwImportContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          taxonomy(s.taxonomy),
          mirrors(s.mirrors),
          journal_writes(s.journal_writes),
          blocking(s.blocking) {}
};

// Examples a report lists.
inline constexpr std::size_t kImportExamples = 10;

// One match per photo of `photos` (photo id -> its keyword paths), from the
// user's thesaurus and the taxonomy; "taxonomy_not_ready" without a loaded
// taxonomy, or the vernacular query's error text. The database work is one
// thesaurus read, one accepted-name look-up per distinct binomial and one
// vernacular query, however many photos and paths there are.
std::expected<std::map<std::string, quillo_core::lrcat::KwMatch>, std::string> match_photos(
    const KwImportContext& ctx, const quillo_core::lrcat::KeywordPaths& photos);

// The report {"ok", "eligible", "withKeywords", "matched", "ambiguous",
// "disagreements", "applied", "examples", "skippedMultiBox",
// "skippedSettled", "skippedHidden"}, or an error code: "unknown_catalog",
// "not_lightroom", "lrcat: ..." (the catalog cannot be read), the
// matcher's error, or a database error's text. With `apply` false nothing
// is written.
std::expected<nlohmann::json, std::string> import_from_keywords(const KwImportContext& ctx, const std::string& catalog,
                                                                bool apply);

struct KwImportBody {
    std::string catalog;
    bool apply = false;
};

// POST /lr-keywords/import.
void handle_lr_keywords_import(const KwImportContext& ctx, Request& req, KwImportBody body, Responder res);

void register_routes(Router& router, const KwImportContext& ctx);

}  // namespace lr_keyword_import
}  // namespace quillo_tauri::server
