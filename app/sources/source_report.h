// The per-source report: GET /source/report answers, for one source, how
// much of it was analysed, which photos were left out and why, what its
// last scan found and which photos carry an implausible capture date; POST
// /source/report.csv writes the left-out photos as CSV for a spreadsheet,
// with every human text (preamble, headers, reason labels and advice)
// supplied by the interface. Neither checks that the source exists: an
// unknown name gives an empty report. A report whose reads fail answers
// 500 rather than zeros that would look like a clean source.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sources/sources_context.h"
#include "core/store/source_report.h"
#include "core/support/error.h"

namespace quillo_tauri::server::source {

struct ReportCsvReason {
    std::string label;  // the reason as the user reads it
    std::string fix;    // how to get the photo analysed
};
struct ReportCsvBody {
    std::string catalog;
    std::vector<std::string> preamble;  // lines above the table, each after "# "
    std::vector<std::string> headers;
    std::map<std::string, ReportCsvReason> reasons;  // by reason code
};
quillo_core::Result<ReportCsvBody> decode_report_csv_body(const nlohmann::json& body);

// The JSON report of source `catalog`. Blocking (holds the writer for its reads).
quillo_core::Result<nlohmann::json> source_report(const SourcesContext& state, const std::string& catalog);

// The CSV of the left-out photos: every skip, most recent first, then every
// photo with an implausible capture date. Blocking.
quillo_core::Result<std::string> source_report_csv(const SourcesContext& state, const ReportCsvBody& body);

// The CSV text itself: the UTF-8 byte-order mark, the preamble, the header
// line, then per row the reason's label (else its code), its advice, the
// row's label, its detail and the photo's identifier.
std::string report_csv_text(const ReportCsvBody& body, const std::vector<quillo_core::store::SkippedPhoto>& skips,
                            const std::vector<quillo_core::store::ImplausibleCapture>& implausible);

// Stores the coverage a catalog scan found at its end (failures are logged
// and otherwise dropped: the snapshot is informative only).
void upsert_source_coverage(const SourcesContext& state, const std::string& catalog, std::int64_t total,
                            std::int64_t rejected, std::int64_t out_of_scope, std::int64_t parse_failed,
                            std::int64_t not_reached);

}  // namespace quillo_tauri::server::source
