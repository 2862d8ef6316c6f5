// The `analysis_skips` rows: the photos the last scan of each source did
// not analyse, for the per-source report. Runs on the writer connection the
// caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// One skipped photo, column by column.
struct AnalysisSkip {
    std::string_view catalog{};
    std::string_view lr_id{};
    std::string_view reason{};  // reason code ("too_small", "read_error", ...)
    std::string_view label{};
    std::optional<std::string_view> detail{};
    std::int64_t at_secs = 0;  // Unix seconds
};

Result<> insert_analysis_skip(db::Connection& conn, const AnalysisSkip& skip);

// Removes every row of the source `catalog`.
Result<> delete_analysis_skips(db::Connection& conn, std::string_view catalog);

}  // namespace quillo_core::store
