/*
 * Turns the keywords of analysed Lightroom photos into species validations of their detection
 * boxes, or only reports what it would validate. A request is decoded, handed to the blocking
 * pool, and runs through reading keywords, matching them to species, sorting photos by their shown
 * boxes, judging each match against the detection's candidates, and writing. Database connections,
 * the catalog and the taxonomy lock are held only for the step that needs them, and results pass
 * between steps as plain values. The writes come last and each commits on its own, so an error
 * returned by an earlier step leaves no box changed.
 */
#include "app/lightroom/lr_keyword_import.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/classify/rarity.h"
#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/current_names.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/keyword_check.h"
#include "core/lightroom/catalog_open.h"
#include "core/sources/source.h"
#include "core/store/catalogs.h"
#include "core/store/keyword_species.h"
#include "core/store/thesaurus_leaves.h"
#include "core/support/applog.h"
#include "core/sync/signal.h"
#include "core/text/text.h"
#include "core/thesaurus/model.h"
#include "core/thesaurus/resolve.h"

namespace quillo_tauri::server::lr_keyword_import {

namespace store = quillo_core::store;
namespace th = quillo_core::thesaurus;
namespace kw = quillo_core::keywords;
namespace lrcat = quillo_core::lrcat;
using lrcat::KwMatch;
using nlohmann::json;

namespace {

// The vernacular table is searched by this trimmed, lower-cased form, so " Robin " and "robin"
// find the same entry.
std::string lowered(std::string_view s) {
    return quillo_core::taxonomy::unicode_lower(quillo_core::taxonomy::trim_unicode(s));
}

// The thesaurus leaves that name a species, by path key; none when the
// thesaurus cannot be read (the keywords are then matched by name only).
std::unordered_map<std::string, std::string> thesaurus_table(quillo_core::db::ReadPool& pool) {
    std::unordered_map<std::string, std::string> out;
    auto r = pool.lock();
    auto leaves = store::load_thesaurus(*r);
    if (!leaves) {
        quillo_core::applog::durable(
            fmt::format("[keywords] thesaurus not read, matching keywords by name only: {}", leaves.error().to_string()));
        return out;
    }
    for (auto& leaf : *leaves) {
        // Leaves in any other status are left out, so their keywords can still match by name but
        // not through the thesaurus.
        if (leaf.status != th::Status::resolved && leaf.status != th::Status::manual) continue;
        if (!leaf.scientific) continue;
        // With two leaves under one path key, emplace keeps the first and ignores the later one.
        out.emplace(leaf.path_key, *leaf.scientific);
    }
    return out;
}

}  // namespace

// Works in two passes: it first gathers every name the keywords could offer and resolves them in
// bulk, then matches each photo against the in-memory tables. The taxonomy lock is thus held for
// the lookups only, not for the matching. A name that is not gathered in the first pass counts as
// unknown in the second, so both have to consider the same levels of a path.
std::expected<std::map<std::string, KwMatch>, std::string> match_photos(const KwImportContext& ctx,
                                                                       const lrcat::KeywordPaths& photos) {
    const auto thesaurus = thesaurus_table(*ctx.read_pool);

    // Only the leaf and the level above it are ever examined.
    std::set<std::string> vernacular_set;
    std::set<std::string> binomials;
    for (const auto& [id, paths] : photos)
        for (const auto& path : paths) {
            // An empty path has no leaf, and n - 1 below would wrap round.
            if (path.empty()) continue;
            const std::size_t n = path.size();
            // For a path of three levels this reads index 2, then index 1; for a path of one level
            // the minimum is 1 and only index 0 is read.
            for (std::size_t k = 0; k < std::min<std::size_t>(n, 2); ++k)
                for (auto& cand : th::name_candidates(path[n - 1 - k])) {
                    // Tested and copied before the move on the next line, which leaves cand
                    // unusable. A name shaped like a binomial goes into both sets.
                    if (th::looks_binomial(cand)) binomials.insert(cand);
                    vernacular_set.insert(std::move(cand));
                }
        }

    std::unordered_map<std::string, std::optional<std::string>> binomial_table;
    std::map<std::string, std::vector<std::string>> vernacular_table;
    {
        std::lock_guard lock(ctx.taxonomy->mu);
        // Without a taxonomy the whole match is refused, even when the thesaurus alone could have
        // named some species.
        if (!ctx.taxonomy->db) return std::unexpected("taxonomy_not_ready");
        auto& db = *ctx.taxonomy->db;
        for (const auto& b : binomials) {
            auto found = db.by_name_current(b);
            // A failed lookup and an unknown name both become an empty entry, so one bad binomial
            // does not stop the run; a failure of the vernacular query below does.
            binomial_table[b] = found && *found ? std::optional<std::string>((*found)->name) : std::nullopt;
        }
        const std::vector<std::string> list(vernacular_set.begin(), vernacular_set.end());
        auto v = db.species_by_vernacular_exact(list);
        if (!v) return std::unexpected(v.error().to_string());
        vernacular_table = std::move(*v);
    }

    // The three lookups hold references to the local tables, so they must not outlive this
    // function.
    const lrcat::KwLookups lookups{
        [&](std::span<const std::string> path) -> std::optional<std::string> {
            auto it = thesaurus.find(th::path_key(path));
            if (it == thesaurus.end()) return std::nullopt;
            return it->second;
        },
        [&](const std::string& b) -> std::optional<std::string> {
            auto it = binomial_table.find(b);
            return it == binomial_table.end() ? std::nullopt : it->second;
        },
        [&](const std::string& text) -> std::vector<std::string> {
            auto it = vernacular_table.find(lowered(text));
            return it == vernacular_table.end() ? std::vector<std::string>{} : it->second;
        }};
    std::map<std::string, KwMatch> out;
    // Each photo passed in gets an entry, even if its keywords name no species; the import later
    // relies on this when it calls at() with a photo id.
    for (const auto& [id, paths] : photos) out.emplace(id, lrcat::match_species_with(paths, lookups));
    return out;
}

namespace {

// A photo whose single shown box still awaits review. The candidates field is the stored text of
// the detection's list, parsed only if the keywords name one species.
struct Candidate {
    std::string lr_id;
    std::int64_t detection_id = 0;
    std::string candidates;
};

// A match that the detection does not contradict, kept with the keyword behind it so that the
// report can quote it.
struct PlannedWrite {
    std::string lr_id;
    std::string species;
    std::int64_t detection_id = 0;
    std::string keyword;
};

// The validated species text and its taxonomy, looked up before the writer
// is taken (the taxonomy lock never waits behind the writer here).
std::pair<std::string, std::optional<std::string>> validated_text(TaxonomySlot& taxonomy, const std::string& species) {
    // Covers both the name lookup and the taxonomy JSON. A species "Turdus merula" with the common
    // name "Blackbird" gives "Turdus merula (Blackbird)"; with no common name, a blank one or a
    // failed lookup, the text stays the bare species.
    std::lock_guard lock(taxonomy.mu);
    if (!taxonomy.db) return {species, std::nullopt};
    std::string text = species;
    if (auto t = taxonomy.db->by_name(species); t && *t && (*t)->common &&
                                                !quillo_core::taxonomy::trim_unicode(*(*t)->common).empty())
        text = fmt::format("{} ({})", species, *(*t)->common);
    return {text, taxonomy.db->validated_taxonomy_json(text)};
}

// One planned write: the validation and its journal row commit together,
// so the change feed tells every validation; true when the box was
// validated. A box reviewed meanwhile is left alone.
bool apply_write(const KwImportContext& ctx, const PlannedWrite& pw) {
    auto [text, taxonomy_json] = validated_text(*ctx.taxonomy, pw.species);
    auto w = ctx.writer->lock();
    std::int64_t changed = 0;
    {
        auto tx = quillo_core::db::Transaction::begin(*w);
        if (!tx) {
            quillo_core::applog::durable(fmt::format("[keywords] import: box {} not validated: {}", pw.detection_id,
                                                     tx.error().to_string()));
            return false;
        }
        auto n = store::validate_box_from_keywords(*w, pw.detection_id, text, taxonomy_json);
        if (!n) {
            quillo_core::applog::durable(fmt::format("[keywords] import: box {} not validated: {}", pw.detection_id,
                                                     n.error().to_string()));
            return false;
        }
        if (*n != 1) return false;  // reviewed meanwhile: the transaction rolls back
        changed = *n;
        if (!journal::record_change_for_detection(*w, *ctx.journal_writes, pw.detection_id,
                                                  journal::ChangeKind::detections_changed)) {
            quillo_core::applog::durable(
                fmt::format("[keywords] import: box {} not validated: the change journal could not be written",
                            pw.detection_id));
            return false;
        }
        if (auto c = tx->commit(); !c) {
            quillo_core::applog::durable(fmt::format("[keywords] import: box {} not validated: {}", pw.detection_id,
                                                     c.error().to_string()));
            return false;
        }
    }
    // Sent after the commit, so whoever wakes can already read the new journal row.
    ctx.journal_writes->notify_all();
    // The conservation scores follow the new species; a failure leaves the
    // old scores and is logged by the refresh itself.
    if (changed == 1) {
        // The validation is already committed here, so nothing in this block can undo it or change
        // the result returned.
        if (auto image = store::image_of_detection(*w, pw.detection_id); image && *image) {
            const std::int64_t ids[] = {**image};
            store_iucn_for_images(*w, *ctx.taxonomy, ids);
        } else if (!image) {
            quillo_core::applog::durable(fmt::format("[keywords] import: photo of box {} not found for its scores: {}",
                                                     pw.detection_id, image.error().to_string()));
        }
    }
    return true;
}

}  // namespace

// With apply false the steps up to the examples run just the same and applied stays 0, so a
// preview counts what a real run would plan from the same data. Failures come back as short codes
// or the error's text.
std::expected<json, std::string> import_from_keywords(const KwImportContext& ctx, const std::string& catalog,
                                                      bool apply) {
    // 1. The catalog.
    std::optional<store::CatalogRow> row;
    {
        // The connection goes back at the end of this block; later steps, match_photos among them,
        // take their own from the same pool.
        auto r = ctx.read_pool->lock();
        auto found = store::catalog_row(*r, catalog);
        if (!found || !*found) return std::unexpected("unknown_catalog");
        row = std::move(**found);
    }
    if (!quillo_core::source::is_lightroom_kind(row->kind) || row->path.empty()) return std::unexpected("not_lightroom");

    // 2. The threshold in force for the whole run.
    const float threshold = ctx.mirrors->rtdetr_min_confidence.get();

    // 3. The analysed photos and the eligible count.
    std::vector<std::string> photos;
    // Counted from the database alone, whatever the keywords say, so it can exceed the number of
    // photos matched.
    std::int64_t eligible = 0;
    {
        auto r = ctx.read_pool->lock();
        auto ids = store::analysed_lr_ids(*r, catalog);
        if (!ids) return std::unexpected(ids.error().to_string());
        photos = std::move(*ids);
        auto n = store::single_box_to_review_count(*r, catalog, threshold);
        if (!n) return std::unexpected(n.error().to_string());
        eligible = *n;
    }

    // 4. Their keywords, with no database connection held.
    lrcat::KeywordPaths keywords;
    {
        auto cat = lrcat::open_catalog(row->path);
        if (!cat) return std::unexpected("lrcat: " + cat.error().to_string());
        auto paths = lrcat::read_keyword_paths(cat->get(), photos);
        if (!paths) return std::unexpected("lrcat: " + paths.error().to_string());
        keywords = std::move(*paths);
    }

    // 5. The species they name.
    auto matched = match_photos(ctx, keywords);
    if (!matched) return std::unexpected(matched.error());

    // 6. The boxes the interface shows.
    std::map<std::string, std::vector<store::ShownBox>> shown;
    {
        std::vector<std::string> ids;
        ids.reserve(matched->size());
        // Photos without a usable match are included too, since the sorting below looks at the
        // boxes of each one.
        for (const auto& [id, m] : *matched) ids.push_back(id);
        auto r = ctx.read_pool->lock();
        auto boxes = store::shown_boxes(*r, catalog, ids, threshold);
        if (!boxes) return std::unexpected(boxes.error().to_string());
        shown = std::move(*boxes);
    }

    // 7. Sorting, in ascending byte order of the photo ids (the map's order).
    std::int64_t skipped_multi = 0, skipped_settled = 0, skipped_hidden = 0;
    std::vector<Candidate> candidates;
    for (const auto& [id, m] : *matched) {
        // Added to the skip counters as 0 or 1: a photo with two shown boxes raises skipped_multi
        // only if its keywords name exactly one species.
        const bool one = m.kind == KwMatch::Kind::one;
        auto it = shown.find(id);
        // A photo absent from the result has no shown box. The tests on n below must come before
        // any use of it->second, which is invalid in that case.
        const std::size_t n = it == shown.end() ? 0 : it->second.size();
        if (n == 1 && it->second.front().state == "to_review")
            candidates.push_back({id, it->second.front().id, it->second.front().candidates});
        else if (n == 1)
            skipped_settled += one;
        else if (n == 0)
            skipped_hidden += one;
        else
            skipped_multi += one;
    }

    // 8. Candidate lists, and every name the judging compares, resolved once.
    std::unordered_map<std::int64_t, std::vector<kw::Cand>> cands;
    std::vector<std::string> names;
    for (const auto& c : candidates) {
        const auto& m = matched->at(c.lr_id);
        if (m.kind != KwMatch::Kind::one) continue;
        auto list = kw::parse_candidates(c.candidates);
        for (const auto& cand : list) names.push_back(cand.name);
        // The keyword's species is resolved along with the candidates, so that an old and a
        // current name for one species can compare equal.
        names.push_back(kw::binomial_of(m.species));
        cands.emplace(c.detection_id, std::move(list));
    }
    const auto current_map = current_names(*ctx.taxonomy, names);
    const kw::CurrentName current = [&](const std::string& name) {
        auto it = current_map.find(name);
        // A name without an entry stands for itself.
        return it == current_map.end() ? name : it->second;
    };

    // 9. Judging.
    std::int64_t ambiguous = 0, disagreements = 0;
    std::vector<PlannedWrite> planned;
    for (const auto& c : candidates) {
        const auto& m = matched->at(c.lr_id);
        // Ambiguous photos are counted but never written; a photo naming no species is dropped
        // without a count.
        if (m.kind == KwMatch::Kind::several) ++ambiguous;
        if (m.kind != KwMatch::Kind::one) continue;
        // The entry exists because step 8 filled the map under the same one-species condition.
        const auto verdict = kw::judge(m.species, cands[c.detection_id], current);
        if (std::holds_alternative<kw::Contradicted>(verdict)) {
            ++disagreements;
            continue;
        }
        planned.push_back({c.lr_id, m.species, c.detection_id, m.keyword});
    }

    // 10. Examples.
    json examples = json::array();
    // Taken from the plan rather than from the writes, so a preview has examples too; they are the
    // first ones in photo id order.
    for (std::size_t i = 0; i < planned.size() && i < kImportExamples; ++i)
        examples.push_back({{"keyword", planned[i].keyword}, {"lrId", planned[i].lr_id}, {"species", planned[i].species}});

    // 11. Writes, one at a time, so other writers interleave.
    std::int64_t applied = 0;
    if (apply) {
        // Each success adds 1. A box that fails or was reviewed meanwhile adds 0 and the loop goes
        // on, so applied can be lower than matched.
        for (const auto& pw : planned) applied += apply_write(ctx, pw);
        quillo_core::applog::durable(fmt::format(
            "[keywords] I408 import from Lightroom keywords ({}): {} photo(s) confirmed, {} ambiguous, {} contradicted "
            "by the detection",
            catalog, applied, ambiguous, disagreements));
    }

    // Of 10 photos in withKeywords, 2 naming several species, 1 naming none and 1 contradicted
    // leave matched at 6. The skipped photos are not part of withKeywords.
    return json{{"ok", true},
                {"eligible", eligible},
                {"withKeywords", candidates.size()},
                {"matched", planned.size()},
                {"ambiguous", ambiguous},
                {"disagreements", disagreements},
                {"applied", applied},
                {"examples", std::move(examples)},
                {"skippedMultiBox", skipped_multi},
                {"skippedSettled", skipped_settled},
                {"skippedHidden", skipped_hidden}};
}

namespace {

// Errors travel as an ordinary JSON body, so a caller tells them from a report by the ok field.
json failure(std::string error) { return {{"error", std::move(error)}, {"ok", false}}; }

// The catalog is required, while a missing apply means false: a request has to ask for writes
// explicitly.
quillo_core::Result<KwImportBody> decode_body(const json& body) {
    KwImportBody b;
    b.catalog = TRY(extract::field<std::string>(body, "catalog"));
    b.apply = TRY(extract::optional_field<bool>(body, "apply")).value_or(false);
    return b;
}

}  // namespace

void handle_lr_keywords_import(const KwImportContext& ctx, Request& req, KwImportBody body, Responder res) {
    // The context is copied and the body moved into the closure, so the work does not depend on
    // this call's references.
    blocking_handler(*ctx.blocking, [ctx, body = std::move(body)](Request&) {
        try {
            auto report = import_from_keywords(ctx, body.catalog, body.apply);
            return Response::json(report ? std::move(*report) : failure(report.error()));
        } catch (const std::exception& e) {
            // Boxes committed before the exception stay validated, although the reply reports only
            // the failure.
            quillo_core::applog::durable(fmt::format("[keywords] import worker failed: {}", e.what()));
            return Response::json(failure(e.what()));
        }
    })(req, std::move(res));
}

void register_routes(Router& router, const KwImportContext& ctx) {
    router.post("/lr-keywords/import",
                extract::with_json<KwImportBody>(decode_body,
                                                 [ctx](Request& req, KwImportBody body, Responder res) {
                                                     handle_lr_keywords_import(ctx, req, std::move(body),
                                                                               std::move(res));
                                                 }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::lr_keyword_import
