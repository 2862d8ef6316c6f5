/*
 * Keeps the journal of changes in the changes table, where each row has a rising seq, and wakes
 * waiting readers through a Signal after rows are added. Writers that change a photo raise
 * images.rev first and then journal the raised value; removals work theirs out before the photo
 * row goes. Readers page forward with read_since from the last seq they saw. Purging deletes old
 * rows and stores a watermark in the settings, which head also consults so that the journal's end
 * does not fall back when the table empties. The writers use the caller's connection and open no
 * transaction; only purge_upto begins one, when none is open.
 */
#include "app/runtime/journal.h"

#include "core/db/after_commit.h"
#include "core/migrations/settings.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace quillo_tauri::server::journal {

namespace db = quillo_core::db;
using nlohmann::json;

namespace {

void report(const std::string& line) { fmt::print(stderr, "[quillo] {}\n", line); }

// Compact JSON text; broken UTF-8 in a writer's payload is replaced rather
// than thrown on.
std::optional<std::string> payload_text(const std::optional<json>& payload) {
    // An absent payload is stored as SQL NULL, while a payload that is present but JSON null is
    // stored as the text null.
    if (!payload) return std::nullopt;
    return payload->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives the inside of an SQL IN list, for example 7,9,12. An empty span would give an empty list,
// so callers pass at least one id.
std::string join_ids(std::span<const std::int64_t> ids) {
    std::string out;
    for (std::int64_t id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

std::optional<std::string> read_setting(Connection& conn, std::string_view key) {
    return quillo_core::database_migrations::get_setting(conn, key);
}

// Readers are woken at once, as they always were, and once more when the
// transaction the rows were appended in commits: DuckDB shows the rows only
// then, and a reader woken before would otherwise wait for the next write.
void announce(Connection& conn, Signal& writes) {
    notify_written(writes);
    // The callback keeps a reference to the signal, so the signal must outlive the open
    // transaction.
    if (conn.in_transaction()) quillo_core::db::after_commit(conn, &writes, [&writes] { notify_written(writes); });
}

}  // namespace

// These names are stored in changes.kind and come back from read_since as plain text, so renaming
// one leaves older rows with the former name. The switch has no default, which lets the compiler
// warn about an unlisted kind; a value outside the enum falls through to the last return.
std::string_view kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::analysis_done: return "analysis_done";
        case ChangeKind::detections_changed: return "detections_changed";
        case ChangeKind::location_changed: return "location_changed";
        case ChangeKind::photo_removed: return "photo_removed";
        case ChangeKind::catalog_removed: return "catalog_removed";
        case ChangeKind::catalog_linked: return "catalog_linked";
        case ChangeKind::metadata_written: return "metadata_written";
        case ChangeKind::reset: return "reset";
    }
    return "reset";
}

// Every key is written each time, with null for an absent value, so a client can rely on the same
// set of keys in each change.
json Change::to_json() const {
    json j;
    j["seq"] = seq;
    j["at"] = at;
    j["photoId"] = photo_id ? json(*photo_id) : json(nullptr);
    j["catalog"] = catalog ? json(*catalog) : json(nullptr);
    j["kind"] = kind;
    j["rev"] = rev ? json(*rev) : json(nullptr);
    j["payload"] = payload;
    return j;
}

void notify_written(Signal& writes) { writes.notify_all(); }

std::optional<std::int64_t> insert(Connection& conn, Signal& writes, const std::optional<std::string>& lr_id,
                                   const std::optional<std::string>& catalog, ChangeKind kind,
                                   std::optional<std::int64_t> rev, const std::optional<json>& payload) {
    auto seq = conn.query_i64(
        "INSERT INTO changes (lr_id, catalog, kind, rev, payload) VALUES (?, ?, ?, ?, ?) RETURNING seq",
        db::params(lr_id, catalog, kind_name(kind), rev, payload_text(payload)));
    // Two cases end here: the statement failed, or it succeeded without giving a seq. Neither
    // wakes the readers, and the caller gets an empty result, not an exception.
    if (!seq || !*seq) {
        report(fmt::format("journal: insert {} failed: {}", kind_name(kind),
                           seq ? std::string("no seq returned") : seq.error().to_string()));
        return std::nullopt;
    }
    announce(conn, writes);
    return **seq;
}

// Writes all rows in one statement and leaves their payload NULL. Nothing is split into chunks
// here, so the statement grows by four parameters a row.
bool insert_rows(Connection& conn, Signal& writes, std::span<const NewChange> rows) {
    if (rows.empty()) return true;
    std::string sql = "INSERT INTO changes (lr_id, catalog, kind, rev) VALUES ";
    db::Params bound;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The placeholders and the bound values must grow together and in column order: two rows
        // give two groups and eight values.
        sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
        for (auto& v : db::params(rows[i].lr_id, rows[i].catalog, kind_name(rows[i].kind), rows[i].rev))
            bound.push_back(std::move(v));
    }
    auto n = conn.execute(sql, bound);
    if (!n || *n != static_cast<std::int64_t>(rows.size())) {
        report(fmt::format("journal: insert of {} rows failed: {}", rows.size(),
                           n ? fmt::format("{} rows written", *n) : n.error().to_string()));
        return false;
    }
    announce(conn, writes);
    return true;
}

// Raises the photo's revision and journals the new value, a NULL revision counting as 0 and so
// becoming 1. An empty result means an unknown photo or a failed statement; the two are not told
// apart.
std::optional<std::int64_t> record_change(Connection& conn, Signal& writes, std::string_view lr_id, ChangeKind kind,
                                          const std::optional<json>& payload) {
    // The raised revision is read by a query of its own: DuckDB takes longer
    // for the update with a RETURNING clause than for the two.
    auto changed = conn.execute("UPDATE images SET rev = COALESCE(rev, 0) + 1 WHERE lr_id = ?", db::params(lr_id));
    if (!changed || *changed == 0) return std::nullopt;  // nothing is journaled for an unknown photo
    auto row = conn.query_row("SELECT rev, catalog FROM images WHERE lr_id = ?", db::params(lr_id));
    if (!row || !*row) return std::nullopt;
    const db::Row& r = **row;
    return insert(conn, writes, std::string(lr_id), r.opt_str(1), kind, r.opt_i64(0), payload);
}

quillo_core::Result<> insert_changes(Connection& conn, Signal& writes, std::span<const ChangeRow> rows) {
    // One bound list per column, unnested side by side in the rows' order:
    // DuckDB plans a VALUES list of five parameters a row more slowly than
    // it appends the rows. A list holds no NULL, so the catalog and the
    // payload come with a flag each that says the value is absent.
    static const char* kSql =
        "INSERT INTO changes (lr_id, catalog, kind, rev, payload) "
        "SELECT l, CASE WHEN cn = 1 THEN NULL ELSE c END, k, r, CASE WHEN pn = 1 THEN NULL ELSE p END "
        "FROM (SELECT unnest(?::VARCHAR[]) AS l, unnest(?::VARCHAR[]) AS c, unnest(?::BIGINT[]) AS cn, "
        "unnest(?::VARCHAR[]) AS k, unnest(?::BIGINT[]) AS r, unnest(?::VARCHAR[]) AS p, "
        "unnest(?::BIGINT[]) AS pn)";
    for (std::size_t at = 0; at < rows.size(); at += kChunk) {
        const auto chunk = rows.subspan(at, std::min(kChunk, rows.size() - at));
        db::TextList ids, catalogs, kinds, payloads;
        db::IntList catalog_absent, revs, payload_absent;
        // Each row must add exactly one item to all seven lists, since unnest pairs them by
        // position; a skipped push would shift later values onto the wrong rows. The flag, not the
        // placeholder text, marks a catalog or payload as absent.
        for (const ChangeRow& row : chunk) {
            ids.items.push_back(row.lr_id);
            catalogs.items.push_back(row.catalog.value_or(""));
            catalog_absent.items.push_back(row.catalog ? 0 : 1);
            kinds.items.emplace_back(kind_name(row.kind));
            revs.items.push_back(row.rev);
            auto text = payload_text(row.payload);
            payloads.items.push_back(text.value_or(""));
            payload_absent.items.push_back(text ? 0 : 1);
        }
        const auto n = TRY_CTX("append the journal rows",
                               conn.execute(kSql, db::params(ids, catalogs, catalog_absent, kinds, revs, payloads,
                                                             payload_absent)));
        // A short count is an error too. Returning from the loop skips the announcement below, and
        // chunks already appended stay or go with the caller's transaction.
        if (n != static_cast<std::int64_t>(chunk.size()))
            return quillo_core::fail("journal: {} of {} rows appended", n, chunk.size());
    }
    // One announcement covers all chunks, so readers are not woken for each.
    if (!rows.empty()) announce(conn, writes);
    return quillo_core::ok();
}

std::optional<std::int64_t> record_change_for_image(Connection& conn, Signal& writes, std::int64_t image_id,
                                                    ChangeKind kind, const std::optional<json>& payload) {
    // Journal rows are keyed by lr_id, so the internal id is translated first. An id without a
    // photo, or a photo without an lr_id, journals nothing.
    auto lr_id = conn.query_str("SELECT lr_id FROM images WHERE id = ?", db::params(image_id));
    if (!lr_id || !*lr_id) return std::nullopt;
    return record_change(conn, writes, **lr_id, kind, payload);
}

std::optional<std::int64_t> record_change_for_detection(Connection& conn, Signal& writes, std::int64_t detection_id,
                                                        ChangeKind kind, const std::optional<json>& payload) {
    // The photo is found through the detection's own row, so this has to run before that detection
    // is deleted.
    auto lr_id = conn.query_str(
        "SELECT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id WHERE d.id = ?",
        db::params(detection_id));
    if (!lr_id || !*lr_id) return std::nullopt;
    return record_change(conn, writes, **lr_id, kind, payload);
}

// Returns the number of journal rows added, which can be lower than the number of ids: unknown ids
// match nothing, and an id repeated within a chunk matches its photo once.
std::int64_t record_changes_for_images(Connection& conn, Signal& writes, const std::vector<std::int64_t>& image_ids,
                                       ChangeKind kind) {
    if (image_ids.empty()) return 0;
    std::int64_t count = 0;
    std::span<const std::int64_t> all(image_ids);
    for (std::size_t at = 0; at < all.size(); at += kChunk) {
        auto chunk = all.subspan(at, std::min(kChunk, all.size() - at));
        // Decimal integers only: nothing from outside reaches the SQL text.
        std::string ids = join_ids(chunk);
        // The bump must come before the insert, which copies rev from images: a photo at revision
        // 4 is raised to 5 and journaled with 5.
        auto bumped = conn.execute(fmt::format("UPDATE images SET rev = COALESCE(rev, 0) + 1 WHERE id IN ({})", ids));
        if (!bumped) {
            report(fmt::format("journal: rev bump for {} photos failed: {}", chunk.size(), bumped.error().to_string()));
            // A failed chunk is reported and left out of the count; the remaining chunks are still
            // tried.
            continue;
        }
        auto added = conn.execute(
            fmt::format("INSERT INTO changes (lr_id, catalog, kind, rev) SELECT lr_id, catalog, ?, rev FROM images "
                        "WHERE id IN ({})",
                        ids),
            db::params(kind_name(kind)));
        if (!added) {
            report(fmt::format("journal: insert {} failed: {}", kind_name(kind), added.error().to_string()));
            continue;
        }
        count += *added;
    }
    if (count > 0) announce(conn, writes);
    return count;
}

// Call this before the photos are deleted, and pass the result to record_removed: the catalog and
// revision can only be read while the rows exist. The next revision is computed and not stored, so
// a photo at revision 4 is returned with 5. Unknown ids are left out, as is a chunk whose query
// fails.
std::vector<RemovedPhoto> prepare_removed(Connection& conn, const std::vector<std::string>& lr_ids) {
    std::vector<RemovedPhoto> out;
    for (std::size_t at = 0; at < lr_ids.size(); at += kChunk) {
        std::size_t end = std::min(lr_ids.size(), at + kChunk);
        db::TextList chunk{{lr_ids.begin() + static_cast<std::ptrdiff_t>(at),
                            lr_ids.begin() + static_cast<std::ptrdiff_t>(end)}};
        auto rows = conn.query("SELECT lr_id, catalog, COALESCE(rev, 0) + 1 FROM images "
                               "WHERE lr_id IN (SELECT unnest(?))",
                               db::params(chunk));
        if (!rows) continue;
        auto all = rows->rows();
        if (!all) continue;
        for (const auto& r : *all) {
            auto id = r.opt_str(0);
            auto rev = r.opt_i64(2);
            if (!id || !rev) continue;
            out.push_back(RemovedPhoto{*id, r.opt_str(1), *rev});
        }
    }
    return out;
}

void record_removed(Connection& conn, Signal& writes, const std::vector<RemovedPhoto>& removed) {
    // Each photo is inserted on its own, so one failed row is reported by insert and the others
    // are still journaled.
    for (const auto& p : removed) insert(conn, writes, p.lr_id, p.catalog, ChangeKind::photo_removed, p.rev);
}

// Returns changes after since, not including it, in seq order, so a reader passes the last seq it
// handled. A failed query gives an empty list, the same as having nothing new.
std::vector<Change> read_since(Connection& conn, std::int64_t since, std::int64_t limit) {
    std::vector<Change> out;
    if (limit <= 0) return out;
    auto rows = conn.query(
        "SELECT seq, strftime(changed_at, '%Y-%m-%dT%H:%M:%S'), lr_id, catalog, kind, rev, payload "
        "FROM changes WHERE seq > ? ORDER BY seq LIMIT ?",
        db::params(since, limit));
    if (!rows) return out;
    auto res = rows->for_each([&](const db::Row& r) {
        auto seq = r.opt_i64(0);
        auto at = r.opt_str(1);
        auto kind = r.opt_str(4);
        // A skipped row has already counted towards LIMIT, so a list shorter than limit does not
        // prove that the end was reached.
        if (!seq || !at || !kind) return true;  // an unreadable row is skipped
        Change c;
        c.seq = *seq;
        c.at = *at;
        c.photo_id = r.opt_str(2);
        c.catalog = r.opt_str(3);
        c.kind = *kind;
        c.rev = r.opt_i64(5);
        // With exceptions turned off, the parser returns a discarded value for malformed text. It
        // is replaced by null below because a discarded value does not serialize as valid JSON.
        if (auto text = r.opt_str(6)) c.payload = json::parse(*text, nullptr, false);
        if (c.payload.is_discarded()) c.payload = nullptr;
        out.push_back(std::move(c));
        return true;
    });
    // A read that breaks off midway returns nothing instead of a partial list.
    if (!res) out.clear();
    return out;
}

// Accepts an optional sign followed by decimal digits and nothing else: no spaces, no empty text
// and no sign alone. A value outside the 64-bit range gives an empty result.
std::optional<std::int64_t> parse_watermark(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the smallest value parses too.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Checks before multiplying that v * 10 - d stays in range. The division rounds towards
        // zero, which makes the bound exact: at v = -922337203685477580 the digit 8 passes and
        // reaches the minimum, while 9 is refused.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (negative) return v;
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused here before the negation could overflow.
    if (v == kMin) return std::nullopt;
    return -v;
}

// A missing or unreadable watermark counts as 0, meaning nothing was purged.
std::int64_t purged_upto(Connection& conn) {
    auto text = read_setting(conn, kPurgedUptoKey);
    if (!text) return 0;
    return parse_watermark(*text).value_or(0);
}

std::int64_t head(Connection& conn) {
    auto max_seq = conn.query_i64("SELECT COALESCE(max(seq), 0) FROM changes");
    std::int64_t top = max_seq && *max_seq ? **max_seq : 0;
    // After a purge up to 40 that empties the table, max(seq) reads as 0 but the head stays at 40,
    // so a reader already at 40 is not ahead of the journal.
    return std::max(top, purged_upto(conn));
}

quillo_core::Result<> purge_upto(Connection& conn, std::int64_t upto) {
    std::optional<db::Transaction> tx;
    // The delete and the new watermark have to commit together, or head and the rows could
    // disagree. Inside a caller's transaction none is begun, and the commit is left to the caller.
    if (!conn.in_transaction()) tx.emplace(TRY_CTX("purge journal", db::Transaction::begin(conn)));
    // The watermark never moves back: with 25 stored, a call for 10 keeps 25.
    std::int64_t mark = std::max(upto, purged_upto(conn));
    TRY_CTX("purge journal", conn.execute("DELETE FROM changes WHERE seq <= ?", db::params(mark)));
    TRY_CTX("purge journal",
            quillo_core::database_migrations::set_setting(conn, kPurgedUptoKey, std::to_string(mark)));
    if (tx) TRY_CTX("purge journal", tx->commit());
    return {};
}

}  // namespace quillo_tauri::server::journal
