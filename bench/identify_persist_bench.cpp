// The store of a new photo the Lightroom Classic plug-in sent through
// /identify: the identify task's persist step (thumbnail staged, the photo,
// its boxes, its place, its frame columns and its journal row in one
// transaction on the writer), photo after photo, beside what DuckDB itself
// takes for the same rows in the same run: one INSERT of the photo's row
// with every column the step sets, its boxes by one appender and its
// journal row, in one transaction; and beside the staged thumbnail write on
// its own, which the step also does.
//
//   build/bin/identify_persist_bench [photos=300] [boxes=3]
//
// Medians over the photos (a few warm-up photos first, not counted). The
// database and the thumbnails live in a temporary folder on the disk the
// program's data would use.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/analysis/analysis_context.h"
#include "app/analysis/identify_task.h"
#include "app/images/thumb_cache.h"
#include "app/wiring/state.h"
#include "bench/synthetic_jpeg.h"
#include "core/db/duckdb.h"
#include "core/migrations/migrations.h"

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace qdb = quillo_core::db;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<quillo_core::inference::Detection> boxes_of(int n) {
    std::vector<quillo_core::inference::Detection> out;
    for (int i = 0; i < n; ++i) {
        const float x = 0.05f + 0.3f * static_cast<float>(i % 3);
        out.push_back({.className = i % 2 ? "mammal" : "bird",
                       .classIndex = static_cast<std::uint32_t>(i % 2 ? 4 : 1),
                       .confidence = 0.9f - 0.1f * static_cast<float>(i),
                       .x1 = x, .y1 = 0.1f, .x2 = x + 0.25f, .y2 = 0.6f});
    }
    return out;
}

// A photo as the plug-in sends it with its usual fields.
IdentifyJob job_of(const std::string& lr_id, const std::vector<std::uint8_t>& jpeg, int boxes) {
    IdentifyJob job;
    job.lr_id = lr_id;
    job.image = jpeg;
    job.boxes = boxes_of(boxes);
    job.has_boxes = !job.boxes.empty();
    job.lat = 46.52f;
    job.lon = 6.63f;
    job.country = "Switzerland";
    job.city = "Lausanne";
    job.location = "Vidy";
    job.state = "Vaud";
    job.iso_country_code = "ch";
    job.rating = 3;
    job.color_label = "red";
    job.edited = true;
    job.captured_at = "2024-06-01 07:30:00";
    job.path = "/photos/2024/" + lr_id + ".NEF";
    job.gear.camera_make = "NIKON CORPORATION";
    job.gear.camera_model = "NIKON Z 9";
    job.gear.lens = "NIKKOR Z 600mm f/4 TC VR S";
    job.gear.iso = "800";
    job.gear.aperture = "f/4";
    job.gear.shutter_speed = "1/2000";
    job.gear.focal_mm = 600.0;
    job.develop_sig = "dev-" + lr_id;
    job.catalog = "Bench";
    job.preview_digest = "digest-" + lr_id;
    return job;
}

// DuckDB's own work for the same photo: the row with the columns the step
// sets, the boxes and the journal row, in one transaction.
quillo_core::Result<> floor_store(qdb::Connection& conn, std::int64_t session, const IdentifyJob& job,
                                  std::int64_t thumb_version) {
    auto tx = TRY(qdb::Transaction::begin(conn));
    auto id = TRY(conn.query_i64(
        "INSERT INTO images (lr_id, session_id, catalog, lat, lon, country, country_code, location, rating, "
        "color_label, edited, captured_at, camera_make, camera_model, lens, iso, aperture, shutter_speed, "
        "focal_mm, analyzed_at, thumbnail_path, lr_path, preview_digest, develop_sig, thumb_version, "
        "display_version, frame_basis, frame_edited, frame_w, frame_h, frame_geometry, rev) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CAST(? AS TIMESTAMP), ?, ?, ?, ?, ?, ?, ?, now(), ?, ?, ?, ?, ?, 0, "
        "'lr_plugin', ?, ?, ?, NULL, 1) RETURNING id",
        qdb::params(job.lr_id, session, job.catalog, job.lat, job.lon, job.country, std::string("CH"), job.location,
                    job.rating, job.color_label, job.edited, job.captured_at, job.gear.camera_make,
                    job.gear.camera_model, job.gear.lens, job.gear.iso, job.gear.aperture, job.gear.shutter_speed,
                    job.gear.focal_mm, std::string("/thumbs/") + job.lr_id, job.path, job.preview_digest,
                    job.develop_sig, thumb_version, job.edited, 773, 512)));
    if (!id) return quillo_core::fail("no id");
    {
        auto app = TRY(qdb::Appender::create(conn, "detections"));
        for (const char* c : {"image_id", "session_id", "bbox_x", "bbox_y", "bbox_w", "bbox_h", "animal_class",
                              "state", "candidates", "focus_label", "rtdetr_confidence"})
            TRY(app.add_column(c));
        for (const auto& d : job.boxes)
            TRY(app.append_row(*id, session, double{d.x1}, double{d.y1}, double{d.x2 - d.x1}, double{d.y2 - d.y1},
                               d.className, "to_review", "[]", "unknown", double{d.confidence}));
        TRY(app.close());
    }
    TRY(conn.execute("INSERT INTO changes (lr_id, catalog, kind, rev) VALUES (?, ?, 'analysis_done', 1)",
                     qdb::params(job.lr_id, job.catalog)));
    return tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
    const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int boxes = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;

    char dir_template[] = "/tmp/quillo-persist-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const fs::path data = dir;
    auto gate = qdb::DbGate::open((data / "quillo.duckdb").string());
    if (!gate) return 1;
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
    }
    fs::create_directories(data / "thumbnails");
    auto state = ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    const AnalysisContext ctx(*state);
    const std::vector<std::uint8_t> jpeg = quillo_bench::make_jpeg(773, 512, 7);

    // The persist step, photo after photo.
    std::vector<double> step_ms;
    int stored = 0;
    for (int i = 0; i < kWarmUp + photos; ++i) {
        const IdentifyJob job = job_of(fmt::format("BENCH-{:06}", i), jpeg, boxes);
        const auto t = Clock::now();
        const auto outcome = persist_identify_step(ctx, job);
        const double ms = ms_since(t);
        if (!outcome.stored) {
            std::fprintf(stderr, "photo %d not stored\n", i);
            return 1;
        }
        if (i >= kWarmUp) step_ms.push_back(ms), ++stored;
    }

    // The same rows written by DuckDB alone, and the thumbnail file alone.
    std::vector<double> floor_ms, thumb_ms;
    {
        std::int64_t session = 0;
        {
            auto w = gate->writer->lock();
            auto s = w->query_i64("INSERT INTO sessions (catalog, source) VALUES ('Floor', 'bench') RETURNING id");
            if (!s || !*s) return 1;
            session = **s;
        }
        for (int i = 0; i < kWarmUp + photos; ++i) {
            const IdentifyJob job = job_of(fmt::format("FLOOR-{:06}", i), jpeg, boxes);
            const auto t = Clock::now();
            {
                auto w = gate->writer->lock();
                if (auto r = floor_store(*w, session, job, 1); !r) {
                    std::fprintf(stderr, "floor: %s\n", r.error().to_string().c_str());
                    return 1;
                }
            }
            const double ms = ms_since(t);
            const fs::path target = data / "thumbnails" / "floor" / fmt::format("{}.jpg", i);
            const auto t2 = Clock::now();
            auto staged = images::StagedCacheFile::write(target, jpeg);
            if (!staged || !staged->publish()) return 1;
            const double file_ms = ms_since(t2);
            if (i >= kWarmUp) floor_ms.push_back(ms), thumb_ms.push_back(file_ms);
        }
    }

    fmt::print("new photos through the /identify persist step: {} photos, {} boxes each\n", stored, boxes);
    fmt::print("persist step, median:                         {:.2f} ms\n", median(step_ms));
    fmt::print("DuckDB floor (row + boxes + journal), median: {:.2f} ms\n", median(floor_ms));
    fmt::print("staged thumbnail write alone, median:         {:.2f} ms\n", median(thumb_ms));
    fmt::print("step / (floor + thumbnail):                   {:.2f}\n",
               median(step_ms) / std::max(1e-9, median(floor_ms) + median(thumb_ms)));
    std::error_code ec;
    fs::remove_all(data, ec);
    return 0;
}
