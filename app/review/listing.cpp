#include "app/review/listing.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/runtime/blocking_pool.h"
#include "core/db/gate.h"
#include "app/review/columnar.h"
#include "app/review/json_text.h"
#include "app/review/record.h"
#include "app/review/review_context.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/support/applog.h"
#include "core/review/collections/box_conditions.h"
#include "core/review/collections/places.h"

namespace quillo_tauri::server::detections {

namespace db = quillo_core::db;
namespace collections = quillo_core::collections;
using nlohmann::json;
using quillo_core::Result;

bool query_flag(const std::optional<std::string>& v) { return v && !v->empty() && *v != "0" && *v != "false"; }

ListingForm DetectionQuery::form() const {
    if (fields == "tree") return ListingForm::tree;
    if (fields == "queue") return ListingForm::queue;
    if (fields == "triage") return ListingForm::triage;
    return ListingForm::full;
}

bool DetectionQuery::compact_records() const { return query_flag(compact) || fields == "tree"; }
bool DetectionQuery::identified_only() const { return query_flag(identified); }

extract::Extracted<DetectionQuery> parse_detection_query(const QueryMap& query) {
    DetectionQuery q;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = query.find(key);
        if (it == query.end()) return std::nullopt;
        return it->second;
    };
    std::optional<extract::Rejection> refused;
    auto number = [&]<class T>(std::string_view key, std::optional<T>& out) {
        auto it = query.find(key);
        if (it == query.end() || refused) return;
        auto v = extract::detail::parse_text<T>(it->second);
        if (!v) {
            refused = extract::Rejection{
                400, fmt::format("Failed to deserialize query string: {}: invalid value `{}`, expected {}", key,
                                 it->second, extract::detail::type_name<T>())};
            return;
        }
        out = *v;
    };
    q.state = text("state");
    q.species = text("species");
    q.shot_type = text("shot_type");
    q.focus_label = text("focus_label");
    q.focus_label_advanced = text("focus_label_advanced");
    number("ident_conf", q.ident_conf);
    number("session_id", q.session_id);
    q.catalog = text("catalog");
    number("limit", q.limit);
    number("offset", q.offset);
    q.lr_id = text("lr_id");
    number("min_conf", q.min_conf);
    q.fields = text("fields");
    q.compact = text("compact");
    q.identified = text("identified");
    q.from = text("from");
    q.to = text("to");
    q.places = text("places");
    if (refused) return std::unexpected(std::move(*refused));
    return q;
}

ListingFilter listing_filter(const DetectionQuery& q, float floor) {
    ListingFilter f;
    std::vector<std::string> conds;
    auto add = [&](std::string cond) { conds.push_back(std::move(cond)); };

    add("1=1");
    add(collections::detector_floor_sql("d"));
    f.binds.emplace_back(floor);
    // Boxes the insect gate stopped count as identified too.
    if (q.identified_only()) add(fmt::format("({} OR COALESCE(d.insect_gated, FALSE))", collections::kIdentifiedSql));
    // Asking for a state or for one photo shows rejected boxes as well.
    if (!q.state && !q.lr_id) add("COALESCE(d.state, '') <> 'rejected'");
    if (q.state) {
        add("d.state = ?");
        f.binds.emplace_back(*q.state);
    }
    if (q.species) {
        add("d.validated_species LIKE ?");
        f.binds.emplace_back(fmt::format("%{}%", *q.species));
    }
    if (q.shot_type) {
        add("i.shot_type = ?");
        f.binds.emplace_back(*q.shot_type);
    }
    if (q.focus_label) {
        add("d.focus_label = ?");
        f.binds.emplace_back(*q.focus_label);
    }
    if (q.focus_label_advanced) {
        add("d.focus_label_advanced = ?");
        f.binds.emplace_back(*q.focus_label_advanced);
    }
    if (q.ident_conf && std::isfinite(*q.ident_conf) && *q.ident_conf > 0.0f && *q.ident_conf <= 1.0f) {
        add("(d.state IN ('validated','overridden') OR TRY_CAST(TRY(json_extract(COALESCE(NULLIF(d.candidates_geo, "
            "'[]'), d.candidates, '[]'), '$[0].confidence')) AS DOUBLE) >= ?)");
        f.binds.emplace_back(static_cast<double>(*q.ident_conf));
    }
    if (q.session_id) {
        add("i.session_id = ?");
        f.binds.emplace_back(*q.session_id);
    }
    if (q.catalog && !q.catalog->empty()) {
        add("i.catalog = ?");
        f.binds.emplace_back(*q.catalog);
    }
    if (q.lr_id) {
        add("i.lr_id = ?");
        f.binds.emplace_back(*q.lr_id);
    }
    f.scope = CardScope::from_parts(std::nullopt, q.from, q.to, q.places, std::nullopt, std::nullopt);
    if (f.scope.from) {
        add("CAST(i.captured_at AS DATE) >= CAST(? AS DATE)");
        f.binds.emplace_back(*f.scope.from);
    }
    if (f.scope.to) {
        add("CAST(i.captured_at AS DATE) <= CAST(? AS DATE)");
        f.binds.emplace_back(*f.scope.to);
    }
    if (!f.scope.places.empty()) {
        add(collections::places_match_sql(f.scope.places));
        for (auto& p : collections::places_match_binds(f.scope.places)) f.binds.emplace_back(std::move(p));
    }
    f.where = fmt::format("{}", fmt::join(conds, " AND "));
    return f;
}

std::string listing_sql(ListingForm form, const std::string& where, std::int64_t limit, std::int64_t offset) {
    std::string columns;
    switch (form) {
        case ListingForm::full: columns = full_record_columns(); break;
        case ListingForm::tree: columns = tree_record_columns(); break;
        case ListingForm::queue: columns = queue_columns(); break;
        case ListingForm::triage: columns = triage_columns(); break;
    }
    if (limit >= kDefaultListingLimit && offset == 0)
        return fmt::format(
            "SELECT {} FROM detections d JOIN images i ON d.image_id = i.id WHERE {} ORDER BY d.created_at DESC, "
            "d.id LIMIT {} OFFSET {}",
            columns, where, limit, offset);
    // A page: the boxes are chosen by id first, so the columns (place
    // labels, JSON, casts) are computed for the page only, not for every
    // box the ordering passes over.
    return fmt::format(
        "SELECT {} FROM (SELECT d.id AS page_id_ FROM detections d JOIN images i ON d.image_id = i.id WHERE {} "
        "ORDER BY d.created_at DESC, d.id LIMIT {} OFFSET {}) page_ JOIN detections d ON d.id = page_.page_id_ "
        "JOIN images i ON d.image_id = i.id ORDER BY d.created_at DESC, d.id",
        columns, where, limit, offset);
}

Result<std::string> listing_body(db::Connection& conn, const DetectionQuery& q, float floor,
                                 const SpeciesNumberMap& numbers) {
    const ListingFilter f = listing_filter(q, floor);
    TRY(check_date_bounds(conn, f.scope));
    const ListingForm form = q.form();
    auto stmt = TRY_CTX("prepare the detections query",
                        conn.prepare(listing_sql(form, f.where, q.limit.value_or(kDefaultListingLimit),
                                                 q.offset.value_or(0))));
    TRY(stmt.bind_all(to_params(f.binds)));
    // Streamed: a whole library is not collected once more before it is read.
    auto result = TRY_CTX("detections query", stmt.execute_streaming());

    auto dump = [](const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); };
    switch (form) {
        case ListingForm::queue: return dump(TRY_CTX("detections query", queue_reply(result, numbers)));
        case ListingForm::triage: return TRY_CTX("detections query", triage_body(result));
        case ListingForm::full:
        case ListingForm::tree: break;
    }
    // The records are written into the reply text as they are read: a whole
    // library is hundreds of thousands of them, too many to hold as
    // documents. A row that cannot be turned into a record is left out; the
    // others go.
    const bool compact = q.compact_records();
    // The text is kept in pieces of a few megabytes: one growing string
    // would copy everything written so far each time it outgrows itself.
    constexpr std::size_t kPiece = 4 << 20;
    std::vector<std::string> pieces;
    std::string records;
    JsonText out(records);
    std::size_t n = 0;
    TRY_CTX("detections query", result.for_each([&](const db::Row& row) {
        if (records.size() >= kPiece) {
            pieces.push_back(std::move(records));
            records = std::string();
            records.reserve(kPiece + (64 << 10));  // room for the record that ends the piece
        }
        const std::size_t mark = records.size();
        if (n) out.raw(",");
        bool written = false;
        if (form == ListingForm::tree) {
            written = write_tree_record(row, out);
        } else if (auto rec = full_record(row, numbers, compact)) {
            out.value(*rec);
            written = true;
        }
        if (written)
            ++n;
        else
            records.resize(mark);
        return true;
    }));
    // Keys in byte order: count, detections, total.
    std::string body = fmt::format("{{\"count\":{},\"detections\":[", n);
    std::size_t size = body.size() + records.size() + 32;
    for (const auto& p : pieces) size += p.size();
    body.reserve(size);
    for (const auto& p : pieces) body += p;
    body += records;
    body += fmt::format("],\"total\":{}}}", n);
    return body;
}

Result<json> list_detections(db::Connection& conn, const DetectionQuery& q, float floor,
                             const SpeciesNumberMap& numbers) {
    return json::parse(TRY(listing_body(conn, q, floor, numbers)));
}

Result<std::string> run_listing(const ReviewContext& state, const DetectionQuery& q, float floor) {
    auto permit = state.gates->removal_gate.read();
    auto reader = state.read_pool->lock();
    const ListingForm form = q.form();
    if (form == ListingForm::full || form == ListingForm::queue) {
        auto numbers = state.species_numbers->lock(*state.species);
        return listing_body(*reader, q, floor, numbers.map());
    }
    static const SpeciesNumberMap kNone;
    return listing_body(*reader, q, floor, kNone);
}

void handle_detections(const ReviewContext& state, Request& req, Responder res) {
    auto q = parse_detection_query(req.query);
    if (!q) {
        res.send(q.error().response());
        return;
    }
    const float floor = q->floor_or(state.mirrors->rtdetr_min_confidence.get());
    state.blocking->spawn([state, q = std::move(*q), floor, res] {
        try {
            auto reply = run_listing(state, q, floor);
            if (reply) {
                Response r;
                r.body = std::move(*reply);
                r.headers.emplace_back("content-type", "application/json");
                res.send(std::move(r));
                return;
            }
            const auto& e = reply.error();
            if (e.code() == "bad_date") {
                res.send(Response::json({{"error", e.to_string()}}, 400));
                return;
            }
            quillo_core::applog::durable(
                fmt::format("{} query_map error: {}", q.form() == ListingForm::tree ? "tree" : "detections", e.to_string()));
            res.send(Response::json({{"error", e.to_string()}}, 500));
        } catch (const std::exception& ex) {
            quillo_core::applog::durable(fmt::format("detections listing failed: {}", ex.what()));
            res.send(Response::json({{"error", ex.what()}}, 500));
        }
    });
}

}  // namespace quillo_tauri::server::detections
