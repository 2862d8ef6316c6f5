// The clock the stages of the ingest road time themselves with, for their
// lines in the performance log.
#pragma once

#include <chrono>

namespace quillo_tauri::server {

using StageClock = std::chrono::steady_clock;

// Milliseconds, with their fraction, since `t`.
inline double stage_ms_since(StageClock::time_point t) {
    return std::chrono::duration<double, std::milli>(StageClock::now() - t).count();
}

}  // namespace quillo_tauri::server
