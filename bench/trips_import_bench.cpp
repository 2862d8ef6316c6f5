// A trip CSV import of many lines, each figure beside its peer in the same
// run:
//   import    POST /trips/import's handler over 70,000 lines that share their
//             dates (names differ, no place), into a library of `photos`
//             undated photos, beside DuckDB reading the same file with
//             read_csv and inserting it into a copy of the trips table
//             (goal: under 2 s);
//   preview   POST /trips/import/preview's handler over the same text,
//             beside the same peer;
//   settings  the longest settings write (set_setting under the writer, its
//             wait included, one every 10 ms from another thread) while the
//             import runs, beside the same writes while the peer's INSERT
//             runs and on an idle database (goal: under 100 ms). The import
//             writes its rows a few thousand per hold of the writer and
//             makes them visible in one short transaction; the peer's
//             INSERT is one hold.
//
//   build/bin/trips_import_bench [lines=70000] [photos=20000]
//
// The library is built in a temporary folder and removed at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/trips/routes.h"
#include "app/wiring/state.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 70'000;
    const int photos = argc > 2 ? std::atoi(argv[2]) : 20'000;
    std::string tmpl = (fs::temp_directory_path() / "quillo-trips-import-XXXXXX").string();
    must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    const fs::path dir = tmpl;
    ::setenv("HOME", dir.c_str(), 1);
    {
        auto gate = quillo_core::db::DbGate::open((dir / "quillo.duckdb").string());
        must(gate.has_value(), "open");
        {
            auto w = gate->writer->lock();
            must(quillo_core::database_migrations::run_migrations(*w).has_value(), "migrations");
            must(w->execute("INSERT INTO images (lr_id, captured_at) SELECT 'p' || i, TIMESTAMP '2024-01-01' + "
                            "INTERVAL (i % 700) DAY FROM range(?) t(i)",
                            quillo_core::db::params(photos))
                     .has_value(),
                 "photos");
        }
        fs::create_directories(dir / "thumbnails");
        auto state = srv::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        must(state.has_value(), "state");
        const srv::TripsContext ctx(*state);

        // Lines that share their dates, told apart by their names.
        std::string csv = "Name,Start,End\n";
        for (int i = 0; i < lines; ++i) csv += fmt::format("Trip {},2024-05-01,2024-05-10\n", i);
        const fs::path file = dir / "trips.csv";
        std::ofstream(file) << csv;
        const srv::trips::ImportBody body{csv};

        // A settings write as any route makes it: the wait for the writer
        // and the write itself.
        auto write_setting = [&](int i) {
            const auto t0 = Clock::now();
            auto w = gate->writer->lock();
            (void)quillo_core::database_migrations::set_setting(*w, "bench_probe", std::to_string(i));
            return ms_since(t0);
        };
        // The longest settings write, one every 10 ms from another thread,
        // while `work` runs.
        struct Probed {
            double ms = 0;
            double worst_setting_ms = 0;
            int writes = 0;
        };
        auto probed = [&](auto&& work) {
            Probed p;
            std::atomic<bool> done{false};
            std::thread probe([&] {
                while (!done) {
                    p.worst_setting_ms = std::max(p.worst_setting_ms, write_setting(p.writes++));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
            const auto t0 = Clock::now();
            work();
            p.ms = ms_since(t0);
            done = true;
            probe.join();
            return p;
        };
        // The log the set-up wrote is written out first, so that neither
        // measure inherits a checkpoint it does not owe.
        auto checkpoint = [&] {
            auto w = gate->writer->lock();
            must(w->exec("CHECKPOINT").has_value(), "checkpoint");
        };

        double idle_ms = 0;
        for (int i = 0; i < 20; ++i) idle_ms = std::max(idle_ms, write_setting(i));

        // The peer: DuckDB's CSV reader and one INSERT into a copy of the
        // table, in one hold of the writer as any write of the program.
        {
            auto w = gate->writer->lock();
            must(w->exec("CREATE TABLE trips_peer AS SELECT * FROM trips WHERE FALSE").has_value(), "peer table");
        }
        checkpoint();
        const Probed peer = probed([&] {
            auto w = gate->writer->lock();
            must(w->execute("INSERT INTO trips_peer (id, start_date, end_date, name) SELECT row_number() OVER (), "
                            "Start, \"End\", Name FROM read_csv(?, header = true)",
                            quillo_core::db::params(file.string()))
                     .has_value(),
                 "peer insert");
        });
        {
            auto w = gate->writer->lock();
            must(w->exec("DROP TABLE trips_peer").has_value(), "peer drop");
        }

        const auto p0 = Clock::now();
        const auto preview = srv::trips::handle_trips_import_preview(ctx, body);
        const double preview_ms = ms_since(p0);
        must(preview.status == 200, "preview");

        checkpoint();
        srv::Response imported;
        const Probed ours = probed([&] { imported = srv::trips::handle_trips_import(ctx, body); });
        must(imported.status == 200, "import");
        const auto answer = nlohmann::json::parse(imported.body);

        std::printf("lines %d, photos %d: %s\n", lines, photos, imported.body.c_str());
        std::printf("import    %9.1f ms   peer (DuckDB read_csv + INSERT) %9.1f ms   goal < 2000 ms\n", ours.ms,
                    peer.ms);
        std::printf("preview   %9.1f ms   peer (DuckDB read_csv + INSERT) %9.1f ms\n", preview_ms, peer.ms);
        std::printf("settings  %9.1f ms worst of %d writes during the import   peer (during DuckDB's INSERT, worst of "
                    "%d) %9.1f ms   idle (worst of 20) %9.1f ms   goal < 100 ms\n",
                    ours.worst_setting_ms, ours.writes, peer.writes, peer.worst_setting_ms, idle_ms);
        must(answer.value("created", 0) == lines, "every line created");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
