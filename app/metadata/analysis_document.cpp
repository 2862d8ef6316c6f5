/*
 * Builds a photo's analysis document in two stages: the rows are loaded on the caller's
 * connection, then joined with the installation id, the program version and the model identities.
 * The caller lets go of the writer between the two, because the second stage may lock it itself.
 */
#include "app/metadata/analysis_document.h"

#include <mutex>

#include "app/metadata/route_metadata.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/share/install_id.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace kw = quillo_core::keywords;

std::optional<AnalysisFromDb> load_analysis_from_db(quillo_core::db::Connection& conn, const MetadataContext& ctx,
                                                    std::string_view lr_id) {
    return kw::load_analysis_rows(conn, lr_id, ctx.naming->name_language.get());
}

std::optional<std::string> install_id_of(const MetadataContext& ctx) {
    if (auto id = read_ahead_install_id()) return id;
    {
        // The inner block gives the reader back before the writer is waited for, so no pooled
        // connection is held during that wait.
        auto r = ctx.read_pool->lock();
        if (auto id = quillo_core::share::stored_install_id(*r)) return id;
    }
    auto w = ctx.writer->lock();
    auto id = quillo_core::share::install_id(*w);
    if (!id) {
        quillo_core::applog::durable("[quillo] no installation id: " + id.error().to_string());
        return std::nullopt;
    }
    return *id;
}

quillo_core::analysis_block::AnalysisDoc analysis_doc_from_parts(const MetadataContext& ctx, std::string_view lr_id,
                                                                 const quillo_core::metadata_sync::PhotoFacts& facts,
                                                                 const AnalysisFromDb& data) {
    // The writer is taken (for the id) before the taxonomy, never inside it.
    kw::AnalysisAuthor author;
    // Other code, such as the lineage resync, locks the writer and then the taxonomy; the opposite
    // order here could deadlock with it.
    author.install_id = install_id_of(ctx);
    author.app_version = QUILLO_VERSION;
    if (ctx.detector_slot) {
        std::lock_guard lock(ctx.detector_slot->mu);
        author.detector_model = ctx.detector_slot->identity;
    }
    if (ctx.species) author.species_model = ctx.species->identity.get();

    std::lock_guard lock(ctx.taxonomy->mu);
    // Null when no taxonomy is loaded. The pointer leads into the slot, so the lock must last
    // until the document is built.
    auto* db = ctx.taxonomy->db ? &*ctx.taxonomy->db : nullptr;
    return kw::analysis_doc_from_parts(db, lr_id, facts, data, author);
}

}  // namespace quillo_tauri::server
