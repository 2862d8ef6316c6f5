// Storing the new trips of an import, all or none, without holding the
// database writer for the whole write.
//
// One transaction of tens of thousands of rows holds the writer (and
// DuckDB's own commit, which every other write waits for) for hundreds of
// milliseconds, mostly in writing those rows to the log. So the rows are
// written ahead, a few thousand per hold, into a stage table of the same
// definition as `trips` that holds the stored trips and the new ones; the
// last hold is one short transaction that replaces `trips` by the stage,
// taken only when the stored trips did not change meanwhile. Before that
// transaction commits, the trips are as they were: a kill or a failure
// leaves at most the stage, which the next import drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/support/error.h"
#include "core/trips/trips.h"

namespace quillo_core::trips {

// A trip to store as a new top-level trip.
struct NewTrip {
    Ymd start;
    Ymd end;
    std::optional<std::string> name;
    std::optional<ResolvedPlace> place;
};

// Rows written per hold of the writer while staging.
inline constexpr std::size_t kStageRowsPerHold = 4'000;

// The stage table of one import. Only one import may stage at a time: they
// share the table.
class TripsStage {
public:
    static constexpr std::string_view kTable = "trips_import_stage";

    // Drops a stage an unfinished import left, creates an empty one with
    // the definition `trips` has now, and notes the state of the stored
    // trips that the last step checks.
    static Result<TripsStage> open(db::Connection& writer);

    // Copies up to `max_rows` more stored trips into the stage, in id
    // order; true once every stored trip is copied.
    Result<bool> copy_stored(db::Connection& writer, std::size_t max_rows);

    // Writes `rows` into the stage as new trips, in one transaction.
    Result<> append(db::Connection& writer, std::span<const NewTrip> rows);

    // One transaction: when the stored trips are still as `open` found them
    // and the stage holds them all and every appended trip, the stage
    // becomes the trips table, and true. False, storing nothing and
    // dropping the stage, when the stored trips changed. An error stores
    // nothing either.
    Result<bool> publish(db::Connection& writer);

    // Drops the stage; a failure is left for the next `open`.
    static void discard(db::Connection& writer) noexcept;

private:
    TripsStage(std::string state, std::int64_t stored) : state_(std::move(state)), stored_(stored) {}
    std::string state_;        // every column of every stored trip, hashed
    std::int64_t stored_ = 0;  // stored trips at open
    std::optional<std::int64_t> last_copied_;
    std::int64_t copied_ = 0;
    std::int64_t appended_ = 0;
};

enum class StageOutcome {
    stored,
    // Nothing stored: the stored trips differ from those the rows were
    // checked against, or changed while they were staged.
    trips_changed,
};

// Stores `rows` through a stage, taking the writer for each step only.
// `checked` is the `trips_fingerprint` of the stored trips the rows were
// checked against for duplicates; an empty text never matches.
Result<StageOutcome> store_new_trips(db::WriterDb& writer, std::span<const NewTrip> rows, std::string_view checked);

}  // namespace quillo_core::trips
