/*
 * Collects the values a filter panel can offer within the current scope, such as ratings, lenses,
 * places and the date range, and answers them as JSON. The handler parses the scope, then on the
 * blocking pool looks for a kept answer and, on a miss, runs the statements one after another on a
 * single pooled connection. The same scope is turned into SQL twice, once for statements over
 * images alone and once for those that join detections. All statements report into one failure
 * flag, so the other lists are still answered when one fails.
 */
#include "app/browse/filter_options.h"

#include <cmath>

#include <fmt/format.h>

#include "app/browse/answer_cache.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/review/collections/file_format.h"
#include "core/review/collections/places.h"

namespace quillo_tauri::server::browse {

namespace db = quillo_core::db;
using nlohmann::json;

namespace {

// A piece of SQL with the binds for its placeholders, in the order they appear. It is pasted
// straight after a WHERE condition, so a text that is not empty has to bring its own leading AND.
struct Scoped {
    std::string sql;
    db::Params binds;
};

// Photo conditions: the scope's clause, then its box conditions as EXISTS.
Scoped photo_scope(const CardScope& s, float threshold) {
    ScopeBinds b = s.binds(threshold);
    // The scope puts the threshold first in its binds, but the photo statements have no
    // placeholder for it. Left in, it would shift every later bind by one: from {0.4, "x"} only
    // "x" may remain. The EXISTS conditions get the threshold through their own binds.
    b.erase(b.begin());
    append_binds(b, s.exists_det_binds(threshold));
    return {s.clause() + s.exists_det_clause(), to_params(b)};
}

// Box conditions: the threshold first, then the scope's photo and box binds.
Scoped detection_scope(const CardScope& s, float threshold) {
    // Here the leading threshold stays, because it fills the "rtdetr_confidence >= ?" that stands
    // before the scope's clause.
    ScopeBinds b = s.binds(threshold);
    append_binds(b, s.det_binds());
    return {s.full_clause(), to_params(b)};
}

// The texts of one column; a failed statement gives none and sets `*failed`.
json texts(db::Connection& conn, const std::string& sql, const db::Params& binds, bool* failed) {
    json out = json::array();
    auto res = conn.query(sql, binds);
    if (!res) {
        *failed = true;
        return out;
    }
    // Rows gather in a second array that is returned only if the whole result was read, so an
    // error halfway gives an empty list, not a partial one.
    json got = json::array();
    auto st = res->for_each([&](const db::Row& r) {
        if (const auto* s = std::get_if<std::string>(&r.at(0)); s && !s->empty()) got.push_back(*s);
        return true;
    });
    if (!st) *failed = true;
    return st ? got : out;
}

// The expression is pasted into the statement three times as plain SQL, so it must come from code,
// never from a request. It may hold no placeholder either, as the binds cover only the scope.
json distinct_of(db::Connection& conn, const std::string& e, const Scoped& p, bool* failed) {
    return texts(conn,
                 fmt::format("SELECT DISTINCT {0} AS v FROM images i WHERE {0} IS NOT NULL AND {0} <> ''{1} ORDER BY 1",
                             e, p.sql),
                 p.binds, failed);
}

// Lower bounds of the rarity levels, kept as text because they are pasted into the SQL as they
// stand.
constexpr const char* kCr = "0.8499";
constexpr const char* kEn = "0.6499";
constexpr const char* kVu = "0.4499";

}  // namespace

// Whole values print without a fraction, so 400.0 gives "400"; the size check keeps the cast
// within the 64-bit range. Others are rounded to one decimal: 4.25 becomes 42.5, rounds to 43 and
// gives 4.3.
std::string focal_text(double mm) {
    if (mm == std::trunc(mm) && std::abs(mm) < 9.0e15) return fmt::format("{}", static_cast<std::int64_t>(mm));
    return fmt::format("{}", std::round(mm * 10.0) / 10.0);
}

json filter_options_value(db::Connection& conn, const CardScope& scope, float threshold, bool* failed) {
    bool none = false;
    // With no flag from the caller a local one is used, so the code below can write through the
    // pointer unchecked. The flag is only ever set to true, so a caller has to start it at false.
    if (!failed) failed = &none;
    const Scoped p = photo_scope(scope, threshold);
    const Scoped d = detection_scope(scope, threshold);

    json ratings = json::array();
    if (auto res = conn.query(fmt::format("SELECT DISTINCT i.rating FROM images i WHERE i.rating IS NOT NULL AND "
                                          "i.rating > 0{} ORDER BY 1",
                                          p.sql),
                              p.binds)) {
        json got = json::array();
        if (res->for_each([&](const db::Row& r) {
                if (const auto* v = std::get_if<std::int64_t>(&r.at(0))) got.push_back(*v);
                return true;
            }))
            ratings = std::move(got);
        else
            *failed = true;
    } else {
        *failed = true;
    }

    // Sorted as numbers by the statement and turned into text afterwards, so 85 comes before 400;
    // sorting the texts would put "400" first.
    json focals = json::array();
    if (auto res = conn.query(
            fmt::format("SELECT DISTINCT i.focal_mm AS v FROM images i WHERE i.focal_mm > 0{} ORDER BY 1", p.sql),
            p.binds)) {
        json got = json::array();
        if (res->for_each([&](const db::Row& r) {
                if (auto v = r.opt_f64(0)) got.push_back(focal_text(*v));
                return true;
            }))
            focals = std::move(got);
        else
            *failed = true;
    } else {
        *failed = true;
    }

    // Casting to DATE compares whole days, and casting back to VARCHAR lets them be read as text.
    // Without dated photos the aggregate still returns one row, of nulls, so both ends stay null
    // and this does not count as a failure.
    json date_min = nullptr, date_max = nullptr;
    if (auto row = conn.query_row(fmt::format("SELECT CAST(MIN(CAST(i.captured_at AS DATE)) AS VARCHAR), "
                                              "CAST(MAX(CAST(i.captured_at AS DATE)) AS VARCHAR) FROM images i WHERE "
                                              "i.captured_at IS NOT NULL{}",
                                              p.sql),
                                  p.binds)) {
        if (*row) {
            if (auto v = (*row)->opt_str(0)) date_min = *v;
            if (auto v = (*row)->opt_str(1)) date_max = *v;
        }
    } else {
        *failed = true;
    }

    // The first matching branch wins, so the bounds must run from high to low: 0.7 misses 0.8499,
    // reaches 0.6499 and gives EN. A score below the last bound gives NULL.
    const std::string level = fmt::format(
        "\nCASE WHEN d.iucn_rarity_score >= {0} THEN 'CR' WHEN d.iucn_rarity_score >= {1} THEN 'EN' WHEN "
        "d.iucn_rarity_score >= {2} THEN 'VU' END",
        kCr, kEn, kVu);
    // Boxes without a confidence pass the threshold. COALESCE keeps boxes without a state, because
    // NULL <> 'rejected' is not true in SQL and would drop them.
    const std::string boxes =
        "FROM detections d JOIN images i ON i.id = d.image_id WHERE (d.rtdetr_confidence IS NULL OR "
        "d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'";
    // The extra lower bound removes the boxes for which the CASE would give NULL.
    const json iucn = texts(
        conn, fmt::format("SELECT DISTINCT {} AS code {}{} AND d.iucn_rarity_score >= {} ORDER BY 1", level, boxes,
                          d.sql, kVu),
        d.binds, failed);
    const json focus = texts(conn,
                             fmt::format("SELECT DISTINCT d.focus_label_advanced {}{} AND d.focus_label_advanced IS NOT "
                                         "NULL AND d.focus_label_advanced <> '' ORDER BY 1",
                                         boxes, d.sql),
                             d.binds, failed);

    const std::string ext = quillo_core::collections::file_ext_sql("i.lr_path");
    // The remaining lists are queried while this object is being built, on the same connection and
    // with the same failure flag.
    return json{{"ratings", std::move(ratings)},
                {"colors", distinct_of(conn, "LOWER(i.color_label)", p, failed)},
                {"formats", distinct_of(conn, quillo_core::collections::format_bucket_of_ext_sql(ext), p, failed)},
                {"focals", std::move(focals)},
                {"lenses", distinct_of(conn, "i.lens", p, failed)},
                {"cameras", distinct_of(conn, "i.camera_model", p, failed)},
                {"countries", distinct_of(conn, "i.country", p, failed)},
                {"places", distinct_of(conn, quillo_core::collections::place_label_sql("i"), p, failed)},
                {"catalogs", distinct_of(conn, "i.catalog", p, failed)},
                {"iucn", iucn},
                {"focus", focus},
                {"dateMin", std::move(date_min)},
                {"dateMax", std::move(date_max)}};
}

void handle_filter_options(const BrowseContext& state, Request& req, Responder res) {
    CardScope scope = CardScope::from_params(req.query);
    state.blocking->spawn(res, [state, query = req.query, scope = std::move(scope), res] {
        try {
            auto permit = state.gates->removal_gate.read();
            // The lists are kept for the generation they were read in; lists
            // of which a statement failed are answered, never kept.
            const bool keep = state.answers && state.data_gen;
            // Read before any statement runs. If a write moves the generation from 7 to 8
            // meanwhile, the lists are kept under 7 and an ask in 8 misses them; read afterwards,
            // the number could label old lists as new.
            const std::uint64_t generation = keep ? state.data_gen->generation() : 0;
            const float threshold = state.mirrors->rtdetr_min_confidence.get();
            const std::string key = answer_key("/filter/options", query, threshold);
            if (keep)
                if (auto hit = state.answers->options.get(key, generation)) {
                    // A hit is sent before a reader is taken, so it never waits for a connection.
                    res.send(json_body(*hit));
                    return;
                }
            auto reader = state.read_pool->lock();
            bool failed = false;
            // With the replace handler, invalid UTF-8 in a stored text becomes a replacement
            // character; the default handler would throw and turn the whole answer into a 500.
            auto body = std::make_shared<const std::string>(filter_options_value(*reader, scope, threshold, &failed)
                                                                .dump(-1, ' ', false, json::error_handler_t::replace));
            if (keep && !failed) state.answers->options.put(key, generation, body, body->size());
            res.send(json_body(*body));
        } catch (const std::exception& ex) {
            res.send(Response::json({{"error", fmt::format("filter options failed: {}", ex.what())}}, 500));
        }
    });
}

}  // namespace quillo_tauri::server::browse
