#include "app/classify/rarity.h"
#include "app/classify/lineage_backfill.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/store/detections.h"
#include "core/support/applog.h"
#include "core/recognition/breed/labels.h"
#include "core/review/collections/binomial.h"
#include "core/share/iucn_rarity.h"
#include "core/support/float_cast.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
using quillo_core::taxonomy::trim_ascii;

namespace {

struct Row {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<double> stored;
};

// A box named with a breed other than "wolf" is a domestic dog, which has no
// conservation status of its own.
bool domestic_dog(const std::optional<std::string>& breed, const std::string& name) {
    if (!breed) return false;
    const auto b = trim_ascii(*breed);
    return !b.empty() && b != "wolf" && quillo_core::breed::is_dog(name);
}

// The score as the double that prints as the float's shortest text, so the
// REAL column stores exactly the float.
double score_value(float s) { return quillo_core::float_cast::shortest_double(s); }

// The score of each named species (0 for none, or one without a status);
// nothing without a taxonomy. Takes the slot's lock around the lookup only.
std::optional<std::vector<float>> scores_of(TaxonomySlot& taxonomy, const std::vector<std::optional<std::string>>& names) {
    std::map<std::string, std::string> status;
    {
        std::lock_guard lock(taxonomy.mu);
        if (!taxonomy.db) return std::nullopt;
        std::set<std::string> distinct;
        for (const auto& n : names)
            if (n) distinct.insert(*n);
        const std::vector<std::string> list(distinct.begin(), distinct.end());
        if (auto s = taxonomy.db->iucn_status(list)) status = std::move(*s);
    }
    std::vector<float> scores;
    scores.reserve(names.size());
    for (const auto& n : names) {
        float score = 0.0f;
        if (n) {
            if (auto it = status.find(*n); it != status.end()) score = quillo_core::share::iucn_rarity_score(it->second);
        }
        scores.push_back(score);
    }
    return scores;
}

}  // namespace

std::optional<std::vector<double>> iucn_scores_for_fresh_boxes(TaxonomySlot& taxonomy,
                                                               std::span<const FreshRarityBox> boxes) {
    std::vector<std::optional<std::string>> names;
    names.reserve(boxes.size());
    for (const auto& b : boxes) {
        auto name = quillo_core::collections::binomial("to_review", std::nullopt, b.candidates);
        if (name && domestic_dog(b.breed, *name)) name.reset();
        names.push_back(std::move(name));
    }
    const auto scores = scores_of(taxonomy, names);
    if (!scores) return std::nullopt;
    std::vector<double> out;
    out.reserve(scores->size());
    for (float s : *scores) out.push_back(score_value(s));
    return out;
}

namespace {

// The boxes of these photos as their rarity reads them; empty when a read
// cannot be prepared, and within the caller's transaction nothing more once
// a statement has failed.
std::vector<Row> rarity_rows(db::Connection& conn, std::span<const std::int64_t> image_ids) {
    std::vector<Row> rows;
    for (std::size_t at = 0; at < image_ids.size(); at += kRarityChunk) {
        const auto chunk = image_ids.subspan(at, std::min(kRarityChunk, image_ids.size() - at));
        // One photo (every photo classified) is looked up by the index; a
        // bound list is joined against the whole table.
        const bool one = chunk.size() == 1;
        auto st = conn.prepare(fmt::format(
            "SELECT id, state, validated_species, COALESCE(candidates, '[]'), breed, iucn_rarity_score FROM "
            "detections WHERE {}",
            one ? "image_id = ?" : "image_id IN (SELECT unnest(?))"));
        if (!st) return rows;
        if (one) {
            if (!st->bind_all(db::params(chunk.front()))) continue;
        } else if (!st->bind_all(db::params(db::IntList{{chunk.begin(), chunk.end()}}))) {
            continue;
        }
        auto q = st->execute();
        if (!q) {
            if (conn.in_transaction()) return rows;  // the transaction is aborted: nothing more can run
            continue;
        }
        std::vector<Row> got;
        auto each = q->for_each([&](const db::Row& r) {
            Row row;
            row.id = r.i64(0);
            row.name = quillo_core::collections::binomial(r.str(1), r.opt_str(2), r.str(3, "[]"));
            if (row.name && domestic_dog(r.opt_str(4), *row.name)) row.name.reset();
            row.stored = r.opt_f64(5);
            got.push_back(std::move(row));
            return true;
        });
        if (each) rows.insert(rows.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
    return rows;
}

}  // namespace

std::size_t store_iucn_for_images(db::Connection& conn, TaxonomySlot& taxonomy,
                                  std::span<const std::int64_t> image_ids, const RarityScores* known) {
    std::vector<Row> rows = rarity_rows(conn, image_ids);
    if (rows.empty()) return 0;

    std::vector<std::optional<std::string>> names;
    names.reserve(rows.size());
    for (const auto& r : rows) names.push_back(r.name);
    // Scores already looked up serve without the taxonomy, whose lock a
    // caller holding the writer would otherwise wait for.
    std::optional<std::vector<float>> scores;
    if (known) {
        std::vector<float> from_known;
        from_known.reserve(names.size());
        for (const auto& n : names) {
            if (!n) {
                from_known.push_back(0.0f);
                continue;
            }
            auto it = known->find(*n);
            if (it == known->end()) break;
            from_known.push_back(it->second);
        }
        if (from_known.size() == names.size()) scores = std::move(from_known);
    }
    if (!scores) scores = scores_of(taxonomy, names);
    if (!scores) return 0;

    std::vector<std::pair<std::int64_t, float>> changed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const float score = (*scores)[i];
        if (!rows[i].stored || static_cast<float>(*rows[i].stored) != score) changed.emplace_back(rows[i].id, score);
    }

    for (std::size_t at = 0; at < changed.size(); at += kRarityChunk) {
        const std::size_t n = std::min(kRarityChunk, changed.size() - at);
        std::string sql = "UPDATE detections SET iucn_rarity_score = v.s FROM (VALUES ";
        db::Params p;
        p.reserve(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", (?::BIGINT, ?::DOUBLE)" : "(?::BIGINT, ?::DOUBLE)";
            p.emplace_back(changed[at + i].first);
            p.emplace_back(score_value(changed[at + i].second));
        }
        sql += ") AS v(id, s) WHERE detections.id = v.id";
        if (auto w = conn.execute(sql, p); !w) {
            fmt::print(stderr, "[quillo] iucn: update of {} rows failed: {}\n", n, w.error().to_string());
            if (conn.in_transaction()) break;  // the later chunks would fail the same way
        }
    }
    return rows.size();
}

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

std::optional<IucnBackfill> run_iucn_backfill(db::WriterDb& writer, TaxonomySlot& taxonomy,
                                              const std::function<void(std::size_t done)>& between_photos) {
    {
        std::lock_guard lock(taxonomy.mu);
        if (!taxonomy.db) return std::nullopt;
    }
    quillo_core::Result<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{};
    {
        auto w = writer.lock();
        ids = quillo_core::store::images_with_detections(*w);
    }
    if (!ids) {
        quillo_core::applog::durable("[iucn] recompute: " + ids.error().to_string());
        return std::nullopt;
    }
    IucnBackfill out;
    std::size_t done = 0;
    // The species' scores are looked up with the writer free: the taxonomy
    // is shared with long passes, and a writer held while waiting for it
    // would hold every other write of the program.
    RarityScores known;
    for (const auto image_id : *ids) {
        const std::int64_t one[] = {image_id};
        std::vector<std::optional<std::string>> missing;
        {
            auto w = writer.lock();
            for (auto& r : rarity_rows(*w, one))
                if (r.name && !known.contains(*r.name)) missing.push_back(std::move(r.name));
        }
        if (!missing.empty())
            if (auto scores = scores_of(taxonomy, missing))
                for (std::size_t i = 0; i < missing.size(); ++i) known.emplace(*missing[i], (*scores)[i]);
        std::size_t read = 0;
        {
            auto w = writer.lock();
            read = store_iucn_for_images(*w, taxonomy, one, &known);
        }
        if (read > 0) ++out.images;
        out.detections += static_cast<std::int64_t>(read);
        if (between_photos) between_photos(++done);
    }
    return out;
}

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

std::optional<ValidatedTaxonomyBackfill> run_validated_taxonomy_backfill(db::WriterDb& writer,
                                                                         TaxonomySlot& taxonomy) {
    {
        std::lock_guard lock(taxonomy.mu);
        if (!taxonomy.db) return std::nullopt;
    }
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        auto w = writer.lock();
        auto res = w->query(
            "SELECT id, validated_species FROM detections WHERE state IN ('validated', 'overridden') AND "
            "validated_species IS NOT NULL AND validated_species <> '' AND (validated_taxonomy IS NULL OR "
            "TRY(json_extract_string(validated_taxonomy, '$.species')) IS NULL)");
        if (!res) {
            // A listing that failed is no pass that found nothing: the
            // caller must not mark it done.
            quillo_core::applog::durable("[taxonomie-validee] rattrapage: " + res.error().to_string());
            return std::nullopt;
        }
        auto read = res->for_each([&](const db::Row& r) {
            auto id = r.opt_i64(0);
            auto species = r.opt_str(1);
            if (id && species) rows.emplace_back(*id, std::move(*species));
            return true;
        });
        if (!read) {
            quillo_core::applog::durable("[taxonomie-validee] rattrapage: " + read.error().to_string());
            return std::nullopt;
        }
    }
    ValidatedTaxonomyBackfill out;
    if (rows.empty()) return out;

    std::map<std::string, std::optional<std::string>> lineage;
    for (const auto& [id, species] : rows) lineage.emplace(species, std::nullopt);
    {
        std::lock_guard lock(taxonomy.mu);
        if (!taxonomy.db) return std::nullopt;
        for (auto& [species, json] : lineage) json = taxonomy.db->validated_taxonomy_json(species);
    }
    auto w = writer.lock();
    for (const auto& [id, species] : rows) {
        const auto& json = lineage.at(species);
        if (!json) continue;
        if (auto n = w->execute("UPDATE detections SET validated_taxonomy = ? WHERE id = ?", db::params(*json, id));
            n && *n > 0)
            ++out.detections;
    }
    return out;
}

}  // namespace quillo_tauri::server
