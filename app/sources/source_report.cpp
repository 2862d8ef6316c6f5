/*
 * Reads what the store knows about one source's analysed, skipped and oddly dated photos and
 * renders it either as a JSON report or as CSV text. For the CSV, the request body is decoded
 * first, the rows are read under the writer lock, and the text is then built from plain values
 * without touching the database. Decoding and reading stop at the first error and hand it to the
 * caller. Storing a scan's coverage is the write side: the JSON report later takes its total and
 * its left-out counters from that snapshot.
 */
#include "app/sources/source_report.h"

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/http/extract.h"
#include "core/db/gate.h"
#include "core/support/best_effort.h"
#include "core/text/csv.h"

namespace quillo_tauri::server::source {

namespace ex = quillo_tauri::server::extract;
namespace store = quillo_core::store;
using nlohmann::json;

namespace {

// Rows with an implausible date carry no reason of their own, so this code is used to find their
// label and advice in the request's `reasons`.
constexpr std::string_view kImplausibleReason = "implausible_date";

json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// `key` only serves the error messages. One element that is not a string fails the whole list, so
// a caller never gets a shortened one.
quillo_core::Result<std::vector<std::string>> string_list(const json& v, std::string_view key) {
    if (!v.is_array()) return quillo_core::fail("{}: invalid type: {}, expected a sequence", key, ex::detail::json_kind(v));
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(TRY(ex::detail::from_json_value<std::string>(e, key)));
    return out;
}

json report_json(const std::string& catalog, const store::SourceReport& r) {
    json counts = json::array();
    for (const auto& [reason, n] : r.reason_counts) counts.push_back({{"reason", reason}, {"count", n}});
    json skipped = json::array();
    for (const auto& s : r.skipped)
        skipped.push_back({{"lrId", s.lr_id},
                           {"reason", s.reason},
                           {"label", or_null(s.label)},
                           {"detail", or_null(s.detail)},
                           {"atSecs", s.at_secs}});
    // Stays null when no scan is recorded, which a reader can tell apart from a scan that found
    // nothing.
    json last_scan = nullptr;
    if (const auto& l = r.last_scan)
        last_scan = {{"ingested", l->ingested}, {"moved", l->moved},       {"retired", l->retired},
                     {"unchanged", l->unchanged}, {"photos", l->photos},   {"updated", l->updated},
                     {"walkMs", l->walk_ms},    {"diffMs", l->diff_ms},    {"ingestMs", l->ingest_ms},
                     {"scannedAt", l->scanned_at}};
    json implausible_rows = json::array();
    for (const auto& c : r.implausible)
        implausible_rows.push_back({{"lrId", c.lr_id}, {"file", c.file}, {"capturedAt", c.captured_at}});

    // Without a catalog scan's snapshot, the photos held and skipped are the
    // whole source as far as anyone knows.
    const store::SourceCoverage none{};
    // Binds to the stored snapshot or to the empty one, so the counters below can be read without
    // testing for coverage each time.
    const store::SourceCoverage& cov = r.coverage ? *r.coverage : none;
    // With 90 analysed, 10 skipped and no snapshot, the total is 100; with a snapshot, its own
    // total is used instead. A null `scannedAt` tells the two cases apart. The truncated flags
    // compare the full count with the rows carried: 500 skipped with 200 rows gives `skippedShown`
    // 200 and `skippedTruncated` true.
    return {{"catalog", catalog},
            {"total", r.coverage ? cov.total : r.analyzed + r.skipped_count},
            {"analyzed", r.analyzed},
            {"skippedCount", r.skipped_count},
            {"rejected", cov.rejected},
            {"outOfScope", cov.out_of_scope},
            {"parseFailed", cov.parse_failed},
            {"notReached", cov.not_reached},
            {"scannedAt", r.coverage ? json(cov.scanned_at) : json(nullptr)},
            {"counts", counts},
            {"skipped", skipped},
            {"skippedShown", r.skipped.size()},
            {"skippedTruncated", r.skipped_count > static_cast<std::int64_t>(r.skipped.size())},
            {"lastScan", last_scan},
            {"implausibleDates",
             {{"count", r.implausible_count},
              {"rows", implausible_rows},
              {"truncated", r.implausible_count > static_cast<std::int64_t>(r.implausible.size())}}}};
}

}  // namespace

quillo_core::Result<ReportCsvBody> decode_report_csv_body(const json& body) {
    ReportCsvBody b;
    b.catalog = TRY(ex::field<std::string>(body, "catalog"));
    // A body without a preamble is valid and leaves the list empty, whereas `headers` below is
    // required.
    if (auto p = TRY(ex::optional_field<json>(body, "preamble"))) b.preamble = TRY(string_list(*p, "preamble"));
    b.headers = TRY(string_list(TRY(ex::field<json>(body, "headers")), "headers"));
    if (auto reasons = TRY(ex::optional_field<json>(body, "reasons"))) {
        // Checked before the loop because items() also iterates over arrays, with the indices as
        // keys, and those would be taken for reason codes.
        if (!reasons->is_object())
            return quillo_core::fail("reasons: invalid type: {}, expected a map", ex::detail::json_kind(*reasons));
        // Both texts are required for each code sent; a code left out altogether is fine, as
        // report_csv_text falls back to the code itself.
        for (const auto& [code, r] : reasons->items())
            b.reasons[code] = ReportCsvReason{TRY(ex::field<std::string>(r, "label")),
                                              TRY(ex::field<std::string>(r, "fix"))};
    }
    return b;
}

quillo_core::Result<json> source_report(const SourcesContext& state, const std::string& catalog) {
    // Held until the function returns, so the JSON is also built under the lock.
    auto w = state.writer->lock();
    auto report = TRY_CTX("source report", store::read_source_report(w.conn(), catalog));
    return report_json(catalog, report);
}

quillo_core::Result<std::string> source_report_csv(const SourcesContext& state, const ReportCsvBody& body) {
    std::vector<store::SkippedPhoto> skips;
    std::vector<store::ImplausibleCapture> implausible;
    {
        // One lock covers both reads, so no other holder of the writer can change the data between
        // them. It is released before the text is built, which can take a while for a large
        // source.
        auto w = state.writer->lock();
        skips = TRY_CTX("source report csv", store::all_skipped_photos(w.conn(), body.catalog));
        implausible = TRY_CTX("source report csv", store::implausible_capture_rows(w.conn(), body.catalog, std::nullopt));
    }
    return report_csv_text(body, skips, implausible);
}

std::string report_csv_text(const ReportCsvBody& body, const std::vector<store::SkippedPhoto>& skips,
                            const std::vector<store::ImplausibleCapture>& implausible) {
    std::string out;
    // A size estimate that avoids repeated growth: 1,000 rows reserve 65,536 + 288,000 = 353,536
    // bytes. Longer text still fits, as the string grows when needed.
    out.reserve(65'536 + 288 * (skips.size() + implausible.size()));
    // Has to be the very first bytes: spreadsheet programs use the mark to recognise UTF-8, and
    // accented text could be misread without it.
    out += "\xEF\xBB\xBF";
    for (const auto& line : body.preamble) out.append("# ").append(line).append("\n");
    quillo_core::text::append_csv_line(out, body.headers);

    // The header line comes from the request, so its columns must follow the order of these five
    // cells: reason, advice, label, detail, identifier.
    auto row = [&](std::string_view reason, std::string label, std::string detail, const std::string& lr_id) {
        // The map is keyed by std::string with the default ordering, which cannot look up a
        // string_view directly, hence the conversion.
        auto r = body.reasons.find(std::string(reason));
        const std::vector<std::string> cells{r == body.reasons.end() ? std::string(reason) : r->second.label,
                                             r == body.reasons.end() ? std::string() : r->second.fix,
                                             std::move(label), std::move(detail), lr_id};
        quillo_core::text::append_csv_line(out, cells);
    };
    // A missing label or detail becomes an empty cell, which keeps the later columns in place.
    for (const auto& s : skips) row(s.reason, s.label.value_or(""), s.detail.value_or(""), s.lr_id);
    // These rows reuse the same columns: the file stands as the label and the capture date as the
    // detail.
    for (const auto& c : implausible) row(kImplausibleReason, c.file, c.captured_at, c.lr_id);
    return out;
}

void upsert_source_coverage(const SourcesContext& state, const std::string& catalog, std::int64_t total,
                            std::int64_t rejected, std::int64_t out_of_scope, std::int64_t parse_failed,
                            std::int64_t not_reached) {
    // Taken before the lock, so time spent waiting for the writer does not shift the recorded
    // moment.
    const auto now = static_cast<std::int64_t>(unix_secs_now());
    auto w = state.writer->lock();
    // The braces fill the coverage by position with values of the same type, so swapping two of
    // them would still compile and store wrong counters.
    quillo_core::best_effort(
        store::upsert_source_coverage(w.conn(), catalog, {total, rejected, out_of_scope, parse_failed, not_reached, 0},
                                      now),
        fmt::format("source coverage of {} not stored", catalog));
}

}  // namespace quillo_tauri::server::source
