#include "app/classify/rarity.h"
#include "app/classify/lineage_backfill.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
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
    std::int64_t image_id = 0;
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

// The boxes whose ids lie in (after, upto]. Box ids grow with the table, so
// a range of ids reads only the part of the table that holds them (an
// ORDER BY with a LIMIT would read all that follows); none when the read
// failed.
std::optional<std::vector<Row>> rarity_page(db::Connection& conn, std::int64_t after, std::int64_t upto) {
    auto q = conn.query("SELECT image_id, id, state, validated_species, COALESCE(candidates, '[]'), breed, "
                        "iucn_rarity_score FROM detections WHERE id > ? AND id <= ?",
                        db::params(after, upto));
    if (!q) return std::nullopt;
    std::vector<Row> rows;
    auto each = q->for_each([&](const db::Row& r) {
        Row row;
        row.image_id = r.i64(0);
        row.id = r.i64(1);
        row.name = quillo_core::collections::binomial(r.str(2), r.opt_str(3), r.str(4, "[]"));
        if (row.name && domestic_dog(r.opt_str(5), *row.name)) row.name.reset();
        row.stored = r.opt_f64(6);
        rows.push_back(std::move(row));
        return true;
    });
    if (!each) return std::nullopt;
    return rows;
}

// Writes the score of each read box whose stored score differs; the number
// of boxes read, 0 when nothing could be scored.
std::size_t store_rarity_rows(db::Connection& conn, TaxonomySlot& taxonomy, const std::vector<Row>& rows,
                              const RarityScores* known) {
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
        p.reserve(n * 2 + 2);
        std::int64_t lo = changed[at].first, hi = lo;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", (?::BIGINT, ?::DOUBLE)" : "(?::BIGINT, ?::DOUBLE)";
            p.emplace_back(changed[at + i].first);
            p.emplace_back(score_value(changed[at + i].second));
            lo = std::min(lo, changed[at + i].first);
            hi = std::max(hi, changed[at + i].first);
        }
        // The id range lets the scan skip the rest of the table.
        sql += ") AS v(id, s) WHERE detections.id = v.id AND detections.id BETWEEN ? AND ?";
        p.emplace_back(lo);
        p.emplace_back(hi);
        if (auto w = conn.execute(sql, p); !w) {
            fmt::print(stderr, "[quillo] iucn: update of {} rows failed: {}\n", n, w.error().to_string());
            if (conn.in_transaction()) break;  // the later chunks would fail the same way
        }
    }
    return rows.size();
}

}  // namespace

std::size_t store_iucn_for_images(db::Connection& conn, TaxonomySlot& taxonomy,
                                  std::span<const std::int64_t> image_ids, const RarityScores* known) {
    return store_rarity_rows(conn, taxonomy, rarity_rows(conn, image_ids), known);
}

}  // namespace quillo_tauri::server

namespace quillo_tauri::server {

std::optional<IucnBackfill> run_iucn_backfill(db::WriterDb& writer, TaxonomySlot& taxonomy,
                                              const std::function<void(std::size_t done)>& between_groups,
                                              std::size_t boxes_per_hold) {
    {
        std::lock_guard lock(taxonomy.mu);
        if (!taxonomy.db) return std::nullopt;
    }
    const std::size_t per_hold = std::max<std::size_t>(1, boxes_per_hold);
    IucnBackfill out;
    std::set<std::int64_t> photos;
    std::size_t done = 0;
    // The species' scores are looked up with the writer free: the taxonomy
    // is shared with long passes, and a writer held while waiting for it
    // would hold every other write of the program. The boxes go a page at a
    // time in id order, each page read again and written under one short
    // hold, so a box changed between the two holds is scored as it now is;
    // a statement or two per photo took a 200,000-photo library many minutes.
    RarityScores known;
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    {
        auto w = writer.lock();
        auto r = w->query_row("SELECT min(id), max(id) FROM detections");
        if (!r) {
            quillo_core::applog::durable("[iucn] recompute: " + r.error().to_string());
            return std::nullopt;
        }
        if (*r && (*r)->opt_i64(0) && (*r)->opt_i64(1)) span.emplace(*(*r)->opt_i64(0), *(*r)->opt_i64(1));
    }
    if (!span) return out;
    const auto step = static_cast<std::int64_t>(per_hold);
    for (std::int64_t cursor = span->first - 1; cursor < span->second;) {
        const std::int64_t upto = cursor > span->second - step ? span->second : cursor + step;
        std::optional<std::vector<Row>> page;
        {
            auto w = writer.lock();
            page = rarity_page(*w, cursor, upto);
        }
        if (!page) {
            quillo_core::applog::durable("[iucn] recompute: the boxes after " + std::to_string(cursor) +
                                         " could not be read; the rest is left for the next run");
            return std::nullopt;
        }
        std::vector<std::optional<std::string>> missing;
        for (auto& r : *page)
            if (r.name && !known.contains(*r.name)) missing.push_back(std::move(r.name));
        if (!missing.empty())
            if (auto scores = scores_of(taxonomy, missing))
                for (std::size_t i = 0; i < missing.size(); ++i) known.emplace(*missing[i], (*scores)[i]);
        std::optional<std::vector<Row>> rows;
        std::size_t read = 0;
        if (!page->empty()) {
            auto w = writer.lock();
            rows = rarity_page(*w, cursor, upto);
            if (rows) read = store_rarity_rows(*w, taxonomy, *rows, &known);
            if (!rows) {
                quillo_core::applog::durable("[iucn] recompute: the boxes after " + std::to_string(cursor) +
                                             " could not be read again; the rest is left for the next run");
                return std::nullopt;
            }
        }
        if (read > 0)
            for (const auto& r : *rows) photos.insert(r.image_id);
        out.detections += static_cast<std::int64_t>(read);
        cursor = upto;
        if (page->empty()) {
            // A gap in the ids (boxes removed, ids set from outside): go on
            // from the next box there is, not range by empty range.
            auto w = writer.lock();
            auto next = w->query_row("SELECT min(id) FROM detections WHERE id > ?", db::params(cursor));
            if (!next) {
                quillo_core::applog::durable("[iucn] recompute: " + next.error().to_string());
                return std::nullopt;
            }
            if (!*next || !(*next)->opt_i64(0)) break;
            cursor = *(*next)->opt_i64(0) - 1;
            continue;
        }
        done += page->size();
        if (between_groups) between_groups(done);
    }
    out.images = static_cast<std::int64_t>(photos.size());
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
    // A few hundred boxes per statement and per hold of the writer: a
    // statement per box held every other write for minutes on a large
    // library. A box whose species changed since the listing keeps what its
    // new decision wrote.
    std::vector<std::pair<std::int64_t, const std::string*>> todo;
    for (const auto& [id, species] : rows)
        if (lineage.at(species)) todo.emplace_back(id, &species);
    for (std::size_t at = 0; at < todo.size(); at += kRarityChunk) {
        const std::size_t n = std::min(kRarityChunk, todo.size() - at);
        std::string sql = "UPDATE detections SET validated_taxonomy = v.t FROM (VALUES ";
        db::Params p;
        p.reserve(n * 3 + 2);
        std::int64_t lo = todo[at].first, hi = lo;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& [id, species] = todo[at + i];
            sql += i ? ", (?::BIGINT, ?::VARCHAR, ?::VARCHAR)" : "(?::BIGINT, ?::VARCHAR, ?::VARCHAR)";
            p.emplace_back(id);
            p.emplace_back(*species);
            p.emplace_back(*lineage.at(*species));
            lo = std::min(lo, id);
            hi = std::max(hi, id);
        }
        sql += ") AS v(id, sp, t) WHERE detections.id = v.id AND detections.validated_species = v.sp AND "
               "detections.id BETWEEN ? AND ?";
        p.emplace_back(lo);
        p.emplace_back(hi);
        auto w = writer.lock();
        auto changed = w->execute(sql, p);
        if (!changed) {
            quillo_core::applog::durable(fmt::format("[taxonomie-validee] rattrapage: {} box(es) left as they were: {}",
                                                     n, changed.error().to_string()));
            continue;
        }
        out.detections += *changed;
    }
    return out;
}

}  // namespace quillo_tauri::server
