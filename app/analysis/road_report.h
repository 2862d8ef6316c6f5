// What the work downstream of a photo's persistence (classification, the
// quality passes) may report back to the ingest road, and what it may ask
// of it: halt the batch with a reason, record a skipped photo, whether
// photos are flowing, whether a batch is running, and how many workers a
// scan runs. That work sees the road only through this interface, so it
// depends on neither the batch record, the skip log nor the progress record
// the road keeps behind it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include "app/analysis/road_report_context.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server {

struct RoadReport {
    // Pauses the running batch with a reason code and a message (does
    // nothing when no batch runs).
    std::function<void(const RoadReportContext&, std::string_view reason, std::string_view message)> halt_batch;
    // Records a skipped photo in the skip log; the photo is named by its
    // identifier alone, and an empty detail is none.
    std::function<void(const RoadReportContext&, std::string_view catalog, std::string_view lr_id,
                       std::string_view reason, std::string_view label, std::string_view detail)>
        record_skip_detail;
    // Whether photos are flowing in now (the processing progress moved in the
    // last 30 seconds).
    std::function<bool(const RoadReportContext&)> photos_flowing;
    // Whether an analysis batch is running.
    std::function<bool(const RoadReportContext&)> batch_running;
};

// The road's own answers: the batch record, the skip log and the processing
// progress record. Every member is set.
const RoadReport& road_report();

// How many worker threads a scan runs; work kept per scan worker (such as
// the focus engine's model sessions) is sized by it.
std::size_t road_worker_count(quillo_core::db::Connection& conn);

}  // namespace quillo_tauri::server
