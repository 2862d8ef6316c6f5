// Steps of neighbouring subsystems that classification calls: pausing the
// running batch, recording a skipped photo, and the two questions the
// backlog watchdog asks before it competes with a running analysis. Unset
// hooks call the batch, skip-log and progress records; tests replace them to
// watch the calls.
#pragma once

#include <functional>
#include <string_view>

namespace quillo_tauri::server {

struct ServerState;

struct ClassifyHooks {
    // Pauses the running batch with a reason code and a message (does
    // nothing when no batch runs).
    std::function<void(const ServerState&, std::string_view reason, std::string_view message)> halt_batch;
    // Records a skipped photo in the skip log.
    std::function<void(const ServerState&, std::string_view catalog, std::string_view lr_id,
                       std::string_view reason, std::string_view label, std::string_view detail)>
        record_skip_detail;
    // Whether photos are flowing in now (the processing progress moved in the
    // last 30 seconds).
    std::function<bool(const ServerState&)> photos_flowing;
    // Whether an analysis batch is running.
    std::function<bool(const ServerState&)> batch_running;
};

// Replaces the hooks; unset members go to the real records.
void set_classify_hooks(ClassifyHooks hooks);

void classify_halt_batch(const ServerState& state, std::string_view reason, std::string_view message);
void classify_record_skip(const ServerState& state, std::string_view catalog, std::string_view lr_id,
                          std::string_view reason, std::string_view label, std::string_view detail);
bool classify_photos_flowing(const ServerState& state);
bool classify_batch_running(const ServerState& state);

}  // namespace quillo_tauri::server
