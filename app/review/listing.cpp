#include "app/review/listing.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <optional>
#include <utility>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/runtime/blocking_pool.h"
#include "core/db/gate.h"
#include "app/review/columnar.h"
#include "app/review/json_text.h"
#include "app/review/listing_cache.h"
#include "app/review/record.h"
#include "app/review/review_context.h"
#include "app/review/tree_ranks.h"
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
    // The page bounds go into the statement text: a negative one is no
    // page at all and would only fail inside the database.
    auto page_bound = [&](std::string_view key, std::optional<std::int64_t>& out) {
        number(key, out);
        if (refused || !out || *out >= 0) return;
        refused = extract::Rejection{
            400, fmt::format("Failed to deserialize query string: {}: invalid value `{}`, expected a non-negative i64",
                             key, *out)};
    };
    page_bound("limit", q.limit);
    page_bound("offset", q.offset);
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

namespace {

// Keys in byte order: count, detections, total.
std::string records_reply(std::size_t n, const std::string& records) {
    std::string body = fmt::format("{{\"count\":{},\"detections\":[", n);
    body.reserve(body.size() + records.size() + 32);
    body += records;
    body += fmt::format("],\"total\":{}}}", n);
    return body;
}

// A whole-library tree is read in the database's own order and sorted here
// on its two keys alone: ordered by the database, every column of every box
// would be carried through its sort. The keys follow the listing's order
// (newest first, then by id), with boxes of no time last as the database
// puts them.
bool whole_tree(const DetectionQuery& q) {
    return q.form() == ListingForm::tree && q.limit.value_or(kDefaultListingLimit) >= kDefaultListingLimit &&
           q.offset.value_or(0) == 0;
}

// A whole-library triage is ordered in the same way, as it is read.
bool whole_triage(const DetectionQuery& q) {
    return q.form() == ListingForm::triage && q.limit.value_or(kDefaultListingLimit) >= kDefaultListingLimit &&
           q.offset.value_or(0) == 0;
}

std::string whole_triage_sql(const std::string& where) {
    return fmt::format("SELECT {} FROM detections d JOIN images i ON d.image_id = i.id WHERE {}", triage_columns(),
                       where);
}

std::string whole_tree_sql(const std::string& where) {
    return fmt::format("SELECT {}, d.created_at, d.id FROM detections d JOIN images i ON d.image_id = i.id WHERE {}",
                       tree_record_columns(), where);
}

// Reserves room for a reply text of hundreds of megabytes, asking the
// kernel to back it with huge pages: written once from start to end, the
// text would otherwise take a page fault, and a page zeroed, every 4 KiB.
void reserve_large(std::string& text, std::size_t size) {
    text.reserve(size);
    constexpr std::uintptr_t kHuge = 2 << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
}

// A whole-library tree reply, sent as it is gathered: the records stay in
// the pieces they were written into, in the database's order, and each
// call hands on the next run of them in listing order, copied into one
// small buffer that is reused. Built whole into one text, the reply would
// first take as much memory again, fresh pages and all, and a copy of every
// record.
class TreeReply final : public BodyStream {
public:
    struct Entry {
        std::int64_t created, id;
        bool timed, written;
        std::uint32_t piece;
        std::size_t offset, size;
        std::int64_t deferred;  // index of its deferred candidate list, or -1
    };
    // Ranks only the database can read are read once the result is done (a
    // connection runs one statement at a time); the list goes at `split`.
    struct Deferred {
        std::size_t split;
        std::string taxonomy, list;
    };

    std::vector<std::string> pieces;
    std::vector<Entry> entries;
    std::vector<Deferred> deferred;

    // Orders the records and keeps the written ones among the first `limit`
    // rows; nothing may be added after.
    void finish(std::int64_t limit) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.timed != b.timed) return a.timed;
            if (a.created != b.created) return a.created > b.created;
            return a.id < b.id;
        });
        // The page bound counts rows, as it would in the statement.
        if (std::cmp_greater(entries.size(), limit)) entries.resize(static_cast<std::size_t>(limit));
        std::erase_if(entries, [](const Entry& e) { return !e.written; });
        // Keys in byte order: count, detections, total.
        head_ = fmt::format("{{\"count\":{},\"detections\":[", entries.size());
        tail_ = fmt::format("],\"total\":{}}}", entries.size());
        size_ = head_.size() + tail_.size() + (entries.empty() ? 0 : entries.size() - 1);
        for (const auto& e : entries) {
            size_ += e.size;
            if (e.deferred >= 0) size_ += deferred[static_cast<std::size_t>(e.deferred)].list.size();
        }
        buffer_.reserve(kBuffer + (64 << 10));
    }

    std::size_t size() const override { return size_; }

    std::string_view next() override {
        buffer_.clear();
        if (next_ == 0 && !head_sent_) {
            buffer_ += head_;
            head_sent_ = true;
        }
        for (; next_ < entries.size() && buffer_.size() < kBuffer; ++next_) {
            const Entry& e = entries[next_];
            if (next_) buffer_ += ',';
            const std::string_view text = std::string_view(pieces[e.piece]).substr(e.offset, e.size);
            if (e.deferred < 0) {
                buffer_ += text;
                continue;
            }
            const Deferred& d = deferred[static_cast<std::size_t>(e.deferred)];
            buffer_ += text.substr(0, d.split - e.offset);
            buffer_ += d.list;
            buffer_ += text.substr(d.split - e.offset);
        }
        if (next_ == entries.size() && !tail_sent_ && buffer_.size() < kBuffer) {
            buffer_ += tail_;
            tail_sent_ = true;
        }
        return buffer_;
    }

private:
    // Small enough to stay in the cache while the socket takes it.
    static constexpr std::size_t kBuffer = 256 << 10;
    std::string head_, tail_, buffer_;
    std::size_t size_ = 0, next_ = 0;
    bool head_sent_ = false, tail_sent_ = false;
};

Result<std::shared_ptr<BodyStream>> whole_tree_body(db::Connection& conn, db::QueryResult& result,
                                                    std::int64_t limit, const CancelToken& cancel) {
    static constexpr std::size_t kCreatedCol = 19, kIdCol = 20;
    // Records are written as they come into pieces of 16 MiB (one
    // growing text would copy itself each time it outgrows itself), each
    // record within one piece.
    constexpr std::size_t kPiece = 16 << 20;
    auto reply = std::make_shared<TreeReply>();
    auto& pieces = reply->pieces;
    auto& entries = reply->entries;
    auto& deferred = reply->deferred;
    reserve_large(pieces.emplace_back(), kPiece + (64 << 10));
    TreeRanks ranks;
    std::string* records = &pieces.back();
    std::optional<JsonText> out(std::in_place, *records);
    std::int64_t row_deferred = -1;
    const auto defer = [&](std::string_view taxonomy) {
        row_deferred = std::ssize(deferred);
        deferred.push_back({records->size(), std::string(taxonomy), {}});
    };
    TRY_CTX("detections query", result.for_each_read_ahead([&](const db::Row& row) {
        if (cancel.cancelled()) return false;
        if (records->size() >= kPiece) {
            reserve_large(pieces.emplace_back(), kPiece + (64 << 10));
            records = &pieces.back();
            out.emplace(*records);
        }
        const std::size_t start = records->size();
        row_deferred = -1;
        const bool written = write_tree_record(row, *out, ranks, defer);
        const auto created = row.opt_i64(kCreatedCol);
        entries.push_back({created.value_or(0), row.i64(kIdCol), created.has_value(), written,
                           static_cast<std::uint32_t>(pieces.size() - 1), start, records->size() - start,
                           row_deferred});
        return true;
    }));
    if (cancel.cancelled()) return std::unexpected(quillo_core::Error("the client has gone").with_code("cancelled"));
    result = db::QueryResult();
    for (auto& d : deferred) {
        TRY_CTX("detections query", ranks.read_in_database(conn, d.taxonomy));
        JsonText list(d.list);
        ranks.write_candidates(list);
    }
    reply->finish(limit);
    return reply;
}

}  // namespace

std::string reply_text(ListingReply reply) {
    if (auto* text = std::get_if<std::string>(&reply)) return std::move(*text);
    return read_all(*std::get<std::shared_ptr<BodyStream>>(reply));
}

Result<std::string> listing_body(db::Connection& conn, const DetectionQuery& q, float floor,
                                 const SpeciesNumberMap& numbers, const CancelToken& cancel) {
    return reply_text(TRY(listing_reply(conn, q, floor, numbers, cancel)));
}

Result<ListingReply> listing_reply(db::Connection& conn, const DetectionQuery& q, float floor,
                                   const SpeciesNumberMap& numbers, const CancelToken& cancel) {
    const ListingFilter f = listing_filter(q, floor);
    TRY(check_date_bounds(conn, f.scope));
    const ListingForm form = q.form();
    const std::int64_t limit = q.limit.value_or(kDefaultListingLimit);
    auto stmt = TRY_CTX("prepare the detections query",
                        conn.prepare(whole_tree(q)     ? whole_tree_sql(f.where)
                                     : whole_triage(q) ? whole_triage_sql(f.where)
                                                       : listing_sql(form, f.where, limit, q.offset.value_or(0))));
    TRY(stmt.bind_all(to_params(f.binds)));
    // Streamed: a whole library is not collected once more before it is read.
    auto result = TRY_CTX("detections query", stmt.execute_streaming());
    if (whole_tree(q)) return TRY(whole_tree_body(conn, result, limit, cancel));

    auto dump = [](const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); };
    switch (form) {
        case ListingForm::queue: return dump(TRY_CTX("detections query", queue_reply(result, numbers)));
        case ListingForm::triage:
            return TRY_CTX("detections query", triage_body(result, whole_triage(q) ? std::optional(limit) : std::nullopt));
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
    auto next_piece = [&](bool full) {
        pieces.push_back(std::move(records));
        records = std::string();
        if (full) records.reserve(kPiece + (64 << 10));  // room for the record that ends the piece
    };
    // Tree records whose ranks only the database can read: the text is cut
    // where each such candidate list belongs, and the lists are read once
    // the result is done (a connection runs one statement at a time). Each
    // goes before the piece numbered `before`.
    struct Deferred {
        std::size_t before;
        std::string taxonomy, list;
    };
    std::vector<Deferred> deferred;
    TreeRanks ranks;
    const auto defer = [&](std::string_view taxonomy) {
        next_piece(false);
        deferred.push_back({pieces.size(), std::string(taxonomy), {}});
    };
    std::size_t n = 0;
    TRY_CTX("detections query", result.for_each([&](const db::Row& row) {
        if (cancel.cancelled()) return false;
        if (records.size() >= kPiece) next_piece(true);
        const std::size_t mark = records.size();
        if (n) out.raw(",");
        bool written = false;
        if (form == ListingForm::tree) {
            written = write_tree_record(row, out, ranks, defer);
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
    if (cancel.cancelled()) return std::unexpected(quillo_core::Error("the client has gone").with_code("cancelled"));
    result = db::QueryResult();
    for (auto& d : deferred) {
        TRY_CTX("detections query", ranks.read_in_database(conn, d.taxonomy));
        JsonText list(d.list);
        ranks.write_candidates(list);
    }
    // Keys in byte order: count, detections, total.
    std::string body = fmt::format("{{\"count\":{},\"detections\":[", n);
    std::size_t size = body.size() + records.size() + 32;
    for (const auto& p : pieces) size += p.size();
    for (const auto& d : deferred) size += d.list.size();
    body.reserve(size);
    auto next_deferred = deferred.begin();
    auto append_piece = [&](std::size_t k, const std::string& piece) {
        for (; next_deferred != deferred.end() && next_deferred->before == k; ++next_deferred)
            body += next_deferred->list;
        body += piece;
    };
    for (std::size_t k = 0; k < pieces.size(); ++k) append_piece(k, pieces[k]);
    append_piece(pieces.size(), records);
    body += fmt::format("],\"total\":{}}}", n);
    return body;
}

Result<json> list_detections(db::Connection& conn, const DetectionQuery& q, float floor,
                             const SpeciesNumberMap& numbers) {
    return json::parse(TRY(listing_body(conn, q, floor, numbers)));
}

namespace {

// Pages up to this many boxes are served through the listing cache; longer
// ones (whole libraries) are computed each time, as holding them would
// crowd out everything else.
constexpr std::int64_t kMaxCachedPage = 1'000;

bool is_cached_page(const DetectionQuery& q) {
    return q.form() == ListingForm::full && q.limit && *q.limit >= 0 && *q.limit <= kMaxCachedPage &&
           q.offset.value_or(0) >= 0;
}

// The filter as a key: its SQL text and each bind with its type, texts
// length-prefixed so that no two filters give the same key.
std::string filter_key(const ListingFilter& f) {
    std::string key = f.where;
    for (const auto& bind : f.binds)
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                    key += fmt::format("\x1f{}:{}:{}", bind.index(), v.size(), v);
                else
                    key += fmt::format("\x1f{}:{}", bind.index(), v);
            },
            bind);
    return key;
}

// Every box the filter lists, in listing order.
Result<std::shared_ptr<const ListedBoxes>> listed_boxes(db::Connection& conn, const ListingFilter& f) {
    auto stmt = TRY_CTX("prepare the listed boxes",
                        conn.prepare(fmt::format("SELECT d.id, d.image_id FROM detections d JOIN images i ON "
                                                 "d.image_id = i.id WHERE {} ORDER BY d.created_at DESC, d.id",
                                                 f.where)));
    TRY(stmt.bind_all(to_params(f.binds)));
    auto result = TRY_CTX("listed boxes", stmt.execute_streaming());
    auto boxes = std::make_shared<ListedBoxes>();
    TRY_CTX("listed boxes", result.for_each([&](const db::Row& row) {
        boxes->push_back({row.i64(0), row.i64(1)});
        return true;
    }));
    return boxes;
}

std::shared_ptr<const Card> render_card(const db::Row& row, const SpeciesNumberMap& numbers) {
    auto card = std::make_shared<Card>();
    card->listed = write_card_records(row, numbers, card->full, card->compact);
    return card;
}

// The expressions of `columns`, for a select list.
std::string select_list(const std::vector<std::pair<std::size_t, std::string>>& columns) {
    std::string s;
    for (const auto& [at, expr] : columns) {
        if (!s.empty()) s += ", ";
        s += expr;
    }
    return s;
}

// The key texts of the whole library and its photos' facts: two scans,
// each of a few columns.
Result<std::shared_ptr<const KeyTexts>> read_key_texts(db::Connection& conn) {
    auto texts = std::make_shared<KeyTexts>();
    const RecordSplit& split = full_record_split();
    auto photos = TRY_CTX("key texts", conn.query(fmt::format("SELECT i.id, i.lr_id, i.lr_path, i.thumbnail_path, {}, {} "
                                                              "FROM images i",
                                                              split.place_label, select_list(split.photo))));
    std::vector<db::Value> facts(split.photo.size());
    TRY_CTX("key texts", photos.for_each([&](const db::Row& row) {
        if (const auto id = row.opt_i64(0)) {
            for (std::size_t c = 0; c < facts.size(); ++c) facts[c] = row.at(c + 5);
            texts->add_photo(*id, {row.opt_text(1), row.opt_text(2), row.opt_text(3), row.opt_text(4)}, facts);
        }
        return true;
    }));
    photos = db::QueryResult();
    auto numbers = TRY_CTX("key texts", conn.query(fmt::format("SELECT d.id, {} FROM detections d",
                                                                 select_list(split.box_numbers))));
    std::vector<db::Value> cells(split.box_numbers.size());
    TRY_CTX("key texts", numbers.for_each([&](const db::Row& row) {
        if (const auto id = row.opt_i64(0)) {
            for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = row.at(c + 1);
            texts->add_box_numbers(*id, cells);
        }
        return true;
    }));
    numbers = db::QueryResult();
    auto breeds = TRY_CTX("key texts", conn.query("SELECT id, breed FROM detections WHERE breed IS NOT NULL"));
    TRY_CTX("key texts", breeds.for_each([&](const db::Row& row) {
        const auto id = row.opt_i64(0);
        const auto breed = row.opt_text(1);
        if (id && breed) texts->add_breed(*id, *breed);
        return true;
    }));
    texts->finish();
    return std::shared_ptr<const KeyTexts>(std::move(texts));
}

// The ids as decimal integers for the statement text.
template <class Id>
std::string id_list(std::span<const ListedBox> boxes, Id id) {
    std::string out;
    for (const auto& b : boxes) {
        if (!out.empty()) out += ',';
        out += std::to_string(id(b));
    }
    return out;
}

using ReadCards = std::vector<std::pair<std::int64_t, std::shared_ptr<const Card>>>;

// The cards of `boxes`, read by key. The keys go into the text as decimal
// integers read from the database itself, so nothing from outside reaches
// it; a bound list would make the database scan both wide tables instead of
// looking the rows up by primary key. Each table is looked up on its own
// (materialised) before the join: joined first, the key list of the boxes
// becomes a filter applied after a scan of every box. A box deleted since it
// was listed has no row and gets no card.
Result<ReadCards> read_cards(db::Connection& conn, std::span<const ListedBox> boxes, const SpeciesNumberMap& numbers) {
    ReadCards out;
    if (boxes.empty()) return out;
    // Only the columns the record reads: a row fetched by key costs about as
    // much again for each column.
    auto result = TRY_CTX(
        "page records",
        conn.query(fmt::format("WITH d AS MATERIALIZED (SELECT {} FROM detections WHERE id IN ({})), "
                               "i AS MATERIALIZED (SELECT {} FROM images WHERE id IN ({})) "
                               "SELECT {} FROM d JOIN i ON d.image_id = i.id",
                               full_record_detection_columns(), id_list(boxes, [](const ListedBox& b) { return b.id; }),
                               full_record_image_columns(),
                               id_list(boxes, [](const ListedBox& b) { return b.image_id; }), full_record_columns())));
    out.reserve(boxes.size());
    TRY_CTX("page records", result.for_each([&](const db::Row& row) {
        out.emplace_back(row.i64(0), render_card(row, numbers));
        return true;
    }));
    return out;
}

// The same cards with the photos' columns and the boxes' numbers taken
// from `texts`: the boxes' other columns are read in one statement, each by
// the expression the record's statement gives it, and joined here with
// their photos' (a join in the statement costs more than the read). A box
// whose photo or numbers the texts do not know (added since they were read)
// is put in `unknown`, for the caller to read as above; texts that know a
// photo or a box are of a stamp at which it was there.
Result<ReadCards> read_cards_apart(db::Connection& conn, std::span<const ListedBox> boxes,
                                   const SpeciesNumberMap& numbers, const KeyTexts& texts,
                                   std::vector<ListedBox>& unknown) {
    ReadCards out;
    if (boxes.empty()) return out;
    const RecordSplit& split = full_record_split();
    static const std::string box_columns = select_list(split.box);
    auto result = TRY_CTX("page records",
                          conn.query(fmt::format("SELECT {} FROM detections d WHERE d.id IN ({})", box_columns,
                                                 id_list(boxes, [](const ListedBox& b) { return b.id; }))));
    out.reserve(boxes.size());
    const auto text = [](std::optional<std::string_view> t) { return t ? db::Value(std::string(*t)) : db::Value(); };
    std::vector<db::Value> facts(split.photo.size()), cells(split.box_numbers.size());
    TRY_CTX("page records", result.for_each([&](const db::Row& row) {
        // The first two box columns are the box's id and its photo's.
        const auto id = row.opt_i64(0), image_id = row.opt_i64(1);
        if (!id || !image_id) return true;
        const auto known = texts.photo(*image_id);
        if (!known || !texts.photo_facts(*image_id, facts) || !texts.box_numbers(*id, cells)) {
            unknown.push_back({*id, *image_id});
            return true;
        }
        std::vector<db::Value> values(kRecordColumns);
        for (std::size_t c = 0; c < split.box.size(); ++c) values[split.box[c].first] = row.at(c);
        for (std::size_t c = 0; c < split.box_numbers.size(); ++c)
            values[split.box_numbers[c].first] = std::move(cells[c]);
        for (std::size_t c = 0; c < split.photo.size(); ++c) values[split.photo[c].first] = std::move(facts[c]);
        values[kRecordLrIdCol] = text(known->lr_id);
        values[kRecordLrPathCol] = text(known->lr_path);
        values[kRecordThumbnailPathCol] = text(known->thumbnail_path);
        values[kRecordPlaceLabelCol] = text(known->place_label);
        values[kRecordBreedCol] = text(texts.breed(*id));
        out.emplace_back(*id, render_card(db::Row(std::move(values)), numbers));
        return true;
    }));
    return out;
}

// The key texts for `stamp`: held, or read now unless they were read a
// moment ago (writes in a burst each take them out; their pages are then
// read whole by key until the burst is over). None then.
Result<std::shared_ptr<const KeyTexts>> key_texts_for(ListingCache& cache, const ListingStamp& stamp,
                                                      db::Connection& conn) {
    if (auto held = cache.key_texts(stamp)) return held;
    constexpr auto kBurst = std::chrono::seconds(1);
    if (cache.key_texts_put_since(std::chrono::steady_clock::now() - kBurst)) return nullptr;
    auto texts = TRY(read_key_texts(conn));
    if (!texts->complete()) return nullptr;
    cache.put_key_texts(stamp, texts);
    return texts;
}

// A page of records through the cache: the page itself when held, else the
// filter's boxes (held, or listed once for this stamp), sliced, and their
// cards (held, or read by key).
Result<std::string> cached_page(const ReviewContext& state, const DetectionQuery& q, float floor) {
    ListingCache& cache = *state.listing_cache;
    const ListingFilter f = listing_filter(q, floor);
    const std::string filter = filter_key(f);
    const bool compact = q.compact_records();
    const std::int64_t limit = *q.limit, offset = q.offset.value_or(0);
    const std::string page_key = fmt::format("{}\x1e{}\x1e{}\x1e{}", compact, limit, offset, filter);

    // The stamp is read before any data: a write that lands in between makes
    // the copies newer than their stamp, never older.
    ListingStamp stamp{state.read_pool->data_gen()->generation(),
                       state.species_numbers->lock(*state.species).version()};
    if (auto hit = cache.page(stamp, page_key)) return std::move(*hit);

    auto reader = state.read_pool->lock();
    auto numbers = state.species_numbers->lock(*state.species);
    stamp.numbers = numbers.version();
    TRY(check_date_bounds(*reader, f.scope));

    auto boxes = cache.boxes(stamp, filter);
    if (!boxes) {
        boxes = TRY(listed_boxes(*reader, f));
        cache.put_boxes(stamp, filter, boxes);
    }
    const auto first = static_cast<std::size_t>(std::min<std::int64_t>(offset, std::ssize(*boxes)));
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(limit, std::ssize(*boxes) - first));
    const std::span<const ListedBox> slice(boxes->data() + first, count);

    auto cards = cache.cards(stamp, slice);
    std::vector<ListedBox> missing;
    for (std::size_t k = 0; k < slice.size(); ++k)
        if (!cards[k]) missing.push_back(slice[k]);
    if (!missing.empty()) {
        ReadCards read;
        std::vector<ListedBox> unknown;
        // Texts whose box numbers are unusable would send every box on.
        const auto texts = TRY(key_texts_for(cache, stamp, *reader));
        if (texts && texts->holds_box_numbers())
            read = TRY(read_cards_apart(*reader, missing, numbers.map(), *texts, unknown));
        else
            unknown = std::move(missing);
        if (!unknown.empty()) {
            auto rest = TRY(read_cards(*reader, unknown, numbers.map()));
            read.insert(read.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        }
        std::unordered_map<std::int64_t, std::shared_ptr<const Card>> by_id(read.begin(), read.end());
        for (std::size_t k = 0; k < slice.size(); ++k)
            if (!cards[k])
                if (auto it = by_id.find(slice[k].id); it != by_id.end()) cards[k] = it->second;
        cache.put_cards(stamp, std::move(read));
    }

    std::string records;
    std::size_t n = 0;
    for (const auto& card : cards) {
        if (!card || !card->listed) continue;
        if (n++) records += ',';
        records += compact ? card->compact : card->full;
    }
    std::string body = records_reply(n, records);
    cache.put_page(stamp, page_key, body);
    return body;
}

// A whole-library triage from the held copy of the triage values and the
// filter's held boxes, each read once for the stamp when not held. None
// when the copy does not know a listed box (written between the two
// reads): the caller then reads the reply from the database.
Result<std::optional<std::string>> cached_triage(const ReviewContext& state, const DetectionQuery& q, float floor) {
    ListingCache& cache = *state.listing_cache;
    const ListingFilter f = listing_filter(q, floor);
    const std::string filter = filter_key(f);
    // The stamp is read before any data, as for pages.
    ListingStamp stamp{state.read_pool->data_gen()->generation(),
                       state.species_numbers->lock(*state.species).version()};
    auto reader = state.read_pool->lock();
    TRY(check_date_bounds(*reader, f.scope));
    auto snapshot = cache.triage_snapshot(stamp);
    if (!snapshot) {
        snapshot = TRY(read_triage_snapshot(*reader));
        if (!snapshot) return std::nullopt;
        cache.put_triage_snapshot(stamp, snapshot);
    }
    auto boxes = cache.boxes(stamp, filter);
    if (!boxes) {
        boxes = TRY(listed_boxes(*reader, f));
        cache.put_boxes(stamp, filter, boxes);
    }
    const std::int64_t limit = q.limit.value_or(kDefaultListingLimit);
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(limit, std::ssize(*boxes)));
    return TRY_CTX("detections query", triage_body(*snapshot, std::span<const ListedBox>(boxes->data(), count)));
}

}  // namespace

Result<ListingReply> run_listing_reply(const ReviewContext& state, const DetectionQuery& q, float floor,
                                       const CancelToken& cancel) {
    auto permit = state.gates->removal_gate.read();
    if (state.listing_cache && state.listing_cache->enabled() && is_cached_page(q))
        return TRY(cached_page(state, q, floor));
    if (state.listing_cache && state.listing_cache->enabled() && whole_triage(q))
        if (auto body = TRY(cached_triage(state, q, floor))) return std::move(*body);
    auto reader = state.read_pool->lock();
    const ListingForm form = q.form();
    if (form == ListingForm::full || form == ListingForm::queue) {
        auto numbers = state.species_numbers->lock(*state.species);
        return listing_reply(*reader, q, floor, numbers.map(), cancel);
    }
    static const SpeciesNumberMap kNone;
    return listing_reply(*reader, q, floor, kNone, cancel);
}

Result<std::string> run_listing(const ReviewContext& state, const DetectionQuery& q, float floor,
                                const CancelToken& cancel) {
    return reply_text(TRY(run_listing_reply(state, q, floor, cancel)));
}

void handle_detections(const ReviewContext& state, Request& req, Responder res) {
    auto q = parse_detection_query(req.query);
    if (!q) {
        res.send(q.error().response());
        return;
    }
    const float floor = q->floor_or(state.mirrors->rtdetr_min_confidence.get());
    state.blocking->spawn(res, [state, q = std::move(*q), floor, res] {
        try {
            auto reply = run_listing_reply(state, q, floor, res.cancel_token());
            if (reply) {
                Response r;
                if (auto* text = std::get_if<std::string>(&*reply))
                    r.body = std::move(*text);
                else
                    r.stream = std::move(std::get<std::shared_ptr<BodyStream>>(*reply));
                r.headers.emplace_back("content-type", "application/json");
                res.send(std::move(r));
                return;
            }
            const auto& e = reply.error();
            if (e.code() == "cancelled") return res.abandon();
            if (e.code() == "bad_date") {
                res.send(Response::json({{"error", e.to_string()}}, 400));
                return;
            }
            // The database's text stays in the log: it names tables and
            // statements the client has no use for.
            quillo_core::applog::durable(
                fmt::format("{} query_map error: {}", q.form() == ListingForm::tree ? "tree" : "detections", e.to_string()));
            res.send(Response::internal_error());
        } catch (const std::exception& ex) {
            quillo_core::applog::durable(fmt::format("detections listing failed: {}", ex.what()));
            res.send(Response::internal_error());
        }
    });
}

}  // namespace quillo_tauri::server::detections
