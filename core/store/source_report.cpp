/*
 * Stores the coverage figures of a source scan and builds the report on one source: photos
 * analyzed, photos skipped and why, coverage, the last folder sync, and captures dated implausibly
 * late. read_source_report gathers these one query after another, with its two photo lists cut at
 * kReportListLimit and its counts taken over all matching rows. The row that
 * upsert_source_coverage writes is the one the report later reads as coverage.
 */
#include "core/store/source_report.h"

namespace quillo_core::store {

using db::params;

namespace {

// Photos of one source whose capture lies more than a day after their
// session began, or after now for a photo with no session.
constexpr std::string_view kImplausibleFrom =
    " FROM images i LEFT JOIN sessions s ON s.id = i.session_id WHERE i.catalog = ? AND i.captured_at IS NOT NULL "
    "AND i.captured_at > COALESCE(s.started_at, CAST(now() AS TIMESTAMP)) + INTERVAL 1 DAY";

// Splits at either kind of slash, whatever the platform: `2024/may\IMG_1.jpg` gives `IMG_1.jpg`. A
// text without a slash comes back whole, and one ending in a slash gives an empty name.
std::string last_component(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

Result<std::vector<SkippedPhoto>> skipped_photos(db::Connection& conn, std::string_view catalog,
                                                 std::optional<std::int64_t> limit) {
    // Newest first, with the row id settling equal times, so that a limited list has a definite
    // place to cut.
    std::string sql = "SELECT lr_id, reason, label, detail, at_secs FROM analysis_skips WHERE catalog = ? "
                      "ORDER BY at_secs DESC, id DESC";
    db::Params p = params(catalog);
    if (limit) {
        sql += " LIMIT ?";
        // The limit is bound last because its placeholder comes after the catalog's.
        p.push_back(*limit);
    }
    auto rows = TRY_CTX("read skipped photos", conn.query(sql, p));
    std::vector<SkippedPhoto> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.str(1), r.opt_str(2), r.opt_str(3), r.i64(4)});
        return true;
    }));
    return out;
}

// `sql` must select one number and hold exactly one placeholder, for the catalog. A NULL or
// missing number counts as 0.
Result<std::int64_t> count_of(db::Connection& conn, std::string_view sql, std::string_view catalog) {
    auto n = TRY(conn.query_i64(sql, params(catalog)));
    return n.value_or(0);
}

}  // namespace

Result<> upsert_source_coverage(db::Connection& conn, std::string_view catalog, const SourceCoverage& c,
                                std::int64_t now) {
    // A source has one row, so a second scan replaces every figure of the first instead of adding
    // to it. The ON CONFLICT target relies on a unique key on catalog.
    TRY_CTX("store source coverage",
            conn.execute("INSERT INTO source_coverage (catalog, total, rejected, out_of_scope, parse_failed, "
                         "not_reached, scanned_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT (catalog) DO UPDATE SET "
                         "total=excluded.total, rejected=excluded.rejected, out_of_scope=excluded.out_of_scope, "
                         "parse_failed=excluded.parse_failed, not_reached=excluded.not_reached, "
                         "scanned_at=excluded.scanned_at",
                         params(catalog, c.total, c.rejected, c.out_of_scope, c.parse_failed, c.not_reached, now)));
    return ok();
}

// The comparison is strict: with a session begun on 1 May at 10:00, a capture on 2 May at 10:00 is
// not counted and one a second later is. Sharing kImplausibleFrom with implausible_capture_rows
// keeps the count and the list to the same condition.
Result<std::int64_t> implausible_capture_count(db::Connection& conn, std::string_view catalog) {
    return TRY_CTX("count implausible capture dates",
                   count_of(conn, std::string("SELECT COUNT(*)").append(kImplausibleFrom), catalog));
}

Result<std::vector<ImplausibleCapture>> implausible_capture_rows(db::Connection& conn, std::string_view catalog,
                                                                 std::optional<std::int64_t> limit) {
    std::string sql = "SELECT i.lr_id, COALESCE(i.master_name, ''), COALESCE(i.lr_path, ''), "
                      "strftime(i.captured_at, '%Y-%m-%d %H:%M')";
    sql.append(kImplausibleFrom).append(" ORDER BY i.captured_at DESC, i.lr_id ASC");
    db::Params p = params(catalog);
    if (limit) {
        sql += " LIMIT ?";
        p.push_back(*limit);
    }
    auto rows = TRY_CTX("read implausible capture dates", conn.query(sql, p));
    std::vector<ImplausibleCapture> out;
    TRY(rows.for_each([&](const db::Row& r) {
        ImplausibleCapture c{r.str(0), r.str(1), r.str(3)};
        // The name falls back from the master name to the last part of the path, and then to the
        // lr_id, since either of the first two may be empty.
        if (c.file.empty()) c.file = last_component(r.str(2));
        if (c.file.empty()) c.file = c.lr_id;
        out.push_back(std::move(c));
        return true;
    }));
    return out;
}

Result<SourceReport> read_source_report(db::Connection& conn, std::string_view catalog) {
    SourceReport out;
    out.analyzed = TRY_CTX("count photos", count_of(conn, "SELECT COUNT(*) FROM images WHERE catalog = ?", catalog));
    out.skipped_count = TRY_CTX(
        "count skipped photos", count_of(conn, "SELECT COUNT(*) FROM analysis_skips WHERE catalog = ?", catalog));
    {
        auto rows = TRY_CTX("count skips by reason",
                            conn.query("SELECT reason, COUNT(*) FROM analysis_skips WHERE catalog = ? GROUP BY reason "
                                       "ORDER BY COUNT(*) DESC",
                                       params(catalog)));
        TRY(rows.for_each([&](const db::Row& r) {
            out.reason_counts.emplace_back(r.str(0), r.i64(1));
            return true;
        }));
    }
    out.skipped = TRY(skipped_photos(conn, catalog, kReportListLimit));
    {
        // No row means no coverage is stored for the source, and the field is then left as it was
        // instead of being filled with zeros. The struct is filled by position, so the select list
        // must keep the order of its fields.
        auto row = TRY_CTX("read source coverage",
                           conn.query_row("SELECT total, rejected, out_of_scope, parse_failed, not_reached, scanned_at "
                                          "FROM source_coverage WHERE catalog = ?",
                                          params(catalog)));
        if (row)
            out.coverage = SourceCoverage{row->i64(0), row->i64(1), row->i64(2),
                                          row->i64(3), row->i64(4), row->i64(5)};
    }
    {
        // A NULL `updated` reads as 0. It is selected last because it fills the last of the ten
        // positional values.
        auto row = TRY_CTX("read folder sync summary",
                           conn.query_row("SELECT ingested, moved, retired, unchanged, photos, walk_ms, diff_ms, "
                                          "ingest_ms, scanned_at, COALESCE(updated, 0) FROM folder_scan_summary "
                                          "WHERE catalog = ?",
                                          params(catalog)));
        if (row)
            out.last_scan = FolderSyncSummary{row->i64(0), row->i64(1), row->i64(2), row->i64(3), row->i64(4),
                                              row->i64(5), row->i64(6), row->i64(7), row->i64(8), row->i64(9)};
    }
    out.implausible_count = TRY(implausible_capture_count(conn, catalog));
    out.implausible = TRY(implausible_capture_rows(conn, catalog, kReportListLimit));
    return out;
}

Result<std::vector<SkippedPhoto>> all_skipped_photos(db::Connection& conn, std::string_view catalog) {
    return skipped_photos(conn, catalog, std::nullopt);
}

}  // namespace quillo_core::store
