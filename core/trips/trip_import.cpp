#include "core/trips/trip_import.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/trips/trip_csv.h"

namespace quillo_core::trips {

using db::params;

namespace {

// Every column of every stored trip: any change of a stored trip, even of a
// column the duplicate test does not read, would be lost by the swap.
Result<std::pair<std::string, std::int64_t>> stored_state(db::Connection& c) {
    auto row = TRY(c.query_row("SELECT CAST(COUNT(*) AS VARCHAR) || ':' || "
                               "CAST(COALESCE(bit_xor(hash(t)), 0) AS VARCHAR), COUNT(*) FROM trips t"));
    if (!row) return fail("the state of the stored trips has no row");
    return std::pair{row->str(0), row->i64(1)};
}

// The definition of `trips` as DuckDB holds it, under the stage's name, so
// the stage follows every column a migration added.
Result<std::string> stage_definition(db::Connection& c) {
    auto sql = TRY(c.query_str("SELECT sql FROM duckdb_tables() WHERE database_name = current_database() "
                               "AND schema_name = 'main' AND table_name = 'trips'"));
    if (!sql) return fail("the trips table has no definition");
    constexpr std::string_view kHead = "CREATE TABLE trips(";
    if (!sql->starts_with(kHead)) return fail("unexpected definition of the trips table: {}", *sql);
    return fmt::format("CREATE TABLE {}({}", TripsStage::kTable, sql->substr(kHead.size()));
}

}  // namespace

Result<TripsStage> TripsStage::open(db::Connection& writer) {
    const std::string definition = TRY(stage_definition(writer));
    auto tx = TRY(db::Transaction::begin(writer));
    TRY_CTX("drop the last stage", writer.exec(fmt::format("DROP TABLE IF EXISTS {}", kTable)));
    TRY_CTX("create the stage", writer.exec(definition));
    auto [state, stored] = TRY(stored_state(writer));
    TRY(tx.commit());
    return TripsStage(std::move(state), stored);
}

Result<bool> TripsStage::copy_stored(db::Connection& writer, std::size_t max_rows) {
    const auto limit = static_cast<std::int64_t>(max_rows);
    const std::int64_t n = TRY_CTX(
        "copy the stored trips",
        last_copied_ ? writer.execute(fmt::format("INSERT INTO {} SELECT * FROM trips WHERE id > ? ORDER BY id LIMIT ?",
                                                  kTable),
                                      params(*last_copied_, limit))
                     : writer.execute(fmt::format("INSERT INTO {} SELECT * FROM trips ORDER BY id LIMIT ?", kTable),
                                      params(limit)));
    copied_ += n;
    if (n > 0) {
        auto last = TRY(writer.query_i64(fmt::format("SELECT MAX(id) FROM {}", kTable)));
        if (!last) return fail("the stage holds no id after a copy");
        last_copied_ = *last;
    }
    return n < limit;
}

Result<> TripsStage::append(db::Connection& writer, std::span<const NewTrip> rows) {
    auto tx = TRY(db::Transaction::begin(writer));
    auto app = TRY(db::Appender::create(writer, std::string(kTable)));
    for (const char* column :
         {"start_date", "end_date", "name", "place", "lat", "lon", "accuracy_m", "country", "country_code"})
        TRY(app.add_column(column));
    for (const NewTrip& t : rows) {
        std::optional<std::string> place_text, country, country_code;
        std::optional<float> lat, lon;
        std::optional<std::int64_t> accuracy;
        if (t.place) {
            place_text = t.place->place;
            lat = static_cast<float>(t.place->lat);
            lon = static_cast<float>(t.place->lon);
            accuracy = t.place->accuracy_m;
            country = t.place->country;
            country_code = t.place->country_code;
        }
        TRY(app.append_row(t.start.iso(), t.end.iso(), t.name, place_text, lat, lon, accuracy, country, country_code));
    }
    TRY(app.close());
    TRY(tx.commit());
    appended_ += static_cast<std::int64_t>(rows.size());
    return ok();
}

Result<bool> TripsStage::publish(db::Connection& writer) {
    auto tx = TRY(db::Transaction::begin(writer));
    const auto [state, stored] = TRY(stored_state(writer));
    if (state != state_ || stored != stored_ || copied_ != stored_) {
        tx.rollback();
        discard(writer);
        return false;
    }
    // A stage that lost or gained rows since they were written (dropped and
    // made again, say) would replace the trips with something else.
    const auto staged = TRY(writer.query_i64(fmt::format("SELECT COUNT(*) FROM {}", kTable)));
    if (!staged || *staged != stored_ + appended_)
        return fail("the stage holds {} trips, not the {} stored and {} new", staged.value_or(-1), stored_, appended_);
    TRY_CTX("drop the stored trips", writer.exec("DROP TABLE trips"));
    TRY_CTX("rename the stage", writer.exec(fmt::format("ALTER TABLE {} RENAME TO trips", kTable)));
    TRY(tx.commit());
    return true;
}

void TripsStage::discard(db::Connection& writer) noexcept {
    (void)writer.exec(fmt::format("DROP TABLE IF EXISTS {}", kTable));
}

namespace {

// Between two holds: a pause in which a thread already waiting for the
// writer, woken by the release, takes it first. Without it the import takes
// the writer back at once, ahead of the waiting threads, hold after hold.
void let_waiting_writers_in() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace

Result<StageOutcome> store_new_trips(db::WriterDb& writer, std::span<const NewTrip> rows, std::string_view checked) {
    // The staging holds write nothing any cache reads.
    const auto stage_only = [](db::WriterGuard& w) { w.describe({std::string(TripsStage::kTable), {}, {}}); };
    std::optional<TripsStage> stage;
    {
        auto w = writer.lock();
        const std::string now = TRY(trips_fingerprint(w.conn()));
        if (checked.empty() || now != checked) return StageOutcome::trips_changed;
        stage_only(w);
        stage.emplace(TRY(TripsStage::open(w.conn())));
    }
    // Every failure from here drops the stage, so nothing of it stays.
    auto fail_with = [&](Error e) -> Result<StageOutcome> {
        auto w = writer.lock();
        stage_only(w);
        TripsStage::discard(w.conn());
        return std::unexpected(std::move(e));
    };
    for (bool done = false; !done;) {
        let_waiting_writers_in();
        auto w = writer.lock();
        stage_only(w);
        auto copied = stage->copy_stored(w.conn(), kStageRowsPerHold);
        if (!copied) {
            w.release();
            return fail_with(std::move(copied).error());
        }
        done = *copied;
    }
    for (std::size_t at = 0; at < rows.size(); at += kStageRowsPerHold) {
        let_waiting_writers_in();
        auto w = writer.lock();
        stage_only(w);
        auto appended = stage->append(w.conn(), rows.subspan(at, std::min(kStageRowsPerHold, rows.size() - at)));
        if (!appended) {
            w.release();
            return fail_with(std::move(appended).error());
        }
    }
    let_waiting_writers_in();
    auto w = writer.lock();
    auto published = stage->publish(w.conn());
    if (!published) {
        TripsStage::discard(w.conn());
        return std::unexpected(std::move(published).error());
    }
    return *published ? StageOutcome::stored : StageOutcome::trips_changed;
}

}  // namespace quillo_core::trips
